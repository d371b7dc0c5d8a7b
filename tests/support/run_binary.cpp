#include "support/run_binary.h"

#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <mutex>
#else
#include <sys/wait.h>
#endif

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/temp_tree.h"

namespace tarn {

namespace {

constexpr const char* kLauncherVariables[] = {"TARN_UPDATE_SERVER", "TARN_CHANNEL",
                                              "TARN_LAUNCHER_LOG", "TARN_PROGRESS_FILE",
                                              "TARN_NO_HTTPS"};

}  // namespace

std::string shellQuote(const std::string& word) {
  std::string q = "'";
  for (const char c : word) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  q += "'";
  return q;
}

#ifdef _WIN32

namespace {

std::wstring wide(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end())).wstring();
}

/// One argument quoted the way CommandLineToArgvW reads it back.
std::wstring quoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring upper(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

/// This process's environment without the launcher's variables, plus `env`, as the sorted
/// block CreateProcessW takes.
std::wstring environmentBlock(const std::map<std::string, std::string>& env) {
  std::map<std::wstring, std::wstring> vars;  // upper-cased name -> "NAME=value"
  wchar_t* block = ::GetEnvironmentStringsW();
  for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
    const std::wstring entry(p);
    const size_t eq = entry.find(L'=', 1);
    if (eq == std::wstring::npos) continue;
    vars[upper(entry.substr(0, eq))] = entry;
  }
  ::FreeEnvironmentStringsW(block);
  for (const char* var : kLauncherVariables) vars.erase(upper(wide(var)));
  for (const auto& [k, v] : env) vars[upper(wide(k))] = wide(k) + L"=" + wide(v);
  std::wstring out;
  for (const auto& [_, entry] : vars) {
    out += entry;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

}  // namespace

BinaryRun runBinary(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env) {
  TempDir io;
  std::wstring cmdLine = quoteArg(wide(program));
  for (const auto& a : args) cmdLine += L" " + quoteArg(wide(a));
  std::wstring envBlock = environmentBlock(env);

  // The child inherits every inheritable handle of this process: runs started from two
  // threads at once must not take each other's output files along (a child holding another
  // run's files keeps them from being removed). So the inheritable handles exist only
  // while one child is made, under a lock, and are closed as soon as it has its copies.
  static std::mutex spawning;
  PROCESS_INFORMATION pi{};
  bool started = false;
  {
    std::lock_guard lock(spawning);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const auto open = [&](const std::string& path, bool write) {
      return ::CreateFileW(wide(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE in = open("NUL", false);
    HANDLE out = open(io.join("out"), true);
    HANDLE err = open(io.join("err"), true);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    started = ::CreateProcessW(wide(program).c_str(), cmdLine.data(), nullptr, nullptr, TRUE,
                               CREATE_UNICODE_ENVIRONMENT, envBlock.data(), nullptr, &si, &pi);
    for (HANDLE h : {in, out, err}) ::CloseHandle(h);
  }
  BinaryRun run;
  if (started) {
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    if (::GetExitCodeProcess(pi.hProcess, &code)) run.status = static_cast<int>(code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
  run.out = readFileOrEmpty(io.join("out"));
  run.err = readFileOrEmpty(io.join("err"));
  return run;
}

#else

BinaryRun runBinary(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env) {
  TempDir io;
  std::string cmd = "env";
  for (const char* var : kLauncherVariables) {
    cmd += " -u ";
    cmd += var;
  }
  for (const auto& [k, v] : env) cmd += " " + shellQuote(k + "=" + v);
  cmd += " " + shellQuote(program);
  for (const auto& a : args) cmd += " " + shellQuote(a);
  cmd += " </dev/null >" + shellQuote(io.join("out")) + " 2>" + shellQuote(io.join("err"));
  const int raw = std::system(cmd.c_str());
  BinaryRun run;
  if (raw != -1 && WIFEXITED(raw)) run.status = WEXITSTATUS(raw);
  run.out = readFileOrEmpty(io.join("out"));
  run.err = readFileOrEmpty(io.join("err"));
  return run;
}

#endif

}  // namespace tarn
