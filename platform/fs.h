#pragma once
// File-system operations used by the launcher's core. Everything that changes or inspects
// the disk goes through FileOps so tests can inject faults (see tests/support/faulty_fs.h).
// Paths are native paths in UTF-8.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/gofmt.h"

namespace tarn {

enum class FileType { Regular, Directory, Symlink, Other };

struct FileInfo {
  FileType type = FileType::Other;
  int64_t size = 0;
  uint32_t mode = 0;  // permission bits
  SysTime mtime{};
};

struct DirEntry {
  std::string name;
  FileType type = FileType::Other;  // as the listing reports it (links not followed)
};

/// A file opened for writing (used for atomic replacement through a temporary file).
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual const std::string& path() const = 0;
  virtual Status write(std::string_view data) = 0;
  virtual Status sync() = 0;
  virtual Status close() = 0;
};

class FileOps {
 public:
  virtual ~FileOps() = default;

  /// Status following symbolic links.
  virtual Result<FileInfo> stat(const std::string& path) = 0;
  /// Status of the entry itself (a link is reported as Symlink).
  virtual Result<FileInfo> lstat(const std::string& path) = 0;
  /// Entries of a directory in ascending byte order of their names.
  virtual Result<std::vector<DirEntry>> readDir(const std::string& path) = 0;
  virtual Result<std::string> readFile(const std::string& path) = 0;

  /// Creates the directory and missing parents with `mode`; an existing directory is fine.
  virtual Status mkdirAll(const std::string& path, uint32_t mode) = 0;
  /// Creates or truncates `path` and writes `data`; new files get `mode`, and the
  /// bits are set to `mode` in any case.
  virtual Status writeFile(const std::string& path, std::string_view data, uint32_t mode) = 0;
  /// Opens `path` for appending, creating it with `mode`.
  virtual Result<std::unique_ptr<WritableFile>> openAppend(const std::string& path,
                                                           uint32_t mode) = 0;
  /// Creates a new file exclusively in `dir`, named by `pattern` with its last '*'
  /// replaced by a random string.
  virtual Result<std::unique_ptr<WritableFile>> createTemp(const std::string& dir,
                                                           std::string_view pattern) = 0;
  /// Creates `path` for writing, failing when anything already stands there, with the
  /// permission bits `mode` whatever the process's umask.
  virtual Result<std::unique_ptr<WritableFile>> createNew(const std::string& path,
                                                          uint32_t mode) = 0;
  virtual Status chmod(const std::string& path, uint32_t mode) = 0;
  /// Moves `from` to `to`, replacing a file at `to`.
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  /// As rename, for a file that matters only while the program runs (the progress
  /// document, replaced thousands of times in a run): readers still see the old or the new
  /// file whole, but the system is not made to write the new content out first.
  virtual Status replaceTransient(const std::string& from, const std::string& to) {
    return rename(from, to);
  }
  /// Removes a file, a symbolic link or an empty directory.
  virtual Status remove(const std::string& path) = 0;
  /// Removes a tree; never follows a symbolic link out of it. A missing path is fine.
  virtual Status removeAll(const std::string& path) = 0;
  /// The path with every symbolic link resolved (the path must exist).
  virtual Result<std::string> realPath(const std::string& path) = 0;
  virtual std::string tempDir() = 0;

  /// Makes the entries of the directory `dir` durable: what was created, renamed or removed
  /// in it survives a power cut once this returns.
  virtual Status syncDir(const std::string& dir) = 0;
  /// Whether syncFileSystems is offered. Without it a writer makes each file durable itself
  /// (WritableFile::sync) before anything relies on its content.
  virtual bool canSyncFileSystems() = 0;
  /// Makes durable everything written so far to the file systems holding `paths` (file
  /// data and directory entries alike), each file system once. One pass over a file system
  /// costs about what one file's flush does, however many files were written.
  virtual Status syncFileSystems(const std::vector<std::string>& paths) = 0;
};

/// Makes the entries of every directory of `dirs` durable, and with them, where the system
/// flushes whole file systems, everything written to those file systems. Directories that
/// no longer exist are passed over.
Status syncDirs(FileOps& fs, const std::vector<std::string>& dirs);

/// Replaces `dest` by a file holding `data` (mode 0644), written and flushed as a temporary
/// file in `dir` (named by `tempPattern`, as createTemp names it) and then renamed over it:
/// a reader, or a process killed half way, sees the old file or the new one, never a mix. On
/// failure `dest` is as it was and the temporary file is removed. The rename itself is not
/// flushed: what must outlive a power cut flushes `dir` after.
Status replaceFileAtomically(FileOps& fs, const std::string& dir, std::string_view tempPattern,
                             const std::string& dest, std::string_view data);

/// The real file system.
FileOps& realFileOps();

}  // namespace tarn
