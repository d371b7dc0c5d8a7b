#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <random>
#include <set>
#include <utility>

#include "platform/fs.h"
#include "platform/syserror_posix.h"

namespace tarn {

namespace {

constexpr int kCreateTempAttempts = 10000;

template <class F>
auto retryOnEintr(F f) {
  for (;;) {
    auto r = f();
    if (r != -1 || errno != EINTR) return r;
  }
}

FileType typeFromMode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  return FileType::Other;
}

FileInfo infoFromStat(const struct stat& st) {
  FileInfo info;
  info.type = typeFromMode(st.st_mode);
  info.size = static_cast<int64_t>(st.st_size);
  info.mode = static_cast<uint32_t>(st.st_mode & 0777);
  info.mtime = SysTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                       std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return info;
}

/// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = retryOnEintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return fail(pathError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  const std::string& path() const override { return path_; }

  Status write(std::string_view data) override {
    if (fd_ < 0) return fail(fmt::format("write {}: file already closed", path_));
    return writeAll(fd_, data, path_);
  }

  Status sync() override {
    if (fd_ < 0) return fail(fmt::format("sync {}: file already closed", path_));
    if (retryOnEintr([&] { return ::fsync(fd_); }) != 0) {
      return fail(pathError("sync", path_, errno));
    }
    return {};
  }

  Status close() override {
    if (fd_ < 0) return {};
    // The descriptor is gone after close(2) whatever it reports, so never retry it.
    const int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0 && errno != EINTR) return fail(pathError("close", path_, errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

std::string randomSuffix() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::to_string(gen());
}

/// Strips trailing separators but keeps a lone "/".
std::string_view trimTrailingSlashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

bool endsWithDotElement(std::string_view p) {
  p = trimTrailingSlashes(p);
  if (p == ".") return true;
  return p.size() >= 2 && p.substr(p.size() - 2) == "/.";
}

class PosixFileOps final : public FileOps {
 public:
  Result<FileInfo> stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(pathError("stat", path, errno));
    return infoFromStat(st);
  }

  Result<FileInfo> lstat(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(pathError("lstat", path, errno));
    return infoFromStat(st);
  }

  Result<std::vector<DirEntry>> readDir(const std::string& path) override {
    const int fd =
        retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return fail(pathError("open", path, errno));
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const int err = errno;
      ::close(fd);
      return fail(pathError("fdopendir", path, err));
    }
    std::vector<DirEntry> entries;
    for (;;) {
      errno = 0;
      const dirent* ent = ::readdir(dir);
      if (ent == nullptr) {
        const int err = errno;
        if (err == 0) break;
        ::closedir(dir);
        return fail(pathError("readdirent", path, err));
      }
      const std::string_view name(ent->d_name);
      if (name == "." || name == "..") continue;
      entries.push_back({std::string(name), entryType(::dirfd(dir), ent)});
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
  }

  Result<std::string> readFile(const std::string& path) override {
    Fd fd(retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (fd.get() < 0) return fail(pathError("open", path, errno));
    std::string data;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      data.reserve(static_cast<size_t>(st.st_size));
    }
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = retryOnEintr([&] { return ::read(fd.get(), buf, sizeof buf); });
      if (n < 0) return fail(pathError("read", path, errno));
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    return data;
  }

  Status mkdirAll(const std::string& path, uint32_t mode) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return fail(pathError("mkdir", path, ENOTDIR));
    }
    const std::string_view trimmed = trimTrailingSlashes(path);
    const size_t slash = trimmed.find_last_of('/');
    if (slash != std::string_view::npos && slash > 0) {
      const std::string parent(trimTrailingSlashes(trimmed.substr(0, slash)));
      if (auto s = mkdirAll(parent, mode); !s) return s;
    }
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
      const int err = errno;
      // Someone else may have made it meanwhile; only a directory counts as success.
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
      return fail(pathError("mkdir", path, err));
    }
    return {};
  }

  Status writeFile(const std::string& path, std::string_view data, uint32_t mode) override {
    Fd fd(retryOnEintr([&] {
      return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                    static_cast<mode_t>(mode));
    }));
    if (fd.get() < 0) return fail(pathError("open", path, errno));
    // The umask trims the mode of a new file and an existing file keeps its old bits.
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
      return fail(pathError("chmod", path, errno));
    }
    if (auto s = writeAll(fd.get(), data, path); !s) return s;
    if (::close(fd.release()) != 0 && errno != EINTR) {
      return fail(pathError("close", path, errno));
    }
    return {};
  }

  Result<std::unique_ptr<WritableFile>> openAppend(const std::string& path,
                                                   uint32_t mode) override {
    const int fd = retryOnEintr([&] {
      return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                    static_cast<mode_t>(mode));
    });
    if (fd < 0) return fail(pathError("open", path, errno));
    return std::make_unique<PosixWritableFile>(fd, path);
  }

  Result<std::unique_ptr<WritableFile>> createTemp(const std::string& dir,
                                                   std::string_view pattern) override {
    if (pattern.find('/') != std::string_view::npos) {
      return fail(fmt::format("createtemp {}: pattern contains path separator", pattern));
    }
    const std::string base = dir.empty() ? tempDir() : dir;
    const size_t star = pattern.find_last_of('*');
    const std::string_view prefix =
        star == std::string_view::npos ? pattern : pattern.substr(0, star);
    const std::string_view suffix =
        star == std::string_view::npos ? std::string_view() : pattern.substr(star + 1);
    const std::string head = base.ends_with('/') ? base : base + "/";
    for (int attempt = 0; attempt < kCreateTempAttempts; ++attempt) {
      std::string name = fmt::format("{}{}{}{}", head, prefix, randomSuffix(), suffix);
      const int fd = retryOnEintr(
          [&] { return ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
      if (fd >= 0) return std::make_unique<PosixWritableFile>(fd, std::move(name));
      if (errno != EEXIST) return fail(pathError("open", name, errno));
    }
    return fail(pathError("createtemp", fmt::format("{}{}*{}", head, prefix, suffix), EEXIST));
  }

  Result<std::unique_ptr<WritableFile>> createNew(const std::string& path,
                                                  uint32_t mode) override {
    Fd fd(retryOnEintr([&] {
      return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    static_cast<mode_t>(mode));
    }));
    if (fd.get() < 0) return fail(pathError("open", path, errno));
    // The umask may have trimmed the bits.
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
      const int err = errno;
      ::unlink(path.c_str());
      return fail(pathError("chmod", path, err));
    }
    return std::make_unique<PosixWritableFile>(fd.release(), path);
  }

  Status chmod(const std::string& path, uint32_t mode) override {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
      return fail(pathError("chmod", path, errno));
    }
    return {};
  }

  Status rename(const std::string& from, const std::string& to) override {
    // rename(2) would quietly replace an empty directory; refuse any directory at the
    // target, as the Windows side does, so callers see the same behaviour everywhere.
    struct stat toSt {};
    if (::lstat(to.c_str(), &toSt) == 0 && S_ISDIR(toSt.st_mode)) {
      struct stat fromSt {};
      if (::lstat(from.c_str(), &fromSt) != 0) return fail(linkError("rename", from, to, errno));
      if (from != to && (fromSt.st_dev != toSt.st_dev || fromSt.st_ino != toSt.st_ino)) {
        return fail(linkError("rename", from, to, EEXIST));
      }
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return fail(linkError("rename", from, to, errno));
    }
    return {};
  }

  Status replaceTransient(const std::string& from, const std::string& to) override {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
    // ext4 starts writing a file out as soon as it is renamed over another one (its guard
    // against empty files after a power cut), which costs a rename ten times its own time.
    // Exchanging the two names is as atomic for readers and has no such guard; the old
    // content, now under the temporary name, is then removed.
    struct stat toSt {};
    if (::lstat(to.c_str(), &toSt) == 0 && S_ISREG(toSt.st_mode) &&
        ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
      ::unlink(from.c_str());
      return {};
    }
    // No file there yet, or no exchange on this file system: a plain rename.
#endif
    return rename(from, to);
  }

  Status remove(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return {};
    const int unlinkErr = errno;
    if (::rmdir(path.c_str()) == 0) return {};
    const int rmdirErr = errno;
    // rmdir of a file reports ENOTDIR everywhere, while unlink of a directory differs
    // between systems; so the rmdir error is the real one unless it is ENOTDIR.
    return fail(pathError("remove", path, rmdirErr != ENOTDIR ? rmdirErr : unlinkErr));
  }

  Status removeAll(const std::string& path) override {
    if (path.empty()) return {};
    if (endsWithDotElement(path)) return fail(pathError("RemoveAll", path, EINVAL));
    if (auto s = remove(path); s || s.error().sysCode() == ENOENT) return {};

    const std::string_view trimmed = trimTrailingSlashes(path);
    const size_t slash = trimmed.find_last_of('/');
    std::string parent = ".";
    std::string base(trimmed);
    if (slash != std::string_view::npos) {
      parent = slash == 0 ? "/" : std::string(trimmed.substr(0, slash));
      base = std::string(trimmed.substr(slash + 1));
    }
    Fd parentFd(
        retryOnEintr([&] { return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (parentFd.get() < 0) {
      if (errno == ENOENT) return {};
      return fail(pathError("open", parent, errno));
    }
    return removeAllAt(parentFd.get(), base, std::string(trimmed));
  }

  Result<std::string> realPath(const std::string& path) override {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return fail(pathError("realpath", path, errno));
    std::string out(resolved);
    std::free(resolved);
    return out;
  }

  std::string tempDir() override {
    const char* dir = std::getenv("TMPDIR");
    if (dir != nullptr && *dir != '\0') return dir;
    return "/tmp";
  }

  Status syncDir(const std::string& dir) override {
    Fd fd(retryOnEintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (fd.get() < 0) return fail(pathError("open", dir, errno));
    if (retryOnEintr([&] { return ::fsync(fd.get()); }) != 0) {
      return fail(pathError("sync", dir, errno));
    }
    return {};
  }

#ifdef __linux__
  bool canSyncFileSystems() override { return true; }

  Status syncFileSystems(const std::vector<std::string>& paths) override {
    std::set<dev_t> done;
    for (const std::string& path : paths) {
      Fd fd(retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
      if (fd.get() < 0) return fail(pathError("open", path, errno));
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return fail(pathError("stat", path, errno));
      if (!done.insert(st.st_dev).second) continue;
      // Since Linux 5.8 this also reports write-back errors of the file system.
      if (::syncfs(fd.get()) != 0) return fail(pathError("syncfs", path, errno));
    }
    return {};
  }
#else
  bool canSyncFileSystems() override { return false; }

  Status syncFileSystems(const std::vector<std::string>& paths) override {
    return fail(pathError("syncfs", paths.empty() ? std::string() : paths.front(), ENOSYS));
  }
#endif

 private:
  static FileType entryType(int dirFd, const dirent* ent) {
    switch (ent->d_type) {
      case DT_REG:
        return FileType::Regular;
      case DT_DIR:
        return FileType::Directory;
      case DT_LNK:
        return FileType::Symlink;
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(dirFd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return FileType::Other;
        return typeFromMode(st.st_mode);
      }
      default:
        return FileType::Other;
    }
  }

  /// Removes `name` inside the directory `parentFd`; `display` names it in errors. Every
  /// step works relative to an open directory and opens with O_NOFOLLOW, so a symbolic link
  /// (even one swapped in meanwhile) is unlinked and never entered.
  static Status removeAllAt(int parentFd, const std::string& name, const std::string& display) {
    if (::unlinkat(parentFd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    const int unlinkErr = errno;
    if (unlinkErr != EISDIR && unlinkErr != EPERM && unlinkErr != EACCES) {
      return fail(pathError("unlinkat", display, unlinkErr));
    }

    // New entries may appear while we delete; give up after a few rounds rather than loop.
    constexpr int kRounds = 8;
    Status firstErr;
    for (int round = 0; round < kRounds; ++round) {
      const int fd = retryOnEintr([&] {
        return ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      });
      if (fd < 0) {
        if (errno == ENOENT) return {};
        // Not a directory after all: the unlink error is the meaningful one.
        if (errno == ENOTDIR || errno == ELOOP)
          return fail(pathError("unlinkat", display, unlinkErr));
        return fail(pathError("open", display, errno));
      }
      DIR* dir = ::fdopendir(fd);
      if (dir == nullptr) {
        const int err = errno;
        ::close(fd);
        return fail(pathError("fdopendir", display, err));
      }
      std::vector<std::string> names;
      for (;;) {
        errno = 0;
        const dirent* ent = ::readdir(dir);
        if (ent == nullptr) break;
        const std::string_view child(ent->d_name);
        if (child != "." && child != "..") names.emplace_back(child);
      }
      for (const auto& child : names) {
        auto s = removeAllAt(::dirfd(dir), child, display + "/" + child);
        if (!s && s.error().sysCode() != ENOENT && firstErr) firstErr = s;
      }
      ::closedir(dir);
      if (!firstErr) return firstErr;

      if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
      if (errno != ENOTEMPTY && errno != EEXIST) return fail(pathError("unlinkat", display, errno));
    }
    return fail(pathError("unlinkat", display, ENOTEMPTY));
  }
};

}  // namespace

FileOps& realFileOps() {
  static PosixFileOps ops;
  return ops;
}

}  // namespace tarn
