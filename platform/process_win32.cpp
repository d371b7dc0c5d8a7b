#include <fmt/format.h>
#include <windows.h>

#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/gofmt.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/syserror_win32.h"
#include "platform/system.h"

namespace tarn {

namespace {

using win32::widen;
using win32::widePath;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

/// The executable extensions, lower-cased with their dots, from PATHEXT.
std::vector<std::string> executableExtensions() {
  std::vector<std::string> exts;
  const std::string list = getEnv("PATHEXT").value_or("");
  size_t start = 0;
  while (start <= list.size()) {
    const size_t end = std::min(list.find(';', start), list.size());
    std::string ext = lower(list.substr(start, end - start));
    if (!ext.empty()) {
      if (ext[0] != '.') ext.insert(ext.begin(), '.');
      exts.push_back(std::move(ext));
    }
    start = end + 1;
  }
  if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};
  return exts;
}

/// 0 when `path` is an existing file (not a directory), else the Win32 error.
DWORD checkFile(const std::string& path) {
  const DWORD attrs = ::GetFileAttributesW(widePath(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return ::GetLastError();
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return ERROR_ACCESS_DENIED;
  return 0;
}

bool hasExtension(std::string_view path) {
  const std::string name = paths::base(path);
  return name.find('.') != std::string::npos;
}

/// The file that `path` names: itself when it has an extension and exists, else the first
/// of path + extension that exists. The error of the plain name when none does.
std::optional<std::string> findExecutable(const std::string& path,
                                          const std::vector<std::string>& exts) {
  if (hasExtension(path) && checkFile(path) == 0) return path;
  for (const std::string& ext : exts) {
    std::string candidate = path + ext;
    if (checkFile(candidate) == 0) return candidate;
  }
  return std::nullopt;
}

/// Finds a bare program name on PATH. Unlike the command prompt it never looks in the
/// current directory first, and a match through a relative PATH entry is refused: starting
/// whatever lies in the current directory would be a trap.
Result<std::string> lookPath(const std::string& name, const std::vector<std::string>& exts) {
  const std::string pathList = getEnv("PATH").value_or("");
  size_t start = 0;
  while (!name.empty() && start < pathList.size()) {
    const size_t end = std::min(pathList.find(';', start), pathList.size());
    std::string dir = pathList.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    if (dir.empty()) continue;
    if (auto found = findExecutable(paths::join(dir, name), exts)) {
      if (!paths::isAbs(*found)) {
        return fail(fmt::format(
            "exec: {}: cannot run executable found relative to current directory", quote(name)));
      }
      return *found;
    }
  }
  return fail(fmt::format("exec: {}: executable file not found in %PATH%", quote(name)));
}

bool hasDirectoryPart(std::string_view exe) {
  return exe.find_first_of("\\/") != std::string_view::npos || (exe.size() >= 2 && exe[1] == ':');
}

/// One argument quoted the way CommandLineToArgvW and the C runtime read it back.
std::wstring quoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"')
      out.append(slashes * 2 + 1, L'\\');
    else
      out.append(slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

class Win32ChildProcess final : public ChildProcess {
 public:
  Win32ChildProcess(HANDLE process, DWORD pid) : process_(process), pid_(pid) {}
  ~Win32ChildProcess() override { ::CloseHandle(process_); }

  int64_t pid() const override { return pid_; }

  WaitResult wait() override {
    std::lock_guard lock(mu_);
    if (!result_) result_ = waitOnce();
    return *result_;
  }

 private:
  WaitResult waitOnce() const {
    if (::WaitForSingleObject(process_, INFINITE) == WAIT_FAILED) {
      return {-1, win32::callError("WaitForSingleObject", ::GetLastError())};
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_, &code)) {
      return {-1, win32::callError("GetExitCodeProcess", ::GetLastError())};
    }
    // Exit codes are unsigned 32-bit values; a crash shows as its NTSTATUS (0xc0000005).
    const int64_t exitCode = static_cast<int64_t>(code);
    if (exitCode == 0) return {0, std::nullopt};
    return {exitCode, Error(exitStatusText(exitCode))};
  }

  const HANDLE process_;
  const DWORD pid_;
  std::mutex mu_;
  std::optional<WaitResult> result_;
};

/// The launcher's standard handles, duplicated as inheritable for one child; closed when
/// the object goes. Invalid or absent handles stay null.
class InheritedStdHandles {
 public:
  InheritedStdHandles() {
    const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
      const HANDLE h = ::GetStdHandle(ids[i]);
      if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
      HANDLE dup = nullptr;
      if (::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE,
                            DUPLICATE_SAME_ACCESS)) {
        handles_[i] = dup;
      }
    }
  }
  ~InheritedStdHandles() {
    for (HANDLE h : handles_) {
      if (h != nullptr) ::CloseHandle(h);
    }
  }
  InheritedStdHandles(const InheritedStdHandles&) = delete;
  InheritedStdHandles& operator=(const InheritedStdHandles&) = delete;

  HANDLE get(int i) const { return handles_[i]; }
  std::vector<HANDLE> list() const {
    std::vector<HANDLE> out;
    for (HANDLE h : handles_) {
      if (h != nullptr) out.push_back(h);
    }
    return out;
  }

 private:
  HANDLE handles_[3] = {nullptr, nullptr, nullptr};
};

/// Holds a process attribute list naming the only handles the child may inherit, so
/// handles that other threads mark inheritable meanwhile do not leak into it.
class HandleListAttribute {
 public:
  explicit HandleListAttribute(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    if (handles_.empty()) return;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list);
      return;
    }
    list_ = list;
  }
  ~HandleListAttribute() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  HandleListAttribute(const HandleListAttribute&) = delete;
  HandleListAttribute& operator=(const HandleListAttribute&) = delete;

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

class Win32ProcessOps final : public ProcessOps {
 public:
  Result<std::unique_ptr<ChildProcess>> start(const std::string& exe,
                                              const std::string& workDir) override {
    const std::vector<std::string> exts = executableExtensions();
    std::string path;
    if (hasDirectoryPart(exe)) {
      const std::string given =
          paths::isAbs(exe) || workDir.empty() ? exe : paths::join(workDir, exe);
      auto found = findExecutable(given, exts);
      if (!found) {
        const DWORD code = checkFile(given);
        return fail(win32::pathError("fork/exec", given, code != 0 ? code : ERROR_FILE_NOT_FOUND));
      }
      path = std::move(*found);
    } else {
      auto found = lookPath(exe, exts);
      if (!found) return fail(std::move(found.error()));
      path = std::move(*found);
    }

    const std::wstring app = widePath(path);
    std::wstring cmdLine = quoteArg(widen(exe));
    const std::wstring dir = widePath(workDir);

    InheritedStdHandles std;
    HandleListAttribute attrs(std.list());
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = std.get(0);
    si.StartupInfo.hStdOutput = std.get(1);
    si.StartupInfo.hStdError = std.get(2);
    si.lpAttributeList = attrs.get();
    DWORD flags = CREATE_UNICODE_ENVIRONMENT;
    if (attrs.get() != nullptr) flags |= EXTENDED_STARTUPINFO_PRESENT;

    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(app.c_str(), cmdLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                          workDir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi)) {
      return fail(win32::pathError("fork/exec", path, ::GetLastError()));
    }
    ::CloseHandle(pi.hThread);
    return std::make_unique<Win32ChildProcess>(pi.hProcess, pi.dwProcessId);
  }
};

}  // namespace

ProcessOps& realProcessOps() {
  static Win32ProcessOps ops;
  return ops;
}

}  // namespace tarn
