// Power cuts at every step of an update, of a rollback and of the recovery of an interrupted
// install: the fault-injecting file operations stop the program at its N-th change and
// rewrite the disk to what the device may hold then (what was never flushed may be lost:
// file data, renames, new entries, keeping any prefix of the unflushed changes). After that
// "reboot", the next start's recovery must leave exactly the old or the new release, with
// no record pointing at a backup that is gone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "launcher/rollback.h"
#include "launcher/transaction.h"
#include "platform/paths.h"
#include "platform/sha256.h"
#include "tests/support/faulty_fs.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_tree.h"

#include "support/fake_clock.h"

namespace tarn {
namespace {

constexpr int64_t kNow = 1700000000123456789;
using namespace std::chrono_literals;

/// The launcher's two ways to reach the device: one flush per file system, or each file
/// and each changed directory on its own (systems without a whole-file-system flush).
enum class Flushes { wholeFileSystem, eachFile };

class TestFileOps final : public FaultyFileOps {
 public:
  TestFileOps(std::string tempDir, Flushes flushes)
      : temp_(std::move(tempDir)), flushes_(flushes) {}
  std::string tempDir() override { return temp_; }
  bool canSyncFileSystems() override { return flushes_ == Flushes::wholeFileSystem; }

 private:
  std::string temp_;
  Flushes flushes_;
};

/// Release 1.0.0 as installed, and what 2.0.0 makes of it: a replaced file, an executable
/// that no longer is, an unchanged file, a new file in two new directories, an obsolete
/// file, and a link (to a directory outside) where 2.0.0 has a real directory.
/// Thousands of small trees are written and thrown away: in memory where the system has a
/// file system there, since the model, not the device, decides what survives a cut.
std::string scratchBase() {
  std::error_code ec;
  return std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "";
}

struct Env {
  TempDir tmp{scratchBase()};
  std::string inst = tmp.join("inst");
  std::string systemp = tmp.join("systemp");
  std::string outside = tmp.join("outside");
  FakeClock clock{SysTime(Nanos(kNow))};
  Manifest m;
  Tree oldRelease;
  Flushes flushes = Flushes::wholeFileSystem;
  mutable std::deque<std::string> contents;  // what staged files' content views point into

  Env() {
    m.Components["tools"] = {};
    writeTree(outside, {{"data.bin", "user data"}});
    writeTree(inst, {{"tools/a.txt", "old a"},
                     {"tools/run.sh", "old run"},
                     {"tools/keep.txt", "same"},
                     {"tools/old.txt", "obsolete"},
                     {"tools/lib", "->" + outside}});
    std::filesystem::permissions(inst + "/tools/run.sh", std::filesystem::perms(0755));
    oldRelease = appView();
  }

  stagedFile staged(const std::string& rel, const std::string& content, bool exec) const {
    stagedFile s;
    s.data = contents.emplace_back(content);
    s.act.Component = "tools";
    s.act.File.Path = rel;
    s.act.File.SHA256 = sha256Hex(content);
    s.act.File.Size = static_cast<int64_t>(content.size());
    s.act.File.Executable = exec;
    s.act.Dest = inst + "/tools/" + rel;
    return s;
  }

  /// The update as the run sequence carries it out with -check-only: install, final record,
  /// confirmation. A failing step ends it, as the fatal exit would.
  void update(FileOps& fs, bool confirm) {
    std::vector<stagedFile> files;
    files.push_back(staged("a.txt", "new a", false));
    files.push_back(staged("run.sh", "new run", false));
    files.push_back(staged("n/m/new.txt", "new", true));
    files.push_back(staged("lib/x.dll", "x", false));
    auto r = installStaged(std::move(files), {inst + "/tools/old.txt", inst + "/tools/lib"}, m,
                           inst, nullptr, fs, clock, "digest");
    if (!r) return;
    (void)writeUpdateState(inst, installedRecord(*r, "digest", clock.now()), fs);
    if (confirm) confirmUpdate(inst, fs);
  }

  /// The record's rollback, as the start-up monitor runs it after a crash of the app.
  void rollback(FileOps& fs) {
    auto st = readUpdateState(inst, fs);
    ASSERT_TRUE(st && *st);
    (void)executeRollback(inst, **st, fs);
  }

  /// The file operations of the program, followed by the power-cut model (whose flushes,
  /// never cut, cost no time).
  std::unique_ptr<TestFileOps> modelled() const {
    auto fs = std::make_unique<TestFileOps>(systemp, flushes);
    fs->trackPowerCut({inst, systemp});
    return fs;
  }

  /// The next start's recovery passes, a minute later.
  void recover(FileOps& fs) {
    FakeClock later{clock.now() + 1min};
    (void)checkPendingRollback(inst, fs, later);
    recoverInterruptedUpdate(inst, fs, later);
  }

  /// Every entry of the app's files with its content and mode; the launcher's own entries
  /// (record, backups, temporary record files, the quarantine list of rolled-back releases)
  /// left out, its temporary files of new content not.
  Tree appView() const {
    Tree out;
    for (auto& [path, value] : snapshotTree(inst)) {
      if (path.starts_with(".tarn-backup-") || path.starts_with(".tarn-update-state") ||
          path.starts_with(".tarn-quarantine"))
        continue;
      const bool plain = !path.ends_with("/") && !value.starts_with("->");
      out[path] = plain ? fmt::format("{} {:o}", value, fileMode(inst + "/" + path).value_or(0))
                        : value;
    }
    return out;
  }
};

const Tree& newRelease() {
  static const Tree t = [] {
    Env e;
    e.update(*e.modelled(), true);
    return e.appView();
  }();
  return t;
}

/// What is wrong with the record in `inst`: an entry whose backup is gone although the
/// record still needs it.
std::string recordProblems(const std::string& inst) {
  auto st = readUpdateState(inst);
  if (!st) return "unreadable record: " + st.error().message();
  if (!*st) return "";
  const updateState& s = **st;
  const std::string backup = resolveBackupDir(inst, s.BackupDir);
  std::string problems;
  for (const auto& [key, target] : s.FileMap) {
    if (pathExists(backup + "/" + key)) continue;
    // Not moved yet by an interrupted install, or moved back by a rollback that began.
    const bool missingAtStart = std::find(s.RollbackMissing.begin(), s.RollbackMissing.end(),
                                          key) != s.RollbackMissing.end();
    if ((s.InstallInProgress || (s.RollbackStarted && !missingAtStart)) && pathExists(target)) {
      continue;
    }
    problems += fmt::format("backup {} of {} is gone; ", key, target);
  }
  return problems;
}

struct Scenario {
  const char* name;
  std::function<void(Env&)> prepare;  // with the real file system, before the model starts
  std::function<void(Env&, FileOps&)> run;
  bool mayEndNew;  // else the tree must be the old release after the recovery
};

TEST(PowerCut, EveryCutEndsInOneReleaseAfterTheRecovery) {
  LogCapture log;
  const Scenario scenarios[] = {
      {"update", [](Env&) {}, [](Env& e, FileOps& fs) { e.update(fs, true); },
       true},
      {"rollback of an applied update", [](Env& e) { e.update(*e.modelled(), false); },
       [](Env& e, FileOps& fs) { e.rollback(fs); }, false},
      {"recovery of an install killed half way",
       [](Env& e) {
         // A kill (nothing lost) at the middle of the install's changes.
         auto fs = e.modelled();
         fs->cutPowerAt(15);
         e.update(*fs, false);
         fs->applyPowerCut(SIZE_MAX);
         auto st = readUpdateState(e.inst);
         ASSERT_TRUE(st && *st && (*st)->InstallInProgress);
       },
       [](Env& e, FileOps& fs) { e.recover(fs); }, false},
  };
  for (const Flushes flushes : {Flushes::wholeFileSystem, Flushes::eachFile}) {
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    SCOPED_TRACE(flushes == Flushes::eachFile ? "each file flushed" : "file system flushed");
    // Once through without a cut, to count the changes.
    int changes = 0;
    {
      Env e;
      e.flushes = flushes;
      sc.prepare(e);
      auto fs = e.modelled();
      sc.run(e, *fs);
      changes = fs->changesSoFar();
      ASSERT_GT(changes, 0);
    }
    int cuts = 0;
    for (int n = 1; n <= changes; ++n) {
      size_t unflushed = 0;
      for (size_t keep = 0; keep <= unflushed; ++keep) {
        SCOPED_TRACE(fmt::format("power cut at change {} of {}, {} unflushed change(s) kept", n,
                                 changes, keep));
        ++cuts;
        Env e;
        e.flushes = flushes;
        sc.prepare(e);
        const Tree outsideBefore = snapshotTree(e.outside);
        auto fs = e.modelled();
        fs->cutPowerAt(n);
        sc.run(e, *fs);
        unflushed = fs->unflushedChanges();
        fs->applyPowerCut(keep);

        EXPECT_EQ(recordProblems(e.inst), "") << "right after the cut";
        log.clear();
        e.recover(*e.modelled());
        EXPECT_FALSE(pathExists(e.inst + "/" + std::string(stateFileName)))
            << "a record outlived the recovery";
        const Tree got = e.appView();
        EXPECT_TRUE(got == e.oldRelease || (sc.mayEndNew && got == newRelease()))
            << ::testing::PrintToString(got);
        EXPECT_EQ(snapshotTree(e.outside), outsideBefore);
        if (::testing::Test::HasFailure()) {
          ADD_FAILURE() << "the recovery's log:\n" << ::testing::PrintToString(log.lines());
          return;
        }
      }
    }
    RecordProperty(sc.name, cuts);
  }
  }
}

}  // namespace
}  // namespace tarn
