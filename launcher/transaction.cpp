#include "launcher/transaction.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "base/logger.h"
#include "platform/paths.h"

namespace tarn {

namespace {

constexpr uint32_t kDirMode = 0755;

Error wrapf(std::string message, const Error& cause) {
  return Error::wrapping(std::move(message), cause);
}

// The directories strictly between `root` and `path`, outermost first; nullopt when `path`
// does not lie below `root`.
std::optional<std::vector<std::string>> dirsBelow(const std::string& root,
                                                  const std::string& path) {
  const std::string r = paths::clean(root);
  size_t start = 0;
  if (r == ".") {
    if (paths::isAbs(path) || path == ".." ||
        path.starts_with(std::string("..") + paths::kSeparator)) {
      return std::nullopt;
    }
  } else {
    if (path.size() <= r.size() || !paths::sameName(path.substr(0, r.size()), r)) {
      return std::nullopt;
    }
    if (r.back() == paths::kSeparator) {
      start = r.size();
    } else {
      if (path[r.size()] != paths::kSeparator) return std::nullopt;
      start = r.size() + 1;
    }
  }
  std::vector<std::string> dirs;
  for (size_t k = path.find(paths::kSeparator, start); k != std::string::npos;
       k = path.find(paths::kSeparator, k + 1)) {
    if (k > start) dirs.push_back(path.substr(0, k));
  }
  return dirs;
}

class installTransaction {
 public:
  installTransaction(FileOps& fs, const Manifest& m, std::string installDir, ProgressWriter* pw);

  Status createBackupDir(const Clock& clock);
  Status installFile(stagedFile& file);
  Status moveObsolete(const std::string& path);
  /// Puts back every change made so far, last first; what it cannot put back goes into
  /// `leftover` (when given and not empty).
  void undo(std::optional<applyResult>* leftover);

  applyResult result;

 private:
  enum class change {
    temp,    // a temporary file with new content beside its destination
    moved,   // an existing entry moved into the backup
    placed,  // new content renamed into its destination
    dir,     // a directory the update created
  };
  // One undo record.
  struct restore {
    change kind;
    std::string dest;   // the path changed
    std::string saved;  // moved: the backup copy; placed: the backup of what it replaced
    std::string name;   // moved: the FileMap key
    bool gone = false;  // temp: renamed into place since
  };

  Status moveToBackup(const std::string& path);
  Status prepareParent(const std::string& dest);
  Result<std::string> writeBeside(const std::string& dest, std::string_view data, uint32_t mode);
  /// The directories between the install directory and `path`, outermost first, and how
  /// many of them lead up to (and include) the install root holding `path`.
  struct dirChain {
    std::vector<std::string> dirs;
    size_t rootDepth = 0;
  };
  std::optional<dirChain> chainOf(const std::string& path) const;
  /// Whether every directory inside the install root on the way to `path` is a real one.
  Result<bool> insideRealDirs(const std::string& path);

  FileOps& fs_;
  const std::string installDir_;
  ProgressWriter* const pw_;
  std::string backupPath_;
  int backupIndex_ = 0;
  std::vector<restore> done_;
  std::vector<std::string> componentDirs_;  // every install root, joined to installDir_
  std::set<std::string> knownDirs_;         // directories checked or created
  std::set<std::string> movedPaths_;        // entries already moved into the backup
};

installTransaction::installTransaction(FileOps& fs, const Manifest& m, std::string installDir,
                                       ProgressWriter* pw)
    : fs_(fs), installDir_(std::move(installDir)), pw_(pw) {
  for (const auto& [id, component] : m.Components) {
    if (auto root = installRoot(id)) {
      componentDirs_.push_back(paths::join(installDir_, paths::fromSlash(*root)));
    }
  }
}

auto installTransaction::chainOf(const std::string& path) const -> std::optional<dirChain> {
  auto dirs = dirsBelow(installDir_, path);
  if (!dirs) return std::nullopt;
  dirChain chain{std::move(*dirs), 0};
  // Without a known install root every directory counts as part of the way to one.
  chain.rootDepth = chain.dirs.size();
  for (const std::string& root : componentDirs_) {
    const auto below = dirsBelow(root, path);
    if (!below) continue;
    chain.rootDepth = chain.dirs.size() - below->size();
    break;
  }
  return chain;
}

Status installTransaction::createBackupDir(const Clock& clock) {
  const std::string name = fmt::format(".tarn-backup-{}", clock.now().time_since_epoch().count());
  const std::string primary = paths::join(installDir_, name);
  const Status first = fs_.mkdirAll(primary, kDirMode);
  if (first) {
    backupPath_ = primary;
    result.BackupDir = name;
  } else {
    const std::string fallback = paths::join(fs_.tempDir(), "tarn-backup", name);
    if (const Status second = fs_.mkdirAll(fallback, kDirMode); !second) {
      return fail(
          wrapf(fmt::format("cannot create backup dir ({} writable: {}, temp fallback {}: {})",
                            primary, first.error().message(), fallback, second.error().message()),
                second.error()));
    }
    logger().logf("install dir is read-only, using temp backup dir: {}", fallback);
    backupPath_ = fallback;
    result.BackupDir = fallback;
  }
  if (pw_ != nullptr) pw_->BeginInstall();
  return {};
}

Status installTransaction::moveToBackup(const std::string& path) {
  std::string name = fmt::format("{}.bak", backupIndex_);
  std::string saved = paths::join(backupPath_, name);
  if (Status s = fs_.rename(path, saved); !s) return s;
  result.FileMap[name] = path;
  movedPaths_.insert(path);
  done_.push_back({change::moved, path, std::move(saved), std::move(name)});
  ++backupIndex_;
  return {};
}

// Creates the directory holding `dest`. The install root itself may be a link (the
// installation placed elsewhere); below it, a symbolic link standing where a directory
// belongs would carry the write out of the install root: it goes into the backup like any
// other entry in the way, and a real directory takes its place.
Status installTransaction::prepareParent(const std::string& dest) {
  const auto chain = chainOf(dest);
  if (chain) {
    const auto& dirs = chain->dirs;
    size_t firstMissing = dirs.size();
    for (size_t i = 0; i < dirs.size(); ++i) {
      const std::string& d = dirs[i];
      if (knownDirs_.contains(d)) continue;
      const bool insideRoot = i >= chain->rootDepth;
      const auto info = insideRoot ? fs_.lstat(d) : fs_.stat(d);
      if (!info) {
        if (!info.error().isNotFound()) return fail(info.error());
        firstMissing = i;
        break;
      }
      if (info->type == FileType::Directory) {
        knownDirs_.insert(d);
        continue;
      }
      if (info->type == FileType::Symlink) {
        if (Status s = moveToBackup(d); !s) return s;
        firstMissing = i;
      }
      break;  // anything else in the way makes the creation below fail
    }
    for (size_t i = firstMissing; i < dirs.size(); ++i) {
      done_.push_back({change::dir, dirs[i], {}, {}});
    }
  }
  if (Status s = fs_.mkdirAll(paths::dir(dest), kDirMode); !s) return s;
  if (chain) knownDirs_.insert(chain->dirs.begin(), chain->dirs.end());
  return {};
}

// Writes `data` to a new file beside `dest`, so that `dest` only ever holds a complete
// file: its old content until the rename, the new content after it.
Result<std::string> installTransaction::writeBeside(const std::string& dest, std::string_view data,
                                                    uint32_t mode) {
  auto file = fs_.createTemp(paths::dir(dest), ".tarn-new-*");
  if (!file) return fail(file.error());
  const std::string path = (*file)->path();
  done_.push_back({change::temp, path, {}, {}});
  const Status written = (*file)->write(data);
  const Status closed = (*file)->close();
  if (!written) return fail(written.error());
  if (!closed) return fail(closed.error());
  if (Status s = fs_.chmod(path, mode); !s) return fail(s.error());
  return path;
}

Status installTransaction::installFile(stagedFile& file) {
  const Action& act = file.act;
  const std::string& dest = act.Dest;
  if (pw_ != nullptr) pw_->BeginComponentInstall(act.Component);
  if (Status s = prepareParent(dest); !s) return s;

  const auto info = fs_.lstat(dest);
  if (!info) {
    if (!info.error().isNotFound()) {
      return fail(
          wrapf(fmt::format("inspect install destination {}: {}", dest, info.error().message()),
                info.error()));
    }
    result.CreatedFiles.push_back(dest);
  }
  auto installError = [&](const Error& e) {
    return fail(wrapf(fmt::format("install {}: {}", act.File.Path, e.message()), e));
  };

  const uint32_t mode = act.File.Executable ? 0755 : 0644;
  auto temp = writeBeside(dest, file.data, mode);
  std::string().swap(file.data);  // written: the memory goes back at once
  if (!temp) return installError(temp.error());
  const size_t tempRecord = done_.size() - 1;

  std::string saved;
  if (info) {
    if (Status s = moveToBackup(dest); !s) return s;
    saved = done_.back().saved;
  }
  if (Status s = fs_.rename(*temp, dest); !s) return installError(s.error());
  done_[tempRecord].gone = true;
  done_.push_back({change::placed, dest, std::move(saved), {}});
  if (pw_ != nullptr) pw_->MarkInstalled(act.Component);
  return {};
}

Result<bool> installTransaction::insideRealDirs(const std::string& path) {
  const auto chain = chainOf(path);
  if (!chain) return true;
  for (size_t i = chain->rootDepth; i < chain->dirs.size(); ++i) {
    const std::string& d = chain->dirs[i];
    if (knownDirs_.contains(d)) continue;
    const auto info = fs_.lstat(d);
    if (!info) {
      if (info.error().isNotFound()) return false;
      return fail(info.error());
    }
    if (info->type != FileType::Directory) return false;
    knownDirs_.insert(d);
  }
  return true;
}

Status installTransaction::moveObsolete(const std::string& path) {
  // An entry moved aside as an obstacle is in the backup already, and a real directory of
  // this update now stands at its path.
  if (movedPaths_.contains(path)) return {};
  auto inspectError = [&](const Error& e) {
    return fail(wrapf(fmt::format("inspect obsolete file {}: {}", path, e.message()), e));
  };
  // Below a link inside the install root the path names something elsewhere: not ours.
  const auto inside = insideRealDirs(path);
  if (!inside) return inspectError(inside.error());
  if (!*inside) return {};
  const auto info = fs_.lstat(path);
  if (!info) {
    if (info.error().isNotFound()) return {};
    return inspectError(info.error());
  }
  logger().logf("backing up obsolete file before deletion: {}", path);
  if (Status s = moveToBackup(path); !s) {
    return fail(
        wrapf(fmt::format("backup obsolete file {}: {}", path, s.error().message()), s.error()));
  }
  return {};
}

void installTransaction::undo(std::optional<applyResult>* leftover) {
  applyResult left;
  left.BackupDir = result.BackupDir;
  auto removeEntry = [&](const std::string& path) {
    const Status s = fs_.remove(path);
    if (s || s.error().isNotFound()) return true;
    logger().logf("warning: undo: remove {}: {}", path, s.error().message());
    return false;
  };
  for (auto rec = done_.rbegin(); rec != done_.rend(); ++rec) {
    switch (rec->kind) {
      case change::temp:
        if (!rec->gone && !removeEntry(rec->dest)) left.CreatedFiles.push_back(rec->dest);
        break;
      case change::placed:
        // With a backup copy, the restore below replaces the new file anyway, or else
        // leaves the copy recorded for a later rollback.
        if (!removeEntry(rec->dest) && rec->saved.empty()) left.CreatedFiles.push_back(rec->dest);
        break;
      case change::moved:
        if (const Status s = fs_.rename(rec->saved, rec->dest); !s) {
          logger().logf("warning: undo: restore {}: {}", rec->dest, s.error().message());
          left.FileMap[rec->name] = rec->dest;
        }
        break;
      case change::dir:
        (void)removeEntry(rec->dest);
        break;
    }
  }
  done_.clear();
  if (leftover != nullptr && (!left.FileMap.empty() || !left.CreatedFiles.empty())) {
    *leftover = std::move(left);
  }
}

}  // namespace

Result<applyResult> installStaged(std::vector<stagedFile> staged,
                                  const std::vector<std::string>& deletions, const Manifest& m,
                                  const std::string& installDir, ProgressWriter* pw, FileOps& fs,
                                  const Clock& clock, std::optional<applyResult>* leftover) {
  installTransaction tx(fs, m, installDir, pw);
  if (Status s = tx.createBackupDir(clock); !s) return fail(s.error());
  for (stagedFile& file : staged) {
    if (Status s = tx.installFile(file); !s) {
      tx.undo(leftover);
      return fail(s.error());
    }
  }
  for (const std::string& path : deletions) {
    if (Status s = tx.moveObsolete(path); !s) {
      tx.undo(leftover);
      return fail(s.error());
    }
  }
  return std::move(tx.result);
}

}  // namespace tarn
