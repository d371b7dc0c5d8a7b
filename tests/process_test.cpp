#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "tests/support/temp_tree.h"

namespace tarn {
namespace {

/// Writes an executable shell script.
void writeScript(const std::string& path, const std::string& body) {
  const std::string dir = path.substr(0, path.rfind('/'));
  writeTree(dir, {{path.substr(dir.size() + 1), "#!/bin/sh\n" + body + "\n"}});
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

/// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string errText(const WaitResult& r) { return r.err ? r.err->message() : "<nil>"; }

TEST(Process, ExitStatesBecomeWaitResults) {
  TempDir tmp;
  struct Case {
    const char* name;
    const char* body;
    int64_t wantCode;
    std::string wantErr;
  } cases[] = {
      {"exit0", "exit 0", 0, "<nil>"},
      {"exit3", "exit 3", 3, "exit status 3"},
      {"exit255", "exit 255", 255, "exit status 255"},
      {"killed", "kill -9 $$", -1, "signal: killed"},
      {"segv", "ulimit -c 0; kill -SEGV $$", -1, "signal: segmentation fault"},
      {"term", "kill -TERM $$", -1, "signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string exe = tmp.join(std::string(c.name) + ".sh");
    writeScript(exe, c.body);
    auto child = startProcess(exe, tmp.path());
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_GT((*child)->pid(), 0);
    const WaitResult r = (*child)->wait();
    EXPECT_EQ(r.exitCode, c.wantCode);
    EXPECT_EQ(errText(r), c.wantErr);
  }
}

TEST(Process, StartFailuresAreReported) {
  TempDir tmp;
  writeTree(tmp.path(), {{"plain.txt", "not a program"}, {"sub/", ""}});
  writeScript(tmp.join("ok.sh"), "exit 0");
  ScopedEnv path("PATH", tmp.join("sub") + ":/nonexistent");
  struct Case {
    const char* name;
    std::string exe, workDir, wantErr;
    bool wantNotFound;
  } cases[] = {
      {"missing absolute", tmp.join("missing"), tmp.path(),
       "fork/exec " + tmp.join("missing") + ": no such file or directory", true},
      {"missing relative", "bin/missing", tmp.path(),
       "fork/exec bin/missing: no such file or directory", true},
      {"not executable", tmp.join("plain.txt"), tmp.path(),
       "fork/exec " + tmp.join("plain.txt") + ": permission denied", false},
      {"directory", tmp.join("sub"), tmp.path(),
       "fork/exec " + tmp.join("sub") + ": permission denied", false},
      {"missing work dir", tmp.join("ok.sh"), tmp.join("nowhere"),
       "fork/exec " + tmp.join("ok.sh") + ": no such file or directory", true},
      {"bare name not on PATH", "tarn-no-such-program", tmp.path(),
       "exec: \"tarn-no-such-program\": executable file not found in $PATH", false},
      {"empty name", "", tmp.path(), "exec: \"\": executable file not found in $PATH", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = startProcess(c.exe, c.workDir);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message(), c.wantErr);
    EXPECT_EQ(child.error().isNotFound(), c.wantNotFound);
  }
}

TEST(Process, RunsInTheWorkingDirectoryWithTheEnvironment) {
  TempDir tmp;
  const std::string work = tmp.join("install dir");
  writeTree(work, {{"marker", ""}});
  writeScript(tmp.join("show.sh"), "pwd > where.txt; echo \"$TARN_TEST_MARK\" > env.txt");
  ScopedEnv mark("TARN_TEST_MARK", "value with spaces");

  auto child = startProcess(tmp.join("show.sh"), work);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(errText((*child)->wait()), "<nil>");
  EXPECT_EQ(readFileOrEmpty(work + "/where.txt"), work + "\n");
  EXPECT_EQ(readFileOrEmpty(work + "/env.txt"), "value with spaces\n");
}

TEST(Process, RelativeExeIsTakenFromTheWorkingDirectory) {
  TempDir tmp;
  writeScript(tmp.join("app/bin/run.sh"), "echo \"$0\" > ran.txt");

  // The test's own current directory is elsewhere, so only the working directory can
  // make this path resolve.
  auto child = startProcess("bin/run.sh", tmp.join("app"));
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(errText((*child)->wait()), "<nil>");
  EXPECT_EQ(readFileOrEmpty(tmp.join("app/ran.txt")), "bin/run.sh\n");
}

TEST(Process, BareNameIsLookedUpOnPathButNeverInTheCurrentDirectory) {
  TempDir tmp;
  writeScript(tmp.join("bin/tarn-test-prog"), "pwd > found.txt");
  writeScript(tmp.join("work/tarn-local-prog"), "exit 0");
  ScopedEnv path("PATH", "/nonexistent::" + tmp.join("bin"));

  auto child = startProcess("tarn-test-prog", tmp.join("work"));
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(errText((*child)->wait()), "<nil>");
  EXPECT_EQ(readFileOrEmpty(tmp.join("work/found.txt")), tmp.join("work") + "\n");

  // The empty PATH entry means the current directory; a match there is refused.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(tmp.join("work").c_str()), 0);
  auto local = startProcess("tarn-local-prog", tmp.join("work"));
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message(),
            "exec: \"tarn-local-prog\": cannot run executable found relative to current "
            "directory");
}

TEST(Process, WaitFromSeveralThreadsGivesOneResult) {
  TempDir tmp;
  writeScript(tmp.join("slow.sh"), "sleep 0.2; exit 5");
  auto child = startProcess(tmp.join("slow.sh"), tmp.path());
  ASSERT_TRUE(child);
  WaitResult fromThread;
  std::thread waiter([&] { fromThread = (*child)->wait(); });
  const WaitResult here = (*child)->wait();
  waiter.join();
  EXPECT_EQ(here.exitCode, 5);
  EXPECT_EQ(fromThread.exitCode, 5);
  EXPECT_EQ(errText(here), "exit status 5");
  EXPECT_EQ(errText(fromThread), "exit status 5");
  EXPECT_EQ(errText((*child)->wait()), "exit status 5");
}

TEST(Process, ExitStatusText) {
  struct Case {
    int64_t code;
    const char* want;
  } cases[] = {
      {1, "exit status 1"},
      {65535, "exit status 65535"},
      {65536, "exit status 0x10000"},
      {0xC0000005, "exit status 0xc0000005"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(exitStatusText(c.code), c.want);
  }
}

}  // namespace
}  // namespace tarn
