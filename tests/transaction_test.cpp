// The install transaction on real temporary trees, with faults injected into chosen file
// operations (the tests run as root, so permission bits could not make anything fail).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <string>
#include <vector>

#include "launcher/rollback.h"
#include "launcher/transaction.h"
#include "platform/sha256.h"
#include "tests/support/faulty_fs.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_tree.h"

#include "support/fake_clock.h"

namespace tarn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using Op = FaultyFileOps::Op;

constexpr int64_t kNow = 1700000000123456789;
const std::string kBackupName = ".tarn-backup-1700000000123456789";

/// A FaultyFileOps whose temporary directory lies inside the test's own tree.
class TestFileOps final : public FaultyFileOps {
 public:
  explicit TestFileOps(std::string tempDir) : temp_(std::move(tempDir)) {}
  std::string tempDir() override { return temp_; }

 private:
  std::string temp_;
};

struct Env {
  TempDir tmp;
  std::string inst = tmp.join("inst");
  TestFileOps fs{tmp.join("systemp")};
  FakeClock clock{SysTime(Nanos(kNow))};
  std::string backup = inst + "/" + kBackupName;
  mutable std::deque<std::string> contents;  // what the staged files' data point into

  std::string at(const std::string& rel) const { return inst + "/" + rel; }
  stagedFile staged(const std::string& rel, const std::string& content, bool exec = false) const {
    stagedFile s;
    s.data = contents.emplace_back(content);
    s.act.Component = "tools";
    s.act.File.Path = rel;
    s.act.File.SHA256 = sha256Hex(content);
    s.act.File.Size = static_cast<int64_t>(content.size());
    s.act.File.Executable = exec;
    s.act.Dest = at("tools/" + rel);
    return s;
  }
  /// The temporary file of the `i`-th staged file, as a path suffix.
  static std::string staging(int i) { return fmt::format("/.tarn-new-{}-{}", kNow, i); }
  Result<applyResult> install(std::vector<stagedFile> files, std::vector<std::string> deletions,
                              ProgressWriter* pw = nullptr) {
    for (auto& d : deletions) d = at(d);
    Manifest m;
    m.Components["tools"] = {};
    m.Components["skills"] = {};
    return installStaged(std::move(files), deletions, m, inst, pw, fs, clock, "digest");
  }
};

Tree withEmptyBackup(Tree t) {
  t[kBackupName + "/"] = "";
  return t;
}

TEST(Install, NumbersReplacedThenObsoleteFilesAndSetsModes) {
  Env env;
  writeTree(env.inst, {{"tools/a.txt", "old a"},
                       {"tools/b.txt", "old b"},
                       {"tools/obsolete1", "o1"},
                       {"tools/sub/obsolete2", "o2"},
                       {"tools/.cache/keep", "k"}});
  ProgressWriter pw(env.tmp.join("progress.json"), env.fs, env.clock);
  pw.SetPlanFiles({{"tools", "a.txt", 3}, {"tools", "b.txt", 3}, {"tools", "bin/new", 3}},
                  {{"tools", {"Tools", ""}}});
  LogCapture log;

  auto r = env.install({env.staged("a.txt", "new a"), env.staged("b.txt", "new b"),
                        env.staged("bin/new", "#!new", true)},
                       {"tools/obsolete1", "tools/sub/obsolete2"}, &pw);

  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->BackupDir, kBackupName);
  EXPECT_THAT(r->FileMap, ElementsAre(Pair("0.bak", env.at("tools/a.txt")),
                                      Pair("1.bak", env.at("tools/b.txt")),
                                      Pair("2.bak", env.at("tools/obsolete1")),
                                      Pair("3.bak", env.at("tools/sub/obsolete2"))));
  EXPECT_THAT(r->CreatedFiles, ElementsAre(env.at("tools/bin/new")));
  EXPECT_THAT(r->CreatedDirs, ElementsAre(env.at("tools/bin")));

  // The write-ahead record, left for the run sequence to replace with the final one, names
  // every change the transaction was about to make.
  auto intent = readUpdateState(env.inst);
  ASSERT_TRUE(intent && *intent);
  EXPECT_TRUE((*intent)->InstallInProgress);
  EXPECT_EQ((*intent)->BackupDir, kBackupName);
  EXPECT_EQ((*intent)->FileMap, r->FileMap);
  EXPECT_EQ((*intent)->CreatedFiles, r->CreatedFiles);
  EXPECT_EQ((*intent)->CreatedDirs, r->CreatedDirs);
  EXPECT_EQ((*intent)->ManifestSHA, "digest");
  EXPECT_THAT((*intent)->StagingFiles,
              ElementsAre(env.at("tools") + Env::staging(0), env.at("tools") + Env::staging(1),
                          env.at("tools/bin") + Env::staging(2)));
  ASSERT_TRUE(realFileOps().remove(env.at(std::string(stateFileName))));

  EXPECT_EQ(snapshotTree(env.inst), (Tree{{kBackupName + "/", ""},
                                          {kBackupName + "/0.bak", "old a"},
                                          {kBackupName + "/1.bak", "old b"},
                                          {kBackupName + "/2.bak", "o1"},
                                          {kBackupName + "/3.bak", "o2"},
                                          {"tools/", ""},
                                          {"tools/.cache/", ""},
                                          {"tools/.cache/keep", "k"},
                                          {"tools/a.txt", "new a"},
                                          {"tools/b.txt", "new b"},
                                          {"tools/bin/", ""},
                                          {"tools/bin/new", "#!new"},
                                          {"tools/sub/", ""}}));
  EXPECT_EQ(fileMode(env.at("tools/a.txt")), 0644u);
  EXPECT_EQ(fileMode(env.at("tools/bin/new")), 0755u);
  EXPECT_THAT(
      log.lines(),
      ElementsAre("backing up obsolete file before deletion: " + env.at("tools/obsolete1"),
                  "backing up obsolete file before deletion: " + env.at("tools/sub/obsolete2")));
  const UpdateProgress doc = pw.snapshot();
  EXPECT_EQ(doc.Status, "installing");
  ASSERT_EQ(doc.Components.size(), 1u);
  EXPECT_EQ(doc.Components[0].Status, "complete");
}

TEST(Install, ObsoleteFilesOnly) {
  struct Case {
    const char* name;
    Tree tree;
    std::vector<std::string> deletions;
    std::map<std::string, std::string> fileMap;  // backup name -> path below inst
  } cases[] = {
      {"one of two gone", {{"tools/x", "x"}}, {"tools/gone", "tools/x"}, {{"0.bak", "tools/x"}}},
      {"all gone", {{"tools/keep", "k"}}, {"tools/gone1", "tools/gone2"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    writeTree(env.inst, c.tree);
    ProgressWriter pw(env.tmp.join("progress.json"), env.fs, env.clock);
    LogCapture log;
    auto r = env.install({}, c.deletions, &pw);
    ASSERT_TRUE(r) << r.error().message();
    std::map<std::string, std::string> want;
    for (const auto& [k, v] : c.fileMap) want[k] = env.at(v);
    EXPECT_EQ(r->FileMap, want);
    EXPECT_THAT(r->CreatedFiles, IsEmpty());
    EXPECT_EQ(snapshotTree(env.backup).size(), want.size());
    EXPECT_EQ(pw.snapshot().CurrentComponent, "");  // no per-file install calls
  }
}

TEST(Install, DirectoryAtAnInstallPathIsMovedAsAWhole) {
  Env env;
  writeTree(env.inst, {{"tools/d/inner.txt", "inner"}});
  auto r = env.install({env.staged("d", "now a file")}, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->FileMap, ElementsAre(Pair("0.bak", env.at("tools/d"))));
  EXPECT_EQ(readFileOrEmpty(env.at("tools/d")), "now a file");
  EXPECT_EQ(readFileOrEmpty(env.backup + "/0.bak/inner.txt"), "inner");
}

TEST(Install, FallsBackToTempDirWhenTheInstallDirRefusesTheBackup) {
  Env env;
  writeTree(env.inst, {{"tools/a.txt", "old"}});
  env.fs.failNth(Op::MkdirAll, 1);
  LogCapture log;
  auto r = env.install({env.staged("a.txt", "new")}, {});
  ASSERT_TRUE(r) << r.error().message();
  const std::string fallback = env.tmp.join("systemp/tarn-backup/" + kBackupName);
  EXPECT_EQ(r->BackupDir, fallback);
  EXPECT_EQ(readFileOrEmpty(fallback + "/0.bak"), "old");
  EXPECT_EQ(readFileOrEmpty(fallback + "/.tarn-install-dir"), env.inst);  // whose backup it is
  EXPECT_THAT(log.lines(),
              ElementsAre("install dir is read-only, using temp backup dir: " + fallback));
}

// Every step that can fail, on one plan: two replaced files, a new file in a new directory,
// a third replaced file and two obsolete files, over a pending record of an earlier update.
// Afterwards the install directory holds what it held before, that record included, apart
// from the backup directory, which the undo leaves behind empty.
TEST(Install, EveryFailureIsUndoneInPlace) {
  const Error injected("injected");
  struct Case {
    const char* name;
    std::function<void(Env&)> arrange;
    std::function<std::string(Env&)> want;
    bool backupMade = true;
  } cases[] = {
      {"no backup dir anywhere", [&](Env& e) { e.fs.failFrom(Op::MkdirAll, 1, injected); },
       [](Env& e) {
         return "cannot create backup dir (" + e.backup + " writable: injected, temp fallback " +
                e.tmp.join("systemp/tarn-backup/") + kBackupName + ": injected)";
       },
       false},
      {"inspect install path", [&](Env& e) { e.fs.failPath(Op::Lstat, "/tools/c.txt", injected); },
       [](Env& e) { return "inspect install destination " + e.at("tools/c.txt") + ": injected"; }},
      {"inspect obsolete file",
       [&](Env& e) { e.fs.failPath(Op::Lstat, "/tools/sub/old2.txt", injected); },
       [](Env& e) { return "inspect obsolete file " + e.at("tools/sub/old2.txt") + ": injected"; }},
      {"save the write-ahead record", [&](Env& e) { e.fs.failNth(Op::Rename, 1, injected); },
       [](Env&) { return std::string("save update state: injected"); }},
      {"directory of an install path",
       [&](Env& e) { e.fs.failPath(Op::MkdirAll, "/tools/n", injected); },
       [](Env&) { return std::string("injected"); }},
      {"create new content", [&](Env& e) { e.fs.failPath(Op::CreateNew, Env::staging(2), injected); },
       [](Env&) { return std::string("install n/new.txt: injected"); }},
      {"write new content", [&](Env& e) { e.fs.failPath(Op::Write, Env::staging(3), injected); },
       [](Env&) { return std::string("install c.txt: injected"); }},
      {"close new content", [&](Env& e) { e.fs.failPath(Op::Close, Env::staging(1), injected); },
       [](Env&) { return std::string("install b.txt: injected"); }},
      {"move replaced file into backup",
       [&](Env& e) { e.fs.failPath(Op::Rename, "/1.bak", injected); },
       [](Env&) { return std::string("injected"); }},
      {"rename new content into place",
       [&](Env& e) { e.fs.failPath(Op::Rename, Env::staging(3), injected); },
       [](Env&) { return std::string("install c.txt: injected"); }},
      {"move obsolete file into backup",
       [&](Env& e) { e.fs.failPath(Op::Rename, "/tools/sub/old2.txt", injected); },
       [](Env& e) { return "backup obsolete file " + e.at("tools/sub/old2.txt") + ": injected"; }},
      {"flush installed files", [&](Env& e) { e.fs.failNth(Op::SyncFs, 1, injected); },
       [](Env&) { return std::string("flush installed files: injected"); }},
  };
  const Tree before = {{"tools/a.txt", "old a"},     {"tools/b.txt", "old b"},
                       {"tools/c.txt", "old c"},     {"tools/old.txt", "obsolete"},
                       {"tools/sub/old2.txt", "o2"}, {"tools/.cache/keep", "k"}};
  updateState earlier;
  earlier.BackupDir = ".tarn-backup-1";
  earlier.FileMap = {{"0.bak", "/elsewhere"}};
  earlier.AppliedAt = "2023-11-14T22:13:00Z";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    writeTree(env.inst, before);
    ASSERT_TRUE(writeUpdateState(env.inst, earlier));
    const Tree snapshot = snapshotTree(env.inst);
    c.arrange(env);
    LogCapture log;

    auto r = env.install({env.staged("a.txt", "new a"), env.staged("b.txt", "new b", true),
                          env.staged("n/new.txt", "new"), env.staged("c.txt", "new c")},
                         {"tools/old.txt", "tools/sub/old2.txt"});

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want(env));
    EXPECT_EQ(snapshotTree(env.inst), c.backupMade ? withEmptyBackup(snapshot) : snapshot);
    EXPECT_EQ(snapshotTree(env.tmp.join("systemp")), Tree{});
    for (const auto& line : log.lines()) EXPECT_THAT(line, Not(HasSubstr("warning: ")));
  }
}

// When the undo itself fails, the failure is logged and the write-ahead record stays: the
// next start's recovery completes the rollback from it.
TEST(Install, UndoFailuresLeaveTheRecordForTheNextStart) {
  const Error injected("injected");
  Env env;
  writeTree(env.inst, {{"tools/a.txt", "old a"}, {"tools/b.txt", "old b"}});
  const Tree snapshot = snapshotTree(env.inst);
  // renames: the record (1), a->0.bak (2), new a (3), b->1.bak (4), new b (5), new n/new.txt
  // (6), new c (7, fails); the undo then removes n/new.txt (fails), the directory n and the
  // new b, renames 1.bak->b (8), removes the new a and renames 0.bak->a (9, fails).
  env.fs.failPath(Op::Rename, Env::staging(3), injected);
  env.fs.failNth(Op::Rename, 9, injected);
  env.fs.failPath(Op::Remove, "/tools/n/new.txt", injected);
  LogCapture log;

  auto r = env.install({env.staged("a.txt", "new a"), env.staged("b.txt", "new b"),
                        env.staged("n/new.txt", "new"), env.staged("c.txt", "new c")},
                       {});

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "install c.txt: injected");
  const auto lines = log.lines();
  EXPECT_THAT(lines,
              testing::Contains("warning: undo: restore " + env.at("tools/a.txt") + ": injected"));
  EXPECT_THAT(lines, testing::Contains("warning: undo: remove " + env.at("tools/n/new.txt") +
                                       ": injected"));
  auto intent = readUpdateState(env.inst);
  ASSERT_TRUE(intent && *intent);
  EXPECT_TRUE((*intent)->InstallInProgress);

  // The next start, whatever the record's age.
  FakeClock later{SysTime(Nanos(kNow)) + std::chrono::hours(48)};
  EXPECT_TRUE(checkPendingRollback(env.inst, realFileOps(), later));
  EXPECT_EQ(snapshotTree(env.inst), snapshot);
}

// A link standing where a directory belongs is an obstacle: it goes into the backup (and
// comes back on undo), and nothing is ever written, moved or deleted through it.
TEST(Install, LinksWhereDirectoriesBelongAreMovedAsideNeverFollowed) {
  struct Case {
    const char* name;
    bool failLater;
  } cases[] = {{"installed", false}, {"undone", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    const std::string outside = env.tmp.join("outside");
    writeTree(outside, {{"x.dll", "outside x"}, {"victim", "outside victim"}});
    writeTree(env.inst, {{"tools/lib", "->" + outside},
                         {"tools/other", "->" + outside},
                         {"tools/dangling", "->" + outside + "/missing"}});
    const Tree outsideBefore = snapshotTree(outside);
    const Tree instBefore = snapshotTree(env.inst);
    if (c.failLater) env.fs.failPath(Op::CreateNew, Env::staging(2), Error("injected"));

    // The plan lists the links themselves as obsolete (a walk does not follow them) and,
    // through a link, a path that is not inside the install directory at all.
    std::vector<stagedFile> files;
    files.push_back(env.staged("lib/x.dll", "new x"));
    files.push_back(env.staged("dangling", "new dangling"));
    files.push_back(env.staged("zzz", "z"));
    auto r = env.install(std::move(files), {"tools/lib", "tools/other/victim"});

    EXPECT_EQ(snapshotTree(outside), outsideBefore);
    if (c.failLater) {
      ASSERT_FALSE(r);
      EXPECT_EQ(snapshotTree(env.inst), withEmptyBackup(instBefore));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(r->FileMap, ElementsAre(Pair("0.bak", env.at("tools/lib")),
                                        Pair("1.bak", env.at("tools/dangling"))));
    EXPECT_THAT(r->CreatedFiles, ElementsAre(env.at("tools/lib/x.dll"), env.at("tools/zzz")));
    EXPECT_EQ(readFileOrEmpty(env.at("tools/lib/x.dll")), "new x");
    EXPECT_EQ(readFileOrEmpty(env.at("tools/dangling")), "new dangling");
    EXPECT_EQ(snapshotTree(env.backup),
              (Tree{{"0.bak", "->" + outside}, {"1.bak", "->" + outside + "/missing"}}));
  }
}

// The install root itself may live elsewhere through a link (the plan walks it as well):
// it is used as it is, not moved aside.
TEST(Install, AnInstallRootThatIsALinkIsUsed) {
  Env env;
  const std::string elsewhere = env.tmp.join("elsewhere");
  writeTree(elsewhere, {{"a.txt", "old a"}, {"obsolete", "o"}});
  writeTree(env.inst, {{"tools", "->" + elsewhere}});
  LogCapture log;
  auto r = env.install({env.staged("a.txt", "new a"), env.staged("sub/b.txt", "new b")},
                       {"tools/obsolete"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->FileMap, ElementsAre(Pair("0.bak", env.at("tools/a.txt")),
                                      Pair("1.bak", env.at("tools/obsolete"))));
  EXPECT_EQ(snapshotTree(elsewhere),
            (Tree{{"a.txt", "new a"}, {"sub/", ""}, {"sub/b.txt", "new b"}}));
}

}  // namespace
}  // namespace tarn
