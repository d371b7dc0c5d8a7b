#include "launcher/quarantine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "base/gofmt.h"
#include "support/fake_clock.h"
#include "tests/support/faulty_fs.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_tree.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Op = FaultyFileOps::Op;

const SysTime kNow = *parseRFC3339("2025-06-01T12:00:00Z");
constexpr Nanos kDay = 24h;

quarantineEntry entry(std::string sha, SysTime rolledBack, int64_t count = 1,
                      bool quarantined = true) {
  return {.ManifestSHA = std::move(sha),
          .RolledBackAt = formatRFC3339(rolledBack),
          .Reason = "why",
          .Count = count,
          .Quarantined = quarantined};
}

/// The record of an update of manifest `sha` whose backup is `backup`.
updateState rolledBack(std::string sha, std::string backup = ".tarn-backup-1") {
  return {.BackupDir = std::move(backup),
          .FileMap = {{"0.bak", "/app/a.txt"}},
          .AppliedAt = "2025-06-01T11:00:00Z",
          .ManifestSHA = std::move(sha),
          .Version = "2.0.0"};
}

std::vector<std::string> digests(const std::vector<quarantineEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.ManifestSHA);
  return out;
}

TEST(QuarantineFile, RoundTripAndExactBytes) {
  TempDir dir;
  const FakeClock clock(kNow);
  const quarantineEntry older = entry("aa", kNow - 2h, 1, false);
  quarantineEntry newer = {.ManifestSHA = "bb",
                           .Version = "2.0.0",
                           .AppliedAt = "2025-06-01T11:59:00Z",
                           .BackupDir = ".tarn-backup-7",
                           .RolledBackAt = "2025-06-01T11:59:40Z",
                           .Reason = "app crashed during startup monitor: exit status 1 <&>",
                           .Count = 1,
                           .Quarantined = true};
  ASSERT_TRUE(writeQuarantine(dir.path(), {older, newer}, realFileOps(), clock));
  EXPECT_EQ(readFileOrEmpty(dir.join(".tarn-quarantine.json")),
            "{\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"manifest_sha256\": \"bb\",\n"
            "      \"version\": \"2.0.0\",\n"
            "      \"applied_at\": \"2025-06-01T11:59:00Z\",\n"
            "      \"backup_dir\": \".tarn-backup-7\",\n"
            "      \"rolled_back_at\": \"2025-06-01T11:59:40Z\",\n"
            "      \"reason\": \"app crashed during startup monitor: exit status 1 "
            "\\u003c\\u0026\\u003e\",\n"
            "      \"count\": 1,\n"
            "      \"quarantined\": true\n"
            "    },\n"
            "    {\n"
            "      \"manifest_sha256\": \"aa\",\n"
            "      \"rolled_back_at\": \"2025-06-01T10:00:00Z\",\n"
            "      \"reason\": \"why\",\n"
            "      \"count\": 1,\n"
            "      \"quarantined\": false\n"
            "    }\n"
            "  ]\n"
            "}");
#ifndef _WIN32
  EXPECT_EQ(fileMode(dir.join(".tarn-quarantine.json")), 0644u);
#endif
  const auto back = readQuarantine(dir.path(), realFileOps(), clock);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].Reason, newer.Reason);
  EXPECT_EQ(back[0].AppliedAt, newer.AppliedAt);
  EXPECT_EQ(back[0].Version, "2.0.0");
  EXPECT_EQ(back[1].RolledBackAt, older.RolledBackAt);
  EXPECT_FALSE(back[1].Quarantined);
  EXPECT_EQ(findQuarantined(back, "bb"), &back[0]);
  EXPECT_EQ(findQuarantined(back, "aa"), nullptr);  // one strike does not quarantine
  EXPECT_EQ(findQuarantined(back, "BB"), nullptr);  // digests compare byte for byte

  // Nothing left to remember: no file.
  ASSERT_TRUE(writeQuarantine(dir.path(), {}, realFileOps(), clock));
  EXPECT_THAT(snapshotTree(dir.path()), IsEmpty());
}

TEST(QuarantineFile, AgeAndCountLimits) {
  TempDir dir;
  const FakeClock clock(kNow);
  std::vector<quarantineEntry> many;
  for (int i = 0; i < 25; ++i) many.push_back(entry("h" + std::to_string(i), kNow - i * 1h));
  std::shuffle(many.begin(), many.end(), std::mt19937(7));
  ASSERT_TRUE(writeQuarantine(dir.path(), many, realFileOps(), clock));
  std::vector<std::string> newest;
  for (int i = 0; i < 20; ++i) newest.push_back("h" + std::to_string(i));
  EXPECT_EQ(digests(readQuarantine(dir.path(), realFileOps(), clock)), newest);

  // Written by hand (or by a launcher with another clock): reading applies the same rules.
  writeTree(dir.path(), {{".tarn-quarantine.json",
                          R"({"entries": [
                {"manifest_sha256": "30d", "rolled_back_at": ")" +
                              formatRFC3339(kNow - 30 * kDay) + R"(", "quarantined": true},
                {"manifest_sha256": "30d1s", "rolled_back_at": ")" +
                              formatRFC3339(kNow - 30 * kDay - 1s) + R"(", "quarantined": true},
                {"manifest_sha256": "future", "rolled_back_at": ")" +
                              formatRFC3339(kNow + 1h) + R"(", "quarantined": true},
                {"manifest_sha256": "no time", "rolled_back_at": "yesterday", "quarantined": true},
                {"manifest_sha256": "", "rolled_back_at": ")" +
                              formatRFC3339(kNow) + R"(", "quarantined": true},
                {"MANIFEST_SHA256": "case", "Rolled_Back_At": ")" +
                              formatRFC3339(kNow - 1h) + R"(", "quarantined": true, "extra": [1]}
              ], "other": {}})"}});
  LogCapture log;
  EXPECT_THAT(digests(readQuarantine(dir.path(), realFileOps(), clock)),
              ElementsAre("future", "case", "30d"));
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(QuarantineFile, UnreadableFileIsEmptyWithAWarningAndReplacedAtTheNextWrite) {
  struct Case {
    const char* name;
    std::string content;
    bool readFails;  // the read itself fails (an I/O error)
    std::string wantWarning;
  };
  const std::string warn = "warning: cannot read quarantine file, treating it as empty: ";
  const Case cases[] = {
      {"truncated", "{\"entries\": [{\"manifest", false, warn + "parse quarantine: "},
      {"empty", "", false, warn + "parse quarantine: "},
      {"wrong type", R"({"entries": {"manifest_sha256": "aa"}})", false,
       warn + "parse quarantine: json: cannot unmarshal object into field"},
      {"count not a number", R"({"entries": [{"manifest_sha256": "aa", "count": "2"}]})", false,
       warn + "parse quarantine: json: cannot unmarshal string into field"},
      {"I/O error", "{}", true, warn + "read quarantine: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeTree(dir.path(), {{".tarn-quarantine.json", c.content}});
    FaultyFileOps fs;
    if (c.readFails) fs.failPathTimes(Op::ReadFile, ".tarn-quarantine.json", 1);
    const FakeClock clock(kNow);
    {
      LogCapture log;
      EXPECT_THAT(readQuarantine(dir.path(), fs, clock), IsEmpty());
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_THAT(log.lines()[0], StartsWith(c.wantWarning));
    }
    LogCapture quiet;
    recordRollback(dir.path(), rolledBack("cc"), RollbackCause::AppCrashed, "crash", fs, clock);
    EXPECT_THAT(digests(readQuarantine(dir.path(), fs, clock)), ElementsAre("cc"));
  }
}

TEST(QuarantineFile, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  TempDir dir;
  const FakeClock clock(kNow);
  ASSERT_TRUE(writeQuarantine(dir.path(), {entry("aa", kNow)}, realFileOps(), clock));
  const Tree before = snapshotTree(dir.path());
  for (Op op : {Op::Write, Op::Sync, Op::Rename}) {
    SCOPED_TRACE(FaultyFileOps::opName(op));
    FaultyFileOps fs;
    fs.failAll(op);
    LogCapture log;
    recordRollback(dir.path(), rolledBack("bb"), RollbackCause::AppCrashed, "crash", fs, clock);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_THAT(log.lines()[1], StartsWith("warning: failed to save quarantine file: "));
    EXPECT_EQ(snapshotTree(dir.path()), before);
  }
}

// ---------------------------------------------------------------- strikes

TEST(Quarantine, StrikesAndVerdicts) {
  struct Event {
    RollbackCause cause;
    std::string update;  // the update's backup directory, which identifies it
    Nanos at;            // when, after kNow
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    int64_t wantCount;
    bool wantQuarantined;
    std::vector<std::string> wantLines;  // of the last event
  };
  constexpr auto NC = RollbackCause::NotConfirmed;
  constexpr auto Crash = RollbackCause::AppCrashed;
  const std::string d(64, 'd');
  const std::string strike1 =
      "quarantine: strike 1 of 2 for release 2.0.0 (manifest " + d + "): reason";
  const std::string quarantined =
      "quarantine: release 2.0.0 (manifest " + d + ") is not installed again: reason";
  const Case cases[] = {
      {"a crash in the window quarantines at once", {{Crash, "A", 0s}}, 1, true, {quarantined}},
      {"one interrupted start is one strike", {{NC, "A", 0s}}, 1, false, {strike1}},
      {"the second strike quarantines",
       {{NC, "A", 0s}, {NC, "B", 1h}},
       2,
       true,
       {quarantined + " (rolled back 2 times)"}},
      {"a crash after a strike",
       {{NC, "A", 0s}, {Crash, "B", 1h}},
       2,
       true,
       {quarantined + " (rolled back 2 times)"}},
      {"the same update rolled back twice counts once (a start cut short after counting)",
       {{NC, "A", 0s}, {NC, "A", 1min}},
       1,
       false,
       {"[DEBUG] quarantine: this rollback of manifest " + d + " was counted before"}},
      {"a strike older than 30 days is forgotten",
       {{NC, "A", 0s}, {NC, "B", 30 * kDay + 1s}},
       1,
       false,
       {strike1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeClock clock(kNow);
    LogCapture log;
    for (const Event& e : c.events) {
      log.clear();
      clock.set(kNow + e.at);
      recordRollback(dir.path(), rolledBack(d, e.update), e.cause, "reason", realFileOps(), clock);
    }
    EXPECT_EQ(log.lines(), c.wantLines);
    const auto entries = readQuarantine(dir.path(), realFileOps(), clock);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Count, c.wantCount);
    EXPECT_EQ(entries[0].Quarantined, c.wantQuarantined);
    EXPECT_EQ(findQuarantined(entries, d) != nullptr, c.wantQuarantined);
    EXPECT_EQ(entries[0].Version, "2.0.0");
  }
}

TEST(Quarantine, OnlyRecordsWithADigestCountAndConfirmationForgets) {
  TempDir dir;
  const FakeClock clock(kNow);
  LogCapture log;
  // A record left by an install that failed carries no digest, and a record that names
  // nothing to undo is no rollback: nothing is counted.
  recordRollback(dir.path(), rolledBack(""), RollbackCause::AppCrashed, "x", realFileOps(), clock);
  updateState empty = rolledBack("aa");
  empty.FileMap.clear();
  recordRollback(dir.path(), empty, RollbackCause::AppCrashed, "x", realFileOps(), clock);
  EXPECT_THAT(snapshotTree(dir.path()), IsEmpty());

  recordRollback(dir.path(), rolledBack("aa"), RollbackCause::AppCrashed, "x", realFileOps(),
                 clock);
  recordRollback(dir.path(), rolledBack("bb"), RollbackCause::NotConfirmed, "x", realFileOps(),
                 clock);
  forgetRollbacks(dir.path(), "cc", realFileOps(), clock);  // not there: nothing written
  forgetRollbacks(dir.path(), "bb", realFileOps(), clock);
  EXPECT_THAT(digests(readQuarantine(dir.path(), realFileOps(), clock)), ElementsAre("aa"));
  forgetRollbacks(dir.path(), "aa", realFileOps(), clock);
  EXPECT_THAT(snapshotTree(dir.path()), IsEmpty());
}

}  // namespace
}  // namespace tarn
