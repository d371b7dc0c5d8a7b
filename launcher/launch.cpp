#include "launcher/launch.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/logger.h"
#include "launcher/quarantine.h"
#include "launcher/rollback.h"

namespace tarn {

namespace {

/// A queue with room for one wait result. The waiting task never blocks on it, so it can
/// be abandoned once the monitor stops listening.
struct WaitSlot {
  std::mutex mu;
  std::condition_variable ready;
  std::optional<WaitResult> result;
};

std::string errText(const std::optional<Error>& err) {
  return err ? err->message() : std::string("<nil>");
}

}  // namespace

Status launchApp(const std::string& installDir, const std::string& exe, bool updateApplied,
                 size_t downloads, Nanos monitorDuration,
                 const std::function<void()>& beforeWaiting, ProcessOps& procs, FileOps& fs) {
  logger().logf("[DEBUG] launching app: exe={} cwd={}", exe, installDir);
  Result<std::unique_ptr<ChildProcess>> started = procs.start(exe, installDir);
  if (!started) {
    logger().logf("[DEBUG] launch failed: exe={} err={}", exe, started.error().message());
    return fail(std::move(started.error()));
  }
  std::shared_ptr<ChildProcess> cmd = std::move(*started);
  logger().logf("[DEBUG] launched app: exe={} pid={}", exe, cmd->pid());

  if (updateApplied) {
    logger().logf("[DEBUG] update was applied ({} downloads), entering monitor window ({})",
                  downloads, formatDuration(monitorDuration));
    monitorAndFinalize(installDir, std::move(cmd), monitorDuration, fs);
    return {};
  }
  logger().log("[DEBUG] no update applied, waiting for app to exit normally");
  if (beforeWaiting) beforeWaiting();
  const WaitResult result = cmd->wait();
  logger().logf("[DEBUG] app exited: err={}", errText(result.err));
  return {};
}

void monitorAndFinalize(const std::string& installDir, std::shared_ptr<ChildProcess> cmd,
                        Nanos monitorDuration, FileOps& fs) {
  const int64_t pid = cmd->pid();
  const std::string window = formatDuration(monitorDuration);
  logger().logf("[DEBUG] monitor: watching pid={} for {}", pid, window);

  auto slot = std::make_shared<WaitSlot>();
  std::thread([slot, cmd] {
    WaitResult result = cmd->wait();
    std::lock_guard lock(slot->mu);
    slot->result = std::move(result);
    slot->ready.notify_one();
  }).detach();

  std::optional<WaitResult> result;
  {
    std::unique_lock lock(slot->mu);
    slot->ready.wait_for(lock, monitorDuration, [&] { return slot->result.has_value(); });
    result = slot->result;
  }

  if (!result) {
    logger().logf("[DEBUG] monitor: app healthy after {} pid={} \u2014 update confirmed", window,
                  pid);
    logger().logf("app running healthy for {} \u2014 update confirmed", window);
  } else if (!result->err) {
    logger().logf("[DEBUG] monitor: app exited cleanly during window pid={} exitCode={}", pid,
                  result->exitCode);
    logger().log("app exited cleanly during monitor window");
  } else {
    const std::string err = result->err->message();
    logger().logf(
        "[DEBUG] monitor: app crashed during startup window \u2014 pid={} err={} exitCode={}", pid,
        err, result->exitCode);
    logger().logf("app crashed during startup monitor: {} \u2014 rolling back update", err);

    Result<std::optional<updateState>> state = readUpdateState(installDir, fs);
    if (!state || !*state) {
      logger().logf("[DEBUG] monitor: no rollback state (stateErr={} state=<nil>)",
                    state ? std::string("<nil>") : state.error().message());
      clearUpdateState(installDir, fs);
      return;
    }
    logger().logf("[DEBUG] monitor: rollback state found, executing rollback (backup={} files={})",
                  (*state)->BackupDir, (*state)->FileMap.size());
    // Remembered before the rollback, so that a kill during it cannot lose the verdict.
    recordRollback(installDir, **state, RollbackCause::AppCrashed,
                   "app crashed during startup monitor: " + err, fs);
    if (Status rolledBack = executeRollback(installDir, **state, fs); !rolledBack) {
      logger().logf("rollback failed: {}", rolledBack.error().message());
    }
    return;
  }
  confirmUpdate(installDir, fs);
}

}  // namespace tarn
