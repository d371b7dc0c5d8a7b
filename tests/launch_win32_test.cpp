#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "launcher/launch.h"
#include "launcher/rollback.h"
#include "platform/paths.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_app_win32.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

/// An install directory just after an update that replaced a.txt.
class MonitorWin32Test : public ::testing::Test {
 protected:
  MonitorWin32Test() : app(tmp.join("App")) {
    writeTree(app, {{"a.txt", "new a"}, {".tarn-backup-1/0.bak", "old a"}});
  }
  void saveRecord() {
    ASSERT_TRUE(writeUpdateState(app, {.BackupDir = ".tarn-backup-1",
                                       .FileMap = {{"0.bak", app + "\\a.txt"}},
                                       .AppliedAt = "2025-01-02T03:04:05Z"}));
  }

  TempDir tmp;
  std::string app;
};

TEST_F(MonitorWin32Test, CrashCodesPrintInHexAndRollBack) {
  struct Case {
    const char* exe;
    std::string err, code;
  } cases[] = {
      {"app-crash.exe", "exit status 0xc0000005", "3221225477"},
      {"app-sleep100-exit65536.exe", "exit status 0x10000", "65536"},
      {"app-exit65535.exe", "exit status 65535", "65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    writeTree(app, {{"a.txt", "new a"}, {".tarn-backup-1/0.bak", "old a"}});
    saveRecord();
    const std::string exe = placeTestApp(app, c.exe);
    LogCapture log;
    ASSERT_TRUE(launchApp(app, exe, true, 1, 10s));
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_THAT(lines[4], MatchesRegex("\\[DEBUG\\] monitor: app crashed during startup window "
                                       "\u2014 pid=\\d+ err=" +
                                       c.err + " exitCode=" + c.code));
    EXPECT_EQ(lines[5],
              "app crashed during startup monitor: " + c.err + " \u2014 rolling back update");
    EXPECT_EQ(lines.back(), "rollback: restored 1/1 files from .tarn-backup-1");
    EXPECT_EQ(readFileOrEmpty(app + "\\a.txt"), "old a");
    EXPECT_FALSE(pathExists(app + "\\.tarn-update-state.json"));
    EXPECT_FALSE(pathExists(app + "\\.tarn-backup-1"));
  }
}

TEST_F(MonitorWin32Test, CleanExitConfirms) {
  saveRecord();
  placeTestApp(app, "app-sleep100-exit0.exe");
  LogCapture log;
  ASSERT_TRUE(launchApp(app, ".\\app-sleep100-exit0.exe", true, 1, 10s));
  EXPECT_EQ(log.lines().back(), "app exited cleanly during monitor window");
  EXPECT_EQ(readFileOrEmpty(app + "\\a.txt"), "new a");
  EXPECT_FALSE(pathExists(app + "\\.tarn-update-state.json"));
  EXPECT_FALSE(pathExists(app + "\\.tarn-backup-1"));
}

TEST_F(MonitorWin32Test, StillRunningAtTheEndOfTheWindowConfirms) {
  saveRecord();
  auto started = startProcess(placeTestApp(app, "app-sleep1500.exe"), app);
  ASSERT_TRUE(started) << started.error().message();
  std::shared_ptr<ChildProcess> child = std::move(*started);
  LogCapture log;
  monitorAndFinalize(app, child, 300ms);
  EXPECT_EQ(log.lines().back(), "app running healthy for 300ms \u2014 update confirmed");
  EXPECT_EQ(readFileOrEmpty(app + "\\a.txt"), "new a");
  EXPECT_FALSE(pathExists(app + "\\.tarn-update-state.json"));
  EXPECT_FALSE(pathExists(app + "\\.tarn-backup-1"));
  EXPECT_EQ(child->wait().exitCode, 0);  // a running program's file cannot be deleted
}

TEST_F(MonitorWin32Test, WithoutUpdateWaitsWhateverTheCode) {
  placeTestApp(app, "bin\\app-sleep200-where-crash.exe");
  LogCapture log;
  ASSERT_TRUE(launchApp(app, "bin\\app-sleep200-where-crash", false, 0, 100ms));
  EXPECT_THAT(log.lines(),
              ElementsAre("[DEBUG] launching app: exe=bin\\app-sleep200-where-crash cwd=" + app,
                          MatchesRegex("\\[DEBUG\\] launched app: exe=bin.app-sleep200-where-crash "
                                       "pid=\\d+"),
                          "[DEBUG] no update applied, waiting for app to exit normally",
                          "[DEBUG] app exited: err=exit status 0xc0000005"));
  const std::string where = readFileOrEmpty(app + "\\where.txt");
  EXPECT_EQ(where.substr(0, where.find('\n')), app);
  EXPECT_EQ(readFileOrEmpty(app + "\\a.txt"), "new a");
}

}  // namespace
}  // namespace tarn
