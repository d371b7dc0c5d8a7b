#pragma once
// The install transaction: verified files are put in place and replaced or obsolete entries
// moved into a backup directory, as one change that is either completed or undone, even
// across a kill or a power cut.
//
// How it stays all or nothing:
// 1. Everything it will do is decided first, from the disk as it stands, changing nothing.
// 2. A write-ahead record (the state file with "install_in_progress") names the backup
//    directory, every backup name, every file to be created, every directory to be made and
//    every temporary file; it is on the device before the first change. From it the next
//    start can undo whatever part of the transaction happened, without the server and
//    without further records: a backup file that exists was moved, a created path that
//    exists was created.
// 3. The new content is written beside its destination (".tarn-new-*"); existing entries
//    are moved into the backup and the new files renamed over them.
// 4. Then everything is flushed to the device (one pass per file system where the system
//    offers it, else each file before it is closed and each changed directory), so that the
//    final record, which the run sequence writes next, never claims more than the device
//    holds. Until that record is in place, a power cut that empties a new file is undone
//    like any other part of the transaction.
// A failure undoes the changes in place; an undo that cannot finish leaves the write-ahead
// record for the next start.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "launcher/manifest.h"
#include "launcher/plan.h"
#include "launcher/progress.h"
#include "launcher/rollback.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace tarn {

/// What the install transaction changed; the run sequence keeps it as the update state.
struct applyResult {
  /// Bare ".tarn-backup-<ns>" inside the install directory, or the full path of the
  /// fallback under the temporary directory.
  std::string BackupDir;
  /// Backup file name ("0.bak", "1.bak", ...) to the install path it was moved from.
  std::map<std::string, std::string> FileMap;
  /// Install paths that did not exist before, in plan order.
  std::vector<std::string> CreatedFiles;
  /// Directories made for new files, outermost first.
  std::vector<std::string> CreatedDirs;
};

/// One verified download waiting to be installed. The content belongs to the caller.
struct stagedFile {
  std::string_view data;  // exactly File.Size bytes whose SHA-256 is File.SHA256
  Action act;
  /// When set, called once the content is written, after which the transaction no longer
  /// reads `data`: its memory may go back.
  std::function<void()> written;
};

/// The install transaction alone (apply's second stage), for the files of `staged` in order
/// and the obsolete `deletions`; `m` names the install roots, `manifestSHA` goes into the
/// write-ahead record. Each file's content is released once it is written.
///
/// Before the first change it saves the write-ahead record (a failure to save it is
/// "save update state: %w", with nothing changed); after the last one it leaves that record
/// for the run sequence to replace with installedRecord(). A failure is undone in place and
/// the state file is then what it was before; when the undo cannot put everything back,
/// each such step is a "warning: " line and the write-ahead record stays, so that the next
/// start's recovery finishes the job.
///
/// Inside an install root nothing is written, moved or deleted through a symbolic link: a
/// link where a directory of a new file belongs is moved into the backup (numbered like any
/// replaced entry) and a real directory made in its place; an obsolete path below such a
/// link is passed over. The install root itself may be a link. The undo also removes the
/// directories the transaction created.
Result<applyResult> installStaged(std::vector<stagedFile> staged,
                                  const std::vector<std::string>& deletions, const Manifest& m,
                                  const std::string& installDir, ProgressWriter* pw, FileOps& fs,
                                  const Clock& clock, const std::string& manifestSHA = {});

/// The final record of an installed update, applied at `now`.
updateState installedRecord(const applyResult& r, const std::string& manifestSHA, SysTime now);

}  // namespace tarn
