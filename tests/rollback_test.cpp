#include "launcher/rollback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "base/gofmt.h"
#include "launcher/quarantine.h"
#include "tests/support/faulty_fs.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_tree.h"

#include "support/fake_clock.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace sfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Op = FaultyFileOps::Op;

/// Real files, injectable faults, and a temporary directory of the test's choosing.
class TestOps : public FaultyFileOps {
 public:
  explicit TestOps(std::string tempDir) : tempDir_(std::move(tempDir)) {}
  std::string tempDir() override { return tempDir_; }

 private:
  std::string tempDir_;
};

const SysTime kApplied = *parseRFC3339("2025-01-02T03:04:05Z");

Tree withoutLeftovers(Tree t) {
  std::erase_if(t, [](const auto& kv) {
    const std::string& k = kv.first;
    return k.starts_with(".tarn-backup-") || k.starts_with(".tarn-update-state-");
  });
  return t;
}

// ---------------------------------------------------------------- state file

TEST(UpdateStateFile, ExactBytes) {
  struct Case {
    const char* name;
    updateState state;
    std::string want;
  };
  const Case cases[] = {
      {"empty optional members left out",
       {.BackupDir = ".tarn-backup-1", .AppliedAt = "2025-01-02T03:04:05Z"},
       "{\n  \"backup_dir\": \".tarn-backup-1\",\n  \"file_map\": {},\n"
       "  \"applied_at\": \"2025-01-02T03:04:05Z\"\n}"},
      {"everything, keys in byte order, & < > escaped",
       {.BackupDir = "/tmp/tarn-backup/.tarn-backup-7",
        .FileMap = {{"0.bak", "/i/a"}, {"1.bak", "/i/b"}, {"10.bak", "/i/c&d"}, {"2.bak", "/i/e"}},
        .CreatedFiles = {"/i/<new>", "C:\\App\\x.dll"},
        .AppliedAt = "2025-01-02T03:04:05Z",
        .ManifestSHA = "abc"},
       "{\n  \"backup_dir\": \"/tmp/tarn-backup/.tarn-backup-7\",\n  \"file_map\": {\n"
       "    \"0.bak\": \"/i/a\",\n    \"1.bak\": \"/i/b\",\n    \"10.bak\": \"/i/c\\u0026d\",\n"
       "    \"2.bak\": \"/i/e\"\n  },\n  \"created_files\": [\n    \"/i/\\u003cnew\\u003e\",\n"
       "    \"C:\\\\App\\\\x.dll\"\n  ],\n  \"applied_at\": \"2025-01-02T03:04:05Z\",\n"
       "  \"manifest_sha256\": \"abc\"\n}"},
      {"write-ahead form: the install's own members after the record's",
       {.BackupDir = "b",
        .CreatedFiles = {"/i/n/c"},
        .AppliedAt = "t",
        .CreatedDirs = {"/i/n"},
        .InstallInProgress = true,
        .StagingFiles = {"/i/n/.tarn-new-1-0"}},
       "{\n  \"backup_dir\": \"b\",\n  \"file_map\": {},\n  \"created_files\": [\n"
       "    \"/i/n/c\"\n  ],\n  \"applied_at\": \"t\",\n  \"created_dirs\": [\n    \"/i/n\"\n"
       "  ],\n  \"install_in_progress\": true,\n  \"staging_files\": [\n"
       "    \"/i/n/.tarn-new-1-0\"\n  ]\n}"},
      {"rollback marker after the record's own members",
       {.BackupDir = "b", .AppliedAt = "t", .RollbackStarted = true, .RollbackMissing = {"3.bak"}},
       "{\n  \"backup_dir\": \"b\",\n  \"file_map\": {},\n  \"applied_at\": \"t\",\n"
       "  \"rollback_started\": true,\n  \"rollback_missing\": [\n    \"3.bak\"\n  ]\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ASSERT_TRUE(writeUpdateState(tmp.path(), c.state));
    EXPECT_EQ(snapshotTree(tmp.path()), (Tree{{".tarn-update-state.json", c.want}}));
    EXPECT_EQ(fileMode(tmp.join(".tarn-update-state.json")), 0644u);

    auto back = readUpdateState(tmp.path());
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_TRUE(*back);
    EXPECT_EQ((*back)->BackupDir, c.state.BackupDir);
    EXPECT_EQ((*back)->FileMap, c.state.FileMap);
    EXPECT_EQ((*back)->CreatedFiles, c.state.CreatedFiles);
    EXPECT_EQ((*back)->AppliedAt, c.state.AppliedAt);
    EXPECT_EQ((*back)->ManifestSHA, c.state.ManifestSHA);
    EXPECT_EQ((*back)->RollbackStarted, c.state.RollbackStarted);
    EXPECT_EQ((*back)->RollbackMissing, c.state.RollbackMissing);
  }
}

TEST(UpdateStateFile, Reading) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no state file
    std::string wantErrPrefix;           // empty: success
    std::string wantBackupDir;
    size_t wantFiles = 0;
  };
  const Case cases[] = {
      {"no file", std::nullopt, "", "", 0},
      {"zero bytes", "", "parse update state: ", "", 0},
      {"invalid JSON", "{\"backup_dir\": ", "parse update state: ", "", 0},
      {"not an object", "[1]", "parse update state: ", "", 0},
      {"wrong member type", "{\"file_map\": []}", "parse update state: ", "", 0},
      {"extra members, other letter case, nulls",
       "{\"BACKUP_DIR\": \".tarn-backup-5\", \"File_Map\": {\"0.bak\": \"/x\"},"
       " \"created_files\": null, \"future\": [1, {}]}",
       "", ".tarn-backup-5", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    if (c.content) writeTree(tmp.path(), {{".tarn-update-state.json", *c.content}});
    auto got = readUpdateState(tmp.path());
    if (!c.wantErrPrefix.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), StartsWith(c.wantErrPrefix));
      EXPECT_GT(got.error().message().size(), c.wantErrPrefix.size());
      EXPECT_EQ(readFileOrEmpty(tmp.join(".tarn-update-state.json")), *c.content);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    if (!c.content) {
      EXPECT_FALSE(*got);
      continue;
    }
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->BackupDir, c.wantBackupDir);
    EXPECT_EQ((*got)->FileMap.size(), c.wantFiles);
    EXPECT_THAT((*got)->CreatedFiles, IsEmpty());
  }
}

TEST(UpdateStateFile, MissingInstallDirReadsAsNoStateAndClearsSilently) {
  TempDir tmp;
  LogCapture log;
  auto got = readUpdateState(tmp.join("nowhere"));
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  clearUpdateState(tmp.join("nowhere"));
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(UpdateStateFile, ReadFailureOtherThanMissingIsWrapped) {
  TempDir tmp;
  writeTree(tmp.path(), {{".tarn-update-state.json", "{}"}});
  FaultyFileOps fs;
  fs.failAll(Op::ReadFile, Error("injected"));
  auto got = readUpdateState(tmp.path(), fs);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read update state: injected");
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(got.error().cause()->message(), "injected");
}

TEST(UpdateStateFile, FailedWriteLeavesOldFileAndNoTemporary) {
  const Op steps[] = {Op::CreateTemp, Op::Write, Op::Sync, Op::Close, Op::Chmod, Op::Rename};
  for (Op step : steps) {
    SCOPED_TRACE(FaultyFileOps::opName(step));
    TempDir tmp;
    const std::string old = "{\"backup_dir\": \"old\"}";
    writeTree(tmp.path(), {{".tarn-update-state.json", old}});
    FaultyFileOps fs;
    fs.failAll(step, Error("injected failure"));
    auto written = writeUpdateState(tmp.path(), {.BackupDir = "new"}, fs);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "injected failure");
    EXPECT_EQ(snapshotTree(tmp.path()), (Tree{{".tarn-update-state.json", old}}));
  }
}

TEST(UpdateStateFile, ClearFailureIsOneWarning) {
  TempDir tmp;
  writeTree(tmp.path(), {{".tarn-update-state.json", "{}"}});
  FaultyFileOps fs;
  fs.failAll(Op::Remove, Error("remove x: busy"));
  LogCapture log;
  clearUpdateState(tmp.path(), fs);
  EXPECT_THAT(log.lines(), ElementsAre("warning: failed to clear update state: remove x: busy"));
  EXPECT_TRUE(pathExists(tmp.join(".tarn-update-state.json")));
}

// ---------------------------------------------------------------- rollback

/// An install directory just after an update: a.txt and sub/b.txt replaced, gone.txt
/// removed as obsolete, new/c.txt created, the displaced files in .tarn-backup-1.
class RollbackTest : public ::testing::Test {
 protected:
  RollbackTest() : app(tmp.join("app")), outside(tmp.join("outside")), fs(tmp.join("temp")) {
    writeTree(app, {{"a.txt", "new a"},
                    {"sub/b.txt", "new b"},
                    {"keep.txt", "keep"},
                    {"new/c.txt", "new c"},
                    {".tarn-backup-1/0.bak", "old a"},
                    {".tarn-backup-1/1.bak", "old b"},
                    {".tarn-backup-1/2.bak", "gone"}});
    writeTree(outside, {{"victim.txt", "precious"}, {".tarn-backup-9/0.bak", "evil"}});
    writeTree(tmp.join("temp"), {{"tarn-backup/", ""}});
    record = {.BackupDir = ".tarn-backup-1",
              .FileMap = {{"0.bak", app + "/a.txt"},
                          {"1.bak", app + "/sub/b.txt"},
                          {"2.bak", app + "/gone.txt"}},
              .CreatedFiles = {app + "/new/c.txt"},
              .AppliedAt = "2025-01-02T03:04:05Z",
              .ManifestSHA = "ab"};
  }

  void saveRecord() { ASSERT_TRUE(writeUpdateState(app, record)); }
  std::optional<updateState> loadRecord() {
    auto got = readUpdateState(app);
    return got ? *got : std::nullopt;
  }

  /// The tree before the update (the created file's new parent directory stays).
  const Tree oldTree = {{"a.txt", "old a"},   {"sub/", ""},         {"sub/b.txt", "old b"},
                        {"keep.txt", "keep"}, {"gone.txt", "gone"}, {"new/", ""}};

  TempDir tmp;
  std::string app;
  std::string outside;
  TestOps fs;
  updateState record;
};

TEST_F(RollbackTest, CompletesAndCleansUp) {
  saveRecord();
  LogCapture log;
  ASSERT_TRUE(executeRollback(app, record, fs));
  EXPECT_EQ(snapshotTree(app), oldTree);
  EXPECT_THAT(log.lines(), ElementsAre("[DEBUG] rollback: restoring 3 files from backup " + app +
                                           "/.tarn-backup-1",
                                       "rollback: restored 3/3 files from .tarn-backup-1"));
}

TEST_F(RollbackTest, PreconditionTouchesNothing) {
  const updateState cases[] = {
      {.FileMap = record.FileMap, .CreatedFiles = record.CreatedFiles},
      {.BackupDir = ".tarn-backup-1"},
  };
  saveRecord();
  const Tree before = snapshotTree(app);
  for (const updateState& s : cases) {
    LogCapture log;
    auto got = executeRollback(app, s, fs);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "rollback: no backup information in state file");
    EXPECT_THAT(log.lines(), IsEmpty());
    EXPECT_EQ(snapshotTree(app), before);
  }
}

TEST_F(RollbackTest, UpdateThatOnlyAddedFiles) {
  record.FileMap.clear();
  saveRecord();
  LogCapture log;
  ASSERT_TRUE(executeRollback(app, record, fs));
  EXPECT_FALSE(pathExists(app + "/new/c.txt"));
  EXPECT_FALSE(pathExists(app + "/.tarn-backup-1"));
  EXPECT_FALSE(pathExists(app + "/.tarn-update-state.json"));
  EXPECT_EQ(log.lines().back(), "rollback: restored 0/0 files from .tarn-backup-1");
}

TEST_F(RollbackTest, AbsoluteAndBareBackupDirs) {
  struct Case {
    const char* name;
    std::string backupDir;  // as recorded
    std::string where;      // where the backup files are put
  };
  const std::string fallback = tmp.join("temp/tarn-backup/.tarn-backup-2");
  const Case cases[] = {
      {"bare name", ".tarn-backup-2", app + "/.tarn-backup-2"},
      {"absolute in the install dir", app + "/.tarn-backup-2", app + "/.tarn-backup-2"},
      {"absolute temp fallback", fallback, fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sfs::rename(app + "/.tarn-backup-1", c.where);
    record.BackupDir = c.backupDir;
    saveRecord();
    LogCapture log;
    ASSERT_TRUE(executeRollback(app, record, fs));
    EXPECT_EQ(snapshotTree(app), oldTree);
    EXPECT_FALSE(pathExists(c.where));
    EXPECT_EQ(log.lines().back(), "rollback: restored 3/3 files from " + c.backupDir);
    // Back to the updated state for the next case.
    writeTree(app, {{"a.txt", "new a"}, {"sub/b.txt", "new b"}, {"new/c.txt", "new c"}});
    writeTree(app, {{".tarn-backup-1/0.bak", "old a"},
                    {".tarn-backup-1/1.bak", "old b"},
                    {".tarn-backup-1/2.bak", "gone"}});
    sfs::remove(app + "/gone.txt");
  }
}

TEST_F(RollbackTest, EveryFailureTextInOrder) {
  const std::string b = app + "/.tarn-backup-1";
  writeTree(app, {{"c2.txt", "created 2"},
                  {"d3/", ""},
                  {".tarn-backup-1/3.bak", "3"},
                  {".tarn-backup-1/4.bak", "4"},
                  {".tarn-backup-1/5.bak", "5"},
                  {".tarn-backup-1/6.bak", "6"},
                  {".tarn-backup-1/7.bak", "7"},
                  {"x4.txt", "current 4"},
                  {"x7/full/f.txt", "kept"}});
  record.CreatedFiles = {outside + "/victim.txt", app + "/c2.txt", app + "/new/c.txt"};
  record.FileMap = {{"0.bak", outside + "/victim.txt"},  // outside
                    {"1.bak", app + "/x1.txt"},          // backup missing below
                    {"3.bak", app + "/d3/x3.txt"},       // mkdir fails
                    {"4.bak", app + "/x4.txt"},          // remove current fails
                    {"5.bak", app + "/x5.txt"},          // rename fails
                    {"6.bak", app + "/deep/er/x6.txt"},  // fine: parents created
                    {"7.bak", app + "/x7"},              // a non-empty directory there
                    {"sub/2.bak", app + "/x2.txt"}};     // not a bare name
  ASSERT_EQ(::remove((b + "/1.bak").c_str()), 0);
  saveRecord();
  fs.failPath(Op::Remove, app + "/c2.txt", Error("E-remove-created"));
  fs.failPath(Op::MkdirAll, app + "/d3", Error("E-mkdir"));
  fs.failPath(Op::Remove, app + "/x4.txt", Error("E-remove-current"));
  fs.failPath(Op::Rename, app + "/x5.txt", Error("E-rename"));

  LogCapture log;
  auto got = executeRollback(app, record, fs);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "rollback incomplete: unsafe created path " + outside + "/victim.txt" + "; remove " +
                app + "/c2.txt: E-remove-created" + "; unsafe rollback entry 0.bak -> " + outside +
                "/victim.txt" + "; missing backup " + b + "/1.bak: lstat " + b +
                "/1.bak: no such file or directory" + "; create dir for " + app +
                "/d3/x3.txt: E-mkdir" + "; remove current " + app + "/x4.txt: E-remove-current" +
                "; restore " + app + "/x5.txt: E-rename" + "; remove current " + app +
                "/x7: remove " + app + "/x7: directory not empty" +
                "; unsafe rollback entry sub/2.bak -> " + app + "/x2.txt");
  EXPECT_EQ(log.lines().back(), "rollback: restored 1/8 files from .tarn-backup-1");
  EXPECT_EQ(readFileOrEmpty(app + "/deep/er/x6.txt"), "6");
  EXPECT_EQ(readFileOrEmpty(app + "/x7/full/f.txt"), "kept");
  EXPECT_EQ(readFileOrEmpty(outside + "/victim.txt"), "precious");
  EXPECT_FALSE(pathExists(app + "/new/c.txt"));
  EXPECT_TRUE(pathExists(b + "/5.bak"));
  // The record stays (with the marker of a started rollback added).
  auto kept = loadRecord();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->FileMap, record.FileMap);
  EXPECT_TRUE(kept->RollbackStarted);
  EXPECT_THAT(kept->RollbackMissing, ElementsAre("1.bak"));
}

TEST_F(RollbackTest, SecondAttemptAfterAPartialOneCompletes) {
  saveRecord();
  fs.failPath(Op::Rename, app + "/sub/b.txt", Error("busy"));
  LogCapture log;
  auto first = executeRollback(app, record, fs);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "rollback incomplete: restore " + app + "/sub/b.txt: busy");

  auto again = loadRecord();
  ASSERT_TRUE(again);
  log.clear();
  ASSERT_TRUE(executeRollback(app, *again, realFileOps()));
  EXPECT_EQ(snapshotTree(app), oldTree);
  EXPECT_EQ(log.lines().back(), "rollback: restored 3/3 files from .tarn-backup-1");
}

TEST_F(RollbackTest, BackupLostBeforeTheFirstAttemptStaysAFailure) {
  ASSERT_EQ(::remove((app + "/.tarn-backup-1/1.bak").c_str()), 0);
  saveRecord();
  const std::string missing = "missing backup " + app + "/.tarn-backup-1/1.bak: lstat " + app +
                              "/.tarn-backup-1/1.bak: no such file or directory";
  LogCapture log;
  auto first = executeRollback(app, record, fs);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "rollback incomplete: " + missing);

  // sub/b.txt (the update's version) is still in place, yet it was never restored.
  auto again = loadRecord();
  ASSERT_TRUE(again);
  auto second = executeRollback(app, *again, fs);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "rollback incomplete: " + missing);
  EXPECT_EQ(readFileOrEmpty(app + "/a.txt"), "old a");
  EXPECT_EQ(readFileOrEmpty(app + "/sub/b.txt"), "new b");
}

TEST_F(RollbackTest, KilledAtAnyStepCompletesOnTheNextStart) {
  const FakeClock clock(kApplied + 1min);
  int killedAt = 1;
  int resumed = 0;  // kills that left a started rollback behind
  for (;; ++killedAt) {
    SCOPED_TRACE(killedAt);
    TempDir run;
    const std::string dir = run.join("app");
    std::map<std::string, std::string> fileMap;
    for (const auto& [key, value] : record.FileMap) {
      fileMap[key] = dir + value.substr(app.size());
    }
    const updateState s = {.BackupDir = record.BackupDir,
                           .FileMap = fileMap,
                           .CreatedFiles = {dir + "/new/c.txt"},
                           .AppliedAt = record.AppliedAt};
    writeTree(dir, snapshotTree(app));
    ASSERT_TRUE(writeUpdateState(dir, s));

    // A kill: from this operation on, nothing reaches the disk any more.
    TestOps killed(tmp.join("temp"));
    killed.failFrom(Op::Any, killedAt, Error("killed"));
    {
      LogCapture quiet;
      (void)executeRollback(dir, s, killed);
    }
    if (killed.failures() == 0) break;  // ran to the end: every step has been covered

    LogCapture log;
    if (auto left = readUpdateState(dir); left && *left) {
      if ((*left)->RollbackStarted) ++resumed;
      EXPECT_TRUE(checkPendingRollback(dir, realFileOps(), clock));
    }
    EXPECT_EQ(withoutLeftovers(snapshotTree(dir)), oldTree);
  }
  EXPECT_GT(killedAt, 10);
  EXPECT_GT(resumed, 5);
}

TEST_F(RollbackTest, HostileRecordsLeaveOutsideAndInstallAlone) {
  ASSERT_EQ(::symlink(outside.c_str(), (app + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/.tarn-backup-9").c_str(), (app + "/.tarn-backup-x").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), tmp.join("temp/tarn-backup/.tarn-backup-t").c_str()), 0);
  struct Case {
    const char* name;
    updateState s;
    std::string wantErr;
  };
  const std::string victim = outside + "/victim.txt";
  const std::map<std::string, std::string> victimMap = {{"0.bak", victim}};
  const Case cases[] = {
      {"backup dir /", {.BackupDir = "/", .FileMap = victimMap}, "unsafe backup dir /"},
      {"backup dir ..",
       {.BackupDir = "..", .FileMap = victimMap},
       "unsafe backup dir " + tmp.path()},
      {"backup dir linked outside",
       {.BackupDir = ".tarn-backup-x", .FileMap = {{"0.bak", app + "/a.txt"}}},
       "unsafe backup dir " + app + "/.tarn-backup-x"},
      {"backup dir outside with the right name",
       {.BackupDir = outside + "/.tarn-backup-9", .FileMap = {{"0.bak", app + "/a.txt"}}},
       "unsafe backup dir " + outside + "/.tarn-backup-9"},
      {"fallback backup linked outside",
       {.BackupDir = tmp.join("temp/tarn-backup/.tarn-backup-t"), .FileMap = victimMap},
       "unsafe backup dir " + tmp.join("temp/tarn-backup/.tarn-backup-t")},
      {"backup dir is the install dir",
       {.BackupDir = ".", .CreatedFiles = {app + "/a.txt"}},
       "unsafe backup dir " + app},
      {"entries leading outside",
       {.BackupDir = ".tarn-backup-1",
        .FileMap = {{"0.bak", victim},
                    {"1.bak", app + "/link/victim.txt"},
                    {"2.bak", app + "/../outside/victim.txt"},
                    {"..", app + "/a.txt"},
                    {"C:0.bak", app + "/a.txt"}}},
       "unsafe rollback entry .. -> " + app + "/a.txt; unsafe rollback entry 0.bak -> " + victim +
           "; unsafe rollback entry 1.bak -> " + app +
           "/link/victim.txt; unsafe rollback entry 2.bak -> " + app +
           "/../outside/victim.txt; unsafe rollback entry C:0.bak -> " + app + "/a.txt"},
      {"created files outside",
       {.BackupDir = ".tarn-backup-1",
        .CreatedFiles = {victim, app + "/link/victim.txt", app + "/../outside/victim.txt",
                         app + "/a.txt\0/../../../outside/victim.txt"s}},
       "unsafe created path " + victim + "; unsafe created path " + app +
           "/link/victim.txt; unsafe created path " + app +
           "/../outside/victim.txt; unsafe created path " + app + "/a.txt" + std::string(1, '\0') +
           "/../../../outside/victim.txt"},
  };
  const Tree outsideBefore = snapshotTree(outside);
  const Tree tempBefore = snapshotTree(tmp.join("temp"));
  const Tree appBefore = snapshotTree(app);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto got = executeRollback(app, c.s, fs);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "rollback incomplete: " + c.wantErr);
    EXPECT_EQ(snapshotTree(outside), outsideBefore);
    EXPECT_EQ(snapshotTree(tmp.join("temp")), tempBefore);
    Tree app2 = snapshotTree(app);
    app2.erase(".tarn-update-state.json");  // the rollback marker, if any
    EXPECT_EQ(app2, appBefore);

    // Confirmation of the same record removes no directory it names outside.
    ASSERT_TRUE(writeUpdateState(app, c.s));
    confirmUpdate(app, fs);
    EXPECT_EQ(snapshotTree(outside), outsideBefore);
    EXPECT_EQ(snapshotTree(tmp.join("temp")), tempBefore);
    EXPECT_FALSE(pathExists(app + "/.tarn-update-state.json"));
    writeTree(app, {{".tarn-backup-1/0.bak", "old a"},
                    {".tarn-backup-1/1.bak", "old b"},
                    {".tarn-backup-1/2.bak", "gone"}});
  }

  // The sweep leaves a link named like a backup alone, and what it points to.
  recoverInterruptedUpdate(
      app, fs,
      FakeClock(std::chrono::time_point_cast<Nanos>(std::chrono::system_clock::now() + 1h)));
  EXPECT_EQ(snapshotTree(outside), outsideBefore);
  EXPECT_TRUE(pathExists(app + "/.tarn-backup-x"));
}

TEST(PathWithinInstallDir, Table) {
  TempDir tmp;
  const std::string app = tmp.join("app");
  writeTree(tmp.path(), {{"app/sub/", ""}, {"outside/", ""}, {"apple/", ""}});
  ASSERT_EQ(::symlink(tmp.join("outside").c_str(), (app + "/out").c_str()), 0);
  ASSERT_EQ(::symlink((app + "/sub").c_str(), (app + "/in").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent-tarn-dir", (app + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink(app.c_str(), tmp.join("applink").c_str()), 0);
  struct Case {
    std::string install;
    std::string candidate;
    bool want;
  };
  const Case cases[] = {
      {app, app + "/bin/x.dll", true},
      {app, app, true},
      {app, app + "/", true},
      {app, app + "/../x.dll", false},
      {app, tmp.join("apple/x.dll"), false},
      {app, app + "/..data", true},
      {app, app + "/sub/../../x", false},
      {app, "/", false},
      {app, app + "/not/yet/there.txt", true},
      {app, app + "/out/x.txt", false},              // a link leads out
      {app, app + "/out/deeper/x.txt", false},       // ... also through missing parts
      {app, app + "/out", true},                     // the link itself is inside
      {app, app + "/in/x.txt", true},                // a link that stays inside
      {app, app + "/dangling/x.txt", false},         // cannot be judged
      {tmp.join("applink"), app + "/sub/x", false},  // lexically elsewhere
      {tmp.join("applink"), tmp.join("applink/sub/x"), true},
      {app, tmp.join("applink/sub/x"), false},  // lexically elsewhere
      {app, app + "/x\0/../../outside"s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.install + " | " + c.candidate);
    EXPECT_EQ(pathWithinInstallDir(c.install, c.candidate), c.want);
  }
}

// ---------------------------------------------------------------- confirmation

TEST_F(RollbackTest, ConfirmClearsRecordThenRemovesBackup) {
  saveRecord();
  LogCapture log;
  confirmUpdate(app, fs);
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_FALSE(pathExists(app + "/.tarn-update-state.json"));
  EXPECT_FALSE(pathExists(app + "/.tarn-backup-1"));
  EXPECT_EQ(readFileOrEmpty(app + "/a.txt"), "new a");
  std::vector<std::string> changes;
  for (const auto& call : fs.callLog()) {
    if (call.op == Op::Remove || call.op == Op::RemoveAll) changes.push_back(call.path);
  }
  EXPECT_THAT(changes, ElementsAre(app + "/.tarn-update-state.json", app + "/.tarn-backup-1"));
}

TEST_F(RollbackTest, ConfirmCases) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::vector<std::string> wantLog;
    bool wantBackup;
    bool wantState;
  };
  const Case cases[] = {
      {"no state file", [] {}, {}, true, false},
      {"unreadable state file",
       [&] {
         writeTree(app, {{".tarn-update-state.json", "{not json"}});
       },
       {},
       true,
       false},
      {"backup already gone",
       [&] {
         saveRecord();
         sfs::remove_all(app + "/.tarn-backup-1");
       },
       {},
       false,
       false},
      {"state cannot be cleared: backup kept for the record",
       [&] {
         saveRecord();
         fs.failPath(Op::Remove, ".tarn-update-state.json", Error("E-clear"));
       },
       {"warning: failed to clear update state: E-clear"},
       true,
       true},
      {"backup cannot be removed",
       [&] {
         saveRecord();
         fs.failAll(Op::RemoveAll, Error("E-removeall"));
       },
       {"warning: failed to remove confirmed update backup: E-removeall"},
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeTree(app, {{".tarn-backup-1/0.bak", "old a"}});
    sfs::remove(app + "/.tarn-update-state.json");
    fs.reset();
    c.prepare();
    LogCapture log;
    confirmUpdate(app, fs);
    EXPECT_EQ(log.lines(), c.wantLog);
    EXPECT_EQ(pathExists(app + "/.tarn-backup-1"), c.wantBackup);
    EXPECT_EQ(pathExists(app + "/.tarn-update-state.json"), c.wantState);
  }
}

// ---------------------------------------------------------------- start-up checks

TEST_F(RollbackTest, PendingRollbackThresholds) {
  struct Case {
    const char* name;
    std::string appliedAt;
    Nanos age;
    bool wantResult;
    std::vector<std::string> wantTail;  // lines after "found state file"
    bool wantState;
    bool wantRolledBack;
  };
  const std::string found =
      "[DEBUG] rollback check: found state file (backup=.tarn-backup-1 files=3 applied=";
  const Case cases[] = {
      {"29 s",
       "2025-01-02T03:04:05Z",
       29s,
       false,
       {"[DEBUG] rollback check: update age=29s (thresholds: <30s skip, >24h stale, rollback in "
        "between)",
        "[DEBUG] rollback check: state too recent (29s), skipping rollback"},
       true,
       false},
      {"in the future",
       "2025-01-02T03:04:05Z",
       -10s,
       false,
       {"[DEBUG] rollback check: update age=-10s (thresholds: <30s skip, >24h stale, rollback in "
        "between)",
        "[DEBUG] rollback check: state too recent (-10s), skipping rollback"},
       true,
       false},
      {"30 s",
       "2025-01-02T03:04:05Z",
       30s,
       true,
       {"[DEBUG] rollback check: update age=30s (thresholds: <30s skip, >24h stale, rollback in "
        "between)",
        "[DEBUG] rollback check: crash detected (age=30s), executing rollback"},
       false,
       true},
      {"24 h, with a zone offset",
       "2025-01-02T05:04:05+02:00",
       24h,
       true,
       {"[DEBUG] rollback check: update age=24h0m0s (thresholds: <30s skip, >24h stale, "
        "rollback in between)",
        "[DEBUG] rollback check: crash detected (age=24h0m0s), executing rollback"},
       false,
       true},
      {"24 h 1 s",
       "2025-01-02T03:04:05Z",
       24h + 1s,
       false,
       {"[DEBUG] rollback check: update age=24h0m1s (thresholds: <30s skip, >24h stale, "
        "rollback in between)",
        "[DEBUG] rollback check: state stale (24h0m1s), clearing without rollback"},
       false,
       false},
      {"empty applied_at",
       "",
       1min,
       false,
       {"[DEBUG] rollback check: cannot parse applied_at \"\", clearing state"},
       false,
       false},
      {"no zone",
       "2025-01-02T03:04:05",
       1min,
       false,
       {"[DEBUG] rollback check: cannot parse applied_at \"2025-01-02T03:04:05\", clearing "
        "state"},
       false,
       false},
      {"free text",
       "yesterday \"late\"",
       1min,
       false,
       {"[DEBUG] rollback check: cannot parse applied_at \"yesterday \\\"late\\\"\", clearing "
        "state"},
       false,
       false},
  };
  record.ManifestSHA.clear();  // no quarantine strikes here: they have tests of their own
  const Tree updated = snapshotTree(app);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeTree(app, updated);
    record.AppliedAt = c.appliedAt;
    saveRecord();
    LogCapture log;
    EXPECT_EQ(checkPendingRollback(app, fs, FakeClock(kApplied + c.age)), c.wantResult);
    auto lines = log.lines();
    ASSERT_GE(lines.size(), 1u + c.wantTail.size());
    EXPECT_EQ(lines[0], found + c.appliedAt + ")");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + c.wantTail.size()),
              c.wantTail);
    if (c.wantRolledBack) {
      EXPECT_EQ(lines.back(), "[DEBUG] rollback check: rollback completed successfully");
      EXPECT_EQ(snapshotTree(app), oldTree);
    } else {
      EXPECT_EQ(lines.size(), 1u + c.wantTail.size());
      EXPECT_EQ(readFileOrEmpty(app + "/a.txt"), "new a");
      EXPECT_TRUE(pathExists(app + "/.tarn-backup-1/0.bak"));
    }
    EXPECT_EQ(pathExists(app + "/.tarn-update-state.json"), c.wantState);
    if (c.wantRolledBack) {
      // Put the update back for the next case.
      writeTree(app, {{"new/c.txt", "new c"}});
      sfs::remove(app + "/gone.txt");
    }
  }
}

// A rollback cut short leaves a tree that is neither release; the next start finishes it
// whatever the record's age, where an unstarted record that young or that old is left alone.
TEST_F(RollbackTest, StartedRollbackResumesAtAnyAge) {
  struct Case {
    const char* name;
    Nanos age;
  };
  const Case cases[] = {{"5 s", 5s}, {"in the future", -10s}, {"25 h", 25h}};
  const Tree updated = snapshotTree(app);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeTree(app, updated);
    saveRecord();
    TestOps busy(tmp.join("temp"));
    busy.failPath(Op::Rename, app + "/sub/b.txt", Error("busy"));
    {
      LogCapture quiet;
      ASSERT_FALSE(executeRollback(app, record, busy));
    }
    ASSERT_EQ(readFileOrEmpty(app + "/a.txt"), "old a");
    ASSERT_NE(readFileOrEmpty(app + "/sub/b.txt"), "old b");

    LogCapture log;
    EXPECT_TRUE(checkPendingRollback(app, fs, FakeClock(kApplied + c.age)));
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], "[DEBUG] rollback check: rollback interrupted earlier (age=" +
                            formatDuration(c.age) + "), resuming it");
    EXPECT_EQ(lines.back(), "[DEBUG] rollback check: rollback completed successfully");
    EXPECT_EQ(snapshotTree(app), oldTree);
    EXPECT_FALSE(pathExists(app + "/.tarn-update-state.json"));
    sfs::remove(app + "/gone.txt");  // the next case starts from the update again
  }
}

// The write-ahead record of an install cut short, at the next start whatever its age (its
// time may even be unreadable): what was moved comes back, what was not moved yet stays
// where it is, and the temporary files, created files and created directories go.
TEST_F(RollbackTest, InterruptedInstallIsRolledBackAtAnyAge) {
  struct Case {
    const char* name;
    std::string appliedAt;
  };
  const Case cases[] = {{"a second ago", "2025-01-02T03:04:04Z"},
                        {"two days ago", "2024-12-31T03:04:05Z"},
                        {"in the future", "2025-01-03T03:04:05Z"},
                        {"unreadable", "yesterday"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cut while b.txt was out of the way: a.txt is new, b.txt in the backup with its new
    // content beside its place, gone.txt not moved yet, c.txt's directory made.
    sfs::remove_all(app);
    writeTree(app, {{"a.txt", "new a"},
                    {"sub/.tarn-new-5-1", "new b"},
                    {"keep.txt", "keep"},
                    {"gone.txt", "gone"},
                    {"new/.tarn-new-5-2", "new"},
                    {".tarn-backup-1/0.bak", "old a"},
                    {".tarn-backup-1/1.bak", "old b"}});
    record.CreatedDirs = {app + "/new"};
    record.InstallInProgress = true;
    record.StagingFiles = {app + "/.tarn-new-5-0", app + "/sub/.tarn-new-5-1",
                           app + "/new/.tarn-new-5-2"};
    record.AppliedAt = c.appliedAt;
    saveRecord();

    LogCapture log;
    EXPECT_TRUE(checkPendingRollback(app, fs, FakeClock(kApplied)));
    EXPECT_THAT(log.lines(),
                testing::Contains("[DEBUG] rollback check: install interrupted earlier (applied=" +
                                  c.appliedAt + "), rolling it back"));
    EXPECT_EQ(log.lines().back(), "[DEBUG] rollback check: rollback completed successfully");
    Tree want = oldTree;
    want.erase("new/");
    EXPECT_EQ(snapshotTree(app), want);
  }

  // Only the install's own temporary files are ever removed.
  writeTree(app, {{".tarn-backup-1/", ""}});
  record.FileMap.clear();
  record.StagingFiles = {app + "/keep.txt", outside + "/.tarn-new-1"};
  writeTree(outside, {{".tarn-new-1", "theirs"}});
  saveRecord();
  LogCapture log;
  const Status rolledBack = executeRollback(app, record, fs);
  ASSERT_FALSE(rolledBack);
  EXPECT_EQ(rolledBack.error().message(), "rollback incomplete: unsafe staging path " + app +
                                              "/keep.txt; unsafe staging path " + outside +
                                              "/.tarn-new-1");
  EXPECT_EQ(readFileOrEmpty(app + "/keep.txt"), "keep");
  EXPECT_EQ(readFileOrEmpty(outside + "/.tarn-new-1"), "theirs");
}

TEST_F(RollbackTest, PendingRollbackOtherOutcomes) {
  const FakeClock clock(kApplied + 1min);
  {
    LogCapture log;
    EXPECT_FALSE(checkPendingRollback(app, fs, clock));
    EXPECT_THAT(log.lines(), ElementsAre("[DEBUG] rollback check: no pending update state file"));
  }
  {
    writeTree(app, {{".tarn-update-state.json", "{oops"}});
    LogCapture log;
    EXPECT_FALSE(checkPendingRollback(app, fs, clock));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0],
                StartsWith("[DEBUG] rollback check: cannot read update state: parse update "
                           "state: "));
    EXPECT_EQ(readFileOrEmpty(app + "/.tarn-update-state.json"), "{oops");
  }
  {
    saveRecord();
    fs.failPath(Op::Rename, app + "/a.txt", Error("busy"));
    LogCapture log;
    EXPECT_FALSE(checkPendingRollback(app, fs, clock));
    EXPECT_EQ(log.lines().back(),
              "[DEBUG] rollback check: rollback failed: rollback incomplete: "
              "restore " +
                  app + "/a.txt: busy");
    EXPECT_TRUE(pathExists(app + "/.tarn-update-state.json"));
  }
}

/// Sets a directory's modification time.
// An update rolled back at start is one strike against its manifest, counted once per
// update even when its rollback takes two starts; the second update of the same manifest
// rolled back this way quarantines it. Confirming an update forgets its manifest's strikes.
TEST_F(RollbackTest, StartUpRollbacksCountStrikesAndConfirmationForgetsThem) {
  const std::string digest(64, 'e');
  record.ManifestSHA = digest;
  record.Version = "2.0.0";
  const Tree updated = snapshotTree(app);
  auto entryOf = [&](const Clock& clock) {
    const auto entries = readQuarantine(app, fs, clock);
    return entries.size() == 1 && entries[0].ManifestSHA == digest
               ? std::optional<quarantineEntry>(entries[0])
               : std::nullopt;
  };

  saveRecord();
  const FakeClock first(kApplied + 1min);
  {
    LogCapture log;
    ASSERT_TRUE(checkPendingRollback(app, fs, first));
    EXPECT_THAT(log.lines(),
                ::testing::Contains("quarantine: strike 1 of 2 for release 2.0.0 (manifest " +
                                    digest + "): launcher ended before the update was confirmed"));
  }
  ASSERT_TRUE(entryOf(first));
  EXPECT_EQ(entryOf(first)->Count, 1);
  EXPECT_FALSE(entryOf(first)->Quarantined);
  EXPECT_EQ(entryOf(first)->AppliedAt, record.AppliedAt);
  EXPECT_EQ(entryOf(first)->BackupDir, ".tarn-backup-1");

  // The same release installed again an hour later, and again not confirmed; its rollback
  // is cut short, and the next start finishes it.
  writeTree(app, updated);
  sfs::remove(app + "/gone.txt");
  sfs::rename(app + "/.tarn-backup-1", app + "/.tarn-backup-2");
  record.BackupDir = ".tarn-backup-2";
  record.AppliedAt = "2025-01-02T04:04:05Z";
  saveRecord();
  const FakeClock second(kApplied + 1h + 1min);
  TestOps busy(tmp.join("temp"));
  busy.failPath(Op::Rename, app + "/sub/b.txt", Error("busy"));
  {
    LogCapture quiet;
    ASSERT_FALSE(checkPendingRollback(app, busy, second));
  }
  ASSERT_TRUE(entryOf(second));
  EXPECT_EQ(entryOf(second)->Count, 2);
  EXPECT_TRUE(entryOf(second)->Quarantined);
  {
    LogCapture log;
    ASSERT_TRUE(checkPendingRollback(app, fs, second));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("quarantine"), std::string::npos);
  }
  EXPECT_EQ(entryOf(second)->Count, 2);
  EXPECT_EQ(snapshotTree(app).count(".tarn-update-state.json"), 0u);

  // Confirmed (after -retry-update, say): this machine runs it fine after all.
  LogCapture quiet;
  updateState other = record;
  other.ManifestSHA = "other";
  recordRollback(app, other, RollbackCause::AppCrashed, "crash", fs);  // dated now
  record.BackupDir = ".tarn-backup-3";  // a third update of the release
  recordRollback(app, record, RollbackCause::AppCrashed, "crash", fs);
  ASSERT_EQ(readQuarantine(app, fs).size(), 2u);
  saveRecord();
  confirmUpdate(app, fs);
  const auto left = readQuarantine(app, fs);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ManifestSHA, "other");
}

// An install cut short is undone at the next start, but that says nothing about the
// release: it is no strike.
TEST_F(RollbackTest, InterruptedInstallIsNoStrike) {
  record.ManifestSHA = std::string(64, 'e');
  record.InstallInProgress = true;
  saveRecord();
  LogCapture quiet;
  ASSERT_TRUE(checkPendingRollback(app, fs, FakeClock(kApplied + 1min)));
  EXPECT_EQ(snapshotTree(app), oldTree);  // no quarantine file either
}

void setMtime(const std::string& path, SysTime t) {
  const auto ft = std::chrono::file_clock::from_sys(t);
  std::filesystem::last_write_time(path,
                                   std::chrono::time_point_cast<sfs::file_time_type::duration>(ft));
}

TEST(RecoverInterruptedUpdate, SweepsOnlyOldLauncherDirectories) {
  TempDir tmp;
  const std::string app = tmp.join("app");
  writeTree(tmp.path(), {{"outside/keep.txt", "keep"}});
  writeTree(app, {{".tarn-backup-1/0.bak", "x"},
                  {".tarn-staging-1/f", "x"},
                  {".tarn-backup-/f", "x"},
                  {".tarn-backup-recent/f", "x"},
                  {".tarn-backup-edge/f", "x"},
                  {".tarn-backup-future/f", "x"},
                  {".tarn-backup-pending/0.bak", "x"},
                  {".TARN-BACKUP-1/f", "x"},
                  {"x.tarn-backup-1/f", "x"},
                  {".tarn-backup-file", "plain"},
                  {".tarn-update-state-1.tmp", "{\"backup_dir\":"},
                  {".tarn-update-state-2.tmp", "{"},
                  {".tarn-update-state-3.tmp.keep", "not a temporary record"},
                  {".tarn-quarantine-4.tmp", "{"},
                  {"bin/app", "app"}});
  ASSERT_EQ(::symlink(tmp.join("outside").c_str(), (app + "/.tarn-backup-link").c_str()), 0);
  ASSERT_TRUE(writeUpdateState(app, {.BackupDir = ".tarn-backup-pending",
                                     .FileMap = {{"0.bak", app + "/bin/app"}},
                                     .AppliedAt = "2025-01-02T03:04:05Z"}));
  const SysTime now = kApplied + 48h;
  const struct {
    const char* name;
    Nanos age;
  } ages[] = {{".tarn-backup-1", 1h},
              {".tarn-staging-1", 1h},
              {".tarn-backup-", 1h},
              {".tarn-backup-recent", 5min},
              {".tarn-backup-edge", 5min + 1ns},
              {".tarn-backup-future", -1h},
              {".tarn-backup-pending", 1h},
              {".TARN-BACKUP-1", 1h},
              {"x.tarn-backup-1", 1h},
              {".tarn-backup-file", 1h},
              {".tarn-update-state-1.tmp", 1h},
              {".tarn-update-state-2.tmp", 1min},
              {".tarn-update-state-3.tmp.keep", 1h},
              {".tarn-quarantine-4.tmp", 1h}};
  for (const auto& a : ages) setMtime(app + "/" + a.name, now - a.age);

  LogCapture log;
  TestOps fs(tmp.join("temp"));
  recoverInterruptedUpdate(app, fs, FakeClock(now));
  EXPECT_THAT(log.lines(),
              ElementsAre("[DEBUG] crash recovery: cleaning up stale .tarn-backup- (age 1h0m0s)",
                          "[DEBUG] crash recovery: cleaning up stale .tarn-backup-1 (age 1h0m0s)",
                          "[DEBUG] crash recovery: cleaning up stale .tarn-backup-edge (age "
                          "5m0.000000001s)",
                          "[DEBUG] crash recovery: skipping recent .tarn-backup-future (age "
                          "-1h0m0s < 5min)",
                          "[DEBUG] crash recovery: keeping .tarn-backup-pending (named by the "
                          "pending update state)",
                          "[DEBUG] crash recovery: skipping recent .tarn-backup-recent (age "
                          "5m0s < 5min)",
                          "[DEBUG] crash recovery: cleaning up stale .tarn-staging-1 (age 1h0m0s)",
                          "[DEBUG] crash recovery: removing stale .tarn-quarantine-4.tmp (age "
                          "1h0m0s)",
                          "[DEBUG] crash recovery: removing stale .tarn-update-state-1.tmp (age "
                          "1h0m0s)",
                          "[DEBUG] crash recovery: skipping recent .tarn-update-state-2.tmp (age "
                          "1m0s < 5min)",
                          "[DEBUG] crash recovery: cleaned 4 stale directories"));
  Tree left = snapshotTree(app);
  std::vector<std::string> tops;
  for (const auto& [path, content] : left) {
    if (path.find('/') == std::string::npos || path.find('/') == path.size() - 1) {
      tops.push_back(path);
    }
  }
  EXPECT_THAT(tops,
              ElementsAre(".TARN-BACKUP-1/", ".tarn-backup-file", ".tarn-backup-future/",
                          ".tarn-backup-link", ".tarn-backup-pending/", ".tarn-backup-recent/",
                          ".tarn-update-state-2.tmp", ".tarn-update-state-3.tmp.keep",
                          ".tarn-update-state.json", "bin/", "x.tarn-backup-1/"));
  EXPECT_EQ(readFileOrEmpty(tmp.join("outside/keep.txt")), "keep");
}

TEST(RecoverInterruptedUpdate, QuietCases) {
  TempDir tmp;
  writeTree(tmp.path(), {{"bin/app", "x"}});
  const FakeClock clock(kApplied);
  TestOps fs(tmp.join("temp"));  // no fallback backups there at all
  {
    LogCapture log;
    recoverInterruptedUpdate(tmp.path(), fs, clock);
    EXPECT_THAT(log.lines(), ElementsAre("[DEBUG] crash recovery: no stale directories found"));
  }
  {
    LogCapture log;
    recoverInterruptedUpdate(tmp.join("nowhere"), fs, clock);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0], StartsWith("[DEBUG] crash recovery: cannot read install dir: "));
    EXPECT_THAT(log.lines()[0], HasSubstr("no such file or directory"));
  }
}

// Backups an update made in the temporary directory's fallback are swept by the same rules
// as those in the install directory; the fallback holds the backups of every install, and
// one marked as another install's is left to that install.
TEST(RecoverInterruptedUpdate, SweepsOrphanedFallbackBackups) {
  TempDir tmp;
  const std::string app = tmp.join("app");
  const std::string fallback = tmp.join("temp/tarn-backup");
  writeTree(tmp.path(), {{"app/bin/app", "app"}, {"outside/keep.txt", "keep"}});
  writeTree(fallback, {{".tarn-backup-1/0.bak", "orphan"},
                       {".tarn-backup-2/0.bak", "named"},
                       {".tarn-backup-3/0.bak", "recent"},
                       {".tarn-backup-4/0.bak", "another install's"},
                       {".tarn-backup-4/.tarn-install-dir", tmp.join("app2")},
                       {".tarn-backup-5/0.bak", "orphan of this install"},
                       {".tarn-backup-5/.tarn-install-dir", app},
                       {".tarn-backup-6/0.bak", "mark never written"},
                       {".tarn-backup-6/.tarn-install-dir", ""},
                       {"other/f", "not ours"},
                       {".tarn-backup-file", "plain"}});
  ASSERT_EQ(::symlink(tmp.join("outside").c_str(), (fallback + "/.tarn-backup-link").c_str()), 0);
  ASSERT_TRUE(writeUpdateState(app, {.BackupDir = fallback + "/.tarn-backup-2",
                                     .FileMap = {{"0.bak", app + "/bin/app"}},
                                     .AppliedAt = "2025-01-02T03:04:05Z"}));
  const SysTime now = kApplied + 48h;
  for (const char* name : {".tarn-backup-1", ".tarn-backup-2", ".tarn-backup-4", ".tarn-backup-5",
                           ".tarn-backup-6", "other", ".tarn-backup-file"}) {
    setMtime(fallback + "/" + name, now - 1h);
  }
  setMtime(fallback + "/.tarn-backup-3", now - 1min);

  LogCapture log;
  TestOps fs(tmp.join("temp"));
  recoverInterruptedUpdate(app, fs, FakeClock(now));
  EXPECT_THAT(log.lines(),
              ElementsAre("[DEBUG] crash recovery: cleaning up stale " + fallback +
                              "/.tarn-backup-1 (age 1h0m0s)",
                          "[DEBUG] crash recovery: keeping " + fallback +
                              "/.tarn-backup-2 (named by the pending update state)",
                          "[DEBUG] crash recovery: skipping recent " + fallback +
                              "/.tarn-backup-3 (age 1m0s < 5min)",
                          "[DEBUG] crash recovery: keeping " + fallback +
                              "/.tarn-backup-4 (backup of install dir \"" + tmp.join("app2") +
                              "\")",
                          "[DEBUG] crash recovery: cleaning up stale " + fallback +
                              "/.tarn-backup-5 (age 1h0m0s)",
                          "[DEBUG] crash recovery: cleaning up stale " + fallback +
                              "/.tarn-backup-6 (age 1h0m0s)",
                          "[DEBUG] crash recovery: cleaned 3 stale directories"))
      << "a link named like a backup is never taken for one";
  EXPECT_FALSE(pathExists(fallback + "/.tarn-backup-1"));
  EXPECT_EQ(readFileOrEmpty(fallback + "/.tarn-backup-2/0.bak"), "named");
  EXPECT_EQ(readFileOrEmpty(fallback + "/.tarn-backup-3/0.bak"), "recent");
  EXPECT_EQ(readFileOrEmpty(fallback + "/.tarn-backup-4/0.bak"), "another install's");
  EXPECT_FALSE(pathExists(fallback + "/.tarn-backup-5"));
  EXPECT_FALSE(pathExists(fallback + "/.tarn-backup-6"));
  EXPECT_EQ(readFileOrEmpty(fallback + "/other/f"), "not ours");
  EXPECT_EQ(readFileOrEmpty(tmp.join("outside/keep.txt")), "keep");
}

// Staging files the plan found are removed once they are old enough, unless a record names
// them or they are not what the plan took them for.
TEST(RemoveLeftoverStaging, OldUnnamedStagingFilesBelowTheirRootGo) {
  TempDir tmp;
  const std::string app = tmp.join("app");
  const std::string root = app + "/tools";
  writeTree(tmp.path(), {{"app/tools/.tarn-new-old", "old"},
                         {"app/tools/sub/.tarn-new-recent", "recent"},
                         {"app/tools/.tarn-new-named", "named"},
                         {"outside/.tarn-new-x", "outside"},
                         {"outside/.tarn-new-y", "outside"}});
  ASSERT_EQ(::symlink(tmp.join("outside").c_str(), (root + "/linked").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.join("outside/.tarn-new-y").c_str(), (root + "/.tarn-new-link").c_str()), 0);
  ASSERT_TRUE(writeUpdateState(app, {.BackupDir = ".tarn-backup-1",
                                     .AppliedAt = "2025-01-02T03:04:05Z",
                                     .InstallInProgress = true,
                                     .StagingFiles = {root + "/.tarn-new-named"}}));
  const SysTime now = kApplied + 48h;
  for (const char* f : {"app/tools/.tarn-new-old", "app/tools/.tarn-new-named",
                        "outside/.tarn-new-x", "outside/.tarn-new-y"}) {
    setMtime(tmp.join(f), now - 1h);
  }
  setMtime(tmp.join("app/tools/sub/.tarn-new-recent"), now - 5min);

  LogCapture log;
  // What the plan would hand over, and two entries a changed disk turned into something else
  // (a directory swapped for a link, a file for a link) since the walk.
  removeLeftoverStaging(app,
                        {{root, root + "/.tarn-new-link"},
                         {root, root + "/.tarn-new-named"},
                         {root, root + "/.tarn-new-old"},
                         {root, root + "/linked/.tarn-new-x"},
                         {root, root + "/sub/.tarn-new-recent"}},
                        realFileOps(), FakeClock(now));
  const std::string refused = ": not a staging file below an install root";
  EXPECT_THAT(log.lines(),
              ElementsAre("warning: refusing to remove " + root + "/.tarn-new-link" + refused,
                          "[DEBUG] crash recovery: keeping " + root +
                              "/.tarn-new-named (named by the pending update state)",
                          "[DEBUG] crash recovery: removing stale staging file " + root +
                              "/.tarn-new-old (age 1h0m0s)",
                          "warning: refusing to remove " + root + "/linked/.tarn-new-x" + refused,
                          "[DEBUG] crash recovery: skipping recent staging file " + root +
                              "/sub/.tarn-new-recent (age 5m0s < 5min)"));
  EXPECT_FALSE(pathExists(root + "/.tarn-new-old"));
  EXPECT_TRUE(pathExists(root + "/.tarn-new-named"));
  EXPECT_TRUE(pathExists(root + "/sub/.tarn-new-recent"));
  EXPECT_EQ(readFileOrEmpty(tmp.join("outside/.tarn-new-x")), "outside");
  EXPECT_EQ(readFileOrEmpty(tmp.join("outside/.tarn-new-y")), "outside");
}

}  // namespace
}  // namespace tarn
