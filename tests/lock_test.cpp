// The file lock and the install directory's launcher lock, with a second holder in this
// process (the lock is per open file, so that is a second holder as much as another
// process is; two processes meet in the launcher's end-to-end tests).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "launcher/install_lock.h"
#include "platform/lock.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_tree.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(FileLock, OneHolderAtATimeAndTheFileStays) {
  TempDir dir;
  const std::string path = dir.join(".tarn-launcher.lock");
  auto first = tryLockFile(path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ((*first)->path(), path);

  auto second = tryLockFile(path);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(*second, nullptr);  // busy: no lock, no error

  first->reset();
  auto third = tryLockFile(path);
  ASSERT_TRUE(third.has_value()) << third.error().message();
  EXPECT_NE(*third, nullptr);
  EXPECT_TRUE(pathExists(path));
}

TEST(FileLock, AFileThatCannotBeOpenedIsAnError) {
  TempDir dir;
  auto lock = tryLockFile(dir.join("missing/.tarn-launcher.lock"));
  ASSERT_FALSE(lock.has_value());
  EXPECT_TRUE(lock.error().isNotFound()) << lock.error().message();
}

/// A clock whose sleeps run a hook, so that a test decides what happens while the code
/// under test waits.
class HookClock final : public Clock {
 public:
  SysTime now() const override { return inner.now(); }
  void sleep(Nanos d) const override {
    inner.sleep(d);
    if (onSleep) onSleep();
  }
  FakeClock inner;
  std::function<void()> onSleep;
};

Nanos total(const std::vector<Nanos>& sleeps) {
  Nanos sum{0};
  for (Nanos d : sleeps) sum += d;
  return sum;
}

const std::string kWaitLine =
    "another launcher is running in this install dir, waiting for it to finish (at most 10m0s)";

TEST(InstallLock, AFreeLockIsTakenAtOnceWithoutALine) {
  TempDir install;
  LogCapture log;
  FakeClock clock;
  int waits = 0;
  auto lock = lockInstallDir(install.path(), clock, kLockWaitLimit, [&] { ++waits; });
  ASSERT_TRUE(lock.has_value());
  EXPECT_NE(*lock, nullptr);
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_THAT(clock.sleeps(), IsEmpty());
  EXPECT_EQ(waits, 0);
  // Held: another taker finds it busy.
  auto other = tryLockFile(install.join(".tarn-launcher.lock"));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other, nullptr);
}

TEST(InstallLock, WaitsForTheOtherLauncherSayingSoOnce) {
  TempDir install;
  auto holder = tryLockFile(install.join(".tarn-launcher.lock"));
  ASSERT_TRUE(holder.has_value() && *holder);
  LogCapture log;
  HookClock clock;
  clock.onSleep = [&] {
    if (clock.inner.sleeps().size() == 5) holder->reset();  // the other launcher ends
  };
  int waits = 0;
  auto lock = lockInstallDir(install.path(), clock, kLockWaitLimit, [&] { ++waits; });
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  EXPECT_NE(*lock, nullptr);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(total(clock.inner.sleeps()), 1s);
  EXPECT_THAT(log.lines(),
              ElementsAre(kWaitLine, "[DEBUG] install lock: acquired after waiting 1s"));
}

TEST(InstallLock, GivesUpAfterTheLimit) {
  TempDir install;
  auto holder = tryLockFile(install.join(".tarn-launcher.lock"));
  ASSERT_TRUE(holder.has_value() && *holder);
  LogCapture log;
  FakeClock clock;
  int waits = 0;
  auto lock = lockInstallDir(install.path(), clock, 2s, [&] { ++waits; });
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().message(), "timed out after 2s waiting for another launcher (lock " +
                                        install.join(".tarn-launcher.lock") + ")");
  EXPECT_EQ(total(clock.sleeps()), 2s);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(log.lines().size(), 1u);  // the waiting line, once
}

// A first install into a new directory is locked like any other: the directory is made.
// Where it cannot be made, the run goes on unlocked, with a warning.
TEST(InstallLock, AMissingInstallDirIsMadeAndLocked) {
  TempDir parent;
  LogCapture log;
  FakeClock clock;
  auto lock = lockInstallDir(parent.join("new/install"), clock);
  ASSERT_TRUE(lock.has_value()) << lock.error().message();
  EXPECT_NE(*lock, nullptr);
  EXPECT_THAT(log.lines(), IsEmpty());
  auto other = tryLockFile(parent.join("new/install/.tarn-launcher.lock"));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other, nullptr);

  writeTree(parent.path(), {{"file", "not a directory"}});
  auto unlocked = lockInstallDir(parent.join("file/install"), clock);
  ASSERT_TRUE(unlocked.has_value());
  EXPECT_EQ(*unlocked, nullptr);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0],
              ::testing::StartsWith("warning: cannot lock install dir, going on without the lock: "
                                    "open " +
                                    parent.join("file/install/.tarn-launcher.lock") + ": "));
}

}  // namespace
}  // namespace tarn
