#include "launcher/run.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/gofmt.h"
#include "base/logger.h"
#include "launcher/fetcher.h"
#include "launcher/install_lock.h"
#include "launcher/launch.h"
#include "launcher/manifest.h"
#include "launcher/plan.h"
#include "launcher/progress.h"
#include "launcher/quarantine.h"
#include "launcher/rollback.h"
#include "launcher/settings.h"
#include "launcher/trust.h"
#include "launcher/updater.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "platform/system.h"

namespace tarn {

namespace {

// What the normal end (and an unexpected fault) must tidy up; the fatal exit skips it.
struct ExitActions {
  ProgressWriter* progress = nullptr;
  std::unique_ptr<WritableFile> logFile;

  void run() {
    if (progress != nullptr) finishUnexpectedly(*progress);
    if (logFile) {
      logger().setSinks({stderrSink()});  // nothing may write to the file once it is closed
      (void)logFile->close();
      logFile.reset();
    }
  }
};

// The progress writer of the run, so that the fatal exit can write what it still holds back.
std::atomic<ProgressWriter*> progressAtExit{nullptr};

void writeStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

/// The progress phase of a run that skipped a quarantined release.
constexpr const char* kSkippedPhase = "已跳过更新: 该版本曾在本机回滚";

void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

[[noreturn]] void fatalExit(const std::string& message) {
  const std::string line = "[FATAL] launcher: " + message + "\n";
  logger().log(line);
  writeStderr(line);
  logger().log("[DEBUG] launcher exit stack trace:\n" + currentStackTrace(4096));
  if (ProgressWriter* pw = progressAtExit.load()) pw->Flush();
  exitNow(1);
}

namespace {

class Run {
 public:
  explicit Run(Settings s) : s_(std::move(s)) {}
  ~Run() { progressAtExit = nullptr; }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  void openLog() {
    std::string path = s_.log;
    if (path.empty()) path = paths::join(s_.install, "launcher.log");
    auto file = realFileOps().openAppend(path, 0644);
    if (!file) {
      logger().log(
          fmt::format("warning: cannot open log file {}: {}", path, file.error().message()));
      return;
    }
    WritableFile* raw = file->get();
    exit_.logFile = std::move(*file);
    logger().setSinks(
        {stderrSink(), [raw](std::string_view data) { return raw->write(data).has_value(); }});
  }

  void banner() {
    logger().log(fmt::format("launcher {} starting (install={} server={} channel={})",
                             launcherVersion, s_.install, s_.server, s_.channel));
    if (!s_.progressFile.empty()) {
      pw_ = std::make_unique<ProgressWriter>(s_.progressFile);
      exit_.progress = pw_.get();
      progressAtExit = pw_.get();
    }
  }

  // A failing stage: the progress error (when a writer exists), then the fatal exit.
  [[noreturn]] void stageFailed(const std::optional<std::string>& progressText,
                                const std::string& fatalText) {
    if (pw_ && progressText) pw_->SetError(*progressText);
    fatalExit(fatalText);
  }

  void phase(const char* text) {
    if (pw_) pw_->SetPhase(text);
  }

  int sequence() {
    const std::string& installDir = s_.install;

    // One launcher at a time, from before the recovery passes through the install and the
    // start-up window: two at once would undo and redo each other's changes.
    auto lock = lockInstallDir(installDir, systemClock(), kLockWaitLimit,
                               [this] { phase("正在等待其他启动器..."); });
    if (!lock) {
      const std::string& e = lock.error().message();
      stageFailed("等待其他启动器失败: " + e, "install lock: " + e);
    }
    lock_ = std::move(*lock);

    // Recovery of earlier runs.
    logger().log(
        fmt::format("[DEBUG] rollback check: looking for {} in install dir", stateFileName));
    if (checkPendingRollback(installDir)) {
      logger().log(
          "[DEBUG] rollback check: performed automatic rollback from a previous failed update");
    }
    logger().log("[DEBUG] crash recovery: scanning install dir for stale staging/backup dirs");
    recoverInterruptedUpdate(installDir);

    // Client.
    const std::string resolvedServer = s_.noHTTPS ? s_.server : ensureHTTPS(s_.server);
    httpFetcher client = newHTTPFetcher(resolvedServer);
    client.strictHTTPS = !s_.noHTTPS;

    // Release index.
    phase("正在获取版本信息...");
    auto trustedKeys = loadTrustedKeys(s_.trustedKeysFile, realFileOps());
    if (!trustedKeys) {
      const std::string& e = trustedKeys.error().message();
      stageFailed("版本信息校验失败: " + e, "verify latest.json: " + e);
    }
    IndexRequest request;
    request.client = &client;
    request.channel = s_.channel;
    request.installDir = installDir;
    request.trustedKeys = std::move(*trustedKeys);
    request.recordSerial = !s_.dryRun;
    // A rollout's release this machine rolled back is not taken again: the install gets
    // the normal release, as one outside the rollout's share.
    request.rolledBack = [this](std::string_view sha256) -> std::optional<std::string> {
      if (s_.retryUpdate) return std::nullopt;
      const std::vector<quarantineEntry> entries = readQuarantine(s_.install);
      const quarantineEntry* q = findQuarantined(entries, sha256);
      if (q == nullptr) return std::nullopt;
      return q->RolledBackAt;
    };
    auto index = loadReleaseIndex(request);
    if (!index) {
      const std::string& e = index.error().message;
      switch (index.error().stage) {
        case IndexStage::Fetch:
          stageFailed("获取版本信息失败: " + e, "fetch latest.json: " + e);
        case IndexStage::Parse:
          stageFailed("解析版本信息失败: " + e, "parse latest.json: " + e);
        case IndexStage::NoManifest:
          stageFailed("获取版本信息失败: " + e, e);
        case IndexStage::Verify:
          stageFailed("版本信息校验失败: " + e, "verify latest.json: " + e);
      }
    }
    const std::string& manifestFullURL = index->manifestURL;

    // Manifest.
    phase("正在获取更新清单...");
    auto raw = client.getLimited(manifestFullURL, kMaxMetadataBytes);
    if (!raw) {
      const std::string& e = raw.error().message();
      stageFailed("获取更新清单失败: " + e, "fetch manifest: " + e);
    }
    const std::string manifestSHA = sha256Hex(*raw);
    // The digest the index gives for the manifest it led to (the normal release's or a
    // rollout's).
    const std::string& want = index->manifestSHA256;
    if (!want.empty() && want != manifestSHA) {
      stageFailed("更新清单校验失败",
                  fmt::format("manifest sha256 mismatch: got {} want {}", manifestSHA, want));
    }
    logger().log(fmt::format("manifest sha256: {} ({} bytes)", manifestSHA, raw->size()));
    auto m = parseManifest(*raw);
    if (!m) {
      const std::string& e = m.error().message();
      stageFailed("解析更新清单失败: " + e, e);
    }
    if (auto compat = checkLauncherVersion(*m); !compat) {
      const std::string& e = compat.error().message();
      stageFailed("版本不兼容: " + e, e);
    }

    // A release this machine rolled back is not installed again unless asked to: the run
    // goes on as one that found nothing to change.
    if (const auto q = quarantined(manifestSHA, m->AppVersion)) {
      const std::string release = releaseName(q->Version);
      logger().log(fmt::format(
          "update: skipping release {} (manifest {}): rolled back on this machine at {} ({}); "
          "-retry-update installs it again",
          release, manifestSHA, q->RolledBackAt, q->Reason));
      if (pw_) {
        pw_->SetPlan(Plan{}, *m);
        pw_->SetComplete();
        pw_->SetPhase(kSkippedPhase);
      }
      if (s_.dryRun) {
        writeStdout(fmt::format(
            "[dry-run] update skipped: release {} (manifest {}) was rolled back at {}\n", release,
            manifestSHA, q->RolledBackAt));
        return 0;
      }
      return finish(false, 0);
    }

    // Plan.
    phase("正在分析更新内容...");
    auto plan = diff(*m, installDir);
    if (!plan) {
      const std::string& e = plan.error().message();
      stageFailed("分析更新内容失败: " + e, "diff: " + e);
    }
    logger().log(fmt::format("update: {} file(s) to download, {} to delete, {} unchanged",
                             plan->Actions.size(), plan->Deletions.size(), plan->Unchanged));
    // The plan's walk is the cheap moment to find staging files of an install cut short.
    removeLeftoverStaging(installDir, plan->Staging);
    if (pw_) pw_->SetPlan(*plan, *m);

    if (s_.dryRun) {
      if (pw_) pw_->SetComplete();
      writeStdout(dryRunReport(*plan));
      return 0;
    }

    // Install.
    phase("正在下载更新...");
    auto result =
        apply(*plan, *m, installDir, client, pw_.get(), realFileOps(), systemClock(), manifestSHA);
    if (!result) {
      const std::string& e = result.error().message();
      stageFailed("更新失败: " + e, "apply: " + e);
    }
    const bool applied = result->has_value();
    if (applied) {
      logger().log(fmt::format("update: applied ({} downloads, {} deletes)", plan->Actions.size(),
                               plan->Deletions.size()));
      record(**result, manifestSHA, m->AppVersion);
    }
    if (pw_) pw_->SetComplete();

    return finish(applied, plan->Actions.size());
  }

  int finish(bool applied, size_t downloads) {
    if (s_.checkOnly || s_.exe.empty()) {
      if (applied) confirmUpdate(s_.install);
      return 0;
    }
    // Without an update to watch over, the app may run for hours: another launcher may
    // start meanwhile.
    const auto releaseLock = [this] { lock_.reset(); };
    if (auto launched =
            launchApp(s_.install, s_.exe, applied, downloads, kMonitorDuration, releaseLock);
        !launched) {
      fatalExit(fmt::format("launch {}: {}", s_.exe, launched.error().message()));
    }
    return 0;
  }

  /// The quarantine entry that keeps this run from installing `manifestSHA`, if any, its
  /// version the manifest's own when it names one.
  std::optional<quarantineEntry> quarantined(const std::string& manifestSHA,
                                             const std::string& appVersion) {
    const std::vector<quarantineEntry> entries = readQuarantine(s_.install);
    const quarantineEntry* found = findQuarantined(entries, manifestSHA);
    if (found == nullptr) return std::nullopt;
    quarantineEntry q = *found;
    if (!appVersion.empty()) q.Version = appVersion;
    if (s_.retryUpdate) {
      logger().log(fmt::format(
          "update: retrying release {} (manifest {}), rolled back at {}, as -retry-update asks",
          releaseName(q.Version), manifestSHA, q.RolledBackAt));
      return std::nullopt;
    }
    return q;
  }

  // Replaces the transaction's write-ahead record with the final one.
  void record(const applyResult& r, const std::string& manifestSHA, const std::string& version) {
    updateState st = installedRecord(r, manifestSHA, systemClock().now());
    st.Version = version;
    if (auto w = writeUpdateState(s_.install, st); !w) {
      logger().log(fmt::format("warning: failed to save update state: {}", w.error().message()));
    }
  }

  static std::string dryRunReport(const Plan& plan) {
    std::string out =
        fmt::format("[dry-run] {} file(s) would be downloaded, {} deleted, {} unchanged\n",
                    plan.Actions.size(), plan.Deletions.size(), plan.Unchanged);
    for (const auto& a : plan.Actions)
      out += fmt::format("  + {} ({} bytes)\n", a.File.Path, a.File.Size);
    for (const auto& d : plan.Deletions) out += fmt::format("  - {}\n", d);
    return out;
  }

  ExitActions& exitActions() { return exit_; }

 private:
  Settings s_;
  ExitActions exit_;
  std::unique_ptr<ProgressWriter> pw_;
  std::unique_ptr<FileLock> lock_;
};

}  // namespace

int launcherMain(int argc, char** argv) {
  std::vector<std::string> args = commandLineArgs(argc, argv);
  const std::string program = args.empty() ? "tarn-launcher" : args.front();
  if (!args.empty()) args.erase(args.begin());
  auto outcome = parseSettings(program, args, getEnv, defaultInstallDir());
  if (!outcome.settings) {
    writeStderr(outcome.stderrText);
    return outcome.exitStatus;
  }
  Run run(std::move(*outcome.settings));
  run.openLog();
  run.banner();
  int status = 0;
  try {
    status = run.sequence();
  } catch (...) {
    run.exitActions().run();
    throw;
  }
  run.exitActions().run();
  return status;
}

}  // namespace tarn
