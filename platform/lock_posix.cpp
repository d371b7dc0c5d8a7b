#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/lock.h"
#include "platform/syserror_posix.h"

namespace tarn {

namespace {

// flock(2) locks belong to the open file description: a second open of the same file, in
// this process or another, is a second holder, and the lock ends with the last descriptor.
// Close-on-exec keeps the started application from holding it on after the launcher.
class PosixFileLock final : public FileLock {
 public:
  PosixFileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFileLock() override { ::close(fd_); }
  PosixFileLock(const PosixFileLock&) = delete;
  PosixFileLock& operator=(const PosixFileLock&) = delete;
  const std::string& path() const override { return path_; }

 private:
  int fd_;
  std::string path_;
};

int openRetrying(const std::string& path, int flags) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace

Result<std::unique_ptr<FileLock>> tryLockFile(const std::string& path) {
  int fd = openRetrying(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    // A directory we may not write in still lets an existing lock file be locked.
    fd = openRetrying(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) return fail(pathError("open", path, errno));
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      return std::unique_ptr<FileLock>(std::make_unique<PosixFileLock>(fd, path));
    }
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unique_ptr<FileLock>();
    return fail(pathError("flock", path, err));
  }
}

}  // namespace tarn
