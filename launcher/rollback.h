#pragma once
// The record of an applied but unconfirmed update, and what happens to it: rollback,
// confirmation, and the recovery passes made at every start.
//
// Every path taken from the state file is outside input: nothing here deletes, writes or
// moves anything that does not lie inside the install directory (or, for backups, inside
// the temporary-directory fallback), judged after resolving symbolic links.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "launcher/plan.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace tarn {

inline constexpr std::string_view stateFileName = ".tarn-update-state.json";
inline constexpr std::string_view backupDirPrefix = ".tarn-backup-";
inline constexpr std::string_view stagingDirPrefix = ".tarn-staging-";
/// The directory inside the system's temporary directory that holds fallback backups.
inline constexpr std::string_view tempBackupDirName = "tarn-backup";
/// A file in a fallback backup naming the install directory the backup belongs to.
inline constexpr std::string_view backupOwnerFileName = ".tarn-install-dir";

/// What an applied, not yet confirmed update changed; kept in the state file.
struct updateState {
  /// Bare name inside the install directory, or the absolute path of a fallback backup.
  std::string BackupDir{};
  /// Backup file name ("0.bak") → the path it came from.
  std::map<std::string, std::string> FileMap{};
  /// Files the update created, in the order they were written.
  std::vector<std::string> CreatedFiles{};
  /// RFC 3339, UTC, whole seconds.
  std::string AppliedAt{};
  std::string ManifestSHA{};
  /// The applied release's app version, when its manifest names one: for the quarantine
  /// of a release that is rolled back.
  std::string Version{};
  /// Directories the update created, outermost first: a rollback removes those it leaves
  /// empty.
  std::vector<std::string> CreatedDirs{};

  /// The write-ahead form, saved before the install transaction changes anything: FileMap
  /// and CreatedFiles then say what the transaction is going to move and create, and a
  /// rollback takes a missing backup for an entry not yet moved. The final record, written
  /// once the transaction has ended, replaces it.
  bool InstallInProgress = false;
  /// The temporary files (".tarn-new-*") the transaction writes the new content to, beside
  /// their destinations (write-ahead form only).
  std::vector<std::string> StagingFiles{};

  /// Saved before a rollback moves anything back, so that an attempt after a kill can tell
  /// a backup that was moved back from one that was already lost.
  bool RollbackStarted = false;
  /// Keys whose backup file was already missing when the rollback started.
  std::vector<std::string> RollbackMissing{};
};

/// The state record of `installDir`; nullopt (and no error) when there is no state file.
/// Errors: "read update state: %w", "parse update state: %w".
Result<std::optional<updateState>> readUpdateState(std::string_view installDir,
                                                   FileOps& fs = realFileOps());

/// Replaces the state file whole (temporary file beside it, flushed, 0644, renamed). The
/// error is the failing file operation's own; no temporary file is left behind.
Status writeUpdateState(std::string_view installDir, const updateState& s,
                        FileOps& fs = realFileOps());

/// Deletes the state file; a failure other than not-found is a "warning: " log line.
void clearUpdateState(std::string_view installDir, FileOps& fs = realFileOps());

/// `backupDir` unchanged when absolute, else joined to `installDir`.
std::string resolveBackupDir(std::string_view installDir, std::string_view backupDir);

/// True when `candidate` is `installDir` or lies below it: by path elements (letter case
/// ignored on Windows), and again after resolving the symbolic links of the candidate's
/// existing parent directories. False whenever that cannot be decided.
bool pathWithinInstallDir(std::string_view installDir, std::string_view candidate,
                          FileOps& fs = realFileOps());

/// True when `dir` (symbolic links resolved) is a launcher backup directory (a name
/// starting with ".tarn-backup-", or ".tarn-staging-" when `allowStaging`) strictly inside
/// `installDir`, or a backup directory strictly inside the temporary "tarn-backup" directory.
/// Only such directories are ever read from or removed.
bool isRemovableBackupDir(std::string_view installDir, std::string_view dir, FileOps& fs,
                          bool allowStaging = false);

/// Undoes the update `s` (the record of the state file): deletes its created files, moves
/// every backup back, then clears the state file and removes the backup directory.
/// Errors: "rollback: no backup information in state file" (nothing done) and
/// "rollback incomplete: %s" (the failing steps joined by "; "; state file and backup
/// stay). Before the first change it saves the record back with the rollback marker, so an
/// attempt interrupted by a kill completes on a later call.
Status executeRollback(std::string_view installDir, const updateState& s,
                       FileOps& fs = realFileOps());

/// Keeps the installed files: clears the state file, then removes the backup it named.
/// Problems are log lines only.
void confirmUpdate(std::string_view installDir, FileOps& fs = realFileOps());

/// Rolls back an update that an earlier run left unconfirmed, when its record is between
/// 30 seconds and 24 hours old; clears a stale or unparsable record. True only after a
/// completed rollback.
bool checkPendingRollback(std::string_view installDir, FileOps& fs = realFileOps(),
                          const Clock& clock = systemClock());

/// Removes ".tarn-backup-" and ".tarn-staging-" directories of the install directory, and
/// ".tarn-backup-" directories of the temporary "tarn-backup" directory, last modified
/// more than five minutes ago, sparing the backup a pending state record names. In the
/// temporary directory, a backup that names another install directory as its owner is left
/// to that install's own sweep. Temporary files of a write of the launcher's own files that
/// was cut short (".tarn-update-state-*.tmp", ".tarn-quarantine-*.tmp", ".tarn-trust-*.tmp")
/// go by the same age rule.
void recoverInterruptedUpdate(std::string_view installDir, FileOps& fs = realFileOps(),
                              const Clock& clock = systemClock());

/// Removes the staging files the plan found (Plan::Staging) that were last modified more
/// than five minutes ago, unless the state record names them or they are not what the
/// plan took them for (a regular file below its install root through real directories).
/// Every outcome is a log line; nothing is removed when the record cannot be read.
void removeLeftoverStaging(std::string_view installDir, const std::vector<StagingLeftover>& found,
                           FileOps& fs = realFileOps(), const Clock& clock = systemClock());

}  // namespace tarn
