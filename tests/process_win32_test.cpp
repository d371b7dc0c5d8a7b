#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/paths.h"
#include "platform/process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_tree.h"
#include "tests/support/test_app_win32.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

WaitResult runToEnd(const std::string& exe, const std::string& workDir) {
  auto child = startProcess(exe, workDir);
  if (!child) {
    ADD_FAILURE() << child.error().message();
    return {};
  }
  return (*child)->wait();
}

TEST(ProcessWin32, ExitCodesAndTheirTexts) {
  TempDir tmp;
  struct Case {
    const char* name;
    int64_t code;
    const char* err;  // "" for none
  } cases[] = {
      {"app-exit0.exe", 0, ""},
      {"app-exit3.exe", 3, "exit status 3"},
      {"app-exit65535.exe", 65535, "exit status 65535"},
      {"app-exit65536.exe", 65536, "exit status 0x10000"},
      {"app-exit0xC0000005.exe", 0xC0000005, "exit status 0xc0000005"},
      {"app-exit0xFFFFFFFF.exe", 0xFFFFFFFF, "exit status 0xffffffff"},
      {"app-crash.exe", 0xC0000005, "exit status 0xc0000005"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WaitResult r = runToEnd(placeTestApp(tmp.path(), c.name), tmp.path());
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.err ? r.err->message() : "", c.err);
  }
}

TEST(ProcessWin32, WorkingDirectoryEnvironmentAndCommandLine) {
  TempDir tmp;
  ScopedEnv mark("TARN_TEST_MARK", "marked \xc3\xa9");
  const std::string work = tmp.join("work dir \xc3\xa9");
  writeTree(work, {{"keep/", ""}});
  const std::string exe = placeTestApp(tmp.join("bin dir"), "app-where.exe");
  const WaitResult r = runToEnd(exe, work);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(readFileOrEmpty(paths::join(work, "where.txt")),
            work + "\n\"" + exe + "\"\nmarked \xc3\xa9\n");
}

TEST(ProcessWin32, ResolvesTheProgramName) {
  TempDir tmp;
  const std::string install = tmp.join("install");
  placeTestApp(install, "bin\\app-where.exe");
  placeTestApp(tmp.join("onpath"), "tool-where.exe");
  placeTestApp(tmp.join("onpath"), "tool2-where.cmd.exe");
  ScopedEnv path("PATH", tmp.join("missing") + ";;\"" + tmp.join("onpath") + "\"");
  ScopedEnv pathext("PATHEXT", ".COM;.EXE");
  struct Case {
    std::string exe;
    std::string ran;  // the command line the program saw
  } cases[] = {
      // A relative name with a directory part is taken from the install directory...
      {"bin\\app-where.exe", "bin\\app-where.exe"},
      {"bin/app-where.exe", "bin/app-where.exe"},
      {".\\bin\\app-where", ".\\bin\\app-where"},  // ... and completed with an extension
      {install + "\\bin\\app-where", install + "\\bin\\app-where"},
      // A bare name comes from the search path, with or without its extension.
      {"tool-where", "tool-where"},
      {"TOOL-WHERE.EXE", "TOOL-WHERE.EXE"},
      {"tool2-where.cmd", "tool2-where.cmd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    (void)std::remove(paths::join(install, "where.txt").c_str());
    const WaitResult r = runToEnd(c.exe, install);
    EXPECT_EQ(r.exitCode, 0);
    const std::string where = readFileOrEmpty(paths::join(install, "where.txt"));
    EXPECT_EQ(where.substr(0, where.find('\n')), install);
    EXPECT_THAT(where, HasSubstr("\n" + c.ran + "\n"));
  }
}

TEST(ProcessWin32, StartFailures) {
  TempDir tmp;
  const std::string install = tmp.join("install");
  writeTree(install, {{"readme.txt", "not a program"}, {"sub/", ""}});
  placeTestApp(install, "local-where.exe");
  ScopedEnv path("PATH", tmp.join("empty") + ";.;bin");
  struct Case {
    std::string exe;
    std::string workDir;
    std::string wantStart;
    bool notFound;
  } cases[] = {
      {"bin\\missing.exe", install, "fork/exec " + paths::join(install, "bin\\missing.exe") + ": ",
       true},
      {install + "\\missing", install, "fork/exec " + install + "\\missing: ", true},
      {"sub", install, "exec: \"sub\": executable file not found in %PATH%", false},
      // Found only in the current directory (or through a relative PATH entry): refused.
      {"local-where", install,
       "exec: \"local-where\": cannot run executable found relative to current directory", false},
      {install + "\\readme.txt", install, "fork/exec " + install + "\\readme.txt: ", false},
      {install + "\\local-where.exe", tmp.join("nowhere"),
       "fork/exec " + install + "\\local-where.exe: ", false},
  };
  // The current directory holds local-where.exe: a bare name must still not find it there.
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(
      std::filesystem::path(std::u8string(install.begin(), install.end())));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    auto child = startProcess(c.exe, c.workDir);
    ASSERT_FALSE(child);
    EXPECT_THAT(child.error().message(), StartsWith(c.wantStart));
    EXPECT_EQ(child.error().isNotFound(), c.notFound) << child.error().message();
  }
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(pathExists(paths::join(install, "where.txt")));
}

TEST(ProcessWin32, WaitIsSharedBetweenThreadsAndRepeatable) {
  TempDir tmp;
  auto child = startProcess(placeTestApp(tmp.path(), "app-sleep300-exit5.exe"), tmp.path());
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_GT((*child)->pid(), 0);
  WaitResult other;
  std::thread t([&] { other = (*child)->wait(); });
  const auto start = std::chrono::steady_clock::now();
  const WaitResult first = (*child)->wait();
  t.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(first.exitCode, 5);
  EXPECT_EQ(other.exitCode, 5);
  const WaitResult again = (*child)->wait();
  EXPECT_EQ(again.exitCode, 5);
  ASSERT_TRUE(again.err);
  EXPECT_EQ(again.err->message(), "exit status 5");
}

}  // namespace
}  // namespace tarn
