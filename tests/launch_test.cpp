#include "launcher/launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>

#include "launcher/quarantine.h"
#include "launcher/rollback.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_tree.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

/// An install directory just after an update that replaced a.txt, with an application
/// script whose body the test chooses.
class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest() : app(tmp.join("app")) {
    writeTree(app, {{"a.txt", "new a"}, {".tarn-backup-1/0.bak", "old a"}});
  }

  void writeApp(const std::string& body) {
    writeTree(app, {{"app.sh", "#!/bin/sh\n" + body + "\n"}});
    ASSERT_EQ(::chmod((app + "/app.sh").c_str(), 0755), 0);
  }
  void saveRecord() {
    ASSERT_TRUE(writeUpdateState(app, {.BackupDir = ".tarn-backup-1",
                                       .FileMap = {{"0.bak", app + "/a.txt"}},
                                       .AppliedAt = "2025-01-02T03:04:05Z"}));
  }
  std::shared_ptr<ChildProcess> start() {
    auto child = startProcess(app + "/app.sh", app);
    EXPECT_TRUE(child) << child.error().message();
    return child ? std::shared_ptr<ChildProcess>(std::move(*child)) : nullptr;
  }

  TempDir tmp;
  std::string app;
};

TEST_F(MonitorTest, OutcomesOfTheWindow) {
  enum Outcome { Confirmed, RolledBack };
  struct Case {
    const char* name;
    std::string script;
    Nanos window;
    std::vector<std::string> want;  // after the "watching" line; {pid} stands for the pid
    Outcome outcome;
  };
  const std::vector<std::string> rollbackLines = {
      "[DEBUG] monitor: rollback state found, executing rollback (backup=.tarn-backup-1 "
      "files=1)",
      "[DEBUG] rollback: restoring 1 files from backup " + app + "/.tarn-backup-1",
      "rollback: restored 1/1 files from .tarn-backup-1"};
  auto crash = [&](const std::string& err, const std::string& code) {
    std::vector<std::string> lines = {
        "[DEBUG] monitor: app crashed during startup window \u2014 pid={pid} err=" + err +
            " exitCode=" + code,
        "app crashed during startup monitor: " + err + " \u2014 rolling back update"};
    lines.insert(lines.end(), rollbackLines.begin(), rollbackLines.end());
    return lines;
  };
  const Case cases[] = {
      {"clean exit inside the window",
       "sleep 0.1; exit 0",
       10s,
       {"[DEBUG] monitor: app exited cleanly during window pid={pid} exitCode=0",
        "app exited cleanly during monitor window"},
       Confirmed},
      {"exit 1", "sleep 0.1; exit 1", 10s, crash("exit status 1", "1"), RolledBack},
      {"killed by a signal", "kill -9 $$", 10s, crash("signal: killed", "-1"), RolledBack},
      {"still running when the window closes",
       "exec sleep 30",
       300ms,
       {"[DEBUG] monitor: app healthy after 300ms pid={pid} \u2014 update confirmed",
        "app running healthy for 300ms \u2014 update confirmed"},
       Confirmed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeTree(app, {{"a.txt", "new a"}, {".tarn-backup-1/0.bak", "old a"}});
    saveRecord();
    writeApp(c.script);
    auto child = start();
    ASSERT_TRUE(child);
    const std::string pid = std::to_string(child->pid());

    LogCapture log;
    monitorAndFinalize(app, child, c.window);
    std::vector<std::string> want = {"[DEBUG] monitor: watching pid=" + pid + " for " +
                                     formatDuration(c.window)};
    for (std::string line : c.want) {
      if (auto at = line.find("{pid}"); at != std::string::npos) line.replace(at, 5, pid);
      want.push_back(line);
    }
    EXPECT_EQ(log.lines(), want);
    EXPECT_EQ(readFileOrEmpty(app + "/a.txt"), c.outcome == Confirmed ? "new a" : "old a");
    EXPECT_FALSE(pathExists(app + "/.tarn-update-state.json"));
    EXPECT_FALSE(pathExists(app + "/.tarn-backup-1"));
    ::kill(static_cast<pid_t>(child->pid()), SIGKILL);  // lets the abandoned waiter end
  }
}

TEST_F(MonitorTest, CrashWithoutUsableState) {
  struct Case {
    const char* name;
    std::optional<std::string> stateFile;
    std::string wantStateErr;  // a prefix
  };
  const Case cases[] = {
      {"no state saved", std::nullopt, "<nil>"},
      {"state file does not parse", "{\"backup_dir\": 7}", "parse update state: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stateFile) writeTree(app, {{".tarn-update-state.json", *c.stateFile}});
    writeApp("exit 2");
    auto child = start();
    ASSERT_TRUE(child);

    LogCapture log;
    monitorAndFinalize(app, child, 10s);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_THAT(lines[3],
                StartsWith("[DEBUG] monitor: no rollback state (stateErr=" + c.wantStateErr));
    EXPECT_THAT(lines[3], testing::EndsWith(" state=<nil>)"));
    EXPECT_FALSE(pathExists(app + "/.tarn-update-state.json"));
    EXPECT_EQ(readFileOrEmpty(app + "/a.txt"), "new a");
    EXPECT_TRUE(pathExists(app + "/.tarn-backup-1/0.bak"));
  }
}

TEST_F(MonitorTest, CrashQuarantinesTheReleaseBeforeRollingBack) {
  const std::string digest(64, 'c');
  ASSERT_TRUE(writeUpdateState(app, {.BackupDir = ".tarn-backup-1",
                                     .FileMap = {{"0.bak", app + "/a.txt"}},
                                     .AppliedAt = "2025-01-02T03:04:05Z",
                                     .ManifestSHA = digest,
                                     .Version = "2.0.0"}));
  writeApp("exit 1");
  auto child = start();
  ASSERT_TRUE(child);
  LogCapture log;
  monitorAndFinalize(app, child, 10s);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4], "quarantine: release 2.0.0 (manifest " + digest +
                          ") is not installed again: app crashed during startup monitor: exit "
                          "status 1");
  EXPECT_THAT(lines[5], StartsWith("[DEBUG] rollback: restoring 1 files"));
  EXPECT_EQ(readFileOrEmpty(app + "/a.txt"), "old a");
  const auto entries = readQuarantine(app);
  ASSERT_NE(findQuarantined(entries, digest), nullptr);
  EXPECT_EQ(entries[0].Reason, "app crashed during startup monitor: exit status 1");
  EXPECT_EQ(entries[0].AppliedAt, "2025-01-02T03:04:05Z");
}

TEST_F(MonitorTest, LaunchFailureIsLoggedAndReturned) {
  const std::string exe = app + "/missing.exe";
  LogCapture log;
  Status got = launchApp(app, exe, true, 3, 1s);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::HasSubstr("no such file or directory"));
  EXPECT_THAT(log.lines(),
              ElementsAre("[DEBUG] launching app: exe=" + exe + " cwd=" + app,
                          "[DEBUG] launch failed: exe=" + exe + " err=" + got.error().message()));
  EXPECT_EQ(readFileOrEmpty(app + "/a.txt"), "new a");
}

TEST_F(MonitorTest, LaunchWithoutUpdateWaitsForTheEnd) {
  writeApp("sleep 0.3; echo done > ran.txt; exit 3");
  LogCapture log;
  // What the launcher lets go of before a wait that may last hours (its lock).
  int released = 0;
  bool appRunning = false;
  const auto release = [&] {
    ++released;
    appRunning = !pathExists(app + "/ran.txt");
  };
  ASSERT_TRUE(launchApp(app, "./app.sh", false, 0, 100ms, release));
  EXPECT_EQ(released, 1);
  EXPECT_TRUE(appRunning);
  EXPECT_THAT(log.lines(),
              ElementsAre("[DEBUG] launching app: exe=./app.sh cwd=" + app,
                          MatchesRegex("\\[DEBUG\\] launched app: exe=\\./app\\.sh pid=[0-9]+"),
                          "[DEBUG] no update applied, waiting for app to exit normally",
                          "[DEBUG] app exited: err=exit status 3"));
  EXPECT_EQ(readFileOrEmpty(app + "/ran.txt"), "done\n");
}

TEST_F(MonitorTest, LaunchAfterUpdateEntersTheWindow) {
  saveRecord();
  writeApp("exit 0");
  LogCapture log;
  bool released = false;  // the lock is kept through the window
  ASSERT_TRUE(launchApp(app, app + "/app.sh", true, 7, 5s, [&] { released = true; }));
  EXPECT_FALSE(released);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[2], "[DEBUG] update was applied (7 downloads), entering monitor window (5s)");
  EXPECT_THAT(lines[3], MatchesRegex("\\[DEBUG\\] monitor: watching pid=[0-9]+ for 5s"));
  EXPECT_EQ(lines[5], "app exited cleanly during monitor window");
  EXPECT_FALSE(pathExists(app + "/.tarn-update-state.json"));
  EXPECT_FALSE(pathExists(app + "/.tarn-backup-1"));
}

}  // namespace
}  // namespace tarn
