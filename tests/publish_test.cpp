#include "publisher/publish.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "base/codec.h"
#include "base/json.h"
#include "launcher/trust.h"
#include "platform/sha256.h"
#include "tests/support/faulty_fs.h"
#include "tests/support/temp_tree.h"

#include "support/fake_clock.h"
#include "support/test_keys.h"

namespace tarn {
namespace {

using ::testing::HasSubstr;

const Tree kV1 = {
    {"build/shell/app", "#!/bin/sh\necho v1\n"},
    {"build/shell/lib/core.dll", "core-1"},
    {"build/shell/.cache/junk", "never published"},
    {"build/shell/.env", "A=1\n"},
    {"tools/a.txt", "same"},
    {"tools/b.txt", "same"},
    {"tools/sub-x", "dash sorts before slash"},
    {"tools/sub/y", "y"},
    {"components/attachments/demo-pack/layer.py", "print(1)\n"},
    {"components/attachments/.staging/z", "dot directory"},
    {"launcher.log", "not part of any component"},
    {"build/other/x", "neither"},
    {".git/HEAD", "dot directory at the top"},
};

constexpr std::string_view kDescriptions =
    R"({"attachment.demo-pack": {"kind": "python-layer", "version": "1.0",
        "display_name": "Demo Pack"},
       "tools": {"display_name": "Tools"}})";

/// A build tree, a release directory and a components file in one temporary directory.
struct Fixture {
  TempDir dir;
  FakeClock clock{SysTime(std::chrono::seconds(1741064767))};
  std::vector<std::string> warnings;

  std::string tree() const { return dir.join("tree"); }
  std::string out() const { return dir.join("release"); }

  void setTree(const Tree& t) {
    ASSERT_TRUE(realFileOps().removeAll(tree()));
    writeTree(tree(), t);
    ASSERT_EQ(::chmod(dir.join("tree/build/shell/app").c_str(), 0755), 0);
  }

  PublishOptions options(const std::string& version) {
    PublishOptions o;
    o.tree = tree();
    o.out = out();
    o.version = version;
    o.componentsFile = dir.join("components.json");
    writeTree(dir.path(), {{"components.json", std::string(kDescriptions)}});
    o.threads = 2;
    return o;
  }

  Result<PublishSummary> run(const PublishOptions& o, FileOps& fs = realFileOps()) {
    return publish(o, fs, clock, [this](std::string_view w) { warnings.emplace_back(w); });
  }

  Manifest manifest(const PublishSummary& s) const {
    const std::string text = readFileOrEmpty(out() + s.manifestURL);
    EXPECT_EQ(sha256Hex(text), s.manifestSHA256);
    auto m = parseManifest(text);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : Manifest{};
  }

  LatestRelease latest() const {
    auto l = parseLatestRelease(readFileOrEmpty(dir.join("release/latest.json")));
    EXPECT_TRUE(l) << l.error().message();
    return l ? *l : LatestRelease{};
  }
};

std::vector<std::string> pathsOf(const Component& c) {
  std::vector<std::string> out;
  for (const File& f : c.Files) out.push_back(f.Path);
  return out;
}

/// Every file of the manifest is served by a blob that decompresses to the tree's file.
void expectBlobsMatchTree(const Fixture& fx, const Manifest& m) {
  for (const auto& [id, c] : m.Components) {
    const auto root = installRoot(id);
    ASSERT_TRUE(root);
    for (const File& f : c.Files) {
      SCOPED_TRACE(id + " " + f.Path);
      const std::string blob = readFileOrEmpty(fx.out() + f.URL);
      EXPECT_EQ(static_cast<int64_t>(blob.size()), f.DownloadSize);
      const auto data = decompress(m.Compression, blob, f.Size);
      ASSERT_TRUE(data) << data.error().message();
      EXPECT_FALSE(data->exceeded);
      EXPECT_EQ(data->data, readFileOrEmpty(fx.tree() + "/" + *root + "/" + f.Path));
      EXPECT_EQ(sha256Hex(data->data), f.SHA256);
      EXPECT_EQ(static_cast<int64_t>(data->data.size()), f.Size);
    }
  }
}

TEST(Publish, FirstReleaseCarriesTheTreeAsTheLauncherSeesIt) {
  Fixture fx;
  fx.setTree(kV1);
  const auto s = fx.run(fx.options("1.0.0"));
  ASSERT_TRUE(s) << s.error().message();

  const Manifest m = fx.manifest(*s);
  EXPECT_EQ(m.Schema, 1);
  EXPECT_EQ(m.Channel, "stable");
  EXPECT_EQ(m.AppVersion, "1.0.0");
  EXPECT_EQ(m.Compression, "zstd");
  EXPECT_EQ(m.GeneratedAt, "2025-03-04T05:06:07Z");
  EXPECT_EQ(m.Platform, currentPlatform());
  ASSERT_EQ(m.Components.size(), 3u);
  const Component& shell = m.Components.at("shell");
  // Dot directories are left out; a dot file is an ordinary file.
  EXPECT_THAT(pathsOf(shell), ::testing::ElementsAre(".env", "app", "lib/core.dll"));
  EXPECT_EQ(shell.Version, "1.0.0");
  EXPECT_TRUE(shell.Files[1].Executable);
  EXPECT_FALSE(shell.Files[2].Executable);
  // Byte order of the whole path, not the walk's order.
  EXPECT_THAT(pathsOf(m.Components.at("tools")),
              ::testing::ElementsAre("a.txt", "b.txt", "sub-x", "sub/y"));
  EXPECT_EQ(m.Components.at("tools").DisplayName, "Tools");
  const Component& pack = m.Components.at("attachment.demo-pack");
  EXPECT_EQ(pack.Kind, "python-layer");
  EXPECT_EQ(pack.Version, "1.0");
  EXPECT_EQ(pack.DisplayName, "Demo Pack");
  EXPECT_THAT(pathsOf(pack), ::testing::ElementsAre("layer.py"));
  EXPECT_EQ(shell.Files[1].URL, "/blobs/" + shell.Files[1].SHA256 + ".zst");
  expectBlobsMatchTree(fx, m);

  // Two files with one content share one blob.
  EXPECT_EQ(s->files, 8);
  EXPECT_EQ(s->blobs, 7);
  EXPECT_EQ(s->newBlobs, 7);
  EXPECT_EQ(snapshotTree(fx.out() + "/blobs").size(), 7u);

  EXPECT_THAT(s->ignored, ::testing::ElementsAre("build/other/", "launcher.log"));
  EXPECT_THAT(fx.warnings,
              ::testing::ElementsAre("warning: ignoring build/other/: it lies under no component's "
                                     "install root",
                                     "warning: ignoring launcher.log: it lies under no component's "
                                     "install root"));

  const LatestRelease l = fx.latest();
  EXPECT_EQ(l.Version, "1.0.0");
  EXPECT_EQ(resolveManifestFromLatest(l, "stable"), s->manifestURL);
  EXPECT_EQ(resolveManifestFromLatest(l, "internal"), s->manifestURL);
  EXPECT_EQ(expectedManifestSHA256(&l, s->manifestURL), s->manifestSHA256);
  EXPECT_EQ(s->manifestURL, "/manifests/" + s->manifestSHA256 + ".json");
}

TEST(Publish, ManifestTextIsTheProjectsIndentedForm) {
  Fixture fx;
  fx.setTree({{"build/shell/app", "x"}});
  const auto s = fx.run(fx.options("1.0.0"));
  ASSERT_TRUE(s) << s.error().message();
  const std::string sha = sha256Hex("x");
  EXPECT_EQ(readFileOrEmpty(fx.out() + s->manifestURL),
            fmt::format(R"({{
  "schema": 1,
  "channel": "stable",
  "app_version": "1.0.0",
  "min_launcher": "",
  "compression": "zstd",
  "generated_at": "2025-03-04T05:06:07Z",
  "platform": "{}",
  "components": {{
    "shell": {{
      "version": "1.0.0",
      "files": [
        {{
          "path": "app",
          "sha256": "{}",
          "size": 1,
          "download_size": {},
          "executable": true,
          "url": "/blobs/{}.zst"
        }}
      ]
    }}
  }}
}}
)",
                        currentPlatform(), sha,
                        readFileOrEmpty(fx.out() + "/blobs/" + sha + ".zst").size(), sha));
}

TEST(Publish, NextReleaseWritesOnlyNewContents) {
  Fixture fx;
  fx.setTree(kV1);
  const auto v1 = fx.run(fx.options("1.0.0"));
  ASSERT_TRUE(v1) << v1.error().message();
  const Tree blobsV1 = snapshotTree(fx.out() + "/blobs");

  Tree v2 = kV1;
  v2["build/shell/lib/core.dll"] = "core-2";  // changed
  v2["tools/new.txt"] = "added";              // added
  v2.erase("tools/sub/y");                    // removed
  v2["tools/again.txt"] = "core-1";           // old content under a new name
  fx.setTree(v2);
  FaultyFileOps fs;
  const auto s = fx.run(fx.options("2.0.0"), fs);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->newBlobs, 2);
  EXPECT_EQ(s->blobs, 8);

  // Existing blobs were neither rewritten nor replaced.
  for (const auto& call : fs.callLog()) {
    if (call.op != FaultyFileOps::Op::Rename) continue;
    const std::string name = call.path2.substr(call.path2.rfind('/') + 1);
    EXPECT_EQ(blobsV1.count(name), 0u) << call.path2;
  }
  const Tree blobsV2 = snapshotTree(fx.out() + "/blobs");
  for (const auto& [name, content] : blobsV1) EXPECT_EQ(blobsV2.at(name), content) << name;

  const Manifest m = fx.manifest(*s);
  EXPECT_THAT(pathsOf(m.Components.at("tools")),
              ::testing::ElementsAre("a.txt", "again.txt", "b.txt", "new.txt", "sub-x"));
  expectBlobsMatchTree(fx, m);
  const LatestRelease l = fx.latest();
  EXPECT_EQ(l.Version, "2.0.0");
  EXPECT_EQ(resolveManifestFromLatest(l, "stable"), s->manifestURL);
  // The first manifest stays for clients that fetched the older index.
  EXPECT_NE(readFileOrEmpty(fx.out() + v1->manifestURL), "");
  EXPECT_EQ(l.ManifestSHA256ByURL.count(v1->manifestURL), 0u);
}

TEST(Publish, Compressions) {
  struct Case {
    std::string compression;
    int level;
    std::string ext;
  } cases[] = {{"zstd", 0, ".zst"}, {"zstd", 1, ".zst"}, {"gzip", 0, ".gz"}, {"gzip", 9, ".gz"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.compression + " " + std::to_string(c.level));
    Fixture fx;
    Tree tree = kV1;
    tree["tools/big.bin"] = std::string(300000, 'a') + "tail";
    fx.setTree(tree);
    PublishOptions o = fx.options("1.0.0");
    o.compression = c.compression;
    o.level = c.level;
    const auto s = fx.run(o);
    ASSERT_TRUE(s) << s.error().message();
    const Manifest m = fx.manifest(*s);
    EXPECT_EQ(m.Compression, c.compression);
    for (const auto& [id, comp] : m.Components) {
      for (const File& f : comp.Files) EXPECT_TRUE(f.URL.ends_with(c.ext)) << f.URL;
    }
    expectBlobsMatchTree(fx, m);
    EXPECT_LT(s->newBlobBytes, 10000);
  }
}

TEST(Publish, BlobsOfTheOtherCompressionAreNotReused) {
  Fixture fx;
  fx.setTree(kV1);
  ASSERT_TRUE(fx.run(fx.options("1.0.0")));
  PublishOptions o = fx.options("1.0.0");
  o.compression = "gzip";
  o.channel = "internal";
  const auto s = fx.run(o);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->newBlobs, 7);
  expectBlobsMatchTree(fx, fx.manifest(*s));
}

TEST(Publish, ChannelsAndPlatformsShareOneIndex) {
  Fixture fx;
  fx.setTree(kV1);
  const std::string here(currentPlatform());
  const auto stable = fx.run(fx.options("1.0.0"));
  ASSERT_TRUE(stable) << stable.error().message();

  PublishOptions o = fx.options("1.1.0-beta");
  o.channel = "internal";
  const auto internal = fx.run(o);
  ASSERT_TRUE(internal) << internal.error().message();

  o = fx.options("1.0.0");
  o.platform = "windows-x64";
  const auto windows = fx.run(o);
  ASSERT_TRUE(windows) << windows.error().message();
  EXPECT_EQ(fx.manifest(*stable).Platform, here);
  const std::string windowsText = readFileOrEmpty(fx.out() + windows->manifestURL);
  EXPECT_THAT(windowsText, HasSubstr("\"platform\": \"windows-x64\""));

  const LatestRelease l = fx.latest();
  // A named channel's release does not change what the default channel reports.
  EXPECT_EQ(l.Version, "1.0.0");
  EXPECT_EQ(resolveManifestForPlatform(l, "stable", here), stable->manifestURL);
  EXPECT_EQ(resolveManifestForPlatform(l, "", here), stable->manifestURL);
  EXPECT_EQ(resolveManifestForPlatform(l, "internal", here), internal->manifestURL);
  EXPECT_EQ(resolveManifestForPlatform(l, "stable", "windows-x64"), windows->manifestURL);
  // No internal release for windows: internal users there get stable.
  EXPECT_EQ(resolveManifestForPlatform(l, "internal", "windows-x64"), windows->manifestURL);
  for (const auto* s : {&*stable, &*internal, &*windows}) {
    EXPECT_EQ(expectedManifestSHA256(&l, s->manifestURL), s->manifestSHA256);
  }
}

TEST(UpdateLatestJson, KeepsWhatItDoesNotOwn) {
  const std::string existing = R"({
  "version": "0.9",
  "release_notes": "notes",
  "x_custom": {"keep": [1, 2]},
  "manifest_url": "/manifests/old.json",
  "manifest_channel_urls": {"beta": "/manifests/beta.json"},
  "manifest_platform_urls": {"windows-x64": "/manifests/win.json",
                             "linux-x64": "/manifests/old.json"},
  "manifest_channel_platform_urls": {"internal": {"windows-x64": "/manifests/int-win.json"}},
  "manifest_sha256_by_url": {"/manifests/win.json": "AAAA", "/manifests/beta.json": "BBBB",
                             "/manifests/int-win.json": "CCCC", "/manifests/gone.json": "DDDD",
                             "/manifests/old.json": "EEEE"}
})";
  struct Case {
    std::string channel;
    std::string wantVersion;
    std::string wantManifestURL;
    std::vector<std::string> wantDigestKeys;
  } cases[] = {
      {"stable",
       "1.0",
       "/manifests/new.json",
       {"/manifests/beta.json", "/manifests/int-win.json", "/manifests/new.json",
        "/manifests/win.json"}},
      {"internal",
       "0.9",
       "/manifests/old.json",
       {"/manifests/beta.json", "/manifests/int-win.json", "/manifests/new.json",
        "/manifests/old.json", "/manifests/win.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    const auto text = updateLatestJson(existing, "1.0", "2025-03-04T05:06:07Z", c.channel,
                                       "linux-x64", "/manifests/new.json", "ffff");
    ASSERT_TRUE(text) << text.error().message();
    const auto doc = parseJson(*text);
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["x_custom"], Json::parse(R"({"keep":[1,2]})"));
    EXPECT_EQ((*doc)["release_notes"], "notes");
    const auto l = parseLatestRelease(*text);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->Version, c.wantVersion);
    EXPECT_EQ(l->ManifestURL, c.wantManifestURL);
    EXPECT_EQ(resolveManifestForPlatform(*l, c.channel, "linux-x64"), "/manifests/new.json");
    EXPECT_EQ(resolveManifestForPlatform(*l, "internal", "windows-x64"), "/manifests/int-win.json");
    EXPECT_EQ(resolveManifestForPlatform(*l, "beta", "windows-x64"), "/manifests/beta.json");
    EXPECT_EQ(resolveManifestForPlatform(*l, "stable", "windows-x64"), "/manifests/win.json");
    EXPECT_EQ(expectedManifestSHA256(&*l, "/manifests/win.json"), "aaaa");
    std::vector<std::string> keys;
    for (const auto& [url, sha] : l->ManifestSHA256ByURL) keys.push_back(url);
    EXPECT_EQ(keys, c.wantDigestKeys);
    EXPECT_TRUE(text->ends_with("}\n"));
  }
}

TEST(UpdateLatestJson, RefusesAnIndexItCannotUpdateSafely) {
  struct Case {
    std::string existing;
    std::string wantError;
  } cases[] = {
      {"{", "existing latest.json: "},
      {R"({"manifest_url": 3})", "existing latest.json: json: cannot unmarshal number"},
      {R"({"manifest_channel_platform_urls": {"stable": "/x"}})",
       "existing latest.json: json: cannot unmarshal string"},
      {R"({"version": "1", "Manifest_URL": "/x"})",
       "existing latest.json: member \"Manifest_URL\" should be written \"manifest_url\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    const auto text =
        updateLatestJson(c.existing, "1.0", "d", "stable", "linux-x64", "/m.json", "ffff");
    ASSERT_FALSE(text);
    EXPECT_THAT(text.error().message(), HasSubstr(c.wantError));
  }
}

TEST(Publish, RefusesWhatTheLauncherCouldNotInstall) {
  struct Case {
    std::string name;
    Tree tree;
    std::string platform;  // "" = this build's
    std::string descriptions;
    std::string wantError;  // "" = publishes
  } cases[] = {
      {"link in a root",
       {{"tools/link", "->a.txt"}, {"tools/a.txt", "a"}},
       "",
       "",
       "tree: tools/link is a symbolic link"},
      {"link as a root",
       {{"tools", "->elsewhere"}, {"elsewhere/a", "a"}},
       "",
       "",
       "tree: install root tools is a symbolic link"},
      {"link on the way to a root",
       {{"build", "->elsewhere"}, {"elsewhere/shell/a", "a"}},
       "",
       "",
       "tree: build is a symbolic link"},
      {"root is a file", {{"tools", "x"}}, "", "", "tree: install root tools is a file"},
      {"backslash",
       {{"tools/a\\b", "x"}},
       "",
       "",
       "tree: tools/a\\b: component \"tools\" cannot hold file path \"a\\\\b\""},
      {"colon",
       {{"tools/dir/c:d", "x"}},
       "",
       "",
       "component \"tools\" cannot hold file path \"dir/c:d\""},
      {"case twins for windows",
       {{"tools/A.txt", "1"}, {"tools/a.txt", "2"}},
       "windows-x64",
       "",
       "tree: component \"tools\" has file paths \"A.txt\" and \"a.txt\", which differ only in "
       "letter case and would be one file on windows-x64"},
      {"file where a folded directory is",
       {{"tools/Lib", "1"}, {"tools/lib/x", "2"}},
       "windows-x64",
       "",
       "tree: component \"tools\" has file path \"Lib\" where file path \"lib/x\" needs a "
       "directory"},
      {"case twins elsewhere", {{"tools/A.txt", "1"}, {"tools/a.txt", "2"}}, "", "", ""},
      {"attachment without description",
       {{"components/attachments/pack/a", "1"}},
       "",
       "{}",
       "attachment \"attachment.pack\" (components/attachments/pack) has no description"},
      {"attachment without components file",
       {{"components/attachments/pack/a", "1"}},
       "",
       "",
       "has no description"},
      {"attachment of a wrong kind",
       {{"components/attachments/pack/a", "1"}},
       "",
       R"({"attachment.pack": {"kind": "application", "version": "1", "display_name": "P"}})",
       "the launcher would refuse this release: component \"attachment.pack\" must declare "
       "kind=attachment or python-layer"},
      {"attachment without display name",
       {{"components/attachments/pack/a", "1"}},
       "",
       R"({"attachment.pack": {"kind": "attachment", "version": "1"}})",
       "attachment \"attachment.pack\" requires version and display_name"},
      {"invalid attachment id",
       {{"components/attachments/Pack/a", "1"}},
       "",
       "",
       "tree: components/attachments/Pack: \"Pack\" is not a valid attachment id"},
      {"unknown id described",
       {{"tools/a", "1"}},
       "",
       R"({"tool": {}})",
       "\"tool\" is neither a built-in component nor attachment.<id>"},
      {"nothing to publish", {{"readme.txt", "1"}}, "", "", "holds no component"},
      {"empty root publishes an empty component", {{"tools/", ""}}, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    writeTree(fx.tree(), c.tree);
    PublishOptions o;
    o.tree = fx.tree();
    o.out = fx.out();
    o.version = "1.0.0";
    o.platform = c.platform;
    if (!c.descriptions.empty()) {
      writeTree(fx.dir.path(), {{"c.json", c.descriptions}});
      o.componentsFile = fx.dir.join("c.json");
    }
    const auto s = fx.run(o);
    if (c.wantError.empty()) {
      EXPECT_TRUE(s) << s.error().message();
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), HasSubstr(c.wantError));
    EXPECT_FALSE(pathExists(fx.out() + "/latest.json"));
    EXPECT_TRUE(snapshotTree(fx.out() + "/manifests").empty());
  }
}

TEST(Publish, EmptyRootClearsItsComponent) {
  Fixture fx;
  writeTree(fx.tree(), {{"tools/", ""}, {"skills/.keep/", ""}});
  PublishOptions o = fx.options("1.0.0");
  const auto s = fx.run(o);
  ASSERT_TRUE(s) << s.error().message();
  const Manifest m = fx.manifest(*s);
  ASSERT_EQ(m.Components.size(), 2u);
  EXPECT_TRUE(m.Components.at("tools").Files.empty());
  EXPECT_THAT(readFileOrEmpty(fx.out() + s->manifestURL), HasSubstr("\"files\": []"));
}

TEST(Publish, BadOptions) {
  struct Case {
    std::string name;
    std::function<void(PublishOptions&)> change;
    std::string wantError;
  } cases[] = {
      {"no version", [](PublishOptions& o) { o.version.clear(); }, "-version is required"},
      {"compression", [](PublishOptions& o) { o.compression = "xz"; },
       "-compression must be zstd or gzip, not \"xz\""},
      {"zstd level", [](PublishOptions& o) { o.level = 20; }, "-level for zstd must be 1 to 19"},
      {"gzip level",
       [](PublishOptions& o) {
         o.compression = "gzip";
         o.level = 10;
       },
       "-level for gzip must be 1 to 9"},
      {"min launcher", [](PublishOptions& o) { o.minLauncher = "one"; },
       "-min-launcher: invalid version \"one\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PublishOptions o;
    o.tree = "t";
    o.out = "o";
    o.version = "1";
    o.platform = "linux-x64";
    c.change(o);
    const Status s = validateOptions(o);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.wantError);
  }
}

TEST(Publish, WritesBlobsThenManifestThenIndex) {
  Fixture fx;
  fx.setTree(kV1);
  FaultyFileOps fs;
  const auto s = fx.run(fx.options("1.0.0"), fs);
  ASSERT_TRUE(s) << s.error().message();
  std::vector<std::string> renamed;
  for (const auto& call : fs.callLog()) {
    if (call.op == FaultyFileOps::Op::Rename) renamed.push_back(call.path2);
  }
  ASSERT_EQ(renamed.size(), 9u);
  for (size_t i = 0; i < 7; ++i) EXPECT_THAT(renamed[i], HasSubstr("/blobs/"));
  EXPECT_EQ(renamed[7], fx.out() + s->manifestURL);
  EXPECT_EQ(renamed[8], fx.out() + "/latest.json");
}

TEST(Publish, AFailedWriteLeavesTheIndexAlone) {
  struct Case {
    std::string name;
    int failingRename;  // 1-based
  } cases[] = {{"a blob", 3}, {"the manifest", 8}, {"latest.json", 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.setTree(kV1);
    const auto v1 = fx.run(fx.options("1.0.0"));
    ASSERT_TRUE(v1);
    const std::string indexV1 = readFileOrEmpty(fx.out() + "/latest.json");

    Tree v2 = kV1;
    for (int i = 0; i < 7; ++i) v2[fmt::format("tools/n{}", i)] = fmt::format("new {}", i);
    fx.setTree(v2);
    FaultyFileOps fs;
    fs.failNth(FaultyFileOps::Op::Rename, c.failingRename);
    const auto s = fx.run(fx.options("2.0.0"), fs);
    ASSERT_FALSE(s);
    EXPECT_EQ(readFileOrEmpty(fx.out() + "/latest.json"), indexV1);
    for (const auto& [path, content] : snapshotTree(fx.out())) {
      EXPECT_FALSE(path.ends_with(".tmp")) << path;
    }
    // The release the index names is still whole.
    const Manifest m = fx.manifest(*v1);
    for (const auto& [id, comp] : m.Components) {
      for (const File& f : comp.Files) EXPECT_TRUE(pathExists(fx.out() + f.URL)) << f.URL;
    }
  }
}

// ---- Rollouts ----

/// latest.json of the fixture as a document.
Json indexDoc(const Fixture& fx) {
  auto doc = parseJson(readFileOrEmpty(fx.out() + "/latest.json"));
  EXPECT_TRUE(doc);
  return doc ? *doc : Json();
}

Json without(Json doc, const std::string& member) {
  doc.erase(member);
  return doc;
}

Result<std::string> indexOp(Fixture& fx, IndexOperation::Kind kind, int percent = 0,
                            const std::string& sha = "", FileOps& fs = realFileOps(),
                            const IndexSigning& signing = {}) {
  IndexOperation op;
  op.kind = kind;
  op.out = fx.out();
  op.percent = percent;
  op.manifestSHA256 = sha;
  op.signing = signing;
  auto done = runIndexOperation(op, fs, fx.clock,
                                [&fx](std::string_view w) { fx.warnings.emplace_back(w); });
  if (!done) return fail(std::move(done.error()));
  EXPECT_EQ(done->index.isSigned, signing.key.has_value());
  return done->report;
}

TEST(Rollout, StageWidenPromotePointTo) {
  using Kind = IndexOperation::Kind;
  Fixture fx;
  const std::string here(currentPlatform());
  const std::string key = "stable/" + here;
  fx.setTree(kV1);
  const auto v1 = fx.run(fx.options("1.0.0"));
  ASSERT_TRUE(v1) << v1.error().message();
  // Members of others: a custom one, and another channel's release and rollout.
  Json doc = indexDoc(fx);
  doc["x_custom"] = Json::parse(R"({"keep": [1, 2]})");
  writeTree(fx.out(), {{"latest.json", toJson(doc, 2) + "\n"}});
  PublishOptions o = fx.options("1.1.0-beta");
  o.channel = "beta";
  o.rolloutPercent = 30;
  const auto beta = fx.run(o);
  ASSERT_TRUE(beta) << beta.error().message();
  EXPECT_EQ(indexDoc(fx)["rollout"]["beta/" + here]["manifest_url"], beta->manifestURL);
  const Json betaRollout = indexDoc(fx)["rollout"]["beta/" + here];

  // Stage: the normal release stays, the entry is added.
  const Json beforeStage = indexDoc(fx);
  Tree v2 = kV1;
  v2["tools/a.txt"] = "changed";
  fx.setTree(v2);
  o = fx.options("2.0.0");
  o.rolloutPercent = 5;
  const auto staged = fx.run(o);
  ASSERT_TRUE(staged) << staged.error().message();
  Json afterStage = indexDoc(fx);
  EXPECT_EQ(without(afterStage, "rollout"), without(beforeStage, "rollout"));
  const Json entry = afterStage["rollout"][key];
  EXPECT_EQ(entry["manifest_url"], staged->manifestURL);
  EXPECT_EQ(entry["sha256"], staged->manifestSHA256);
  EXPECT_EQ(entry["version"], "2.0.0");
  EXPECT_EQ(entry["percent"], 5);
  EXPECT_THAT(entry["salt"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(afterStage["rollout"]["beta/" + here], betaRollout);
  EXPECT_EQ(resolveManifestForPlatform(fx.latest(), "stable", here), v1->manifestURL);
  EXPECT_TRUE(fx.manifest(*staged).Components.contains("tools"));

  // Widen: only the percentage changes, the salt stays.
  const auto widened = indexOp(fx, Kind::RolloutPercent, 20);
  ASSERT_TRUE(widened) << widened.error().message();
  EXPECT_THAT(*widened, HasSubstr("rollout of 2.0.0 on \"stable\" on " + here + ": 5% -> 20%"));
  Json want = afterStage;
  want["rollout"][key]["percent"] = 20;
  EXPECT_EQ(indexDoc(fx), want);

  // A new rollout replaces the running one, with a new salt.
  v2["tools/a.txt"] = "changed again";
  fx.setTree(v2);
  o = fx.options("2.0.1");
  o.rolloutPercent = 10;
  const auto restaged = fx.run(o);
  ASSERT_TRUE(restaged) << restaged.error().message();
  const Json entry2 = indexDoc(fx)["rollout"][key];
  EXPECT_EQ(entry2["manifest_url"], restaged->manifestURL);
  EXPECT_NE(entry2["salt"], entry["salt"]);

  // Promote: the rollout's manifest becomes the release, as a publication of it would.
  fx.clock.advance(std::chrono::hours(24));
  const auto promoted = indexOp(fx, Kind::Promote);
  ASSERT_TRUE(promoted) << promoted.error().message();
  Json afterPromote = indexDoc(fx);
  const auto published = updateLatestJson(toJson(want), "2.0.1", formatRFC3339(fx.clock.now()),
                                          "stable", here, restaged->manifestURL,
                                          restaged->manifestSHA256);
  ASSERT_TRUE(published);
  Json wantPromoted = *parseJson(*published);
  wantPromoted["rollout"].erase(key);
  EXPECT_EQ(afterPromote, wantPromoted);
  EXPECT_EQ(afterPromote["version"], "2.0.1");
  EXPECT_EQ(afterPromote["x_custom"], doc["x_custom"]);
  EXPECT_EQ(afterPromote["rollout"]["beta/" + here], betaRollout);

  // Point back to 1.0.0 while a new rollout runs: every install is to take 1.0.0, so the
  // rollout goes too.
  o.rolloutPercent = 50;
  ASSERT_TRUE(fx.run(o));
  const auto pointed = indexOp(fx, Kind::PointTo, 0, v1->manifestSHA256);
  ASSERT_TRUE(pointed) << pointed.error().message();
  EXPECT_THAT(*pointed, HasSubstr("to 1.0.0 (" + v1->manifestURL + ")"));
  EXPECT_THAT(*pointed, HasSubstr("withdrew the rollout of 2.0.1 at 50%"));
  const LatestRelease l = fx.latest();
  EXPECT_EQ(l.Version, "1.0.0");
  EXPECT_EQ(resolveManifestForPlatform(l, "stable", here), v1->manifestURL);
  EXPECT_EQ(expectedManifestSHA256(&l, v1->manifestURL), v1->manifestSHA256);
  EXPECT_FALSE(l.Rollout.contains(key));
  EXPECT_EQ(indexDoc(fx)["rollout"]["beta/" + here], betaRollout);
  EXPECT_EQ(indexDoc(fx)["x_custom"], doc["x_custom"]);
}

TEST(Rollout, Refusals) {
  using Kind = IndexOperation::Kind;
  using Summary = PublishSummary;
  const auto none = [](Fixture&, const Summary&) {};
  const auto stage = [](Fixture& fx, const Summary&) {
    PublishOptions o = fx.options("2.0.0");
    o.rolloutPercent = 5;
    const auto s = fx.run(o);
    ASSERT_TRUE(s);
  };
  struct Case {
    std::string name;
    std::function<void(Fixture&, const Summary& v1)> prepare;
    std::function<Result<std::string>(Fixture&, const Summary& v1)> op;
    std::string wantError;
  } cases[] = {
      {"promote without a rollout", none,
       [](Fixture& fx, const Summary&) { return indexOp(fx, Kind::Promote); },
       "no rollout of channel \"stable\" on "},
      {"widen without a rollout", none,
       [](Fixture& fx, const Summary&) { return indexOp(fx, Kind::RolloutPercent, 20); },
       "no rollout of channel \"stable\" on "},
      {"percentage out of range", stage,
       [](Fixture& fx, const Summary&) { return indexOp(fx, Kind::RolloutPercent, 101); },
       "the percentage must be 0 to 100"},
      {"promote a rollout whose manifest is gone",
       [](Fixture& fx, const Summary&) {
         PublishOptions o = fx.options("2.0.0");
         o.rolloutPercent = 5;
         const auto s = fx.run(o);
         ASSERT_TRUE(s);
         ASSERT_TRUE(realFileOps().remove(fx.out() + s->manifestURL));
       },
       [](Fixture& fx, const Summary&) { return indexOp(fx, Kind::Promote); }, "manifest: open "},
      {"point to a manifest that is not there", none,
       [](Fixture& fx, const Summary&) {
         return indexOp(fx, Kind::PointTo, 0, std::string(64, 'e'));
       },
       "-point-to: manifest: open "},
      {"point to something that is no digest", none,
       [](Fixture& fx, const Summary&) { return indexOp(fx, Kind::PointTo, 0, "v1"); },
       "-point-to: \"v1\" is not a SHA-256 digest"},
      {"point to a manifest changed on disk",
       [](Fixture& fx, const Summary& v1) {
         writeTree(fx.out(), {{v1.manifestURL.substr(1), "{}"}});
       },
       [](Fixture& fx, const Summary& v1) {
         return indexOp(fx, Kind::PointTo, 0, v1.manifestSHA256);
       },
       "has digest 44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a, not "},
      {"point to another platform's release", none,
       [](Fixture& fx, const Summary&) {
         const std::string before = readFileOrEmpty(fx.out() + "/latest.json");
         PublishOptions o = fx.options("1.0.0");
         o.platform = "windows-x64";
         const auto s = fx.run(o);
         writeTree(fx.out(), {{"latest.json", before}});
         return indexOp(fx, Kind::PointTo, 0, s->manifestSHA256);
       },
       "is not a release for "},
      {"a failed write of latest.json", stage,
       [](Fixture& fx, const Summary& v1) {
         FaultyFileOps fs;
         fs.failAll(FaultyFileOps::Op::Rename);
         return indexOp(fx, Kind::PointTo, 0, v1.manifestSHA256, fs);
       },
       "write latest.json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.setTree(kV1);
    const auto v1 = fx.run(fx.options("1.0.0"));
    ASSERT_TRUE(v1);
    c.prepare(fx, *v1);
    const std::string before = readFileOrEmpty(fx.out() + "/latest.json");
    const auto got = c.op(fx, *v1);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), HasSubstr(c.wantError));
    EXPECT_EQ(readFileOrEmpty(fx.out() + "/latest.json"), before);
    for (const auto& [path, content] : snapshotTree(fx.out())) {
      EXPECT_FALSE(path.ends_with(".tmp")) << path;
    }
  }

  // A rollout needs a normal release for the installs outside it, and is refused before
  // anything is written.
  Fixture fx;
  fx.setTree(kV1);
  PublishOptions o = fx.options("1.0.0");
  o.rolloutPercent = 5;
  const auto first = fx.run(o);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(),
            fmt::format("-rollout: channel \"stable\" has no release on {} for the installs "
                        "outside the rollout to keep; publish one without -rollout first",
                        currentPlatform()));
  EXPECT_FALSE(pathExists(fx.out()));
}

IndexSigning testSigning() {
  IndexSigning signing;
  signing.key = *minisign::parseSecretKey(testkeys::kSecretKeyFile, std::nullopt);
  return signing;
}

/// latest.json as published, checked against its signature the way a launcher that trusts
/// the test key checks it; the members besides "serial" and "expires" in `rest`.
struct SignedIndexFiles {
  Json doc;
  std::string trustedComment;
};
SignedIndexFiles readSigned(const Fixture& fx) {
  const std::string text = readFileOrEmpty(fx.out() + "/latest.json");
  const std::string sig = readFileOrEmpty(fx.out() + "/latest.json.minisig");
  const auto check = verifyIndexSignature(
      text, sig, {*minisign::parsePublicKey(testkeys::kPublicKey)});
  EXPECT_TRUE(check) << check.error().message;
  return {parseJson(text).value_or(Json()), minisign::parseSignature(sig)->trustedComment};
}

TEST(PublishSigned, SerialRisesWithEveryPublicationAndResigning) {
  Fixture fx;
  fx.setTree(kV1);
  PublishOptions o = fx.options("1.0.0");
  o.signing = testSigning();
  FaultyFileOps fs;
  const auto v1 = fx.run(o, fs);
  ASSERT_TRUE(v1) << v1.error().message();
  EXPECT_TRUE(v1->index.isSigned);
  EXPECT_EQ(v1->index.keyId, testkeys::kKeyId);
  // The signature is written last, after latest.json.
  const auto log = fs.callLog();
  std::vector<std::string> renamed;
  for (const auto& call : log) {
    if (call.op == FaultyFileOps::Op::Rename) renamed.push_back(call.path2);
  }
  ASSERT_GE(renamed.size(), 2u);
  EXPECT_EQ(renamed[renamed.size() - 2], fx.out() + "/latest.json");
  EXPECT_EQ(renamed.back(), fx.out() + "/latest.json.minisig");

  auto signed1 = readSigned(fx);
  EXPECT_EQ(signed1.doc["serial"], 1);
  EXPECT_EQ(signed1.doc["expires"], "2025-04-03T05:06:07Z");  // 30 days after the clock
  EXPECT_EQ(signed1.trustedComment,
            "timestamp:1741064767\tfile:latest.json\tserial:1\texpires:2025-04-03T05:06:07Z");
  EXPECT_EQ(fx.latest().Version, "1.0.0");

  fx.clock.advance(std::chrono::hours(24));
  o.version = "2.0.0";
  o.signing.validFor = std::chrono::hours(36);
  ASSERT_TRUE(fx.run(o));
  auto signed2 = readSigned(fx);
  EXPECT_EQ(signed2.doc["serial"], 2);
  EXPECT_EQ(signed2.doc["expires"], "2025-03-06T17:06:07Z");

  // Re-signing changes the serial and the expiry and nothing else.
  fx.clock.advance(std::chrono::hours(1));
  const auto again = resignReleaseIndex(realFileOps(), fx.out(), testSigning(), fx.clock);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->serial, 3);
  auto signed3 = readSigned(fx);
  EXPECT_EQ(signed3.doc["serial"], 3);
  EXPECT_EQ(signed3.doc["expires"], "2025-04-04T06:06:07Z");
  for (auto* d : {&signed2.doc, &signed3.doc}) {
    d->erase("serial");
    d->erase("expires");
  }
  EXPECT_EQ(signed3.doc, signed2.doc);

  // Publishing without the key changes nothing about signing, and says the old signature no
  // longer matches.
  const std::string oldSignature = readFileOrEmpty(fx.out() + "/latest.json.minisig");
  o.version = "3.0.0";
  o.signing = IndexSigning{};
  const auto unsignedRun = fx.run(o);
  ASSERT_TRUE(unsignedRun) << unsignedRun.error().message();
  EXPECT_FALSE(unsignedRun->index.isSigned);
  EXPECT_EQ(readFileOrEmpty(fx.out() + "/latest.json.minisig"), oldSignature);
  EXPECT_THAT(fx.warnings.back(),
              HasSubstr("latest.json.minisig no longer matches latest.json (published without "
                        "-sign-key)"));
}

TEST(PublishSigned, AFailedSignatureWriteSaysHowToRecover) {
  Fixture fx;
  fx.setTree(kV1);
  PublishOptions o = fx.options("1.0.0");
  o.signing = testSigning();
  FaultyFileOps fs;
  fs.failPath(FaultyFileOps::Op::Rename, "/latest.json.minisig");
  const auto s = fx.run(o, fs);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(),
              HasSubstr("(latest.json is already replaced: sign it with tarn-publish -resign)"));
  for (const auto& [path, content] : snapshotTree(fx.out())) {
    EXPECT_FALSE(path.ends_with(".tmp")) << path;
  }
  EXPECT_FALSE(resignReleaseIndex(realFileOps(), fx.dir.join("nothing-here"), testSigning(),
                                  fx.clock));
}

TEST(Rollout, EveryChangeOfTheIndexIsSignedLikeAPublication) {
  using Kind = IndexOperation::Kind;
  Fixture fx;
  fx.setTree(kV1);
  PublishOptions o = fx.options("1.0.0");
  o.signing = testSigning();
  const auto v1 = fx.run(o);
  ASSERT_TRUE(v1) << v1.error().message();
  Tree v2 = kV1;
  v2["tools/a.txt"] = "changed";
  fx.setTree(v2);
  o.version = "2.0.0";
  o.rolloutPercent = 5;
  ASSERT_TRUE(fx.run(o));
  EXPECT_EQ(readSigned(fx).doc["serial"], 2);
  const std::function<Result<std::string>()> steps[] = {
      [&] { return indexOp(fx, Kind::RolloutPercent, 50, "", realFileOps(), testSigning()); },
      [&] { return indexOp(fx, Kind::Promote, 0, "", realFileOps(), testSigning()); },
      [&] {
        return indexOp(fx, Kind::PointTo, 0, v1->manifestSHA256, realFileOps(), testSigning());
      },
  };
  int64_t serial = 2;
  for (const auto& step : steps) {
    ASSERT_TRUE(step());
    const auto s = readSigned(fx);
    EXPECT_EQ(s.doc["serial"], ++serial);
    EXPECT_THAT(s.trustedComment, HasSubstr(fmt::format("serial:{}", serial)));
  }
  EXPECT_EQ(fx.latest().Version, "1.0.0");
  // Without the key the index changes unsigned, and the old signature is said not to match.
  ASSERT_TRUE(indexOp(fx, Kind::PointTo, 0, v1->manifestSHA256));
  EXPECT_THAT(fx.warnings.back(), HasSubstr("latest.json.minisig no longer matches latest.json"));
}

TEST(Publish, ProgramCommandLine) {
  Fixture fx;
  fx.setTree(kV1);
  writeTree(fx.dir.path(), {{"components.json", std::string(kDescriptions)},
                            {"release.key", std::string(testkeys::kSecretKeyFile)}});
  const std::string key = fx.dir.join("release.key");
  const auto run = [&](const std::string& args) {
    const std::string cmd = fmt::format("{} {} >{} 2>{}", TARN_PUBLISH_BIN, args,
                                        fx.dir.join("stdout"), fx.dir.join("stderr"));
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  struct Case {
    std::string args;
    int wantStatus;
    std::string wantStdout;
    std::string wantStderr;
  } cases[] = {
      {"-out x -version 1", 2, "", "-tree is required\nUsage of tarn-publish:\n"},
      {"-tree t -out x -version 1 -level fast", 2, "",
       "invalid value \"fast\" for flag -level: parse error\n"},
      {"-tree t -out x -version 1 -level 0", 2, "", "-level for zstd must be 1 to 19\n"},
      {"-tree t -out x -version 1 extra", 2, "", "unexpected argument: extra\n"},
      {"-bogus", 2, "", "flag provided but not defined: -bogus\n"},
      {"-h", 0, "", "Usage of tarn-publish:\n  -channel string\n"},
      {"-out x -promote -rollout 5", 2, "",
       "-rollout, -promote, -rollout-percent, -point-to and -resign go one at a time\n"},
      {"-tree t -out x -version 1 -rollout 101", 2, "",
       "invalid value \"101\" for flag -rollout: want a percentage from 0 to 100\n"},
      {"-out x -rollout-percent 5%", 2, "",
       "invalid value \"5%\" for flag -rollout-percent: want a percentage from 0 to 100\n"},
      {"-tree t -out x -promote", 2, "",
       "-promote changes latest.json alone: it takes no -tree or -version\n"},
      {"-promote", 2, "", "-out is required\n"},
      {fmt::format("-out {} -point-to {}", fx.dir.join("none"), std::string(64, 'a')), 1, "",
       "tarn-publish: " + fx.dir.join("none") + " has no latest.json\n"},
      {fmt::format("-tree {} -out {} -version 1.0.0", fx.tree(), fx.out()), 1, "",
       "tarn-publish: attachment \"attachment.demo-pack\""},
      {fmt::format("-tree={} -out={} -version=1.0.0 -components={} -compression gzip -level 1",
                   fx.tree(), fx.out(), fx.dir.join("components.json")),
       0, fmt::format("published 1.0.0 (stable, {}): 8 files in 3 components", currentPlatform()),
       "warning: ignoring build/other/"},
      {"-tree t -out x -version 1 -expires 3x -sign-key k", 2, "",
       "invalid value \"3x\" for flag -expires: time: unknown unit \"x\" in duration \"3x\"\n"},
      {"-tree t -out x -version 1 -expires -1h -sign-key k", 2, "", "-expires must be positive\n"},
      {"-tree t -out x -version 1 -expires 1d", 2, "", "-expires needs -sign-key\n"},
      {"-resign -out x", 2, "", "-resign needs -sign-key\n"},
      {"-resign -out x -sign-key k -version 2", 2, "",
       "-resign publishes nothing: give it only -out, -sign-key and -expires\n"},
      {fmt::format("-resign -out {} -sign-key {}", fx.out(), fx.dir.join("missing.key")), 1, "",
       fmt::format("tarn-publish: secret key {}: ", fx.dir.join("missing.key"))},
      {fmt::format("-resign -out {} -sign-key {} -expires 2d", fx.out(), key), 0,
       "latest.json signed: serial 1, expires ", ""},
      {fmt::format("-tree={} -out={} -version=1.0.1 -components={} -sign-key={}", fx.tree(),
                   fx.out(), fx.dir.join("components.json"), key),
       0,
       fmt::format("latest.json updated in {}\nlatest.json signed: serial 2, expires ", fx.out()),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(run(c.args), c.wantStatus);
    EXPECT_THAT(readFileOrEmpty(fx.dir.join("stdout")), HasSubstr(c.wantStdout));
    EXPECT_THAT(readFileOrEmpty(fx.dir.join("stderr")), HasSubstr(c.wantStderr));
  }
}

}  // namespace
}  // namespace tarn
