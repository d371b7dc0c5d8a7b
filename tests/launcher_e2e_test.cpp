// The built launcher run as a user runs it, against a local HTTPS server.

#include <gtest/gtest.h>

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/gofmt.h"
#include "base/json.h"
#include "platform/lock.h"
#include "platform/sha256.h"
#include "support/https_server.h"
#include "support/release_builder.h"
#include "support/run_binary.h"
#include "support/temp_tree.h"

namespace tarn {
namespace {

using namespace testsupport;

const std::string kApp = "build/shell/app";

std::vector<ReleaseFile> releaseV2() {
  return {{"shell", "app", "#!/bin/sh\necho v2 >> \"$(dirname \"$0\")/runs.txt\"\nexit 0\n", true},
          {"shell", "lib/core.dll", "core v2"},
          {"tools", "new.txt", "brand new"}};
}

// v1 as installed: the app, an older library and a file that v2 no longer has.
Tree installedV1() {
  return {{"build/shell/app", "#!/bin/sh\nexit 0\n"},
          {"build/shell/lib/core.dll", "core v1"},
          {"build/shell/old.txt", "obsolete"},
          {"build/shell/.cache/keep.bin", "spared"}};
}

// The install directory as its user sees it: the launcher's lock file, which stays there
// for good, left out.
Tree snapshotInstall(const std::string& dir) {
  Tree t = snapshotTree(dir);
  t.erase(".tarn-launcher.lock");
  return t;
}

class LauncherRun : public ::testing::Test {
 protected:
  BinaryRun launch(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), {"-server", server.baseURL(), "-install", install.path()});
    env.emplace("SSL_CERT_FILE", TestServer::caFile());
    return runBinary(TARN_LAUNCHER_BIN, args, env);
  }
  std::string log() { return readFileOrEmpty(install.join("launcher.log")); }

  TestRelease release = buildRelease(releaseV2());
  TestServer server{serveFiles(serveRelease(release))};
  TempDir install;
  TempDir scratch;
};

TEST_F(LauncherRun, CommandLineErrorsAndHelp) {
  const auto bad = runBinary(TARN_LAUNCHER_BIN, {"-bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.substr(0, bad.err.find('\n')), "flag provided but not defined: -bogus");
  EXPECT_NE(bad.err.find("Usage of " + std::string(TARN_LAUNCHER_BIN) + ":\n"), std::string::npos);
  const auto help = runBinary(TARN_LAUNCHER_BIN, {"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("  -no-https\n"), std::string::npos);
}

TEST_F(LauncherRun, UpdatesConfirmsAndRecordsNothingWithCheckOnly) {
  writeTree(install.path(), installedV1());
  const auto run = launch({"-check-only", "-exe", kApp, "-progress-file", scratch.join("p.json")});
  ASSERT_EQ(run.status, 0) << run.err;
  Tree want = installedV1();
  want.erase("build/shell/old.txt");
  want["build/shell/app"] = releaseV2()[0].content;
  want["build/shell/lib/core.dll"] = "core v2";
  want["tools/new.txt"] = "brand new";
  Tree got = snapshotInstall(install.path());
  got.erase("launcher.log");
  for (auto it = got.begin(); it != got.end();) {
    it = it->first.back() == '/' ? got.erase(it) : std::next(it);
  }
  EXPECT_EQ(got, want);  // no state file, no backup directory, the app not started
  EXPECT_EQ(fileMode(install.join(kApp)), 0755u);
  EXPECT_EQ(fileMode(install.join("tools/new.txt")), 0644u);
  const std::string l = log();
  EXPECT_NE(l.find("update: 3 file(s) to download, 1 to delete, 0 unchanged"), std::string::npos);
  EXPECT_NE(l.find("update: applied (3 downloads, 1 deletes)"), std::string::npos);
  EXPECT_NE(l.find("manifest sha256: " + sha256Hex(release.manifest)), std::string::npos);
  EXPECT_NE(readFileOrEmpty(scratch.join("p.json")).find(R"("status":"complete")"),
            std::string::npos);

  // A second run finds nothing to do.
  const auto again = launch({"-check-only"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(log().find("update: 0 file(s) to download, 0 to delete, 3 unchanged"),
            std::string::npos);
}

TEST_F(LauncherRun, DryRunReportsAndChangesNothing) {
  writeTree(install.path(), installedV1());
  const Tree before = snapshotInstall(install.path());
  const auto run = launch({"-dry-run", "-exe", kApp, "-log", scratch.join("l.log")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "[dry-run] 3 file(s) would be downloaded, 1 deleted, 0 unchanged\n"
                     "  + app (" + std::to_string(releaseV2()[0].content.size()) + " bytes)\n"
                     "  + lib/core.dll (7 bytes)\n"
                     "  + new.txt (9 bytes)\n"
                     "  - " + install.join("build/shell/old.txt") + "\n");
  EXPECT_EQ(snapshotInstall(install.path()), before);
}

TEST_F(LauncherRun, CrashInTheWindowRestoresTheOldFiles) {
  auto files = releaseV2();
  files[0].content = "#!/bin/sh\nexit 3\n";
  release = buildRelease(files);
  server.setHandler(serveFiles(serveRelease(release)));
  writeTree(install.path(), installedV1());
  Tree before = snapshotInstall(install.path());
  const auto run = launch({"-exe", kApp});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("app crashed during startup monitor: exit status 3 \u2014 rolling back update"),
            std::string::npos);
  Tree after = snapshotInstall(install.path());
  after.erase("launcher.log");
  EXPECT_NE(after.erase(".tarn-quarantine.json"), 0u);  // the crashed release is remembered
  EXPECT_EQ(after, before) << run.err;
}

// A release whose app crashed is not downloaded again: the next runs start the installed
// app, until -retry-update asks for it or a different manifest is published.
TEST_F(LauncherRun, RolledBackReleaseIsSkippedUntilRetriedOrReplaced) {
  auto files = releaseV2();
  files[0].content = "#!/bin/sh\nexit 3\n";
  release = buildRelease(files);
  const std::string digest = sha256Hex(release.manifest);
  std::mutex mu;
  std::vector<std::string> blobRequests;
  auto serve = [&](std::map<std::string, std::string> resources) {
    server.setHandler([&, handler = serveFiles(std::move(resources))](const TestRequest& r) {
      if (r.path.starts_with("/blobs/")) {
        std::lock_guard lock(mu);
        blobRequests.push_back(r.path);
      }
      return handler(r);
    });
  };
  serve(serveRelease(release));
  Tree v1 = installedV1();
  v1["build/shell/app"] = "#!/bin/sh\necho v1 >> \"$(dirname \"$0\")/runs.txt\"\nexit 0\n";
  writeTree(install.path(), v1);
  ASSERT_EQ(::chmod(install.join(kApp).c_str(), 0755), 0);
  ASSERT_EQ(launch({"-exe", kApp}).status, 0);
  ASSERT_EQ(readFileOrEmpty(install.join("build/shell/app")), v1["build/shell/app"]);
  blobRequests.clear();

  const std::string progress = scratch.join("p.json");
  const auto skipped = launch({"-exe", kApp, "-progress-file", progress});
  ASSERT_EQ(skipped.status, 0) << skipped.err;
  EXPECT_NE(skipped.err.find("update: skipping release 2.0.0 (manifest " + digest +
                             "): rolled back on this machine at "),
            std::string::npos)
      << skipped.err;
  EXPECT_NE(skipped.err.find("(app crashed during startup monitor: exit status 3); "
                             "-retry-update installs it again\n"),
            std::string::npos);
  EXPECT_NE(skipped.err.find("no update applied, waiting for app to exit normally"),
            std::string::npos);
  EXPECT_EQ(readFileOrEmpty(install.join("build/shell/runs.txt")), "v1\n");
  EXPECT_THAT(blobRequests, ::testing::IsEmpty());
  const auto doc = parseJson(readFileOrEmpty(progress));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["status"], "complete");
  EXPECT_EQ((*doc)["phase"], "已跳过更新: 该版本曾在本机回滚");

  const auto dry = launch({"-dry-run"});
  EXPECT_EQ(dry.out.substr(0, dry.out.find(" was rolled back at ")),
            "[dry-run] update skipped: release 2.0.0 (manifest " + digest + ")");
  const auto retryDry = launch({"-dry-run"}, {{"TARN_RETRY_UPDATE", "1"}});
  EXPECT_EQ(retryDry.out.substr(0, retryDry.out.find('\n')),
            "[dry-run] 3 file(s) would be downloaded, 2 deleted, 0 unchanged");  // runs.txt too
  EXPECT_NE(retryDry.err.find("update: retrying release 2.0.0 (manifest " + digest), std::string::npos);
  EXPECT_THAT(blobRequests, ::testing::IsEmpty());

  // A fixed release of the same version is another manifest: installed and confirmed.
  release = buildRelease(releaseV2());
  serve(serveRelease(release));
  const auto fixed = launch({"-exe", kApp});
  ASSERT_EQ(fixed.status, 0) << fixed.err;
  EXPECT_NE(fixed.err.find("app exited cleanly during monitor window"), std::string::npos);
  EXPECT_EQ(readFileOrEmpty(install.join("build/shell/runs.txt")), "v2\n");
}

TEST_F(LauncherRun, CleanExitConfirms) {
  writeTree(install.path(), installedV1());
  const auto run = launch({"-exe", kApp});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("app exited cleanly during monitor window"), std::string::npos);
  EXPECT_EQ(readFileOrEmpty(install.join("build/shell/runs.txt")), "v2\n");
  EXPECT_FALSE(pathExists(install.join(".tarn-update-state.json")));
  for (const auto& [p, _] : snapshotInstall(install.path())) {
    EXPECT_EQ(p.find(".tarn-backup-"), std::string::npos) << p;
  }
}

TEST_F(LauncherRun, StateLeftByAKilledLauncherIsRolledBackAtNextStart) {
  writeTree(install.path(), {{"tools/a.txt", "new a"},
                             {"tools/created.txt", "created by the update"},
                             {".tarn-backup-1/0.bak", "old a"}});
  const std::string appliedAt = formatRFC3339(
      std::chrono::time_point_cast<Nanos>(std::chrono::system_clock::now()) - std::chrono::minutes(2));
  std::ofstream(install.join(".tarn-update-state.json"))
      << R"({"backup_dir":".tarn-backup-1","file_map":{"0.bak":")" << install.join("tools/a.txt")
      << R"("},"created_files":[")" << install.join("tools/created.txt") << R"("],"applied_at":")"
      << appliedAt << R"("})";
  const auto run = launch({"-dry-run"});  // recovery runs before anything else, dry or not
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(readFileOrEmpty(install.join("tools/a.txt")), "old a");
  EXPECT_FALSE(pathExists(install.join("tools/created.txt")));
  EXPECT_FALSE(pathExists(install.join(".tarn-update-state.json")));
  EXPECT_FALSE(pathExists(install.join(".tarn-backup-1")));
  EXPECT_NE(run.err.find("[DEBUG] rollback check: performed automatic rollback from a previous "
                         "failed update"),
            std::string::npos);
}

// Staging files an install cut short left behind are never taken for obsolete files: an old
// one goes at the next run, a recent one is left for now.
TEST_F(LauncherRun, StagingLeftoversAreRemovedNotBackedUp) {
  Tree v1 = installedV1();
  v1["build/shell/.tarn-new-77"] = "half a file";
  v1["build/shell/lib/.tarn-new-88"] = "just written";
  writeTree(install.path(), v1);
  std::filesystem::last_write_time(install.join("build/shell/.tarn-new-77"),
                                   std::filesystem::file_time_type::clock::now() -
                                       std::chrono::minutes(10));
  const auto run = launch({"-check-only"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("update: 3 file(s) to download, 1 to delete, 0 unchanged"),
            std::string::npos);
  EXPECT_NE(run.err.find("[DEBUG] crash recovery: removing stale staging file " +
                         install.join("build/shell/.tarn-new-77") + " (age 10m"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("backing up obsolete file before deletion: " +
                         install.join("build/shell/.tarn-new")),
            std::string::npos);
  EXPECT_FALSE(pathExists(install.join("build/shell/.tarn-new-77")));
  EXPECT_EQ(readFileOrEmpty(install.join("build/shell/lib/.tarn-new-88")), "just written");
}

// A launcher that finds another one at work in its install directory waits for it, shows
// that in the progress file, and goes on once the other is done.
TEST_F(LauncherRun, ASecondLauncherWaitsForTheFirst) {
  writeTree(install.path(), installedV1());
  auto other = tryLockFile(install.join(".tarn-launcher.lock"));
  ASSERT_TRUE(other.has_value() && *other);
  BinaryRun run;
  std::thread second([&] { run = launch({"-check-only", "-progress-file", scratch.join("p.json")}); });
  bool waiting = false;  // shown in the progress file (right after the log line)
  for (int i = 0; i < 300 && !waiting; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    waiting = readFileOrEmpty(scratch.join("p.json")).find("正在等待其他启动器...") !=
              std::string::npos;
  }
  EXPECT_TRUE(waiting);
  EXPECT_NE(log().find("another launcher is running in this install dir, waiting for it to "
                       "finish (at most 10m0s)"),
            std::string::npos);
  EXPECT_EQ(readFileOrEmpty(install.join("build/shell/lib/core.dll")), "core v1");  // untouched
  other->reset();
  second.join();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("[DEBUG] install lock: acquired after waiting "), std::string::npos);
  EXPECT_EQ(readFileOrEmpty(install.join("build/shell/lib/core.dll")), "core v2");
}

TEST_F(LauncherRun, FatalExitsSayWhy) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string fatal;     // the bare stderr line
    std::string progress;  // the progress error
  };
  auto refused = serveRelease(release);
  refused["/manifest.json"] = R"({"schema":1,"compression":"Zstd"})";
  refused["/latest.json"] = latestJson("/manifest.json", "");
  auto mismatch = serveRelease(release);
  mismatch["/latest.json"] = latestJson("/manifest.json", std::string(64, 'a'));
  auto badIndex = serveRelease(release);
  badIndex["/latest.json"] = R"({"version":""})";
  auto newer = serveRelease(release);
  newer["/manifest.json"] = buildRelease(releaseV2(), "zstd", "9.0.0").manifest;
  newer["/latest.json"] = latestJson("/manifest.json", "");
  const Case cases[] = {
      {"refused manifest", refused, "[FATAL] launcher: unsupported compression \"Zstd\"\n",
       "解析更新清单失败: unsupported compression \"Zstd\""},
      {"digest mismatch", mismatch,
       "[FATAL] launcher: manifest sha256 mismatch: got " + sha256Hex(release.manifest) +
           " want " + std::string(64, 'a') + "\n",
       "更新清单校验失败"},
      {"index without version", badIndex,
       "[FATAL] launcher: parse latest.json: latest.json missing version\n",
       "解析版本信息失败: latest.json missing version"},
      {"newer launcher needed", newer,
       "[FATAL] launcher: manifest requires launcher >= 9.0.0, this launcher is 1.2.29 \u2014 "
       "please download the latest launcher from " TARN_DOWNLOAD_PAGE "\n",
       "版本不兼容: manifest requires launcher >= 9.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeTree(dir.path(), installedV1());
    const Tree before = snapshotInstall(dir.path());
    server.setHandler(serveFiles(c.files));
    const auto run = runBinary(TARN_LAUNCHER_BIN,
                               {"-server", server.baseURL(), "-install", dir.path(), "-log",
                                scratch.join("l.log"), "-progress-file", dir.join("p.json")},
                               {{"SSL_CERT_FILE", TestServer::caFile()}});
    EXPECT_EQ(run.status, 1);
    // The line appears twice: once logged with the date, once bare.
    EXPECT_NE(run.err.find("\n" + c.fatal), std::string::npos) << run.err;
    size_t count = 0;
    for (size_t at = run.err.find(c.fatal); at != std::string::npos;
         at = run.err.find(c.fatal, at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 2u) << run.err;
    EXPECT_NE(run.err.find("[DEBUG] launcher exit stack trace:\n"), std::string::npos);
    const auto progress = parseJson(readFileOrEmpty(dir.join("p.json")));
    ASSERT_TRUE(progress.has_value());
    EXPECT_EQ((*progress)["status"], "error");
    EXPECT_EQ((*progress)["error"].get<std::string>().substr(0, c.progress.size()), c.progress);
    Tree after = snapshotInstall(dir.path());
    after.erase("p.json");
    EXPECT_EQ(after, before);
  }
}

}  // namespace
}  // namespace tarn
