#pragma once
// The install transaction: verified files are put in place and replaced or obsolete entries
// moved into a backup directory, as one change that is undone in place when a step fails.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "launcher/manifest.h"
#include "launcher/plan.h"
#include "launcher/progress.h"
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
};

/// One verified download waiting to be installed.
struct stagedFile {
  std::string data;  // exactly File.Size bytes whose SHA-256 is File.SHA256
  Action act;
};

/// The install transaction alone (apply's second stage), for the files of `staged` in order
/// and the obsolete `deletions`; `m` names the install roots. Each file's content is
/// released once it is written. `leftover` as for apply.
///
/// Inside an install root nothing is written, moved or deleted through a symbolic link: a
/// link where a directory of a new file belongs is moved into the backup (numbered like any
/// replaced entry) and a real directory made in its place; an obsolete path below such a
/// link is passed over. The install root itself may be a link. The undo also removes the
/// directories the transaction created.
Result<applyResult> installStaged(std::vector<stagedFile> staged,
                                  const std::vector<std::string>& deletions, const Manifest& m,
                                  const std::string& installDir, ProgressWriter* pw, FileOps& fs,
                                  const Clock& clock,
                                  std::optional<applyResult>* leftover = nullptr);

}  // namespace tarn
