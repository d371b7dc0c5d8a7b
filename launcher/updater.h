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
#include "launcher/transaction.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace tarn {

/// Largest blob body accepted for `file`: an honest zstd or gzip encoding never exceeds its
/// input by more than a quarter (stored blocks, frame and member headers), so the bound is
/// max(DownloadSize, Size + Size/4 + 64 KiB), saturating. A body growing past it is no
/// compression of the file, and reading stops there instead of filling memory.
int64_t blobLimit(const File& file);

/// Fetches the blob of `act.File` by its URL, decompresses it by `m.Compression` and checks
/// size and digest. With `onProgress` and a fetcher that reports progress, the callback
/// follows every attempt (0 at its start); with a plain fetcher it is called once with the
/// blob's length. A fetcher that takes a sink (the real client) has the blob decoded as it
/// arrives, so the blob is never held whole.
Result<std::string> downloadAndVerify(const Action& act, const Manifest& m, const fetcher& f,
                                      const ProgressFunc& onProgress);

/// Downloads and verifies every action of `plan` (at most 8 at a time, every one attempted
/// even after a failure), then installs the verified files and moves the obsolete ones into
/// a fresh backup directory (installStaged; `manifestSHA` goes into its write-ahead record).
/// Nothing (no result, no error) when the plan is empty.
Result<std::optional<applyResult>> apply(const Plan& plan, const Manifest& m,
                                         const std::string& installDir, const fetcher& f,
                                         ProgressWriter* pw, FileOps& fs = realFileOps(),
                                         const Clock& clock = systemClock(),
                                         const std::string& manifestSHA = {});

}  // namespace tarn
