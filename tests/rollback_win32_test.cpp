#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "launcher/rollback.h"
#include "platform/paths.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_tree.h"

namespace tarn {
namespace {

using namespace std::string_literals;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

TEST(PathWithinInstallDirWin32, Table) {
  struct Case {
    std::string install, candidate;
    bool want;
  } cases[] = {
      {"C:\\App", "C:\\App\\bin\\x.dll", true},
      {"C:\\App", "C:\\App", true},
      {"C:\\App", "c:\\app\\BIN\\x.dll", true},  // letter case does not matter
      {"C:\\App", "C:/App/bin/x.dll", true},
      {"c:\\app\\", "C:\\APP\\x.dll", true},
      {"C:\\App", "C:\\App\\..\\x.dll", false},  // cleans to C:\x.dll
      {"C:\\App", "C:\\Apple\\x.dll", false},
      {"C:\\App", "D:\\App\\x.dll", false},  // another volume
      {"C:\\App", "C:\\App\\..data", true},
      {"C:\\App", "C:\\", false},
      {"C:\\App", "\\\\server\\share\\App\\x.dll", false},
      {"\\\\server\\share\\App", "\\\\server\\other\\App\\x.dll", false},
      {"C:\\App", "C:\\App\\x\0\\..\\..\\y"s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.install + " | " + c.candidate);
    EXPECT_EQ(pathWithinInstallDir(c.install, c.candidate), c.want);
  }
}

// The record names paths in another letter case than the disk has them: on this file
// system they are the same files, and the rollback must treat them so.
TEST(RollbackWin32, RecordInAnotherLetterCase) {
  TempDir tmp;
  const std::string app = tmp.join("App");
  writeTree(app, {{"Bin/Tool.dll", "new tool"},
                  {"Bin/Added.dll", "added"},
                  {".tarn-backup-1/0.bak", "old tool"},
                  {".tarn-backup-1/1.bak", "old gone"}});
  const std::string otherCase = upper(app.substr(0, 1)) + lower(app.substr(1));
  const updateState s{.BackupDir = ".tarn-backup-1",
                      .FileMap = {{"0.bak", otherCase + "\\BIN\\TOOL.DLL"},
                                  {"1.bak", otherCase + "\\bin\\gone.dll"}},
                      .CreatedFiles = {upper(app) + "\\BIN\\ADDED.DLL"},
                      .AppliedAt = "2025-01-02T03:04:05Z"};
  ASSERT_TRUE(writeUpdateState(app, s));
  LogCapture log;
  Status got = executeRollback(app, s);
  ASSERT_TRUE(got) << got.error().message();
  // Restored under the recorded spelling; the file system finds it under any.
  const Tree after = snapshotTree(app);
  EXPECT_EQ(after.size(), 3u) << testing::PrintToString(after);
  EXPECT_EQ(readFileOrEmpty(app + "\\Bin\\Tool.dll"), "old tool");
  EXPECT_EQ(readFileOrEmpty(app + "\\Bin\\gone.dll"), "old gone");
  EXPECT_FALSE(pathExists(app + "\\Bin\\Added.dll"));
  EXPECT_FALSE(pathExists(app + "\\.tarn-backup-1"));
  EXPECT_EQ(log.lines().back(), "rollback: restored 2/2 files from .tarn-backup-1");
}

TEST(RollbackWin32, EntriesOutsideTheInstallDirectoryAreRefused) {
  TempDir tmp;
  const std::string app = tmp.join("App");
  writeTree(tmp.path(), {{"Apple/victim.txt", "keep"}, {"App/a.txt", "new"}});
  writeTree(app, {{".tarn-backup-1/0.bak", "x"}, {".tarn-backup-1/1.bak", "old a"}});
  const std::string victim = tmp.join("Apple\\victim.txt");
  const updateState s{.BackupDir = ".tarn-backup-1",
                      .FileMap = {{"0.bak", victim}, {"1.bak", app + "\\a.txt"}},
                      .CreatedFiles = {app + "\\..\\Apple\\victim.txt"}};
  LogCapture log;
  Status got = executeRollback(app, s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "rollback incomplete: unsafe created path " + app +
                                       "\\..\\Apple\\victim.txt; unsafe rollback entry 0.bak -> " +
                                       victim);
  EXPECT_EQ(readFileOrEmpty(victim), "keep");
  EXPECT_EQ(readFileOrEmpty(app + "\\a.txt"), "old a");
}

}  // namespace
}  // namespace tarn
