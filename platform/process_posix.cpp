#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/gofmt.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/syserror_posix.h"

extern char** environ;

namespace tarn {

namespace {

/// A regular file with an execute bit, or the reason it is not one.
int checkExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if ((st.st_mode & 0111) == 0) return EACCES;
  return 0;
}

/// Finds a bare program name on PATH. A match through a relative PATH entry (".", "")
/// is refused: starting whatever lies in the current directory would be a trap.
Result<std::string> lookPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  const std::string_view pathList = env != nullptr ? env : "";
  if (!pathList.empty() && !name.empty()) {
    size_t start = 0;
    for (;;) {
      const size_t colon = pathList.find(':', start);
      std::string_view dir = pathList.substr(
          start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
      if (dir.empty()) dir = ".";
      const std::string candidate = paths::join(dir, name);
      if (checkExecutable(candidate) == 0) {
        if (!paths::isAbs(candidate)) {
          return fail(fmt::format(
              "exec: {}: cannot run executable found relative to current directory", quote(name)));
        }
        return candidate;
      }
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  }
  return fail(fmt::format("exec: {}: executable file not found in $PATH", quote(name)));
}

Error startError(const std::string& path, int err) { return pathError("fork/exec", path, err); }

std::string signalText(int sig) {
  const char* desc = sigdescr_np(sig);
  std::string text = desc != nullptr ? desc : fmt::format("signal {}", sig);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

class PosixChildProcess final : public ChildProcess {
 public:
  explicit PosixChildProcess(pid_t pid) : pid_(pid) {}

  int64_t pid() const override { return pid_; }

  WaitResult wait() override {
    std::lock_guard lock(mu_);
    if (!result_) result_ = waitOnce();
    return *result_;
  }

 private:
  WaitResult waitOnce() const {
    int status = 0;
    pid_t r = -1;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      const int err = errno;
      return {-1, Error::system("wait: " + errnoText(err), err, false)};
    }
    if (WIFEXITED(status)) {
      const int code = WEXITSTATUS(status);
      if (code == 0) return {0, std::nullopt};
      return {code, Error(exitStatusText(code))};
    }
    if (WIFSIGNALED(status)) {
      std::string text = "signal: " + signalText(WTERMSIG(status));
      if (WCOREDUMP(status)) text += " (core dumped)";
      return {-1, Error(std::move(text))};
    }
    return {-1, Error(fmt::format("wait: unexpected status {:#x}", status))};
  }

  const pid_t pid_;
  std::mutex mu_;
  std::optional<WaitResult> result_;
};

class PosixProcessOps final : public ProcessOps {
 public:
  Result<std::unique_ptr<ChildProcess>> start(const std::string& exe,
                                              const std::string& workDir) override {
    std::string path = exe;
    if (exe.find('/') == std::string::npos) {
      auto found = lookPath(exe);
      if (!found) return fail(std::move(found.error()));
      path = std::move(*found);
    }

    // Everything the child needs is prepared here: between fork and exec only
    // async-signal-safe calls are allowed.
    std::string argv0 = exe;
    char* argv[] = {argv0.data(), nullptr};
    const char* dir = workDir.empty() ? nullptr : workDir.c_str();

    // The child reports a failed chdir or exec through this pipe; a successful exec closes
    // it, so an empty read means the program is running.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(startError(path, errno));

    const pid_t pid = ::fork();
    if (pid < 0) {
      const int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return fail(startError(path, err));
    }
    if (pid == 0) {
      ::close(fds[0]);
      int err = 0;
      if (dir != nullptr && ::chdir(dir) != 0) {
        err = errno;
      } else {
        ::execve(path.c_str(), argv, environ);
        err = errno;
      }
      ssize_t ignored = ::write(fds[1], &err, sizeof err);
      (void)ignored;
      ::_exit(127);
    }

    ::close(fds[1]);
    int childErr = 0;
    ssize_t n = -1;
    do {
      n = ::read(fds[0], &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    ::close(fds[0]);
    if (n == static_cast<ssize_t>(sizeof childErr)) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return fail(startError(path, childErr));
    }
    return std::make_unique<PosixChildProcess>(pid);
  }
};

}  // namespace

ProcessOps& realProcessOps() {
  static PosixProcessOps ops;
  return ops;
}

}  // namespace tarn
