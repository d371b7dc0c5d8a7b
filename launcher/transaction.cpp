#include "launcher/transaction.h"

#include <fmt/format.h>

#include <cerrno>
#include <set>
#include <utility>

#include "base/gofmt.h"
#include "base/logger.h"
#include "launcher/rollback.h"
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
  /// Decides every step from the disk as it stands; changes nothing.
  Status plan(const std::vector<stagedFile>& staged, const std::vector<std::string>& deletions);
  /// Saves the write-ahead record (when there is anything to change).
  Status writeIntent(const std::string& appliedAt, const std::string& manifestSHA);
  /// Moves link obstacles aside, makes directories and writes every new file beside its
  /// destination; the content of each is released once written. Where the system cannot
  /// flush a whole file system, each file is flushed before it is closed.
  Status stage(std::vector<stagedFile>& staged);
  /// Moves the replaced entries into the backup and the new files into place, then the
  /// obsolete entries into the backup.
  Status putInPlace();
  /// Makes every change durable: the new files' content and the changed directories.
  Status flushPlaced();
  /// Undoes every change made so far and settles the state file.
  void abort();

  applyResult result;

 private:
  enum class change {
    temp,    // a file with new content beside its destination
    moved,   // an existing entry moved into the backup
    placed,  // new content renamed into its destination
    dir,     // a directory the update created
  };
  // One undo record.
  struct restore {
    change kind;
    std::string dest;   // the path changed
    std::string saved;  // moved: the backup copy; placed: the backup of what it replaced
    bool gone = false;  // temp: renamed into place since
  };
  // What the plan decided for one new file.
  struct plannedFile {
    std::string rel;  // the manifest path, for messages
    std::string dest;
    std::string staging;                // the temporary file beside dest
    std::string obstacle;               // a link where a directory belongs, moved aside
    std::string obstacleSaved;          // its backup path
    std::vector<std::string> newDirs;   // outermost first
    std::string saved;                  // backup path of what dest holds now, if anything
    size_t tempRecord = 0;              // its temporary file's undo record, once written
  };
  struct plannedMove {
    std::string path;
    std::string saved;
  };
  // What a path will be once the steps planned so far have been taken.
  enum class planned { absent, file, newDir };

  /// The directories between the install directory and `path`, outermost first, and how
  /// many of them lead up to (and include) the install root holding `path`.
  struct dirChain {
    std::vector<std::string> dirs;
    size_t rootDepth = 0;
  };
  std::optional<dirChain> chainOf(const std::string& path) const;
  /// Status of `path` as it will be after the steps planned so far.
  Result<FileInfo> inspect(const std::string& path, bool followLinks);
  /// The next backup name for `path`, entered into the FileMap; returns the backup path.
  std::string planBackup(const std::string& path);
  Status planFile(size_t index, const stagedFile& file);
  Status planObsolete(const std::string& path);
  /// Whether every directory inside the install root on the way to `path` is a real one.
  Result<bool> insideRealDirs(const std::string& path);

  Status moveToBackup(const std::string& path, const std::string& saved);
  Status stageFile(plannedFile& pf, stagedFile& file);
  /// Puts back every change made so far, last first; false when some could not be.
  bool undo();
  /// The directories whose entries the changes made so far touched.
  std::vector<std::string> touchedDirs() const;

  FileOps& fs_;
  const std::string installDir_;
  ProgressWriter* const pw_;
  std::string backupPath_;
  std::string stamp_;  // the backup directory's number, shared by the temporary files
  int backupIndex_ = 0;
  std::vector<plannedFile> files_;
  std::vector<plannedMove> obsolete_;
  std::map<std::string, planned> overlay_;
  std::vector<restore> done_;
  std::vector<std::string> componentDirs_;  // every install root, joined to installDir_
  std::set<std::string> knownDirs_;         // directories checked or to be created
  std::set<std::string> movedPaths_;        // entries to be moved into the backup
  bool intentSaved_ = false;
  std::optional<updateState> previous_;  // the record the write-ahead record replaced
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
  stamp_ = fmt::format("{}", clock.now().time_since_epoch().count());
  const std::string name = fmt::format("{}{}", backupDirPrefix, stamp_);
  const std::string primary = paths::join(installDir_, name);
  const Status first = fs_.mkdirAll(primary, kDirMode);
  if (first) {
    backupPath_ = primary;
    result.BackupDir = name;
  } else {
    const std::string fallback = paths::join(fs_.tempDir(), tempBackupDirName, name);
    if (const Status second = fs_.mkdirAll(fallback, kDirMode); !second) {
      return fail(
          wrapf(fmt::format("cannot create backup dir ({} writable: {}, temp fallback {}: {})",
                            primary, first.error().message(), fallback, second.error().message()),
                second.error()));
    }
    logger().logf("install dir is read-only, using temp backup dir: {}", fallback);
    // The fallback holds the backups of every install on the machine: this one says whose
    // it is, so that another install's start-up sweep leaves it to its owner.
    if (Status owned = fs_.writeFile(paths::join(fallback, backupOwnerFileName),
                                     paths::abs(installDir_), 0644);
        !owned) {
      logger().logf("warning: cannot mark the backup as this install dir's: {}",
                    owned.error().message());
    }
    backupPath_ = fallback;
    result.BackupDir = fallback;
  }
  if (pw_ != nullptr) pw_->BeginInstall();
  return {};
}

// ---------------------------------------------------------------------------------------------
// Planning: the same inspections the steps themselves would make, answered for the paths an
// earlier step changes by what that step will have made of them.

Result<FileInfo> installTransaction::inspect(const std::string& path, bool followLinks) {
  const auto notFound = [&] {
    return fail(Error::system(fmt::format("lstat {}: planned away", path), ENOENT, true));
  };
  const auto answer = [&](planned p) -> Result<FileInfo> {
    if (p == planned::absent) return notFound();
    FileInfo info;
    info.type = p == planned::file ? FileType::Regular : FileType::Directory;
    return info;
  };
  if (const auto it = overlay_.find(path); it != overlay_.end()) return answer(it->second);
  // Below a path a step changes there is nothing the plan did not put there itself.
  for (std::string up = paths::dir(path); up.size() > installDir_.size(); up = paths::dir(up)) {
    if (overlay_.contains(up)) return notFound();
    if (paths::dir(up) == up) break;
  }
  return followLinks ? fs_.stat(path) : fs_.lstat(path);
}

std::string installTransaction::planBackup(const std::string& path) {
  std::string name = fmt::format("{}.bak", backupIndex_++);
  std::string saved = paths::join(backupPath_, name);
  result.FileMap[name] = path;
  movedPaths_.insert(path);
  overlay_[path] = planned::absent;
  return saved;
}

// The directory holding a new file: the install root itself may be a link (the
// installation placed elsewhere); below it, a symbolic link standing where a directory
// belongs would carry the write out of the install root: it goes into the backup like any
// other entry in the way, and a real directory takes its place.
Status installTransaction::planFile(size_t index, const stagedFile& file) {
  plannedFile pf;
  pf.rel = file.act.File.Path;
  pf.dest = file.act.Dest;
  pf.staging =
      paths::join(paths::dir(pf.dest), fmt::format("{}{}-{}", stagingFilePrefix, stamp_, index));
  if (const auto chain = chainOf(pf.dest)) {
    const auto& dirs = chain->dirs;
    size_t firstMissing = dirs.size();
    for (size_t i = 0; i < dirs.size(); ++i) {
      const std::string& d = dirs[i];
      if (knownDirs_.contains(d)) continue;
      const bool insideRoot = i >= chain->rootDepth;
      const auto info = inspect(d, !insideRoot);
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
        pf.obstacle = d;
        pf.obstacleSaved = planBackup(d);
        firstMissing = i;
      }
      break;  // anything else in the way makes the creation of the directory fail
    }
    if (firstMissing < dirs.size()) {
      for (size_t i = firstMissing; i < dirs.size(); ++i) {
        pf.newDirs.push_back(dirs[i]);
        overlay_[dirs[i]] = planned::newDir;
        knownDirs_.insert(dirs[i]);
        result.CreatedDirs.push_back(dirs[i]);
      }
    }
  }

  const auto info = inspect(pf.dest, false);
  if (!info) {
    if (!info.error().isNotFound()) {
      return fail(
          wrapf(fmt::format("inspect install destination {}: {}", pf.dest, info.error().message()),
                info.error()));
    }
    result.CreatedFiles.push_back(pf.dest);
  } else {
    pf.saved = planBackup(pf.dest);
  }
  overlay_[pf.dest] = planned::file;
  files_.push_back(std::move(pf));
  return {};
}

Result<bool> installTransaction::insideRealDirs(const std::string& path) {
  const auto chain = chainOf(path);
  if (!chain) return true;
  for (size_t i = chain->rootDepth; i < chain->dirs.size(); ++i) {
    const std::string& d = chain->dirs[i];
    if (knownDirs_.contains(d)) continue;
    const auto info = inspect(d, false);
    if (!info) {
      if (info.error().isNotFound()) return false;
      return fail(info.error());
    }
    if (info->type != FileType::Directory) return false;
    knownDirs_.insert(d);
  }
  return true;
}

Status installTransaction::planObsolete(const std::string& path) {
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
  const auto info = inspect(path, false);
  if (!info) {
    if (info.error().isNotFound()) return {};
    return inspectError(info.error());
  }
  std::string saved = planBackup(path);
  obsolete_.push_back({path, std::move(saved)});
  return {};
}

Status installTransaction::plan(const std::vector<stagedFile>& staged,
                                const std::vector<std::string>& deletions) {
  for (size_t i = 0; i < staged.size(); ++i) {
    if (Status s = planFile(i, staged[i]); !s) return s;
  }
  for (const std::string& path : deletions) {
    if (Status s = planObsolete(path); !s) return s;
  }
  return {};
}

Status installTransaction::writeIntent(const std::string& appliedAt,
                                       const std::string& manifestSHA) {
  if (files_.empty() && obsolete_.empty()) return {};
  // Put back if the transaction is undone: it may still be needed to roll back the update
  // this one was going to replace.
  if (auto prev = readUpdateState(installDir_, fs_); prev && *prev) previous_ = std::move(**prev);
  updateState intent;
  intent.BackupDir = result.BackupDir;
  intent.FileMap = result.FileMap;
  intent.CreatedFiles = result.CreatedFiles;
  intent.CreatedDirs = result.CreatedDirs;
  intent.AppliedAt = appliedAt;
  intent.ManifestSHA = manifestSHA;
  intent.InstallInProgress = true;
  intent.StagingFiles.reserve(files_.size());
  for (const plannedFile& pf : files_) intent.StagingFiles.push_back(pf.staging);
  if (Status s = writeUpdateState(installDir_, intent, fs_); !s) {
    return fail(Error::prefixed("save update state: ", s.error()));
  }
  intentSaved_ = true;
  return {};
}

// ---------------------------------------------------------------------------------------------
// The steps

Status installTransaction::moveToBackup(const std::string& path, const std::string& saved) {
  if (Status s = fs_.rename(path, saved); !s) return s;
  done_.push_back({change::moved, path, saved});
  return {};
}

Status installTransaction::stageFile(plannedFile& pf, stagedFile& file) {
  if (!pf.obstacle.empty()) {
    if (Status s = moveToBackup(pf.obstacle, pf.obstacleSaved); !s) return s;
  }
  for (const std::string& d : pf.newDirs) done_.push_back({change::dir, d, {}});
  if (Status s = fs_.mkdirAll(paths::dir(pf.dest), kDirMode); !s) return s;

  const Action& act = file.act;
  auto installError = [&](const Error& e) {
    return fail(wrapf(fmt::format("install {}: {}", act.File.Path, e.message()), e));
  };
  // The content's memory goes back to the system as soon as it is written (or the write
  // has failed): the transaction never reads it again.
  const std::string_view data = std::exchange(file.data, {});
  auto release = [&file] {
    if (file.written) std::exchange(file.written, {})();
  };
  auto out = fs_.createNew(pf.staging, act.File.Executable ? 0755 : 0644);
  if (!out) {
    release();
    return installError(out.error());
  }
  pf.tempRecord = done_.size();
  done_.push_back({change::temp, pf.staging, {}});
  Status written = (*out)->write(data);
  release();
  // Without a flush of the whole file system later, each file goes to the device now.
  if (written && !fs_.canSyncFileSystems()) written = (*out)->sync();
  const Status closed = (*out)->close();
  if (!written) return installError(written.error());
  if (!closed) return installError(closed.error());
  return {};
}

Status installTransaction::stage(std::vector<stagedFile>& staged) {
  for (size_t i = 0; i < files_.size(); ++i) {
    const std::string& component = staged[i].act.Component;
    if (pw_ != nullptr) pw_->BeginComponentInstall(component);
    if (Status s = stageFile(files_[i], staged[i]); !s) return s;
    if (pw_ != nullptr) pw_->MarkInstalled(component);
  }
  return {};
}

std::vector<std::string> installTransaction::touchedDirs() const {
  std::set<std::string> dirs;
  for (const restore& rec : done_) {
    dirs.insert(paths::dir(rec.dest));
    if (!rec.saved.empty()) dirs.insert(paths::dir(rec.saved));
  }
  return {dirs.begin(), dirs.end()};
}

Status installTransaction::putInPlace() {
  for (size_t i = 0; i < files_.size(); ++i) {
    const plannedFile& pf = files_[i];
    if (!pf.saved.empty()) {
      if (Status s = moveToBackup(pf.dest, pf.saved); !s) return s;
    }
    if (Status s = fs_.rename(pf.staging, pf.dest); !s) {
      return fail(wrapf(fmt::format("install {}: {}", pf.rel, s.error().message()), s.error()));
    }
    done_[pf.tempRecord].gone = true;
    done_.push_back({change::placed, pf.dest, pf.saved});
  }
  for (const plannedMove& mv : obsolete_) {
    logger().logf("backing up obsolete file before deletion: {}", mv.path);
    if (Status s = moveToBackup(mv.path, mv.saved); !s) {
      return fail(wrapf(fmt::format("backup obsolete file {}: {}", mv.path, s.error().message()),
                        s.error()));
    }
  }
  return {};
}

Status installTransaction::flushPlaced() {
  if (done_.empty()) return {};
  if (Status s = syncDirs(fs_, touchedDirs()); !s) {
    return fail(Error::prefixed("flush installed files: ", s.error()));
  }
  return {};
}

bool installTransaction::undo() {
  bool complete = true;
  auto removeEntry = [&](const std::string& path) {
    const Status s = fs_.remove(path);
    if (s || s.error().isNotFound()) return true;
    logger().logf("warning: undo: remove {}: {}", path, s.error().message());
    return false;
  };
  for (auto rec = done_.rbegin(); rec != done_.rend(); ++rec) {
    switch (rec->kind) {
      case change::temp:
        if (!rec->gone && !removeEntry(rec->dest)) complete = false;
        break;
      case change::placed:
        // With a backup copy, the restore below replaces the new file anyway.
        if (!removeEntry(rec->dest) && rec->saved.empty()) complete = false;
        break;
      case change::moved:
        if (const Status s = fs_.rename(rec->saved, rec->dest); !s) {
          logger().logf("warning: undo: restore {}: {}", rec->dest, s.error().message());
          complete = false;
        }
        break;
      case change::dir:
        (void)removeEntry(rec->dest);
        break;
    }
  }
  return complete;
}

void installTransaction::abort() {
  const std::vector<std::string> dirs = touchedDirs();
  // What could not be put back stays described by the write-ahead record, for the next
  // start's recovery.
  if (!undo() || !intentSaved_) return;
  // The undo must be on the device before the record that describes it goes.
  if (!syncDirs(fs_, dirs)) return;
  if (previous_) {
    if (Status s = writeUpdateState(installDir_, *previous_, fs_); !s) {
      logger().logf("warning: failed to save update state: {}", s.error().message());
    }
  } else {
    clearUpdateState(installDir_, fs_);
  }
}

}  // namespace

Result<applyResult> installStaged(std::vector<stagedFile> staged,
                                  const std::vector<std::string>& deletions, const Manifest& m,
                                  const std::string& installDir, ProgressWriter* pw, FileOps& fs,
                                  const Clock& clock, const std::string& manifestSHA) {
  installTransaction tx(fs, m, installDir, pw);
  if (Status s = tx.createBackupDir(clock); !s) return fail(s.error());
  if (Status s = tx.plan(staged, deletions); !s) return fail(s.error());
  if (Status s = tx.writeIntent(formatRFC3339(clock.now()), manifestSHA); !s) {
    return fail(s.error());
  }
  Status s = tx.stage(staged);
  if (s) s = tx.putInPlace();
  if (s) s = tx.flushPlaced();
  if (!s) {
    tx.abort();
    return fail(s.error());
  }
  return std::move(tx.result);
}

updateState installedRecord(const applyResult& r, const std::string& manifestSHA, SysTime now) {
  updateState st;
  st.BackupDir = r.BackupDir;
  st.FileMap = r.FileMap;
  st.CreatedFiles = r.CreatedFiles;
  st.CreatedDirs = r.CreatedDirs;
  st.AppliedAt = formatRFC3339(now);
  st.ManifestSHA = manifestSHA;
  return st;
}

}  // namespace tarn
