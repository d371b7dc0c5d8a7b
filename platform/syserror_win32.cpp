#include "platform/syserror_win32.h"

#include <fmt/format.h>
#include <windows.h>

#include "platform/paths.h"

namespace tarn::win32 {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::wstring widePath(std::string_view utf8) {
  constexpr size_t kLongPath = 248;  // CreateDirectory's limit is MAX_PATH minus a 8.3 name
  if (utf8.size() < kLongPath || !paths::isAbs(utf8) || utf8.starts_with("\\\\?\\") ||
      utf8.starts_with("\\\\.\\")) {
    return widen(utf8);
  }
  const std::string cleaned = paths::clean(utf8);
  if (cleaned.starts_with("\\\\")) return L"\\\\?\\UNC\\" + widen(cleaned.substr(2));
  return L"\\\\?\\" + widen(cleaned);
}

std::string errorText(uint32_t code) {
  wchar_t* buf = nullptr;
  constexpr DWORD kFlags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = ::FormatMessageW(kFlags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0) {
    n = ::FormatMessageW(kFlags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  }
  if (n == 0 || buf == nullptr) return fmt::format("winapi error #{}", code);
  std::wstring_view text(buf, n);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.remove_suffix(1);
  std::string out = narrow(text);
  ::LocalFree(buf);
  return out;
}

bool isNotFoundCode(uint32_t code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

Error pathError(std::string_view op, std::string_view path, uint32_t code) {
  return Error::system(fmt::format("{} {}: {}", op, path, errorText(code)), static_cast<int>(code),
                       isNotFoundCode(code));
}

Error linkError(std::string_view op, std::string_view from, std::string_view to, uint32_t code) {
  return Error::system(fmt::format("{} {} {}: {}", op, from, to, errorText(code)),
                       static_cast<int>(code), isNotFoundCode(code));
}

Error callError(std::string_view op, uint32_t code) {
  return Error::system(fmt::format("{}: {}", op, errorText(code)), static_cast<int>(code),
                       isNotFoundCode(code));
}

}  // namespace tarn::win32
