// windows.h comes first: the other system headers depend on it.
// clang-format off
#include <windows.h>
#include <winioctl.h>
// clang-format on

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/paths.h"
#include "tests/support/temp_tree.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

std::wstring wide(const std::string& s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end())).wstring();
}

/// Holds `path` open without delete sharing, as a virus scanner would, for `hold`.
class Locker {
 public:
  Locker(const std::string& path, std::chrono::milliseconds hold) {
    h_ = ::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                       nullptr);
    EXPECT_NE(h_, INVALID_HANDLE_VALUE) << "cannot open " << path;
    t_ = std::thread([this, hold] {
      std::this_thread::sleep_for(hold);
      ::CloseHandle(h_);
    });
  }
  ~Locker() { t_.join(); }

 private:
  HANDLE h_;
  std::thread t_;
};

/// Makes `link` a junction (a directory link that needs no privilege) to `target`.
bool makeJunction(const std::string& link, const std::string& target) {
  if (!::CreateDirectoryW(wide(link).c_str(), nullptr)) return false;
  HANDLE h = ::CreateFileW(wide(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring substitute = L"\\??\\" + wide(target);
  const std::wstring print = wide(target);
  std::vector<char> buf(sizeof(DWORD) + 2 * sizeof(WORD) + 4 * sizeof(WORD) +
                        (substitute.size() + print.size() + 2) * sizeof(wchar_t));
  struct Header {
    DWORD tag;
    WORD dataLength, reserved;
    WORD substituteOffset, substituteLength, printOffset, printLength;
  };
  auto* hdr = reinterpret_cast<Header*>(buf.data());
  hdr->tag = IO_REPARSE_TAG_MOUNT_POINT;
  hdr->dataLength = static_cast<WORD>(buf.size() - 8);
  hdr->reserved = 0;
  hdr->substituteOffset = 0;
  hdr->substituteLength = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  hdr->printOffset = static_cast<WORD>(hdr->substituteLength + sizeof(wchar_t));
  hdr->printLength = static_cast<WORD>(print.size() * sizeof(wchar_t));
  auto* names = reinterpret_cast<wchar_t*>(buf.data() + sizeof(Header));
  std::copy(substitute.begin(), substitute.end(), names);
  names[substitute.size()] = L'\0';
  std::copy(print.begin(), print.end(), names + substitute.size() + 1);
  names[substitute.size() + 1 + print.size()] = L'\0';
  DWORD returned = 0;
  const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(),
                                    static_cast<DWORD>(buf.size()), nullptr, 0, &returned, nullptr);
  ::CloseHandle(h);
  if (!ok) ::RemoveDirectoryW(wide(link).c_str());
  return ok != 0;
}

TEST(FileOpsWin32, ReadDirSortsByUtf8BytesAndNamesRoundTrip) {
  TempDir tmp;
  FileOps& ops = realFileOps();
  const std::string names[] = {"b", "C", "a.b", "\xc3\xa9", "\xe4\xb8\xad\xe6\x96\x87.txt", "Z"};
  for (const std::string& n : names) ASSERT_TRUE(ops.writeFile(tmp.join(n), n, 0644));
  ASSERT_TRUE(ops.mkdirAll(tmp.join("dir"), 0755));
  auto entries = ops.readDir(tmp.path());
  ASSERT_TRUE(entries) << entries.error().message();
  std::vector<std::string> got;
  for (const DirEntry& e : *entries) {
    got.push_back(e.name);
    EXPECT_EQ(e.type, e.name == "dir" ? FileType::Directory : FileType::Regular) << e.name;
    if (e.name != "dir") {
      EXPECT_EQ(*ops.readFile(tmp.join(e.name)), e.name);
    }
  }
  EXPECT_THAT(got, ::testing::ElementsAre("C", "Z", "a.b", "b", "dir", "\xc3\xa9",
                                          "\xe4\xb8\xad\xe6\x96\x87.txt"));
}

TEST(FileOpsWin32, RenameReplacesAFileButNotADirectory) {
  TempDir tmp;
  FileOps& ops = realFileOps();
  writeTree(tmp.path(), {{"a", "new"}, {"b", "old"}, {"d/x", "x"}, {"e", "e"}});
  ASSERT_TRUE(ops.rename(tmp.join("a"), tmp.join("b")));
  EXPECT_EQ(readFileOrEmpty(tmp.join("b")), "new");
  EXPECT_FALSE(pathExists(tmp.join("a")));
  const auto start = std::chrono::steady_clock::now();
  Status s = ops.rename(tmp.join("e"), tmp.join("d"));
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(),
              StartsWith("rename " + tmp.join("e") + " " + tmp.join("d") + ": "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);  // no waiting for a lock
  EXPECT_EQ(readFileOrEmpty(tmp.join("d/x")), "x");
}

// A file held for a moment by another process: rename and remove wait for it briefly.
TEST(FileOpsWin32, LockedFilesAreRetriedWithinTheBudget) {
  TempDir tmp;
  FileOps& ops = realFileOps();
  writeTree(tmp.path(), {{"target", "old"}, {"src", "new"}, {"victim", "v"}});
  {
    const auto start = std::chrono::steady_clock::now();
    Locker lock(tmp.join("target"), 300ms);
    Status s = ops.rename(tmp.join("src"), tmp.join("target"));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  }
  EXPECT_EQ(readFileOrEmpty(tmp.join("target")), "new");
  {
    Locker lock(tmp.join("victim"), 300ms);
    Status s = ops.remove(tmp.join("victim"));
    ASSERT_TRUE(s) << s.error().message();
  }
  EXPECT_FALSE(pathExists(tmp.join("victim")));

  // Held for longer than the budget: the failure stands after about two seconds.
  writeTree(tmp.path(), {{"src", "newer"}});
  const auto start = std::chrono::steady_clock::now();
  Locker lock(tmp.join("target"), 4s);
  Status s = ops.rename(tmp.join("src"), tmp.join("target"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(),
              StartsWith("rename " + tmp.join("src") + " " + tmp.join("target") + ": "));
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 3500ms);
}

TEST(FileOpsWin32, ReadOnlyIsTheOnlyModeBit) {
  TempDir tmp;
  FileOps& ops = realFileOps();
  const std::string f = tmp.join("state.json");
  ASSERT_TRUE(ops.writeFile(f, "x", 0444));
  EXPECT_EQ(ops.stat(f)->mode, 0444u);
  ASSERT_TRUE(ops.chmod(f, 0644));  // 0644 leaves the file writable
  EXPECT_EQ(ops.stat(f)->mode, 0666u);
  ASSERT_TRUE(ops.writeFile(f, "y", 0644));
  EXPECT_EQ(readFileOrEmpty(f), "y");
  EXPECT_EQ(ops.stat(tmp.path())->mode, 0777u);

  // Removal ignores the read-only attribute, like unlink ignores a file's mode.
  ASSERT_TRUE(ops.chmod(f, 0444));
  ASSERT_TRUE(ops.remove(f));
  EXPECT_FALSE(pathExists(f));
  ASSERT_TRUE(ops.mkdirAll(tmp.join("tree/a"), 0755));
  ASSERT_TRUE(ops.writeFile(tmp.join("tree/a/ro.dll"), "x", 0444));
  ASSERT_TRUE(ops.removeAll(tmp.join("tree")));
  EXPECT_FALSE(pathExists(tmp.join("tree")));
}

TEST(FileOpsWin32, PathsLongerThanMaxPath) {
  TempDir tmp;
  FileOps& ops = realFileOps();
  std::string dir = tmp.path();
  while (dir.size() < 300) dir += "\\a-fairly-long-directory-name";
  ASSERT_TRUE(ops.mkdirAll(dir, 0755));
  const std::string f = dir + "\\file.txt";
  ASSERT_TRUE(ops.writeFile(f, "deep", 0644));
  EXPECT_EQ(*ops.readFile(f), "deep");
  EXPECT_EQ(ops.stat(f)->size, 4);
  ASSERT_TRUE(ops.rename(f, dir + "\\moved.txt"));
  auto entries = ops.readDir(dir);
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "moved.txt");
  ASSERT_TRUE(ops.removeAll(tmp.join("a-fairly-long-directory-name")));
  EXPECT_FALSE(pathExists(tmp.join("a-fairly-long-directory-name")));
}

TEST(FileOpsWin32, JunctionsAreLinksAndNeverFollowedOnRemoval) {
  TempDir tmp;
  FileOps& ops = realFileOps();
  writeTree(tmp.path(), {{"outside/keep.txt", "keep"}, {"tree/own.txt", "own"}});
  if (!makeJunction(tmp.join("tree\\link"), tmp.join("outside"))) {
    GTEST_SKIP() << "this system cannot make junctions";
  }
  EXPECT_EQ(ops.lstat(tmp.join("tree\\link"))->type, FileType::Symlink);
  EXPECT_EQ(ops.stat(tmp.join("tree\\link"))->type, FileType::Directory);
  auto entries = ops.readDir(tmp.join("tree"));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].type, FileType::Symlink);
  ASSERT_TRUE(ops.removeAll(tmp.join("tree")));
  EXPECT_FALSE(pathExists(tmp.join("tree")));
  EXPECT_EQ(readFileOrEmpty(tmp.join("outside\\keep.txt")), "keep");
}

TEST(FileOpsWin32, RealPathTempDirAndErrors) {
  TempDir tmp;
  FileOps& ops = realFileOps();
  writeTree(tmp.path(), {{"Sub/File.txt", "x"}});
  auto real = ops.realPath(tmp.join("sub\\FILE.TXT"));
  ASSERT_TRUE(real) << real.error().message();
  EXPECT_TRUE(paths::sameName(*real, tmp.join("Sub\\File.txt"))) << *real;
  EXPECT_FALSE(real->starts_with("\\\\?\\")) << *real;

  const std::string temp = ops.tempDir();
  EXPECT_TRUE(paths::isAbs(temp)) << temp;
  EXPECT_NE(temp.back(), '\\');

  for (const std::string& missing : {tmp.join("missing.txt"), tmp.join("no\\such\\dir.txt")}) {
    SCOPED_TRACE(missing);
    auto r = ops.readFile(missing);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("open " + missing + ": "));
    EXPECT_TRUE(r.error().isNotFound());
    auto st = ops.lstat(missing);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().isNotFound());
    Status rm = ops.remove(missing);
    ASSERT_FALSE(rm);
    EXPECT_TRUE(rm.error().isNotFound());
    EXPECT_TRUE(ops.removeAll(missing));
  }
}

TEST(FileOpsWin32, CreateTempAndAppend) {
  TempDir tmp;
  FileOps& ops = realFileOps();
  auto a = ops.createTemp(tmp.path(), ".tarn-update-state-*.tmp");
  auto b = ops.createTemp(tmp.path(), ".tarn-update-state-*.tmp");
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->path(), (*b)->path());
  EXPECT_THAT((*a)->path(), StartsWith(tmp.path() + "\\.tarn-update-state-"));
  EXPECT_TRUE((*a)->path().ends_with(".tmp"));
  ASSERT_TRUE((*a)->write("doc"));
  ASSERT_TRUE((*a)->sync());
  ASSERT_TRUE((*a)->close());
  EXPECT_EQ(readFileOrEmpty((*a)->path()), "doc");
  EXPECT_FALSE(ops.createTemp(tmp.path(), "a\\b*"));

  const std::string log = tmp.join("launcher.log");
  for (const char* line : {"one\n", "two\n"}) {
    auto f = ops.openAppend(log, 0644);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->write(line));
    ASSERT_TRUE((*f)->close());
  }
  EXPECT_EQ(readFileOrEmpty(log), "one\ntwo\n");
}

}  // namespace
}  // namespace tarn
