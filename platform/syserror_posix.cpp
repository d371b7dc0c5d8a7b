#include "platform/syserror_posix.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace tarn {

namespace {

bool isNotFoundErrno(int err) { return err == ENOENT || err == ENOTDIR; }

}  // namespace

std::string errnoText(int err) {
  // strerrordesc_np is thread-safe and ignores the locale, so the text stays the English one
  // that log readers and tests expect.
  const char* desc = strerrordesc_np(err);
  std::string text = desc != nullptr ? desc : fmt::format("errno {}", err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error pathError(std::string_view op, std::string_view path, int err) {
  return Error::system(fmt::format("{} {}: {}", op, path, errnoText(err)), err,
                       isNotFoundErrno(err));
}

Error linkError(std::string_view op, std::string_view from, std::string_view to, int err) {
  return Error::system(fmt::format("{} {} {}: {}", op, from, to, errnoText(err)), err,
                       isNotFoundErrno(err));
}

}  // namespace tarn
