#include "launcher/install_lock.h"

#include <fmt/format.h>

#include "base/logger.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace tarn {

Result<std::unique_ptr<FileLock>> lockInstallDir(const std::string& installDir, const Clock& clock,
                                                 Nanos limit, const std::function<void()>& onWait) {
  const std::string path = paths::join(installDir, lockFileName);
  Nanos waited{0};
  for (;;) {
    Result<std::unique_ptr<FileLock>> lock = tryLockFile(path);
    if (!lock && lock.error().isNotFound() && waited == Nanos{0}) {
      // A first install into a directory that does not exist yet: it is made now, so that
      // two launchers installing into it at once take turns like any others.
      if (realFileOps().mkdirAll(installDir, 0755)) lock = tryLockFile(path);
    }
    if (!lock) {
      logger().logf("warning: cannot lock install dir, going on without the lock: {}",
                    lock.error().message());
      return std::unique_ptr<FileLock>();
    }
    if (*lock) {
      if (waited > Nanos{0}) {
        logger().logf("[DEBUG] install lock: acquired after waiting {}", formatDuration(waited));
      }
      return lock;
    }
    if (waited == Nanos{0}) {
      logger().logf(
          "another launcher is running in this install dir, waiting for it to finish (at most {})",
          formatDuration(limit));
      if (onWait) onWait();
    }
    if (waited >= limit) {
      return fail(fmt::format("timed out after {} waiting for another launcher (lock {})",
                              formatDuration(limit), path));
    }
    const Nanos pause = std::min(kLockPollInterval, limit - waited);
    clock.sleep(pause);
    waited += pause;
  }
}

}  // namespace tarn
