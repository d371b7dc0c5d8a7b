// windows.h comes first: the other system headers depend on it.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <fcntl.h>
#include <fmt/format.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

#include "platform/syserror_win32.h"
#include "platform/system.h"

namespace tarn {

namespace {

// Log lines and reports are UTF-8 with "\n" line ends, byte for byte as written: the C
// runtime's text mode would turn each "\n" into "\r\n" on the way out.
const bool kBinaryStdStreams = [] {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return true;
}();

}  // namespace

std::optional<std::string> getEnv(const std::string& name) {
  const std::wstring wname = win32::widen(name);
  std::wstring buf(256, L'\0');
  for (;;) {
    ::SetLastError(0);
    const DWORD n =
        ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) {
      buf.resize(n);
      return win32::narrow(buf);
    }
    buf.resize(n);
  }
}

std::optional<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return win32::narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  // The C runtime's argv is in the ANSI code page and loses characters outside it; the
  // wide command line has them all.
  int n = 0;
  LPWSTR* wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wargv == nullptr) return {argv, argv + argc};
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) args.push_back(win32::narrow(wargv[i]));
  ::LocalFree(wargv);
  return args;
}

std::string currentStackTrace(size_t limit) {
  void* frames[62];
  const USHORT n = ::RtlCaptureStackBackTrace(0, 62, frames, nullptr);
  std::string out = "thread main [running]:\n";
  for (USHORT i = 0; i < n; ++i) {
    HMODULE module = nullptr;
    std::string where = "?";
    if (::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(frames[i]), &module)) {
      wchar_t name[MAX_PATH];
      const DWORD len = ::GetModuleFileNameW(module, name, MAX_PATH);
      const std::string path = win32::narrow(std::wstring_view(name, len));
      const size_t slash = path.find_last_of("\\/");
      where =
          fmt::format("{}+{:#x}", slash == std::string::npos ? path : path.substr(slash + 1),
                      reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(module));
    }
    out += fmt::format("{} [{}]\n", where, frames[i]);
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

void exitNow(int status) {
  (void)kBinaryStdStreams;
  std::_Exit(status);
}

}  // namespace tarn
