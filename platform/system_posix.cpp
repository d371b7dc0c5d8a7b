#include <execinfo.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/system.h"

namespace tarn {

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> commandLineArgs(int argc, char** argv) { return {argv, argv + argc}; }

std::optional<std::string> executablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::string currentStackTrace(size_t limit) {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string out = "thread main [running]:\n";
  for (int i = 0; i < n; ++i) {
    out += symbols ? symbols.get()[i] : "?";
    out += '\n';
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

void exitNow(int status) { std::_Exit(status); }

}  // namespace tarn
