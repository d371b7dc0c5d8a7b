#include <windows.h>

#include <utility>

#include "platform/lock.h"
#include "platform/syserror_win32.h"

namespace tarn {

namespace {

using win32::pathError;
using win32::widePath;

// LockFileEx locks belong to the handle: a second handle on the same file, in this process
// or another, is a second holder. The handle is not inheritable, so the started application
// never holds the lock. One byte at offset 0 is locked; a lock may lie past the end of the
// (empty) file.
class Win32FileLock final : public FileLock {
 public:
  Win32FileLock(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~Win32FileLock() override {
    OVERLAPPED at{};
    ::UnlockFileEx(h_, 0, 1, 0, &at);
    ::CloseHandle(h_);
  }
  Win32FileLock(const Win32FileLock&) = delete;
  Win32FileLock& operator=(const Win32FileLock&) = delete;
  const std::string& path() const override { return path_; }

 private:
  HANDLE h_;
  std::string path_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

Result<std::unique_ptr<FileLock>> tryLockFile(const std::string& path) {
  const std::wstring wpath = widePath(path);
  HANDLE h = ::CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD code = h == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
  if (code == ERROR_ACCESS_DENIED) {
    // A directory we may not write in still lets an existing lock file be locked.
    h = ::CreateFileW(wpath.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    code = h == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
  }
  // Someone opened the file without sharing it: not a launcher (they share it), but it is
  // in the way just the same; waiting is the safe answer.
  if (code == ERROR_SHARING_VIOLATION) return std::unique_ptr<FileLock>();
  if (code != 0) return fail(pathError("open", path, code));
  OVERLAPPED at{};
  if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return std::unique_ptr<FileLock>(std::make_unique<Win32FileLock>(h, path));
  }
  code = ::GetLastError();
  ::CloseHandle(h);
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return std::unique_ptr<FileLock>();
  return fail(pathError("lock", path, code));
}

}  // namespace tarn
