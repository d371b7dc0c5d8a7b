#include <fmt/format.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <utility>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/syserror_win32.h"

namespace tarn {

namespace {

using win32::pathError;
using win32::widePath;

constexpr int kCreateTempAttempts = 10000;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A virus scanner, the search indexer or a front end reading the progress file holds a file
// for a moment, and a rename or delete meeting such a handle fails with a sharing violation or
// "access denied". Those calls are retried with a pause doubling from 1 ms up to 500 ms; the
// pauses add up to at most 2 s, after which the failure stands.
constexpr auto kLockedFirstPause = std::chrono::milliseconds(1);
constexpr auto kLockedMaxPause = std::chrono::milliseconds(500);
constexpr auto kLockedBudget = std::chrono::milliseconds(2000);

bool mayBeTransientLock(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
         code == ERROR_ACCESS_DENIED;
}

/// Runs `attempt` (returning a Win32 error code, 0 for success) until it succeeds, fails
/// with an error no other process could cause, or the budget is spent.
template <class F, class Permanent>
DWORD retryWhileLocked(F attempt, Permanent isPermanent) {
  auto pause = kLockedFirstPause;
  std::chrono::milliseconds spent{0};
  for (;;) {
    const DWORD code = attempt();
    if (code == 0 || !mayBeTransientLock(code) || spent >= kLockedBudget) return code;
    if (isPermanent(code)) return code;
    const auto sleep = std::min(pause, kLockedBudget - spent);
    std::this_thread::sleep_for(sleep);
    spent += sleep;
    pause = std::min(pause * 2, kLockedMaxPause);
  }
}

template <class F>
DWORD retryWhileLocked(F attempt) {
  return retryWhileLocked(attempt, [](DWORD) { return false; });
}

bool isDirectory(const std::wstring& wpath) {
  const DWORD attrs = ::GetFileAttributesW(wpath.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

/// Closes a handle when it goes out of scope.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE h_;
};

SysTime fromFileTime(const FILETIME& ft) {
  // 100-nanosecond ticks since 1601-01-01.
  constexpr int64_t kTicksTo1970 = 116444736000000000LL;
  const int64_t ticks =
      (static_cast<int64_t>(ft.dwHighDateTime) << 32) | static_cast<int64_t>(ft.dwLowDateTime);
  return SysTime(std::chrono::nanoseconds((ticks - kTicksTo1970) * 100));
}

/// Name surrogates are the reparse points that redirect a path elsewhere (symbolic links,
/// junctions); others (deduplicated or cloud files) are ordinary files with extra storage.
bool isLinkTag(DWORD tag) { return IsReparseTagNameSurrogate(tag) != 0; }

FileType typeFromAttributes(DWORD attrs, DWORD reparseTag) {
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && isLinkTag(reparseTag)) {
    return FileType::Symlink;
  }
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return FileType::Directory;
  if ((attrs & FILE_ATTRIBUTE_DEVICE) != 0) return FileType::Other;
  return FileType::Regular;
}

/// Permission bits as Windows can tell them: only "read-only" exists.
uint32_t modeFromAttributes(DWORD attrs) {
  uint32_t mode = (attrs & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) mode |= 0111;
  return mode;
}

FileInfo makeInfo(DWORD attrs, DWORD reparseTag, uint64_t size, const FILETIME& mtime) {
  FileInfo info;
  info.type = typeFromAttributes(attrs, reparseTag);
  info.size = static_cast<int64_t>(size);
  info.mode = modeFromAttributes(attrs);
  info.mtime = fromFileTime(mtime);
  return info;
}

/// The reparse tag of an entry (the directory listing reports it), or 0.
DWORD reparseTagOf(const std::wstring& wpath) {
  WIN32_FIND_DATAW fd{};
  HANDLE h =
      ::FindFirstFileExW(wpath.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return 0;
  ::FindClose(h);
  return (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? fd.dwReserved0 : 0;
}

bool hasWildcard(std::string_view p) { return p.find_first_of("*?") != std::string_view::npos; }

Result<FileInfo> lstatImpl(const std::string& path, std::string_view op) {
  // A wildcard would make the listing call below match other names.
  if (hasWildcard(path)) return fail(pathError(op, path, ERROR_INVALID_NAME));
  const std::wstring wpath = widePath(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(wpath.c_str(), GetFileExInfoStandard, &data)) {
    return fail(pathError(op, path, ::GetLastError()));
  }
  const DWORD tag =
      (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? reparseTagOf(wpath) : 0;
  const uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return makeInfo(data.dwFileAttributes, tag, size, data.ftLastWriteTime);
}

Status writeAll(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) {
      return fail(pathError("write", path, ::GetLastError()));
    }
    data.remove_prefix(written);
  }
  return {};
}

/// Sets or clears the read-only attribute through an open handle; other attributes stay.
Status setReadOnly(HANDLE h, bool readOnly, const std::string& path) {
  FILE_BASIC_INFO info{};
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info)) {
    return fail(pathError("chmod", path, ::GetLastError()));
  }
  const DWORD old = info.FileAttributes;
  DWORD attrs = readOnly ? (old | FILE_ATTRIBUTE_READONLY) : (old & ~FILE_ATTRIBUTE_READONLY);
  if (attrs == old) return {};
  if (attrs == 0) attrs = FILE_ATTRIBUTE_NORMAL;
  info.FileAttributes = attrs;
  // Zero times mean "leave unchanged".
  info.CreationTime.QuadPart = 0;
  info.LastAccessTime.QuadPart = 0;
  info.LastWriteTime.QuadPart = 0;
  info.ChangeTime.QuadPart = 0;
  if (!::SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info)) {
    return fail(pathError("chmod", path, ::GetLastError()));
  }
  return {};
}

class Win32WritableFile final : public WritableFile {
 public:
  Win32WritableFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~Win32WritableFile() override {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }

  const std::string& path() const override { return path_; }

  Status write(std::string_view data) override {
    if (h_ == INVALID_HANDLE_VALUE)
      return fail(fmt::format("write {}: file already closed", path_));
    return writeAll(h_, data, path_);
  }

  Status sync() override {
    if (h_ == INVALID_HANDLE_VALUE) return fail(fmt::format("sync {}: file already closed", path_));
    if (!::FlushFileBuffers(h_)) return fail(pathError("sync", path_, ::GetLastError()));
    return {};
  }

  Status close() override {
    if (h_ == INVALID_HANDLE_VALUE) return {};
    if (!::CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE))) {
      return fail(pathError("close", path_, ::GetLastError()));
    }
    return {};
  }

 private:
  HANDLE h_;
  std::string path_;
};

std::string randomSuffix() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::to_string(gen());
}

bool isSep(char c) { return c == '\\' || c == '/'; }

/// True when the last element is "." (RemoveAll refuses those, as Go's does).
bool endsWithDotElement(std::string_view p) {
  while (p.size() > 1 && isSep(p.back())) p.remove_suffix(1);
  if (p == ".") return true;
  return p.size() >= 2 && p.back() == '.' && isSep(p[p.size() - 2]);
}

std::string childPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && isSep(dir.back())) return dir + name;
  return dir + '\\' + name;
}

/// Deletes a file or a link, clearing a read-only attribute first as POSIX unlink would
/// ignore it; retried while another process holds the file.
DWORD deleteEntry(const std::wstring& wpath, bool asDirectory) {
  return retryWhileLocked([&]() -> DWORD {
    if (asDirectory ? ::RemoveDirectoryW(wpath.c_str()) : ::DeleteFileW(wpath.c_str())) return 0;
    DWORD code = ::GetLastError();
    if (code == ERROR_ACCESS_DENIED) {
      const DWORD attrs = ::GetFileAttributesW(wpath.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) != 0 &&
          ::SetFileAttributesW(wpath.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) {
        if (asDirectory ? ::RemoveDirectoryW(wpath.c_str()) : ::DeleteFileW(wpath.c_str())) {
          return 0;
        }
        code = ::GetLastError();
        ::SetFileAttributesW(wpath.c_str(), attrs);
      }
    }
    return code;
  });
}

/// Lists a directory: names (UTF-8) with their attributes and reparse tags.
struct RawEntry {
  std::string name;
  DWORD attrs = 0;
  DWORD tag = 0;
};

DWORD listDir(const std::string& path, std::vector<RawEntry>& out) {
  std::wstring pattern = widePath(path);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW fd{};
  HANDLE h = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch,
                                nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // An empty root directory has no "." entry to find.
    if (code == ERROR_FILE_NOT_FOUND) {
      const DWORD attrs = ::GetFileAttributesW(widePath(path).c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return 0;
    }
    return code;
  }
  do {
    const std::wstring_view name(fd.cFileName);
    if (name == L"." || name == L"..") continue;
    const DWORD tag =
        (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? fd.dwReserved0 : 0;
    out.push_back({win32::narrow(name), fd.dwFileAttributes, tag});
  } while (::FindNextFileW(h, &fd));
  const DWORD code = ::GetLastError();
  ::FindClose(h);
  return code == ERROR_NO_MORE_FILES ? 0 : code;
}

Status removeTree(const std::string& path, DWORD attrs, DWORD tag, int depth);

/// Empties the directory `path` while holding it open without delete sharing. Sets
/// `becameLink` (and touches nothing) when the entry turned out to be a link.
Status removeContents(const std::string& path, const std::wstring& wpath, int depth,
                      bool& becameLink) {
  Handle dir(::CreateFileW(wpath.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!dir.valid()) {
    const DWORD code = ::GetLastError();
    if (win32::isNotFoundCode(code)) return {};
    return fail(pathError("open", path, code));
  }
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (::GetFileInformationByHandleEx(dir.get(), FileAttributeTagInfo, &info, sizeof info) &&
      (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && isLinkTag(info.ReparseTag)) {
    becameLink = true;
    return {};
  }
  std::vector<RawEntry> entries;
  if (const DWORD code = listDir(path, entries); code != 0) {
    if (win32::isNotFoundCode(code)) return {};
    return fail(pathError("open", path, code));
  }
  Status firstErr;
  for (const RawEntry& e : entries) {
    Status s = removeTree(childPath(path, e.name), e.attrs, e.tag, depth + 1);
    if (!s && firstErr) firstErr = std::move(s);
  }
  return firstErr;
}

/// Removes `path`, whose entry has `attrs`/`tag`. A link (any name surrogate) is removed
/// itself and never entered. A real directory is held open without delete sharing while its
/// contents go, so it cannot be swapped for a link meanwhile.
Status removeTree(const std::string& path, DWORD attrs, DWORD tag, int depth) {
  const std::wstring wpath = widePath(path);
  const bool isDir = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool isLink = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && isLinkTag(tag);
  if (!isDir || isLink) {
    const DWORD code = deleteEntry(wpath, isDir);
    if (code == 0 || win32::isNotFoundCode(code)) return {};
    return fail(pathError("remove", path, code));
  }
  if (depth > 512) return fail(pathError("RemoveAll", path, ERROR_CANT_RESOLVE_FILENAME));

  bool becameLink = false;
  if (Status s = removeContents(path, wpath, depth, becameLink); !s) return s;
  const DWORD code = deleteEntry(wpath, true);
  if (code == 0 || win32::isNotFoundCode(code)) return {};
  return fail(pathError("remove", path, code));
}

// MoveFileExW with `flags`, retried while another process holds a file.
Status moveFile(const std::string& from, const std::string& to, DWORD flags) {
  const std::wstring wfrom = widePath(from);
  const std::wstring wto = widePath(to);
  // A directory at the target is refused for good, as on POSIX: no point in waiting.
  const DWORD code = retryWhileLocked(
      [&]() -> DWORD {
        if (::MoveFileExW(wfrom.c_str(), wto.c_str(), flags)) return 0;
        return ::GetLastError();
      },
      [&](DWORD) { return isDirectory(wto); });
  if (code != 0) return fail(win32::linkError("rename", from, to, code));
  return {};
}

class Win32FileOps final : public FileOps {
 public:
  Result<FileInfo> stat(const std::string& path) override {
    Result<FileInfo> info = lstatImpl(path, "stat");
    if (!info || info->type != FileType::Symlink) return info;
    // Follow the link: open the target and ask the handle.
    Handle h(::CreateFileW(widePath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return fail(pathError("stat", path, ::GetLastError()));
    BY_HANDLE_FILE_INFORMATION bh{};
    if (!::GetFileInformationByHandle(h.get(), &bh)) {
      return fail(pathError("stat", path, ::GetLastError()));
    }
    const uint64_t size = (static_cast<uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
    return makeInfo(bh.dwFileAttributes & ~FILE_ATTRIBUTE_REPARSE_POINT, 0, size,
                    bh.ftLastWriteTime);
  }

  Result<FileInfo> lstat(const std::string& path) override { return lstatImpl(path, "lstat"); }

  Result<std::vector<DirEntry>> readDir(const std::string& path) override {
    std::vector<RawEntry> raw;
    if (const DWORD code = listDir(path, raw); code != 0) {
      return fail(pathError("open", path, code));
    }
    std::vector<DirEntry> entries;
    entries.reserve(raw.size());
    for (RawEntry& e : raw) {
      entries.push_back({std::move(e.name), typeFromAttributes(e.attrs, e.tag)});
    }
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
  }

  Result<std::string> readFile(const std::string& path) override {
    Handle h(::CreateFileW(widePath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!h.valid()) return fail(pathError("open", path, ::GetLastError()));
    std::string data;
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) {
      data.reserve(static_cast<size_t>(size.QuadPart));
    }
    std::string buf(64 * 1024, '\0');
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(h.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) break;
        return fail(pathError("read", path, code));
      }
      if (n == 0) break;
      data.append(buf.data(), n);
    }
    return data;
  }

  Status mkdirAll(const std::string& path, uint32_t mode) override {
    const DWORD attrs = ::GetFileAttributesW(widePath(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
      return fail(pathError("mkdir", path, ERROR_DIRECTORY));
    }
    const std::string parent = paths::dir(path);
    if (parent != path && paths::clean(parent) != paths::clean(path) && parent != ".") {
      if (auto s = mkdirAll(parent, mode); !s) return s;
    }
    if (!::CreateDirectoryW(widePath(path).c_str(), nullptr)) {
      const DWORD code = ::GetLastError();
      // Someone else may have made it meanwhile; only a directory counts as success.
      const DWORD now = ::GetFileAttributesW(widePath(path).c_str());
      if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
      return fail(pathError("mkdir", path, code));
    }
    return {};
  }

  Status writeFile(const std::string& path, std::string_view data, uint32_t mode) override {
    Handle h(::CreateFileW(widePath(path).c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return fail(pathError("open", path, ::GetLastError()));
    if (auto s = writeAll(h.get(), data, path); !s) return s;
    if (auto s = setReadOnly(h.get(), (mode & 0200) == 0, path); !s) return s;
    if (!::CloseHandle(h.release())) return fail(pathError("close", path, ::GetLastError()));
    return {};
  }

  Result<std::unique_ptr<WritableFile>> openAppend(const std::string& path,
                                                   uint32_t mode) override {
    const DWORD attrs = (mode & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
    // Append-only access: every write lands at the end, also with other writers.
    HANDLE h = ::CreateFileW(widePath(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll,
                             nullptr, OPEN_ALWAYS, attrs, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(pathError("open", path, ::GetLastError()));
    return std::make_unique<Win32WritableFile>(h, path);
  }

  Result<std::unique_ptr<WritableFile>> createTemp(const std::string& dir,
                                                   std::string_view pattern) override {
    if (pattern.find_first_of("/\\") != std::string_view::npos) {
      return fail(fmt::format("createtemp {}: pattern contains path separator", pattern));
    }
    const std::string base = dir.empty() ? tempDir() : dir;
    const size_t star = pattern.find_last_of('*');
    const std::string_view prefix =
        star == std::string_view::npos ? pattern : pattern.substr(0, star);
    const std::string_view suffix =
        star == std::string_view::npos ? std::string_view() : pattern.substr(star + 1);
    const std::string head = !base.empty() && isSep(base.back()) ? base : base + "\\";
    for (int attempt = 0; attempt < kCreateTempAttempts; ++attempt) {
      std::string name = fmt::format("{}{}{}{}", head, prefix, randomSuffix(), suffix);
      HANDLE h = ::CreateFileW(widePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                               nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h != INVALID_HANDLE_VALUE) return std::make_unique<Win32WritableFile>(h, std::move(name));
      const DWORD code = ::GetLastError();
      if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
        return fail(pathError("open", name, code));
      }
    }
    return fail(
        pathError("createtemp", fmt::format("{}{}*{}", head, prefix, suffix), ERROR_FILE_EXISTS));
  }

  Result<std::unique_ptr<WritableFile>> createNew(const std::string& path,
                                                  uint32_t mode) override {
    const DWORD attrs = (mode & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
    HANDLE h = ::CreateFileW(widePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                             nullptr, CREATE_NEW, attrs, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(pathError("open", path, ::GetLastError()));
    return std::make_unique<Win32WritableFile>(h, path);
  }

  Status chmod(const std::string& path, uint32_t mode) override {
    // Only the owner's write bit maps to anything: the read-only attribute.
    const std::wstring wpath = widePath(path);
    const DWORD attrs = ::GetFileAttributesW(wpath.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return fail(pathError("chmod", path, ::GetLastError()));
    DWORD want =
        (mode & 0200) != 0 ? (attrs & ~FILE_ATTRIBUTE_READONLY) : (attrs | FILE_ATTRIBUTE_READONLY);
    if (want == attrs) return {};
    if (want == 0) want = FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileAttributesW(wpath.c_str(), want)) {
      return fail(pathError("chmod", path, ::GetLastError()));
    }
    return {};
  }

  Status rename(const std::string& from, const std::string& to) override {
    // Write-through: the move is on the disk when the call returns, like the flushes that
    // precede it.
    return moveFile(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  }

  Status replaceTransient(const std::string& from, const std::string& to) override {
    // As rename, without waiting for the disk.
    return moveFile(from, to, MOVEFILE_REPLACE_EXISTING);
  }

  Status remove(const std::string& path) override {
    const std::wstring wpath = widePath(path);
    const DWORD attrs = ::GetFileAttributesW(wpath.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return fail(pathError("remove", path, ::GetLastError()));
    // A directory link is removed like a directory; the directory it names is untouched.
    const bool asDirectory = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const DWORD code = deleteEntry(wpath, asDirectory);
    if (code != 0) return fail(pathError("remove", path, code));
    return {};
  }

  Status removeAll(const std::string& path) override {
    if (path.empty()) return {};
    if (endsWithDotElement(path))
      return fail(pathError("RemoveAll", path, ERROR_INVALID_PARAMETER));
    if (hasWildcard(path)) return fail(pathError("RemoveAll", path, ERROR_INVALID_NAME));
    const std::wstring wpath = widePath(path);
    const DWORD attrs = ::GetFileAttributesW(wpath.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      const DWORD code = ::GetLastError();
      if (win32::isNotFoundCode(code)) return {};
      return fail(pathError("RemoveAll", path, code));
    }
    const DWORD tag = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? reparseTagOf(wpath) : 0;
    return removeTree(path, attrs, tag, 0);
  }

  Result<std::string> realPath(const std::string& path) override {
    Handle h(::CreateFileW(widePath(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return fail(pathError("realpath", path, ::GetLastError()));
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf.data(),
                                                  static_cast<DWORD>(buf.size()), VOLUME_NAME_DOS);
      if (n == 0) return fail(pathError("realpath", path, ::GetLastError()));
      if (n < buf.size()) {
        buf.resize(n);
        break;
      }
      buf.resize(n + 1);
    }
    std::wstring_view p(buf);
    if (p.starts_with(L"\\\\?\\UNC\\")) {
      return "\\\\" + win32::narrow(p.substr(8));
    }
    if (p.starts_with(L"\\\\?\\")) p.remove_prefix(4);
    return win32::narrow(p);
  }

  std::string tempDir() override {
    wchar_t buf[MAX_PATH + 2];
    const DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
    if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
    std::wstring_view p(buf, n);
    // Without its trailing separator, unless it is a drive root.
    if (p.size() > 3 && (p.back() == L'\\' || p.back() == L'/')) p.remove_suffix(1);
    return win32::narrow(p);
  }

  // NTFS writes its directory changes to its journal in order, and the moves the launcher
  // relies on are write-through, which commits the journal up to them: a directory has
  // nothing of its own to flush (nor can a process without administrator rights flush a
  // directory or a volume).
  Status syncDir(const std::string&) override { return {}; }

  bool canSyncFileSystems() override { return false; }

  Status syncFileSystems(const std::vector<std::string>& paths) override {
    return fail(pathError("syncfs", paths.empty() ? std::string() : paths.front(),
                          ERROR_NOT_SUPPORTED));
  }
};

}  // namespace

FileOps& realFileOps() {
  static Win32FileOps ops;
  return ops;
}

}  // namespace tarn
