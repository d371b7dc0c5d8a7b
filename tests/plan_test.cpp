#include "launcher/plan.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/paths.h"
#include "platform/sha256.h"
#include "tests/support/faulty_fs.h"
#include "tests/support/temp_tree.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tarn {
namespace {

struct FileSpec {
  std::string path;
  std::string content;  // the manifest digest is this content's
  bool upperDigest = false;
};

Manifest manifestOf(const std::map<std::string, std::vector<FileSpec>>& components) {
  Manifest m;
  m.Schema = 1;
  m.Compression = "zstd";
  for (const auto& [id, files] : components) {
    Component& c = m.Components[id];
    for (const auto& spec : files) {
      File f;
      f.Path = spec.path;
      f.SHA256 = sha256Hex(spec.content);
      if (spec.upperDigest) {
        for (char& ch : f.SHA256) ch = static_cast<char>(std::toupper(ch));
      }
      f.Size = static_cast<int64_t>(spec.content.size());
      f.URL = "/blobs/" + f.SHA256;
      c.Files.push_back(f);
    }
  }
  return m;
}

/// "<component>:<path>" of every action, checking each Dest on the way.
std::vector<std::string> actionNames(const Plan& plan, const std::string& installDir) {
  std::vector<std::string> out;
  for (const Action& a : plan.Actions) {
    const auto root = installRoot(a.Component);
    EXPECT_TRUE(root);
    EXPECT_EQ(a.Dest, paths::join(installDir, paths::fromSlash(*root + "/" + a.File.Path)));
    out.push_back(a.Component + ":" + a.File.Path);
  }
  return out;
}

/// Deletions relative to the install directory, "/"-separated.
std::vector<std::string> relativeDeletions(const Plan& plan, const std::string& installDir) {
  std::vector<std::string> out;
  const std::string prefix = installDir + paths::kSeparator;
  for (const std::string& d : plan.Deletions) {
    EXPECT_TRUE(d.starts_with(prefix)) << d;
    out.push_back(paths::toSlash(d.substr(std::min(prefix.size(), d.size()))));
  }
  return out;
}

TEST(Plan, Diff) {
  const std::string v1 = "version one", v2 = "version two";
  struct Case {
    const char* name;
    Tree disk;
    std::map<std::string, std::vector<FileSpec>> components;
    std::vector<std::string> wantActions;
    std::vector<std::string> wantDeletions;
    int64_t wantUnchanged = 0;
    std::vector<std::string> wantStaging = {};
  } cases[] = {
      {"nothing installed yet",
       {},
       {{"tools", {{"a.exe", v1}, {"lib/b.dll", v1}}}, {"frontend", {{"index.html", v1}}}},
       {"frontend:index.html", "tools:a.exe", "tools:lib/b.dll"},
       {},
       0},
      {"unchanged, changed and missing",
       {{"tools/same.txt", v1}, {"tools/changed.txt", v1}, {"tools/sub/nested.txt", v2}},
       {{"tools",
         {{"same.txt", v1}, {"changed.txt", v2}, {"missing.txt", v1}, {"sub/nested.txt", v2}}}},
       {"tools:changed.txt", "tools:missing.txt"},
       {},
       2},
      {"upper-case digests never match",
       {{"tools/a.txt", v1}},
       {{"tools", {{"a.txt", v1, true}}}},
       {"tools:a.txt"},
       {},
       0},
      {"obsolete files and dot-directories",
       {{"tools/old.dll", v1},
        {"tools/.cache/old.dll", v1},
        {"tools/.env", v1},
        {"tools/sub/.git/config", v1},
        {"tools/sub/deeper/made-by-app.log", v1},
        {"tools/keep.txt", v1}},
       {{"tools", {{"keep.txt", v1}}}},
       {},
       {"tools/.env", "tools/old.dll", "tools/sub/deeper/made-by-app.log"},
       1},
      {"a directory where a file belongs",
       {{"tools/x/y.txt", v1}, {"tools/x/z/w.txt", v1}},
       {{"tools", {{"x", v1}}}},
       {"tools:x"},
       {"tools/x/y.txt", "tools/x/z/w.txt"},
       0},
      {"empty directories stay",
       {{"tools/empty/", ""}, {"tools/a/b/", ""}},
       {{"tools", {}}},
       {},
       {},
       0},
      {"component order and prefix-sharing ids",
       {{"tools/t-old", v1},
        {"frontend/dist/f-old", v1},
        {"components/attachments/x/x-old", v1},
        {"components/attachments/x-y/shared.txt", v1},
        {"components/attachments/x/shared.txt", v2}},
       {{"tools", {{"t", v1}}},
        {"frontend", {{"f", v1}}},
        {"attachment.x", {{"shared.txt", v2}, {"x", v1}}},
        {"attachment.x-y", {{"shared.txt", v1}}}},
       {"attachment.x:x", "frontend:f", "tools:t"},
       {"components/attachments/x/x-old", "frontend/dist/f-old", "tools/t-old"},
       2},
      {"files of other install roots are not touched",
       {{"components/agent/src/a.py", v1}, {"components/officecli/o.exe", v1}, {"other/x", v1}},
       {{"officecli", {{"o.exe", v1}}}},
       {},
       {},
       1},
      {"staging files of an interrupted install are never obsolete",
       {{"tools/.tarn-new-123", v1},
        {"tools/sub/.tarn-new-9", v1},
        {"tools/old", v1},
        {"tools/.tarn-new-listed", v1},
        {"tools/x.tarn-new-1", v1}},
       {{"tools", {{".tarn-new-listed", v1}}}},
       {},
       {"tools/old", "tools/x.tarn-new-1"},
       1,
       {"tools/.tarn-new-123", "tools/sub/.tarn-new-9"}},
      {"a file where the component directory belongs",
       {{"tools", v1}},
       {{"tools", {{"a", v1}}}},
       {"tools:a"},
       {"tools"},
       0},
#ifndef _WIN32
      {"a symbolic link is listed, never followed",
       {{"elsewhere/inner.txt", v1},
        {"elsewhere/target.txt", v1},
        {"tools/dirlink", "->../elsewhere"},
        {"tools/wanted-link", "->../elsewhere/target.txt"},
        {"tools/dangling", "->nowhere"}},
       {{"tools", {{"wanted-link", v1}}}},
       {},
       {"tools/dangling", "tools/dirlink"},
       1},
      {"a linked component directory is walked",
       {{"real-tools/old", v1}, {"real-tools/a", v1}, {"tools", "->real-tools"}},
       {{"tools", {{"a", v1}}}},
       {},
       {"tools/old"},
       1},
      // Names are compared exactly where the file system tells letter case apart.
      {"letter case counts",
       {{"tools/Bin/x.dll", v1}},
       {{"tools", {{"bin/x.dll", v1}}}},
       {"tools:bin/x.dll"},
       {"tools/Bin/x.dll"},
       0},
#else
      // A file found under its manifest path in another letter case is never obsolete.
      {"letter case is ignored",
       {{"tools/Bin/X.dll", v1}, {"tools/Bin/Old.dll", v1}},
       {{"tools", {{"bin/x.dll", v1}}}},
       {},
       {"tools/Bin/Old.dll"},
       1},
      {"letter case is ignored beyond ASCII",
       {{"tools/\xc3\x89T\xc3\x89/X.dll", v1}},         // ÉTÉ
       {{"tools", {{"\xc3\xa9t\xc3\xa9/x.dll", v1}}}},  // été
       {},
       {},
       1},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeTree(dir.path(), c.disk);
    const Tree before = snapshotTree(dir.path());
    const auto plan = diff(manifestOf(c.components), dir.path());
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(actionNames(*plan, dir.path()), c.wantActions);
    EXPECT_EQ(relativeDeletions(*plan, dir.path()), c.wantDeletions);
    EXPECT_EQ(plan->Unchanged, c.wantUnchanged);
    std::vector<std::string> staging;
    for (const StagingLeftover& s : plan->Staging) {
      EXPECT_EQ(s.Root, dir.join("tools"));
      staging.push_back(paths::toSlash(s.Path.substr(dir.path().size() + 1)));
    }
    EXPECT_EQ(staging, c.wantStaging);
    EXPECT_EQ(snapshotTree(dir.path()), before) << "diff must not change the disk";
  }
}

TEST(Plan, ActionCarriesTheWholeRecord) {
  TempDir dir;
  Manifest m;
  File f;
  f.Path = "bin/tool.exe";
  f.SHA256 = std::string(64, 'a');
  f.Size = 42;
  f.DownloadSize = 7;
  f.Executable = true;
  f.URL = "https://cdn.example.com/x.zst";
  m.Components["attachment.demo-pack"].Files.push_back(f);
  const auto plan = diff(m, dir.path());
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->Actions.size(), 1u);
  const Action& a = plan->Actions[0];
  EXPECT_EQ(a.Component, "attachment.demo-pack");
  EXPECT_EQ(a.File.Path, f.Path);
  EXPECT_EQ(a.File.SHA256, f.SHA256);
  EXPECT_EQ(a.File.Size, 42);
  EXPECT_EQ(a.File.DownloadSize, 7);
  EXPECT_TRUE(a.File.Executable);
  EXPECT_EQ(a.File.URL, f.URL);
  EXPECT_EQ(a.Dest, paths::join(dir.path(),
                                paths::fromSlash("components/attachments/demo-pack/bin/tool.exe")));
}

TEST(Plan, UnknownComponentIsTheOnlyError) {
  Manifest m;
  m.Components["tools"] = {};
  m.Components["nope"] = {};
  const auto plan = diff(m, "/nonexistent");
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "unknown component \"nope\"");
}

TEST(Plan, ManyFilesKeepSequentialOrder) {
  // Enough files that several hashing threads interleave; the plan must still follow the
  // manifest order exactly.
  TempDir dir;
  Tree disk;
  std::map<std::string, std::vector<FileSpec>> components;
  std::vector<std::string> wantActions;
  int64_t wantUnchanged = 0;
  for (const std::string id : {"agent", "skills", "tools"}) {
    const std::string root = *installRoot(id);
    for (int i = 0; i < 150; ++i) {
      const std::string path = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
      const std::string content = id + path + std::string(static_cast<size_t>(i) * 97, 'x');
      if (i % 5 != 0) disk[root + "/" + path] = i % 3 == 0 ? content + "!" : content;
      components[id].push_back({path, content});
      if (i % 5 == 0 || i % 3 == 0) {
        wantActions.push_back(id + ":" + path);
      } else {
        ++wantUnchanged;
      }
    }
  }
  writeTree(dir.path(), disk);
  for (int round = 0; round < 3; ++round) {
    const auto plan = diff(manifestOf(components), dir.path());
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(actionNames(*plan, dir.path()), wantActions);
    EXPECT_TRUE(plan->Deletions.empty());
    EXPECT_EQ(plan->Unchanged, wantUnchanged);
    EXPECT_EQ(static_cast<int64_t>(plan->Actions.size()) + plan->Unchanged, 450);
  }
}

TEST(Plan, UnreadableComponentDirectoryGivesNoDeletions) {
  TempDir dir;
  const std::string v1 = "v1";
  writeTree(dir.path(), {{"tools/a", v1}, {"tools/old", v1}, {"skills/old", v1}});
  FaultyFileOps fs;
  fs.failPath(FaultyFileOps::Op::ReadDir, paths::fromSlash("/tools"));
  const auto plan = diff(manifestOf({{"tools", {{"a", v1}}}, {"skills", {}}}), dir.path(), fs);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_TRUE(plan->Actions.empty());
  EXPECT_EQ(plan->Unchanged, 1);
  EXPECT_EQ(relativeDeletions(*plan, dir.path()), std::vector<std::string>{"skills/old"});
}

TEST(Walk, OrderAndKinds) {
  TempDir dir;
  Tree tree = {{"b.txt", "x"},      {"a.txt", "x"},      {"a/z.txt", "x"},
               {"a/b/c.txt", "x"},  {".env", "x"},       {".hidden/x", "x"},
               {"a/.cache/y", "x"}, {"a/..dots/z", "x"}, {"empty/", ""}};
#ifndef _WIN32
  // Names that differ only in case, and links, exist only where the file system has them.
  tree["B.txt"] = "x";
  tree["link"] = "->a";
#endif
  writeTree(dir.path(), tree);
#ifndef _WIN32
  ASSERT_EQ(::mkfifo(dir.join("fifo").c_str(), 0644), 0);
#endif
  const auto walked = walkComponentDir(dir.path());
  ASSERT_TRUE(walked) << walked.error().message();
  std::vector<std::string> got;
  for (const auto& rel : *walked) got.push_back(paths::toSlash(rel));
#ifndef _WIN32
  const std::vector<std::string> want = {".env",  "B.txt", "a/b/c.txt", "a/z.txt",
                                         "a.txt", "b.txt", "fifo",      "link"};
#else
  const std::vector<std::string> want = {".env", "a/b/c.txt", "a/z.txt", "a.txt", "b.txt"};
#endif
  EXPECT_EQ(got, want);
  for (const auto& rel : *walked) EXPECT_EQ(paths::fromSlash(paths::toSlash(rel)), rel);
}

TEST(Walk, PassesOverWhatCannotBeRead) {
  TempDir dir;
  writeTree(dir.path(), {{"a/x", "x"}, {"b/y", "x"}, {"c", "x"}, {"d/e/f", "x"}});
  {
    FaultyFileOps fs;
    fs.failPath(FaultyFileOps::Op::ReadDir, paths::fromSlash("/b"));
    fs.failPath(FaultyFileOps::Op::ReadDir, paths::fromSlash("/d/e"));
    const auto walked = walkComponentDir(dir.path(), fs);
    ASSERT_TRUE(walked);
    EXPECT_EQ(*walked, (std::vector<std::string>{paths::fromSlash("a/x"), "c"}));
  }
  {
    FaultyFileOps fs;
    fs.failAll(FaultyFileOps::Op::Lstat);
    const auto walked = walkComponentDir(dir.path(), fs);
    ASSERT_TRUE(walked);
    EXPECT_TRUE(walked->empty());
  }
  {
    FaultyFileOps fs;
    fs.failNth(FaultyFileOps::Op::ReadDir, 1);
    const auto walked = walkComponentDir(dir.path(), fs);
    ASSERT_TRUE(walked);
    EXPECT_TRUE(walked->empty());
  }
#ifndef _WIN32
  {
    // An entry the listing cannot type is examined once more, and passed over when that
    // fails too.
    ASSERT_EQ(::mkfifo(dir.join("fifo").c_str(), 0644), 0);
    FaultyFileOps fs;
    fs.failPath(FaultyFileOps::Op::Lstat, "/fifo");
    const auto walked = walkComponentDir(dir.path(), fs);
    ASSERT_TRUE(walked);
    EXPECT_EQ(*walked, (std::vector<std::string>{"a/x", "b/y", "c", "d/e/f"}));
  }
#endif
}

TEST(Walk, MissingRootIsEmpty) {
  TempDir dir;
  const auto walked = walkComponentDir(dir.join("no/such/dir"));
  ASSERT_TRUE(walked) << walked.error().message();
  EXPECT_TRUE(walked->empty());
}

TEST(HashFile, DigestsAndErrors) {
  TempDir dir;
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  writeTree(dir.path(), {{"abc", "abc"}, {"empty", ""}, {"big", big}, {"sub/", ""}});

  EXPECT_EQ(hashFile(dir.join("abc")).value_or("?"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hashFile(dir.join("empty")).value_or("?"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hashFile(dir.join("big")).value_or("?"), sha256Hex(big));

  const auto missing = hashFile(dir.join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound());
  EXPECT_FALSE(hashFile(dir.join("sub")));
}

TEST(Plan, AllManifestPaths) {
  Component c;
  for (const char* p : {"b/x", "a", "B/x", "a"}) {
    File f;
    f.Path = p;
    c.Files.push_back(f);
  }
  EXPECT_EQ(allManifestPaths(c), (std::set<std::string>{"B/x", "a", "b/x"}));
  EXPECT_TRUE(allManifestPaths(Component{}).empty());
}

}  // namespace
}  // namespace tarn
