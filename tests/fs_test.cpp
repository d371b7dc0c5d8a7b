/*
 * Tests the file operations from realFileOps and the fault-injecting FaultyFileOps, each test in
 * its own TempDir. Trees are built with writeTree, where a key ending in "/" is a directory and a
 * value starting with "->" is a symlink target. Results are compared through snapshotTree, which
 * lists directories with a trailing "/", or against exact error texts of the form "op path:
 * reason". The process umask is the only state that crosses tests, and ScopedUmask restores it.
 */
#include "platform/fs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "tests/support/faulty_fs.h"
#include "tests/support/temp_tree.h"

namespace tarn {
namespace {

using ::testing::ElementsAre;
using Op = FaultyFileOps::Op;

/// Sets the process umask for one scope.
class ScopedUmask {
 public:
  // umask returns the previous mask, so one call both installs the new mask and captures the old
  // one for the destructor to restore. The mask is process-wide, not per thread.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// The victim tree links to a sibling directory, a file and a nested directory outside itself, and
// also holds a dangling link and an empty directory. The outside tree must be unchanged
// afterwards, so removeAll has to delete each link rather than descend through it.
TEST(FileOps, RemoveAllNeverFollowsLinksOutOfTheTree) {
  TempDir tmp;
  const std::string outside = tmp.join("outside");
  const std::string victim = tmp.join("victim");
  writeTree(outside, {{"keep.txt", "precious"}, {"sub/deep.txt", "also precious"}});
  writeTree(victim, {
                        {"a/b/c.txt", "x"},
                        {"a/to-dir", "->" + outside},
                        {"a/to-file", "->" + outside + "/keep.txt"},
                        {"a/b/to-sub", "->" + outside + "/sub"},
                        {"dangling", "->/nonexistent/target"},
                        {"empty/", ""},
                    });
  const Tree before = snapshotTree(outside);
  // The three entries are keep.txt, sub/ and sub/deep.txt, since snapshots list directories as
  // entries of their own.
  ASSERT_EQ(before.size(), 3u);

  ASSERT_TRUE(realFileOps().removeAll(victim));

  EXPECT_FALSE(pathExists(victim));
  EXPECT_EQ(snapshotTree(outside), before);
}

// Removing "link" must leave real/ and real/f.txt in place, so only the link entry is deleted.
TEST(FileOps, RemoveAllOfALinkRemovesOnlyTheLink) {
  TempDir tmp;
  writeTree(tmp.path(), {{"real/f.txt", "data"}, {"link", "->real"}});

  ASSERT_TRUE(realFileOps().removeAll(tmp.join("link")));

  EXPECT_EQ(snapshotTree(tmp.path()), (Tree{{"real/", ""}, {"real/f.txt", "data"}}));
}

// A missing path, a path below a missing directory and the empty string all count as success, so
// callers can remove without checking first.
TEST(FileOps, RemoveAllOfMissingPathIsSuccess) {
  TempDir tmp;
  EXPECT_TRUE(realFileOps().removeAll(tmp.join("missing")));
  EXPECT_TRUE(realFileOps().removeAll(tmp.join("missing/below")));
  EXPECT_TRUE(realFileOps().removeAll(""));
}

// Under umask 0077, a requested 0644 would become 0600 if the umask were applied, so an exact
// match shows the mode is applied in full. The cases with an existing file also check that its
// mode is changed in both directions.
TEST(FileOps, WriteFileSetsModeExactlyWhateverTheUmask) {
  TempDir tmp;
  ScopedUmask mask(0077);
  struct Case {
    const char* name;
    // Zero means no file exists before writeFile, so the create path is tested.
    uint32_t existingMode;  // 0 = no file before
    uint32_t mode;
  } cases[] = {
      {"new644", 0, 0644},
      {"new755", 0, 0755},
      {"old600to755", 0600, 0755},
      {"old777to644", 0777, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = tmp.join(c.name);
    if (c.existingMode != 0) {
      // The old content is longer than "new", so reading back exactly "new" shows the file is
      // truncated rather than overwritten in place.
      writeTree(tmp.path(), {{c.name, "old content that is longer"}});
      ASSERT_EQ(::chmod(p.c_str(), c.existingMode), 0);
    }
    ASSERT_TRUE(realFileOps().writeFile(p, "new", c.mode));
    EXPECT_EQ(fileMode(p), c.mode);
    EXPECT_EQ(readFileOrEmpty(p), "new");
  }
}

// Twenty calls with the same pattern must give twenty distinct paths, each with mode 0600, and
// each must be writable in parts.
TEST(FileOps, CreateTempIsExclusiveAndFollowsThePattern) {
  TempDir tmp;
  auto& ops = realFileOps();
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    auto f = ops.createTemp(tmp.path(), "app.exe.*.tmp");
    ASSERT_TRUE(f) << f.error().message();
    const std::string& p = (*f)->path();
    EXPECT_TRUE(p.starts_with(tmp.path() + "/app.exe.")) << p;
    EXPECT_TRUE(p.ends_with(".tmp")) << p;
    // The pattern with the '*' simply removed is "app.exe..tmp", so a longer path shows the random
    // part is not empty.
    EXPECT_GT(p.size(), (tmp.path() + "/app.exe..tmp").size()) << p;
    EXPECT_EQ(fileMode(p), 0600u);
    names.insert(p);
    ASSERT_TRUE((*f)->write("part1,"));
    ASSERT_TRUE((*f)->write("part2"));
    ASSERT_TRUE((*f)->sync());
    ASSERT_TRUE((*f)->close());
    // close can be called again after success, but a write after close must fail.
    EXPECT_TRUE((*f)->close()) << "a second close is harmless";
    EXPECT_FALSE((*f)->write("late"));
    EXPECT_EQ(readFileOrEmpty(p), "part1,part2");
  }
  EXPECT_EQ(names.size(), 20u);

  // Without a '*' the random part goes at the end; only the last '*' is replaced.
  auto plain = ops.createTemp(tmp.path(), "plain");
  ASSERT_TRUE(plain);
  EXPECT_TRUE((*plain)->path().starts_with(tmp.path() + "/plain"));
  EXPECT_GT((*plain)->path().size(), (tmp.path() + "/plain").size());
  // With two stars, only the last one is replaced, so the path keeps the literal "a*b" and still
  // ends in "c".
  auto two = ops.createTemp(tmp.path(), "a*b*c");
  ASSERT_TRUE(two);
  EXPECT_TRUE((*two)->path().starts_with(tmp.path() + "/a*b")) << (*two)->path();
  EXPECT_TRUE((*two)->path().ends_with("c"));

  // A '/' in the pattern is rejected, and the message names the pattern, not the directory.
  auto bad = ops.createTemp(tmp.path(), "x/*");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "createtemp x/*: pattern contains path separator");

  // In a missing directory the error is not-found and names the attempted file, dir/f followed by
  // its random part.
  auto missing = ops.createTemp(tmp.join("missing"), "f*");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound());
  EXPECT_TRUE(missing.error().message().starts_with("open " + tmp.join("missing/f")))
      << missing.error().message();
  EXPECT_TRUE(missing.error().message().ends_with(": no such file or directory"));
}

TEST(FileOps, RenameReplacesAFileButNotADirectory) {
  // replaceTransient must behave as rename in every case; only its cost differs.
  using Move = Status (FileOps::*)(const std::string&, const std::string&);
  // Both members are driven through one pointer-to-member loop, so every case in the body checks
  // rename and replaceTransient alike.
  for (const auto& [name, move] : {std::pair<const char*, Move>{"rename", &FileOps::rename},
                                   {"replaceTransient", &FileOps::replaceTransient}}) {
    SCOPED_TRACE(name);
    TempDir tmp;
    writeTree(tmp.path(), {{"new", "new content"}, {"old", "old content"}, {"dir/x", "x"},
                           {"fresh.tmp", "fresh"}, {"over-link", "replaces the link"}});
    // The link has an absolute target, and the expected snapshot still shows dir/x as "x", so
    // moving onto "link" replaces the link itself and not its target.
    ASSERT_EQ(::symlink(tmp.join("dir/x").c_str(), tmp.join("link").c_str()), 0);
    auto& ops = realFileOps();

    ASSERT_TRUE((ops.*move)(tmp.join("new"), tmp.join("old")));
    ASSERT_TRUE((ops.*move)(tmp.join("fresh.tmp"), tmp.join("fresh")));
    ASSERT_TRUE((ops.*move)(tmp.join("over-link"), tmp.join("link")));
    EXPECT_EQ(snapshotTree(tmp.path()), (Tree{{"dir/", ""},
                                              {"dir/x", "x"},
                                              {"fresh", "fresh"},
                                              {"link", "replaces the link"},
                                              {"old", "new content"}}));

    // Moving a file onto a directory must fail with this text and leave both the source and the
    // directory's contents intact.
    auto onDir = (ops.*move)(tmp.join("old"), tmp.join("dir"));
    ASSERT_FALSE(onDir);
    EXPECT_EQ(onDir.error().message(),
              "rename " + tmp.join("old") + " " + tmp.join("dir") + ": file exists");
    EXPECT_EQ(readFileOrEmpty(tmp.join("old")), "new content");
    EXPECT_EQ(readFileOrEmpty(tmp.join("dir/x")), "x");
  }
}

// Each case calls the operation twice, once for its message and once for its not-found flag, so
// every failing call here must fail the same way when repeated.
TEST(FileOps, ErrorTextsAndNotFound) {
  TempDir tmp;
  writeTree(tmp.path(), {{"file", "x"}, {"full/inner", "y"}, {"emptydir/", ""}});
  auto& ops = realFileOps();
  const std::string missing = tmp.join("missing");
  const std::string file = tmp.join("file");
  const std::string full = tmp.join("full");
  // A success maps to "<ok>", so an unexpected success shows as a text mismatch instead of
  // reaching error() on a success.
  auto msg = [](const auto& r) { return r ? std::string("<ok>") : r.error().message(); };
  auto notFound = [](const auto& r) { return !r && r.error().isNotFound(); };
  struct Case {
    const char* what;
    std::string got;
    bool gotNotFound;
    std::string want;
    bool wantNotFound;
  };
  // isNotFound is expected for "not a directory" as well as "no such file" cases, while "is a
  // directory" and "directory not empty" are not not-found.
  const Case cases[] = {
      {"readFile missing", msg(ops.readFile(missing)), notFound(ops.readFile(missing)),
       "open " + missing + ": no such file or directory", true},
      {"readFile dir", msg(ops.readFile(full)), notFound(ops.readFile(full)),
       "read " + full + ": is a directory", false},
      {"stat missing", msg(ops.stat(missing)), notFound(ops.stat(missing)),
       "stat " + missing + ": no such file or directory", true},
      {"lstat below file", msg(ops.lstat(file + "/x")), notFound(ops.lstat(file + "/x")),
       "lstat " + file + "/x: not a directory", true},
      {"readDir missing", msg(ops.readDir(missing)), notFound(ops.readDir(missing)),
       "open " + missing + ": no such file or directory", true},
      {"remove non-empty dir", msg(ops.remove(full)), notFound(ops.remove(full)),
       "remove " + full + ": directory not empty", false},
      {"remove missing", msg(ops.remove(missing)), notFound(ops.remove(missing)),
       "remove " + missing + ": no such file or directory", true},
      {"mkdirAll over file", msg(ops.mkdirAll(file, 0755)), notFound(ops.mkdirAll(file, 0755)),
       "mkdir " + file + ": not a directory", true},
      {"mkdirAll below file", msg(ops.mkdirAll(file + "/a/b", 0755)),
       notFound(ops.mkdirAll(file + "/a/b", 0755)), "mkdir " + file + ": not a directory", true},
      {"rename missing", msg(ops.rename(missing, file)), notFound(ops.rename(missing, file)),
       "rename " + missing + " " + file + ": no such file or directory", true},
      {"writeFile into missing dir", msg(ops.writeFile(missing + "/f", "x", 0644)),
       notFound(ops.writeFile(missing + "/f", "x", 0644)),
       "open " + missing + "/f: no such file or directory", true},
      {"realPath missing", msg(ops.realPath(missing)), notFound(ops.realPath(missing)),
       "realpath " + missing + ": no such file or directory", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
    EXPECT_EQ(c.gotNotFound, c.wantNotFound);
  }
}

// remove deletes the link to d without touching d, then deletes d once it is empty.
TEST(FileOps, RemoveDeletesFilesLinksAndEmptyDirectories) {
  TempDir tmp;
  writeTree(tmp.path(), {{"f", "x"}, {"d/", ""}, {"l", "->d"}, {"keep", "k"}});
  auto& ops = realFileOps();
  EXPECT_TRUE(ops.remove(tmp.join("f")));
  EXPECT_TRUE(ops.remove(tmp.join("l")));
  EXPECT_TRUE(ops.remove(tmp.join("d")));
  EXPECT_EQ(snapshotTree(tmp.path()), (Tree{{"keep", "k"}}));
}

// The expected order is bytewise: "B" (0x42) sorts before "a" (0x61), "a" before "a.b" because it
// is a prefix, and the two-byte name sorts last because its first byte, 0xc3, is above every ASCII
// byte. "link" must report Symlink, not Directory.
TEST(FileOps, ReadDirIsSortedAndDoesNotFollowLinks) {
  TempDir tmp;
  writeTree(tmp.path(), {{"b", ""},
                         {"a", ""},
                         {"B", ""},
                         {"dir/x", ""},
                         {"link", "->dir"},
                         {"\xc3\xa9", ""},
                         {"a.b", ""}});
  auto entries = realFileOps().readDir(tmp.path());
  ASSERT_TRUE(entries);
  std::vector<std::pair<std::string, FileType>> got;
  for (const auto& e : *entries) got.emplace_back(e.name, e.type);
  EXPECT_THAT(got, ElementsAre(std::pair{std::string("B"), FileType::Regular},
                               std::pair{std::string("a"), FileType::Regular},
                               std::pair{std::string("a.b"), FileType::Regular},
                               std::pair{std::string("b"), FileType::Regular},
                               std::pair{std::string("dir"), FileType::Directory},
                               std::pair{std::string("link"), FileType::Symlink},
                               std::pair{std::string("\xc3\xa9"), FileType::Regular}));
}

TEST(FileOps, StatFollowsLinksAndLstatDoesNot) {
  TempDir tmp;
  writeTree(tmp.path(), {{"f", "12345"}, {"l", "->f"}});
  auto& ops = realFileOps();
  // Through the link, stat sees the five-byte regular file, while lstat reports the link itself.
  auto st = ops.stat(tmp.join("l"));
  auto lst = ops.lstat(tmp.join("l"));
  ASSERT_TRUE(st);
  ASSERT_TRUE(lst);
  EXPECT_EQ(st->type, FileType::Regular);
  EXPECT_EQ(st->size, 5);
  EXPECT_EQ(st->mode, 0644u);
  EXPECT_EQ(lst->type, FileType::Symlink);
}

TEST(FileOps, MkdirAllCreatesParentsAndAcceptsExistingDirectories) {
  TempDir tmp;
  auto& ops = realFileOps();
  // The trailing slash is accepted, and repeating mkdirAll on an existing "a/b" is not an error.
  ASSERT_TRUE(ops.mkdirAll(tmp.join("a/b/c/"), 0755));
  ASSERT_TRUE(ops.mkdirAll(tmp.join("a/b"), 0755));
  writeTree(tmp.path(), {{"l", "->a"}});
  // "l/b/d" resolves through the link, so d appears under a/b and the link entry stays as it was.
  ASSERT_TRUE(ops.mkdirAll(tmp.join("l/b/d"), 0755));
  EXPECT_EQ(snapshotTree(tmp.path()),
            (Tree{{"a/", ""}, {"a/b/", ""}, {"a/b/c/", ""}, {"a/b/d/", ""}, {"l", "->a"}}));
}

TEST(FileOps, OpenAppendAppends) {
  TempDir tmp;
  const std::string p = tmp.join("log.txt");
  // Each pass opens the file afresh, so the second open must append rather than truncate.
  for (const char* part : {"one\n", "two\n"}) {
    auto f = realFileOps().openAppend(p, 0644);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->write(part));
    ASSERT_TRUE((*f)->close());
  }
  EXPECT_EQ(readFileOrEmpty(p), "one\ntwo\n");
}

TEST(FaultyFileOps, FailsTheNthRenameOnly) {
  TempDir tmp;
  writeTree(tmp.path(), {{"1", "1"}, {"2", "2"}, {"3", "3"}, {"4", "4"}});
  FaultyFileOps ops;
  // Only the third rename call fails, with the default input/output error. It is still counted and
  // logged, but file 3 stays where it was.
  ops.failNth(Op::Rename, 3);
  std::vector<std::string> results;
  for (const char* n : {"1", "2", "3", "4"}) {
    auto s = ops.rename(tmp.join(n), tmp.join(std::string(n) + ".moved"));
    results.push_back(s ? "ok" : s.error().message());
  }
  EXPECT_THAT(results, ElementsAre("ok", "ok",
                                   "rename " + tmp.join("3") + " " + tmp.join("3.moved") +
                                       ": input/output error",
                                   "ok"));
  // calls counts every call, including the failed one, while failures counts only the injected
  // ones.
  EXPECT_EQ(ops.calls(Op::Rename), 4);
  EXPECT_EQ(ops.failures(), 1);
  EXPECT_EQ(snapshotTree(tmp.path()),
            (Tree{{"1.moved", "1"}, {"2.moved", "2"}, {"3", "3"}, {"4.moved", "4"}}));
  EXPECT_EQ(ops.log().at(2), "rename " + tmp.join("3") + " " + tmp.join("3.moved"));
}

TEST(FaultyFileOps, FailsByPathWithTheChosenError) {
  TempDir tmp;
  FaultyFileOps ops;
  // Each rule matches an operation kind and text in the call's paths. "target" matches the rename
  // destination, Op::Any lets "/gone" fail the stat, and a.txt matches no rule.
  ops.failPath(Op::WriteFile, "/b.txt", ENOSPC);
  ops.failPath(Op::Any, "/gone", ENOENT);
  ops.failPath(Op::Rename, "target", Error("custom failure"));

  EXPECT_TRUE(ops.writeFile(tmp.join("a.txt"), "a", 0644));
  auto b = ops.writeFile(tmp.join("b.txt"), "b", 0644);
  ASSERT_FALSE(b);
  // An errno rule gives the same message form a real failure would, and sysCode returns that
  // errno.
  EXPECT_EQ(b.error().message(), "open " + tmp.join("b.txt") + ": no space left on device");
  EXPECT_EQ(b.error().sysCode(), ENOSPC);
  // An injected failure stops the call before it reaches the disk, so no file is created.
  EXPECT_FALSE(pathExists(tmp.join("b.txt"))) << "a failed call must not reach the disk";

  auto gone = ops.stat(tmp.join("gone"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().isNotFound());

  auto r = ops.rename(tmp.join("a.txt"), tmp.join("target"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "custom failure");
  // The four calls are two writeFiles, one stat and one rename; failed calls are counted too.
  EXPECT_EQ(ops.calls(Op::Any), 4);
}

// Op::Inspect is one counter shared by stat and lstat. Its second call is the lstat, so only that
// one fails, and the log shows that file methods on a created temp file are also logged by path.
TEST(FaultyFileOps, FailsWritesOfTemporaryFilesAndCountsInspections) {
  TempDir tmp;
  FaultyFileOps ops;
  ops.failNth(Op::Sync, 1);
  ops.failNth(Op::Inspect, 2);
  auto f = ops.createTemp(tmp.path(), "x*.tmp");
  ASSERT_TRUE(f);
  EXPECT_TRUE((*f)->write("data"));
  auto s = (*f)->sync();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "sync " + (*f)->path() + ": input/output error");
  // close still succeeds after a failed sync.
  EXPECT_TRUE((*f)->close());

  EXPECT_TRUE(ops.stat(tmp.path()));
  EXPECT_FALSE(ops.lstat(tmp.path()));
  EXPECT_TRUE(ops.stat(tmp.path()));
  EXPECT_EQ(ops.calls(Op::Inspect), 3);
  EXPECT_EQ(ops.calls(Op::Stat), 2);
  EXPECT_THAT(ops.log(),
              ElementsAre("createTemp " + tmp.path() + " x*.tmp", "write " + (*f)->path(),
                          "sync " + (*f)->path(), "close " + (*f)->path(), "stat " + tmp.path(),
                          "lstat " + tmp.path(), "stat " + tmp.path()));
}

// TempDir deletes its tree when it goes out of scope, which is checked once the inner block ends.
TEST(TempTree, SnapshotRoundTripsWriteTree) {
  std::string root;
  {
    TempDir tmp;
    root = tmp.path();
    writeTree(root, {{"a/b.txt", "content"}, {"e/", ""}, {"l", "->a/b.txt"}, {"z", ""}});
    EXPECT_EQ(
        snapshotTree(root),
        (Tree{{"a/", ""}, {"a/b.txt", "content"}, {"e/", ""}, {"l", "->a/b.txt"}, {"z", ""}}));
  }
  EXPECT_FALSE(pathExists(root));
}

}  // namespace
}  // namespace tarn
