#pragma once
// One launcher at a time in an install directory: a second one (the app started twice)
// waits until the first is done instead of changing the same files at the same time.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/gofmt.h"
#include "platform/clock.h"
#include "platform/lock.h"

namespace tarn {

inline constexpr std::string_view lockFileName = ".tarn-launcher.lock";
/// How long a launcher waits for another one before it gives up.
inline constexpr Nanos kLockWaitLimit = std::chrono::minutes(10);
inline constexpr Nanos kLockPollInterval = std::chrono::milliseconds(200);

/// Takes the launcher lock of `installDir` (the file ".tarn-launcher.lock" in it). While
/// another launcher holds it: logs once that this one waits, calls `onWait` once, and tries
/// again every 200 ms until `limit` of waiting has passed, counted in the clock's sleeps (a
/// clock set back or forward meanwhile changes nothing). Then the error "timed out after %v
/// waiting for another launcher (lock %s)".
///
/// An install directory that does not exist yet is made first (0755, with its parents), so
/// that a first install is locked too. A lock file that cannot be opened or locked at all
/// (a directory that cannot be made, or one that may not be written and has no lock file)
/// gives a "warning: " line and no lock: the run goes on unlocked, as it would without this
/// rule, rather than refusing to start the app.
Result<std::unique_ptr<FileLock>> lockInstallDir(const std::string& installDir,
                                                 const Clock& clock = systemClock(),
                                                 Nanos limit = kLockWaitLimit,
                                                 const std::function<void()>& onWait = {});

}  // namespace tarn
