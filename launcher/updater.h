#pragma once
// Carrying out an update plan: every file is downloaded and verified in memory first, then
// installed as one transaction whose every change is undone in place when a step fails.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "launcher/fetcher.h"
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

/// Largest blob body accepted for `file`: an honest zstd or gzip encoding never exceeds its
/// input by more than a quarter (stored blocks, frame and member headers), so the bound is
/// max(DownloadSize, Size + Size/4 + 64 KiB), saturating. A body growing past it is no
/// compression of the file, and reading stops there instead of filling memory.
int64_t blobLimit(const File& file);

/// Fetches the blob of `act.File` by its URL, decompresses it by `m.Compression` and checks
/// size and digest. With `onProgress` and a fetcher that reports progress, the callback
/// follows every attempt (0 at its start); with a plain fetcher it is called once with the
/// blob's length. The blob is released as soon as it is decompressed.
Result<std::string> downloadAndVerify(const Action& act, const Manifest& m, const fetcher& f,
                                      const ProgressFunc& onProgress);

/// Downloads and verifies every action of `plan` (at most 8 at a time, every one attempted
/// even after a failure), then installs the verified files and moves the obsolete ones into
/// a fresh backup directory. Nothing (no result, no error) when the plan is empty.
///
/// A failure during the install is undone in place before it is returned. When the undo
/// itself cannot put everything back, each such step is logged as a "warning: " line and
/// `leftover` (when given) receives what is still in the backup directory (FileMap) and the
/// new files it could not remove (CreatedFiles): recorded as the update state, it lets the
/// next start's recovery finish the rollback. `leftover` stays empty otherwise.
Result<std::optional<applyResult>> apply(const Plan& plan, const Manifest& m,
                                         const std::string& installDir, const fetcher& f,
                                         ProgressWriter* pw, FileOps& fs = realFileOps(),
                                         const Clock& clock = systemClock(),
                                         std::optional<applyResult>* leftover = nullptr);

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
