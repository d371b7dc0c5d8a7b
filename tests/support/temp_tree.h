#pragma once
// Temporary directories and whole-tree helpers for tests that work on a real disk.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

/// Relative path → content. A key ending in '/' is a directory (value ignored, "" in
/// snapshots); a value starting with "->" is a symbolic link to the rest of the value.
using Tree = std::map<std::string, std::string>;

/// A fresh directory under /tmp, removed with everything in it when the object goes,
/// also when the test failed.
class TempDir {
 public:
  /// Under `base` when given (POSIX), else the system's temporary directory.
  explicit TempDir(const std::string& base = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  /// Absolute, symlink-free path of the directory.
  const std::string& path() const { return path_; }
  /// path(), the native separator and `rel` (whose '/' become native separators).
  std::string join(std::string_view rel) const;

 private:
  std::string path_;
};

/// Creates every entry of `tree` under `root` (parents as needed, files 0644, directories
/// 0755); existing files are overwritten. Failures are reported as test failures.
void writeTree(const std::string& root, const Tree& tree);

/// Everything under `root` (root itself excluded; links not followed), in the form
/// writeTree takes: files with their content, directories as "dir/" → "", links as
/// "name" → "->target". A missing root gives an empty tree.
Tree snapshotTree(const std::string& root);

/// The file's content, or "" when it cannot be read.
std::string readFileOrEmpty(const std::string& path);

/// Permission bits (07777) of the entry itself, or nullopt when it does not exist.
std::optional<uint32_t> fileMode(const std::string& path);

/// True when something (a link included, even a dangling one) exists at `path`.
bool pathExists(const std::string& path);

}  // namespace tarn
