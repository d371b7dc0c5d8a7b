// The built Windows launcher run as a user runs it, against a local test server (plain HTTP:
// this build's test server has no TLS), with the test application standing in for the app.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <chrono>
#include <thread>

#include "base/json.h"
#include "base/minisign.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "platform/syserror_win32.h"
#include "support/https_server.h"
#include "support/release_builder.h"
#include "support/run_binary.h"
#include "support/scoped_env.h"
#include "support/temp_tree.h"
#include "support/test_app_win32.h"
#include "support/test_keys.h"

namespace tarn {
namespace {

using namespace testsupport;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const std::string& appBytes() {
  static const std::string bytes = readFileOrEmpty(TARN_TEST_APP);
  return bytes;
}

/// v1 as installed: an older app and library, and a file that v2 no longer has.
Tree installedV1() {
  return {{"build/shell/app-where.exe", "old app"},
          {"build/shell/lib/core.dll", "core v1"},
          {"build/shell/old.txt", "obsolete"},
          {"build/shell/.cache/keep.bin", "spared"}};
}

std::vector<ReleaseFile> releaseV2(const std::string& appName = "app-where.exe") {
  return {{"shell", appName, appBytes(), true},
          {"shell", "lib/core.dll", "core v2"},
          {"tools", "new.txt", "brand new"}};
}

class LauncherRunWin32 : public ::testing::Test {
 protected:
  void serve(const std::vector<ReleaseFile>& files) {
    release = buildRelease(files, "zstd");
    server.setHandler(serveFiles(serveRelease(release)));
  }
  BinaryRun launch(std::vector<std::string> args) {
    args.insert(args.begin(),
                {"-server", server.baseURL(), "-install", install.path(), "-no-https"});
    return runBinary(TARN_LAUNCHER_BIN, args);
  }
  Tree files() {
    Tree t = snapshotTree(install.path());
    t.erase("launcher.log");
    t.erase(".tarn-launcher.lock");  // the launcher's lock file stays for good
    for (auto it = t.begin(); it != t.end();)
      it = it->first.back() == '/' ? t.erase(it) : std::next(it);
    return t;
  }

  TestRelease release;
  TestServer server{serveFiles({})};
  TempDir install;
};

TEST_F(LauncherRunWin32, UpdatesStartsTheAppAndConfirms) {
  serve(releaseV2());
  writeTree(install.path(), installedV1());
  const auto run = launch({"-exe", "build\\shell\\app-where.exe"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("update: 3 file(s) to download, 1 to delete, 0 unchanged"));
  EXPECT_THAT(run.err, HasSubstr("app exited cleanly during monitor window"));
  Tree want = installedV1();
  want.erase("build/shell/old.txt");
  want["build/shell/app-where.exe"] = appBytes();
  want["build/shell/lib/core.dll"] = "core v2";
  want["tools/new.txt"] = "brand new";
  Tree got = files();
  // The app ran in the install directory and wrote where it was.
  const std::string where = got["where.txt"];
  got.erase("where.txt");
  EXPECT_EQ(got, want);
  EXPECT_EQ(where.substr(0, where.find('\n')), install.path());
  EXPECT_FALSE(pathExists(install.join(".tarn-update-state.json")));
}

TEST_F(LauncherRunWin32, CrashInTheWindowIsPrintedInHexAndRolledBack) {
  serve(releaseV2("app-crash.exe"));
  writeTree(install.path(), installedV1());
  const Tree before = files();
  const auto run = launch({"-exe", "build\\shell\\app-crash.exe"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("exitCode=3221225477"));
  EXPECT_THAT(run.err, HasSubstr("app crashed during startup monitor: exit status 0xc0000005 "
                                 "\u2014 rolling back update"));
  EXPECT_THAT(run.err, HasSubstr("rollback: restored 3/3 files from .tarn-backup-"));
  Tree after = files();
  EXPECT_EQ(after.erase(".tarn-quarantine.json"), 1u);  // the crashed release is remembered
  EXPECT_EQ(after, before);
}

// On a file system that ignores letter case, a file on disk whose name differs from its
// manifest path only in case is that very file: never deleted, and replaced only when its
// content differs.
TEST_F(LauncherRunWin32, NamesInAnotherLetterCaseAreTheManifestsFiles) {
  serve(releaseV2());
  writeTree(install.path(), {{"Build/Shell/APP-WHERE.EXE", appBytes()},
                             {"build/shell/LIB/Core.DLL", "core v1"},
                             {"TOOLS/New.TXT", "brand new"}});
  const auto dry = launch({"-dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "[dry-run] 1 file(s) would be downloaded, 0 deleted, 2 unchanged\n"
            "  + lib/core.dll (7 bytes)\n");

  const auto run = launch({"-check-only"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("update: 1 file(s) to download, 0 to delete, 2 unchanged"));
  EXPECT_EQ(readFileOrEmpty(install.join("build\\shell\\lib\\core.dll")), "core v2");
  EXPECT_EQ(readFileOrEmpty(install.join("build\\shell\\app-where.exe")), appBytes());
  EXPECT_EQ(readFileOrEmpty(install.join("tools\\new.txt")), "brand new");
  EXPECT_EQ(files().size(), 3u);

  const auto again = launch({"-check-only"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.err, HasSubstr("update: 0 file(s) to download, 0 to delete, 3 unchanged"));
}

// Two launchers at once in one install directory: the second waits (and says so) until the
// first has installed the update and watched the app through its start-up, then finds
// nothing left to do.
TEST_F(LauncherRunWin32, ASecondLauncherWaitsForTheFirst) {
  serve(releaseV2("app-sleep1500.exe"));
  writeTree(install.path(), installedV1());
  const std::string exe = "build\\shell\\app-sleep1500.exe";
  BinaryRun first, second;
  std::thread a([&] { first = launch({"-exe", exe}); });
  bool watching = false;
  for (int i = 0; i < 400 && !watching; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    watching = readFileOrEmpty(install.join("launcher.log")).find("entering monitor window") !=
               std::string::npos;
  }
  EXPECT_TRUE(watching);
  std::thread b([&] { second = launch({"-exe", exe, "-progress-file", install.join("p.json")}); });
  a.join();
  b.join();
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(first.err, HasSubstr("app exited cleanly during monitor window"));
  EXPECT_THAT(second.err, HasSubstr("another launcher is running in this install dir, waiting "
                                    "for it to finish (at most 10m0s)"));
  EXPECT_THAT(second.err, HasSubstr("[DEBUG] install lock: acquired after waiting "));
  EXPECT_THAT(second.err, HasSubstr("update: 0 file(s) to download, 0 to delete, 3 unchanged"));
  Tree want = installedV1();
  want.erase("build/shell/old.txt");
  want.erase("build/shell/app-where.exe");
  want["build/shell/app-sleep1500.exe"] = appBytes();
  want["build/shell/lib/core.dll"] = "core v2";
  want["tools/new.txt"] = "brand new";
  Tree got = files();
  got.erase("p.json");
  EXPECT_EQ(got, want);
}

TEST_F(LauncherRunWin32, LaunchFailureIsFatal) {
  serve(releaseV2());
  writeTree(install.path(), installedV1());
  const auto run = launch({"-exe", "build\\shell\\missing.exe"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err,
              HasSubstr("[DEBUG] launch failed: exe=build\\shell\\missing.exe err=fork/exec " +
                        install.join("build\\shell\\missing.exe") + ": "));
}

/// Another process holding a file open without delete sharing, as a running program or a
/// virus scanner holds it, until release().
class FileHolder {
 public:
  explicit FileHolder(const std::string& file) {
    ready_ = work_.join("held");
    release_ = work_.join("release");
    const std::string exe = placeTestApp(work_.path(), "app-hold.exe");
    {
      ScopedEnv target("TARN_TEST_HOLD", file);
      ScopedEnv ready("TARN_TEST_HOLD_READY", ready_);
      ScopedEnv release("TARN_TEST_HOLD_RELEASE", release_);
      auto child = startProcess(exe, work_.path());
      if (!child) {
        ADD_FAILURE() << child.error().message();
        return;
      }
      child_ = std::move(*child);
    }
    for (int i = 0; i < 3000 && !pathExists(ready_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(pathExists(ready_)) << "the holder never opened " << file;
  }
  ~FileHolder() {
    release();
    if (child_) child_->wait();
  }
  void release() { writeTree(work_.path(), {{"release", ""}}); }

 private:
  TempDir work_;
  std::string ready_;
  std::string release_;
  std::unique_ptr<ChildProcess> child_;
};

std::vector<std::string> backupDirs(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& [path, content] : snapshotTree(dir)) {
    if (path.starts_with(".tarn-backup-") && path.back() == '/' &&
        path.find('/') == path.size() - 1) {
      out.push_back(path.substr(0, path.size() - 1));
    }
  }
  return out;
}

// A file of the app held open by another process for the whole update: the move into the
// backup is retried for two seconds, then the update is undone and the run ends with the
// system's words for the sharing violation.
TEST_F(LauncherRunWin32, AFileHeldByAnotherProcessEndsTheUpdateUndone) {
  serve(releaseV2());
  writeTree(install.path(), installedV1());
  const Tree before = files();
  const std::string held = install.join("build\\shell\\lib\\core.dll");
  BinaryRun run;
  {
    FileHolder holder(held);
    run = launch({"-check-only"});
  }
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(files(), before);  // app-where.exe went into the backup and came back
  const auto backups = backupDirs(install.path());
  ASSERT_EQ(backups.size(), 1u);
  const std::string backupDir = install.join(backups[0]);
  EXPECT_EQ(snapshotTree(backupDir), Tree{});
  EXPECT_THAT(run.err, HasSubstr("[FATAL] launcher: apply: rename " + held + " " + backupDir +
                                 "\\1.bak: " + win32::errorText(ERROR_SHARING_VIOLATION) + "\n"));
  EXPECT_FALSE(pathExists(install.join(".tarn-update-state.json")));
}

// Held for a moment only (released while the launcher is installing): the retries wait for
// it and the update goes through.
TEST_F(LauncherRunWin32, AFileHeldForAMomentIsWaitedFor) {
  release = buildRelease(releaseV2(), "zstd");
  const Handler serveV2 = serveFiles(serveRelease(release));
  const std::string held = install.join("build\\shell\\lib\\core.dll");
  writeTree(install.path(), installedV1());
  FileHolder holder(held);
  std::atomic<int> blobs{0};
  std::thread releaser;
  server.setHandler([&](const TestRequest& req) {
    if (req.path.starts_with("/blobs/") && ++blobs == 3) {
      // Every blob is on its way: the launcher installs a moment later, and meets the file
      // still held.
      releaser = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        holder.release();
      });
    }
    return serveV2(req);
  });
  const auto run = launch({"-check-only"});
  if (releaser.joinable()) releaser.join();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(blobs, 3);
  EXPECT_EQ(readFileOrEmpty(held), "core v2");
  EXPECT_EQ(readFileOrEmpty(install.join("tools\\new.txt")), "brand new");
}

// The release index signed with the tests' minisign key, checked by a launcher given its
// public key in a file, the Windows way through every file and the trust record.
TEST_F(LauncherRunWin32, SignedIndexIsVerified) {
  release = buildRelease(releaseV2(), "gzip");
  auto resources = serveRelease(release);
  auto index = parseJson(resources["/latest.json"]);
  ASSERT_TRUE(index);
  (*index)["serial"] = 1;
  (*index)["expires"] = "2099-01-01T00:00:00Z";
  const std::string text = toJson(*index, 2) + "\n";
  const auto key = minisign::parseSecretKey(testkeys::kSecretKeyFile, std::nullopt);
  ASSERT_TRUE(key) << key.error().message();
  const auto signature = minisign::sign(*key, text, "serial:1", "test");
  ASSERT_TRUE(signature) << signature.error().message();
  resources["/latest.json"] = text;
  resources["/latest.json.minisig"] = *signature;
  server.setHandler(serveFiles(resources));
  TempDir keys;
  writeTree(keys.path(), {{"release.pub", std::string(testkeys::kPublicKeyFile)}});
  writeTree(install.path(), installedV1());

  const auto run = launch({"-check-only", "-trusted-keys", keys.join("release.pub")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("latest.json: signature verified (key id 18C68F2C208AD7B1, "
                                 "serial 1, expires 2099-01-01T00:00:00Z)"));
  EXPECT_THAT(run.err, HasSubstr("update: 3 file(s) to download, 1 to delete, 0 unchanged"));
  EXPECT_EQ(readFileOrEmpty(install.join("build\\shell\\lib\\core.dll")), "core v2");
  EXPECT_THAT(readFileOrEmpty(install.join(".tarn-trust.json")), HasSubstr("\"serial\": 1"));

  // One byte changed on the server: refused after the second fetch, nothing touched.
  const Tree before = files();
  resources["/latest.json"][text.find("2.0.0")] = '3';
  server.setHandler(serveFiles(resources));
  const auto changed = launch({"-check-only", "-trusted-keys", keys.join("release.pub")});
  EXPECT_EQ(changed.status, 1);
  EXPECT_THAT(changed.err, HasSubstr("[FATAL] launcher: verify latest.json: bad signature\n"));
  EXPECT_EQ(files(), before);
}

}  // namespace
}  // namespace tarn
