#pragma once
// Starting the application and, after an update, deciding that update's fate from the
// application's first seconds.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/gofmt.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace tarn {

/// How long an application started after an update is watched.
inline constexpr Nanos kMonitorDuration = std::chrono::seconds(15);

/// Starts `exe` in `installDir` with the launcher's streams and environment. When
/// `updateApplied`, watches it for `monitorDuration` (monitorAndFinalize) and returns
/// without waiting further; otherwise waits until it ends, however long that takes.
/// `beforeWaiting` (when given) is called once the application has started, right before
/// the wait for its end when no update was applied. A start failure is logged ("[DEBUG]
/// launch failed: ...") and returned unchanged: ending the run with "launch %s: %v" is the
/// caller's business.
Status launchApp(const std::string& installDir, const std::string& exe, bool updateApplied,
                 size_t downloads, Nanos monitorDuration = kMonitorDuration,
                 const std::function<void()>& beforeWaiting = {},
                 ProcessOps& procs = realProcessOps(), FileOps& fs = realFileOps());

/// Waits for `cmd` at most `monitorDuration`: a crash (non-zero exit or failed wait) inside
/// the window rolls the update back from the state file; a clean exit or a still-running
/// application confirms it. Never ends the process; a still-running application is left
/// running and the task waiting for it is abandoned (it shares ownership of `cmd`).
void monitorAndFinalize(const std::string& installDir, std::shared_ptr<ChildProcess> cmd,
                        Nanos monitorDuration, FileOps& fs = realFileOps());

}  // namespace tarn
