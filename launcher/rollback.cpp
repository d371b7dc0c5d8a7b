#include "launcher/rollback.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <set>
#include <utility>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/logger.h"
#include "launcher/quarantine.h"
#include "platform/paths.h"

namespace tarn {

// Found by the JSON reader through argument-dependent lookup, so they live in `tarn`.
static void bindJson(JsonReader& r, updateState& s) {
  r.field("backup_dir", s.BackupDir)
      .field("file_map", s.FileMap)
      .field("created_files", s.CreatedFiles)
      .field("applied_at", s.AppliedAt)
      .field("manifest_sha256", s.ManifestSHA)
      .field("app_version", s.Version)
      .field("created_dirs", s.CreatedDirs)
      .field("install_in_progress", s.InstallInProgress)
      .field("staging_files", s.StagingFiles)
      .field("rollback_started", s.RollbackStarted)
      .field("rollback_missing", s.RollbackMissing);
}

static std::string_view jsonTypeName(const updateState&) { return "main.updateState"; }

namespace {

using namespace std::chrono_literals;

constexpr Nanos kMinRollbackAge = 30s;
constexpr Nanos kMaxRollbackAge = 24h;
constexpr Nanos kMinLeftoverAge = 5min;

std::string statePath(std::string_view installDir) {
  return paths::join(installDir, stateFileName);
}

Result<std::string> encodeUpdateState(const updateState& s) {
  try {
    Json doc = Json::object();
    doc["backup_dir"] = s.BackupDir;
    doc["file_map"] = jsonObject(s.FileMap);
    if (!s.CreatedFiles.empty()) doc["created_files"] = jsonArray(s.CreatedFiles);
    doc["applied_at"] = s.AppliedAt;
    setOmitEmpty(doc, "manifest_sha256", s.ManifestSHA);
    setOmitEmpty(doc, "app_version", s.Version);
    if (!s.CreatedDirs.empty()) doc["created_dirs"] = jsonArray(s.CreatedDirs);
    setOmitEmpty(doc, "install_in_progress", s.InstallInProgress);
    if (!s.StagingFiles.empty()) doc["staging_files"] = jsonArray(s.StagingFiles);
    setOmitEmpty(doc, "rollback_started", s.RollbackStarted);
    if (!s.RollbackMissing.empty()) doc["rollback_missing"] = jsonArray(s.RollbackMissing);
    return toJson(doc, 2);
  } catch (const std::bad_alloc&) {
    return fail("json: out of memory");
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
}

/// Deletes the state file; a missing one is fine. Other failures are logged and returned.
Status removeStateFile(std::string_view installDir, FileOps& fs) {
  Status removed = fs.remove(statePath(installDir));
  if (!removed && !removed.error().isNotFound()) {
    logger().logf("warning: failed to clear update state: {}", removed.error().message());
    return removed;
  }
  return {};
}

std::vector<std::string_view> pathElements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find(paths::kSeparator, i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

/// Whether `target` is `root` or lies below it (strictly below when `strictly`), comparing
/// the elements of two absolute, cleaned paths the way the file system compares names.
bool elementsWithin(std::string_view root, std::string_view target, bool strictly) {
  const auto r = pathElements(root);
  const auto t = pathElements(target);
  if (t.size() < r.size() || (strictly && t.size() == r.size())) return false;
  for (size_t i = 0; i < r.size(); ++i) {
    if (!paths::sameName(r[i], t[i])) return false;
  }
  return true;
}

/// `p` (absolute, cleaned) with the symbolic links of its existing leading part resolved;
/// the part that does not exist yet is appended as it is. An entry that exists but cannot
/// be resolved (a dangling link) makes it fail: where it leads cannot be judged.
Result<std::string> resolveExisting(FileOps& fs, const std::string& p) {
  std::string head = p;
  std::vector<std::string> tail;
  for (;;) {
    Result<std::string> real = fs.realPath(head);
    if (real) {
      std::string out = std::move(*real);
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) out = paths::join(out, *it);
      return out;
    }
    if (!real.error().isNotFound() || fs.lstat(head)) return fail(real.error());
    std::string parent = paths::dir(head);
    if (parent == head) return fail(real.error());
    tail.push_back(paths::base(head));
    head = std::move(parent);
  }
}

/// A backup file name must name a file directly inside the backup directory.
bool isBareName(std::string_view key) {
  if (key.empty() || key == "." || key == "..") return false;
  if (key.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  const bool drive = key.size() >= 2 && key[1] == ':' &&
                     ((key[0] >= 'a' && key[0] <= 'z') || (key[0] >= 'A' && key[0] <= 'Z'));
  return !drive;
}

std::string joinFailures(const std::vector<std::string>& failures) {
  std::string out;
  for (const auto& f : failures) {
    if (!out.empty()) out += "; ";
    out += f;
  }
  return out;
}

void warnUnsafeDir(std::string_view dir) {
  logger().logf(
      "warning: refusing to remove {}: not a backup directory inside the install directory "
      "or the temporary backup directory",
      dir);
}

}  // namespace

Result<std::optional<updateState>> readUpdateState(std::string_view installDir, FileOps& fs) {
  Result<std::string> data = fs.readFile(statePath(installDir));
  if (!data) {
    if (data.error().isNotFound()) return std::optional<updateState>();
    return fail(Error::prefixed("read update state: ", std::move(data.error())));
  }
  updateState s;
  if (Status decoded = decodeJson(*data, s); !decoded) {
    return fail(Error::prefixed("parse update state: ", std::move(decoded.error())));
  }
  return std::optional<updateState>(std::move(s));
}

Status writeUpdateState(std::string_view installDir, const updateState& s, FileOps& fs) {
  Result<std::string> text = encodeUpdateState(s);
  if (!text) return fail(std::move(text.error()));

  const std::string dir = paths::clean(installDir);
  if (Status replaced =
          replaceFileAtomically(fs, dir, ".tarn-update-state-*.tmp", statePath(installDir), *text);
      !replaced) {
    return replaced;
  }
  // The rename itself must reach the device before anything relies on the record.
  return fs.syncDir(dir);
}

void clearUpdateState(std::string_view installDir, FileOps& fs) {
  (void)removeStateFile(installDir, fs);
}

std::string resolveBackupDir(std::string_view installDir, std::string_view backupDir) {
  if (paths::isAbs(backupDir)) return std::string(backupDir);
  return paths::join(installDir, backupDir);
}

bool pathWithinInstallDir(std::string_view installDir, std::string_view candidate, FileOps& fs) {
  // A NUL would cut the path short at the system call, past any check made here.
  if (installDir.find('\0') != std::string_view::npos ||
      candidate.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string root = paths::abs(installDir);
  const std::string path = paths::abs(candidate);
  if (!elementsWithin(root, path, false)) return false;
  if (elementsWithin(path, root, false)) return true;  // the install directory itself

  // Lexically inside; now make sure no link among the existing parents leads out.
  const Result<std::string> realRoot = resolveExisting(fs, root);
  if (!realRoot) return false;
  const Result<std::string> realParent = resolveExisting(fs, paths::dir(path));
  if (!realParent) return false;
  return elementsWithin(*realRoot, paths::join(*realParent, paths::base(path)), false);
}

bool isRemovableBackupDir(std::string_view installDir, std::string_view dir, FileOps& fs,
                          bool allowStaging) {
  if (installDir.find('\0') != std::string_view::npos || dir.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string path = paths::abs(dir);
  const Result<std::string> real = resolveExisting(fs, path);
  if (!real) return false;
  const std::string name = paths::base(path);
  const std::string realName = paths::base(*real);
  auto isBackup = [](std::string_view n) { return n.starts_with(backupDirPrefix); };
  auto isLeftover = [&](std::string_view n) {
    return isBackup(n) || (allowStaging && n.starts_with(stagingDirPrefix));
  };

  if (isLeftover(name) && isLeftover(realName)) {
    const Result<std::string> realRoot = resolveExisting(fs, paths::abs(installDir));
    if (realRoot && elementsWithin(*realRoot, *real, true)) return true;
  }
  if (isBackup(name) && isBackup(realName)) {
    // The fallback root itself is not resolved: a link planted there by someone else
    // must not widen what counts as a backup.
    const Result<std::string> realTemp = resolveExisting(fs, paths::abs(fs.tempDir()));
    if (realTemp && elementsWithin(paths::join(*realTemp, tempBackupDirName), *real, true)) {
      return true;
    }
  }
  return false;
}

Status executeRollback(std::string_view installDir, const updateState& s, FileOps& fs) {
  // A write-ahead record may have nothing to undo; a final one with nothing to undo is not
  // a record of an update.
  const bool interrupted = s.InstallInProgress;
  if (s.BackupDir.empty() || (!interrupted && s.FileMap.empty() && s.CreatedFiles.empty())) {
    return fail("rollback: no backup information in state file");
  }
  const std::string backupDir = resolveBackupDir(installDir, s.BackupDir);
  if (!isRemovableBackupDir(installDir, backupDir, fs)) {
    return fail(fmt::format("rollback incomplete: unsafe backup dir {}", backupDir));
  }
  logger().logf("[DEBUG] rollback: restoring {} files from backup {}", s.FileMap.size(), backupDir);

  auto entrySafe = [&](const std::string& key, const std::string& value) {
    return isBareName(key) && pathWithinInstallDir(installDir, value, fs);
  };

  // A later attempt must be able to tell an entry this attempt moves back (its backup is
  // gone, the file is in place) from one whose backup was lost before anything was moved.
  const bool resumed = s.RollbackStarted;
  if (!resumed && !s.FileMap.empty()) {
    updateState marked = s;
    marked.RollbackStarted = true;
    for (const auto& [key, value] : s.FileMap) {
      if (entrySafe(key, value) && !fs.lstat(paths::join(backupDir, key))) {
        marked.RollbackMissing.push_back(key);
      }
    }
    if (Status saved = writeUpdateState(installDir, marked, fs); !saved) {
      logger().logf("warning: failed to save rollback progress: {}", saved.error().message());
    }
  }

  std::vector<std::string> failures;
  std::set<std::string> touched{backupDir};
  // An install writes nothing through a link: a link where it needs a directory is moved
  // aside first. So when a path of an interrupted install, or of a rollback that has begun
  // (and may have put such a link back), leads out of the install directory through a link,
  // nothing the install made lies behind it: passed over. A path that is outside as written
  // is a failure in every case.
  auto passedOver = [&](const std::string& path) {
    return (interrupted || resumed) &&
           elementsWithin(paths::abs(installDir), paths::abs(path), false);
  };
  // Only our own temporary files, and only inside the install directory.
  for (const std::string& staging : s.StagingFiles) {
    if (!paths::base(staging).starts_with(stagingFilePrefix)) {
      failures.push_back(fmt::format("unsafe staging path {}", staging));
      continue;
    }
    if (!pathWithinInstallDir(installDir, staging, fs)) {
      if (!passedOver(staging)) failures.push_back(fmt::format("unsafe staging path {}", staging));
      continue;
    }
    Status removed = fs.remove(paths::clean(staging));
    if (!removed && !removed.error().isNotFound()) {
      failures.push_back(fmt::format("remove {}: {}", staging, removed.error().message()));
    }
    touched.insert(paths::dir(paths::clean(staging)));
  }
  for (const std::string& created : s.CreatedFiles) {
    if (!pathWithinInstallDir(installDir, created, fs)) {
      if (!passedOver(created)) failures.push_back(fmt::format("unsafe created path {}", created));
      continue;
    }
    Status removed = fs.remove(paths::clean(created));
    if (!removed && !removed.error().isNotFound()) {
      failures.push_back(fmt::format("remove {}: {}", created, removed.error().message()));
    }
    touched.insert(paths::dir(paths::clean(created)));
  }
  // Directories the update made, deepest first, where nothing else has come to live since;
  // one that is not empty, or no directory at all, stays.
  for (auto it = s.CreatedDirs.rbegin(); it != s.CreatedDirs.rend(); ++it) {
    const std::string dir = paths::clean(*it);
    if (!pathWithinInstallDir(installDir, dir, fs)) continue;
    if (const auto info = fs.lstat(dir); !info || info->type != FileType::Directory) continue;
    if (fs.remove(dir)) touched.insert(paths::dir(dir));
  }

  size_t restored = 0;
  for (const auto& [key, value] : s.FileMap) {
    if (!entrySafe(key, value)) {
      failures.push_back(fmt::format("unsafe rollback entry {} -> {}", key, value));
      continue;
    }
    const std::string backupPath = paths::join(backupDir, key);
    const std::string target = paths::clean(value);
    if (Result<FileInfo> backup = fs.lstat(backupPath); !backup) {
      const bool notFound = backup.error().isNotFound();
      const bool missingAtStart = std::find(s.RollbackMissing.begin(), s.RollbackMissing.end(),
                                            key) != s.RollbackMissing.end();
      const bool inPlace = notFound && fs.lstat(target).has_value();
      if (resumed && notFound && !missingAtStart && inPlace) {
        ++restored;  // moved back by an earlier attempt
      } else if (!(interrupted && inPlace)) {
        // (An interrupted install had not moved that entry yet: it never left its place.)
        failures.push_back(
            fmt::format("missing backup {}: {}", backupPath, backup.error().message()));
      }
      continue;
    }
    if (Status made = fs.mkdirAll(paths::dir(target), 0755); !made) {
      failures.push_back(fmt::format("create dir for {}: {}", value, made.error().message()));
      continue;
    }
    // remove() takes a file, a link or an empty directory, never a tree.
    if (Status removed = fs.remove(target); !removed && !removed.error().isNotFound()) {
      failures.push_back(fmt::format("remove current {}: {}", value, removed.error().message()));
      continue;
    }
    if (Status moved = fs.rename(backupPath, target); !moved) {
      failures.push_back(fmt::format("restore {}: {}", value, moved.error().message()));
      continue;
    }
    touched.insert(paths::dir(target));
    ++restored;
  }

  logger().logf("rollback: restored {}/{} files from {}", restored, s.FileMap.size(), s.BackupDir);
  // The restored tree must be on the device before the record that could restore it goes.
  if (failures.empty()) {
    if (Status flushed = syncDirs(fs, {touched.begin(), touched.end()}); !flushed) {
      failures.push_back(fmt::format("flush: {}", flushed.error().message()));
    }
  }
  if (!failures.empty()) {
    return fail(fmt::format("rollback incomplete: {}", joinFailures(failures)));
  }
  clearUpdateState(installDir, fs);
  // And the record's removal before the backup it names; when that cannot be made sure, the
  // backup stays for the start-up sweep.
  if (!fs.syncDir(paths::clean(installDir))) return {};
  (void)fs.removeAll(backupDir);
  return {};
}

void confirmUpdate(std::string_view installDir, FileOps& fs) {
  Result<std::optional<updateState>> state = readUpdateState(installDir, fs);
  // The record goes first: a record left naming a half-removed backup would later "roll
  // back" a good update into a mix of both releases.
  if (!removeStateFile(installDir, fs)) return;
  if (state && *state) forgetRollbacks(installDir, (*state)->ManifestSHA, fs);
  if (!state || !*state || (*state)->BackupDir.empty()) return;
  // Nor may the backup go before the record's removal has reached the device.
  if (Status flushed = fs.syncDir(paths::clean(installDir)); !flushed) {
    logger().logf("warning: failed to remove confirmed update backup: {}",
                  flushed.error().message());
    return;
  }

  const std::string backupDir = resolveBackupDir(installDir, (*state)->BackupDir);
  if (!isRemovableBackupDir(installDir, backupDir, fs)) {
    // Already gone is fine; anything else is not ours to delete.
    if (fs.lstat(backupDir)) warnUnsafeDir(backupDir);
    return;
  }
  if (Status removed = fs.removeAll(backupDir); !removed && !removed.error().isNotFound()) {
    logger().logf("warning: failed to remove confirmed update backup: {}",
                  removed.error().message());
  }
}

static bool rollBackPending(std::string_view installDir, const updateState& s, FileOps& fs) {
  if (Status rolledBack = executeRollback(installDir, s, fs); !rolledBack) {
    logger().logf("[DEBUG] rollback check: rollback failed: {}", rolledBack.error().message());
    return false;
  }
  logger().log("[DEBUG] rollback check: rollback completed successfully");
  return true;
}

bool checkPendingRollback(std::string_view installDir, FileOps& fs, const Clock& clock) {
  Result<std::optional<updateState>> state = readUpdateState(installDir, fs);
  if (!state) {
    logger().logf("[DEBUG] rollback check: cannot read update state: {}", state.error().message());
    return false;
  }
  if (!*state) {
    logger().log("[DEBUG] rollback check: no pending update state file");
    return false;
  }
  const updateState& s = **state;
  logger().logf("[DEBUG] rollback check: found state file (backup={} files={} applied={})",
                s.BackupDir, s.FileMap.size(), s.AppliedAt);

  // An install that was cut short left a tree of both releases: it is undone now, whatever
  // its age, before anything else looks at the tree.
  if (s.InstallInProgress) {
    logger().logf(
        "[DEBUG] rollback check: install interrupted earlier (applied={}), rolling it back",
        s.AppliedAt);
    return rollBackPending(installDir, s, fs);
  }

  const std::optional<SysTime> applied = parseRFC3339(s.AppliedAt);
  if (!applied) {
    logger().logf("[DEBUG] rollback check: cannot parse applied_at {}, clearing state",
                  quote(s.AppliedAt));
    clearUpdateState(installDir, fs);
    return false;
  }
  const Nanos age = clock.now() - *applied;
  logger().logf(
      "[DEBUG] rollback check: update age={} (thresholds: <30s skip, >24h stale, rollback in "
      "between)",
      formatDuration(age));
  // A rollback that was killed half way has already decided the update's fate, and its
  // tree is a mix of both releases: it must finish now. Left for later, the run would
  // install over the mix and record that, and its backup, the only copy of the files not yet
  // restored, would become an orphan for the sweep.
  if (s.RollbackStarted) {
    logger().logf("[DEBUG] rollback check: rollback interrupted earlier (age={}), resuming it",
                  formatDuration(age));
  } else if (age < kMinRollbackAge) {
    logger().logf("[DEBUG] rollback check: state too recent ({}), skipping rollback",
                  formatDuration(age));
    return false;
  } else if (age > kMaxRollbackAge) {
    logger().logf("[DEBUG] rollback check: state stale ({}), clearing without rollback",
                  formatDuration(age));
    clearUpdateState(installDir, fs);
    return false;
  } else {
    logger().logf("[DEBUG] rollback check: crash detected (age={}), executing rollback",
                  formatDuration(age));
    // Counted before anything is moved, so a start cut short in the rollback still counts
    // it; the entry remembers this update, so the start that finishes it counts nothing.
    recordRollback(installDir, s, RollbackCause::NotConfirmed,
                   "launcher ended before the update was confirmed", fs, clock);
  }
  return rollBackPending(installDir, s, fs);
}

namespace {

/// The install directory a fallback backup names as its owner, when that is another one
/// than `installDir`, or when it cannot be read (then it cannot be told whose it is). A
/// backup without the mark (made before backups carried it, or whose update was cut short
/// before the mark was written) has no owner to spare it for.
std::optional<std::string> otherOwner(std::string_view installDir, const std::string& backup,
                                      FileOps& fs) {
  Result<std::string> owner = fs.readFile(paths::join(backup, backupOwnerFileName));
  if (!owner) {
    if (owner.error().isNotFound()) return std::nullopt;
    return "(unreadable: " + owner.error().message() + ")";
  }
  if (!paths::isAbs(*owner)) return std::nullopt;
  const std::string mine = paths::abs(installDir);
  const std::string theirs = paths::abs(*owner);
  if (elementsWithin(theirs, mine, false) && elementsWithin(mine, theirs, false)) {
    return std::nullopt;
  }
  return quote(*owner);
}

}  // namespace

void recoverInterruptedUpdate(std::string_view installDir, FileOps& fs, const Clock& clock) {
  const std::string dir(installDir);
  Result<std::vector<DirEntry>> entries = fs.readDir(dir);
  if (!entries) {
    logger().logf("[DEBUG] crash recovery: cannot read install dir: {}", entries.error().message());
    return;
  }

  // The backup a remaining record names holds the only copies its rollback needs.
  std::optional<std::string> spared;
  if (auto state = readUpdateState(installDir, fs);
      state && *state && !(*state)->BackupDir.empty()) {
    if (auto real =
            resolveExisting(fs, paths::abs(resolveBackupDir(installDir, (*state)->BackupDir)))) {
      spared = std::move(*real);
    }
  }

  int cleaned = 0;
  // One directory's leftovers; `shown` is how an entry's log lines name it.
  const auto sweep = [&](const std::string& parent, const std::vector<DirEntry>& list, bool inTemp,
                         const auto& shown) {
    const bool allowStaging = !inTemp;
    for (const DirEntry& entry : list) {
      if (entry.type != FileType::Directory) continue;
      if (!entry.name.starts_with(backupDirPrefix) &&
          !(allowStaging && entry.name.starts_with(stagingDirPrefix))) {
        continue;
      }
      const std::string path = paths::join(parent, entry.name);
      Result<FileInfo> info = fs.stat(path);
      if (!info) continue;
      const Nanos age = clock.now() - info->mtime;
      if (age <= kMinLeftoverAge) {
        logger().logf("[DEBUG] crash recovery: skipping recent {} (age {} < 5min)", shown(entry),
                      formatDuration(age));
        continue;
      }
      if (spared) {
        const Result<std::string> real = resolveExisting(fs, paths::abs(path));
        if (!real ||
            (elementsWithin(*real, *spared, false) && elementsWithin(*spared, *real, false))) {
          logger().logf("[DEBUG] crash recovery: keeping {} (named by the pending update state)",
                        shown(entry));
          continue;
        }
      }
      if (!isRemovableBackupDir(installDir, path, fs, allowStaging)) {
        warnUnsafeDir(path);
        continue;
      }
      if (inTemp) {
        if (std::optional<std::string> owner = otherOwner(installDir, path, fs)) {
          logger().logf("[DEBUG] crash recovery: keeping {} (backup of install dir {})",
                        shown(entry), *owner);
          continue;
        }
      }
      logger().logf("[DEBUG] crash recovery: cleaning up stale {} (age {})", shown(entry),
                    formatDuration(age));
      (void)fs.removeAll(path);
      ++cleaned;
    }
  };
  sweep(dir, *entries, /*inTemp=*/false, [](const DirEntry& e) { return e.name; });
  // The temporary file of a write of one of the launcher's own files (the state file, the
  // quarantine, the accepted serials) that was cut short: never the file itself, and never
  // named by a record.
  const auto isWriteLeftover = [](std::string_view name) {
    constexpr std::string_view kReplaced[] = {".tarn-update-state-", ".tarn-quarantine-",
                                              ".tarn-trust-"};
    return name.ends_with(".tmp") &&
           std::any_of(std::begin(kReplaced), std::end(kReplaced),
                       [&](std::string_view prefix) { return name.starts_with(prefix); });
  };
  for (const DirEntry& entry : *entries) {
    if (entry.type != FileType::Regular || !isWriteLeftover(entry.name)) continue;
    const std::string path = paths::join(dir, entry.name);
    Result<FileInfo> info = fs.lstat(path);
    if (!info || info->type != FileType::Regular) continue;
    const Nanos age = clock.now() - info->mtime;
    if (age <= kMinLeftoverAge) {
      logger().logf("[DEBUG] crash recovery: skipping recent {} (age {} < 5min)", entry.name,
                    formatDuration(age));
      continue;
    }
    logger().logf("[DEBUG] crash recovery: removing stale {} (age {})", entry.name,
                  formatDuration(age));
    (void)fs.remove(path);
  }
  // Backups an update had to make in the temporary directory (its install directory refused
  // one): named in full, since they are not in the install directory.
  const std::string fallback = paths::join(fs.tempDir(), tempBackupDirName);
  if (Result<std::vector<DirEntry>> temp = fs.readDir(fallback)) {
    sweep(fallback, *temp, /*inTemp=*/true,
          [&](const DirEntry& e) { return paths::join(fallback, e.name); });
  }
  if (cleaned > 0) {
    logger().logf("[DEBUG] crash recovery: cleaned {} stale directories", cleaned);
  } else {
    logger().log("[DEBUG] crash recovery: no stale directories found");
  }
}

namespace {

/// Whether `f` is what the plan says it is: a regular file named like a staging file,
/// below its install root through real directories only (the root itself may be a link,
/// as it may for the install). Such a file is the launcher's own, whatever the disk holds
/// elsewhere.
bool isStagingLeftover(std::string_view installDir, const StagingLeftover& f, FileOps& fs) {
  if (!paths::base(f.Path).starts_with(stagingFilePrefix)) return false;
  const std::string root = paths::abs(f.Root);
  const std::string path = paths::abs(f.Path);
  if (!elementsWithin(paths::abs(installDir), root, true) || !elementsWithin(root, path, true)) {
    return false;
  }
  for (std::string d = paths::dir(path); elementsWithin(root, d, true); d = paths::dir(d)) {
    const Result<FileInfo> info = fs.lstat(d);
    if (!info || info->type != FileType::Directory) return false;
  }
  const Result<FileInfo> info = fs.lstat(path);
  return info && info->type == FileType::Regular;
}

}  // namespace

void removeLeftoverStaging(std::string_view installDir, const std::vector<StagingLeftover>& found,
                           FileOps& fs, const Clock& clock) {
  if (found.empty()) return;
  // What a remaining record names is left to that record's rollback.
  Result<std::optional<updateState>> state = readUpdateState(installDir, fs);
  if (!state) return;  // what it names cannot be told: nothing is removed
  std::set<std::string> named;
  if (*state) {
    for (const auto& [_, value] : (*state)->FileMap)
      named.insert(paths::nameKey(paths::abs(value)));
    for (const auto* list : {&(*state)->CreatedFiles, &(*state)->StagingFiles}) {
      for (const auto& path : *list) named.insert(paths::nameKey(paths::abs(path)));
    }
  }
  for (const StagingLeftover& f : found) {
    if (named.contains(paths::nameKey(paths::abs(f.Path)))) {
      logger().logf("[DEBUG] crash recovery: keeping {} (named by the pending update state)",
                    f.Path);
      continue;
    }
    if (!isStagingLeftover(installDir, f, fs)) {
      logger().logf("warning: refusing to remove {}: not a staging file below an install root",
                    f.Path);
      continue;
    }
    const Result<FileInfo> info = fs.lstat(f.Path);
    if (!info) continue;
    const Nanos age = clock.now() - info->mtime;
    if (age <= kMinLeftoverAge) {
      logger().logf("[DEBUG] crash recovery: skipping recent staging file {} (age {} < 5min)",
                    f.Path, formatDuration(age));
      continue;
    }
    logger().logf("[DEBUG] crash recovery: removing stale staging file {} (age {})", f.Path,
                  formatDuration(age));
    if (Status removed = fs.remove(f.Path); !removed && !removed.error().isNotFound()) {
      logger().logf("warning: failed to remove stale staging file {}: {}", f.Path,
                    removed.error().message());
    }
  }
}

}  // namespace tarn
