// A stand-in for the application on Windows, where there are no shell scripts to play it.
// It does what its own file name says, step by step, so that tests only copy it under the
// name they need: "app-sleep200-exit3.exe" sleeps 200 ms, then exits with status 3.
//   sleep<ms>     sleeps
//   exit<n>       exits with n (decimal, or hexadecimal after 0x)
// (letter case does not matter)
//   crash         dies of an access violation (exit status 0xc0000005)
//   where         writes where.txt in its working directory: the working directory, the
//                 command line and the TARN_TEST_MARK variable, one per line
//   out           writes a line to standard output and one to standard error
//   hold          opens the file named by TARN_TEST_HOLD without delete sharing (as a running
//                 program or a virus scanner holds a file), creates the file named by
//                 TARN_TEST_HOLD_READY, and keeps the file open until the file named by
//                 TARN_TEST_HOLD_RELEASE exists (at most a minute)
// Without an exit step it exits with 0.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::vector<std::string> steps() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::string name = narrow(std::wstring(path, n));
  name = name.substr(name.find_last_of("\\/") + 1);
  name = name.substr(0, name.find('.'));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t dash = name.find('-', start);
    out.push_back(name.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  return out;
}

void writeWhere() {
  wchar_t cwd[MAX_PATH];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
  wchar_t mark[256];
  const DWORD m = GetEnvironmentVariableW(L"TARN_TEST_MARK", mark, 256);
  const std::string text = narrow(std::wstring(cwd, n)) + "\n" + narrow(GetCommandLineW()) + "\n" +
                           narrow(std::wstring(mark, m < 256 ? m : 0)) + "\n";
  HANDLE f = CreateFileW(L"where.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(f);
}

std::wstring envVar(const wchar_t* name) {
  wchar_t value[1024];
  const DWORD n = GetEnvironmentVariableW(name, value, 1024);
  return n > 0 && n < 1024 ? std::wstring(value, n) : std::wstring();
}

void holdFile() {
  HANDLE held = CreateFileW(envVar(L"TARN_TEST_HOLD").c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (held == INVALID_HANDLE_VALUE) ExitProcess(2);
  CloseHandle(CreateFileW(envVar(L"TARN_TEST_HOLD_READY").c_str(), GENERIC_WRITE, 0, nullptr,
                          CREATE_ALWAYS, 0, nullptr));
  const std::wstring release = envVar(L"TARN_TEST_HOLD_RELEASE");
  for (int i = 0; i < 6000 && GetFileAttributesW(release.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
    Sleep(10);
  }
  CloseHandle(held);
}

}  // namespace

int main() {
  // A crash must end the process with its exception code at once, not wait in an error
  // dialog or a debugger (Wine starts its own).
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(
      [](EXCEPTION_POINTERS*) -> LONG { return EXCEPTION_EXECUTE_HANDLER; });
  for (const std::string& step : steps()) {
    if (step.starts_with("sleep")) {
      Sleep(static_cast<DWORD>(std::strtoul(step.c_str() + 5, nullptr, 10)));
    } else if (step.starts_with("exit")) {
      ExitProcess(static_cast<UINT>(std::strtoul(step.c_str() + 4, nullptr, 0)));
    } else if (step == "crash") {
      volatile int* nowhere = nullptr;
      *nowhere = 1;
    } else if (step == "where") {
      writeWhere();
    } else if (step == "hold") {
      holdFile();
    } else if (step == "out") {
      std::fputs("app to stdout\n", stdout);
      std::fputs("app to stderr\n", stderr);
      std::fflush(nullptr);
    }
  }
  return 0;
}
