#include "launcher/manifest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/gofmt.h"

namespace tarn {
namespace {

// ---- Release index ----

TEST(LatestRelease, Parse) {
  struct Case {
    std::string text;
    std::string wantError;  // "" = success
    std::string wantVersion;
  } cases[] = {
      {R"({"version":"2.0.1","manifest_url":"/m.json"})", "", "2.0.1"},
      {R"({"Version":"2.0.1"})", "", "2.0.1"},
      {R"({"VERSION":"2.0.1","release_notes":"x","unknown":{"a":[1,null]}})", "", "2.0.1"},
      {R"({"version":""})", "latest.json missing version", ""},
      {R"({"version":null})", "latest.json missing version", ""},
      {"{}", "latest.json missing version", ""},
      {"null", "latest.json missing version", ""},
      {R"({"version":1})",
       "parse latest.json: json: cannot unmarshal number into field version of type string", ""},
      {R"({"version":"1","manifest_channel_urls":["a"]})",
       "parse latest.json: json: cannot unmarshal array into field manifest_channel_urls of type "
       "map[string]string",
       ""},
      {R"({"version":"1","manifest_channel_platform_urls":{"internal":"/x"}})",
       "parse latest.json: json: cannot unmarshal string into field "
       "manifest_channel_platform_urls.internal of type map[string]string",
       ""},
      {R"({"version":"1","manifest_sha256_by_url":{"/m":1}})",
       "parse latest.json: json: cannot unmarshal number into field manifest_sha256_by_url./m of "
       "type string",
       ""},
      {R"({"version":"1","rollout":{"stable/windows-x64":{"percent":"5"}}})",
       "parse latest.json: json: cannot unmarshal string into field "
       "rollout.stable/windows-x64.percent of type int64",
       ""},
      {"[]", "parse latest.json: json: cannot unmarshal array into value of type LatestRelease",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parseLatestRelease(c.text);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->Version, c.wantVersion);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantError);
    }
  }
}

TEST(LatestRelease, DecoderErrorStaysAttached) {
  const auto got = parseLatestRelease("{\"version\": ");
  ASSERT_FALSE(got);
  const std::string& msg = got.error().message();
  EXPECT_TRUE(msg.starts_with("parse latest.json: ")) << msg;
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ("parse latest.json: " + got.error().cause()->message(), msg);
}

TEST(LatestRelease, ReadsEveryField) {
  const auto got = parseLatestRelease(R"({
    "version": "2.0.1", "release_date": "2025-01-02", "release_notes": "notes",
    "manifest_url": "/m.json",
    "manifest_channel_urls": {"internal": "/i.json"},
    "manifest_platform_urls": {"windows-x64": "/w.json"},
    "manifest_channel_platform_urls": {"internal": {"windows-x64": "/iw.json"}},
    "manifest_sha256_by_url": {"/m.json": "AB"},
    "rollout": {"stable/windows-x64": {"manifest_url": "/r.json", "sha256": "CD",
                                       "version": "2.1", "percent": 5, "salt": "s"}}})");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ReleaseDate, "2025-01-02");
  EXPECT_EQ(got->ReleaseNotes, "notes");
  EXPECT_EQ(got->ManifestURL, "/m.json");
  EXPECT_EQ(got->ManifestChannelURLs.at("internal"), "/i.json");
  EXPECT_EQ(got->ManifestPlatformURLs.at("windows-x64"), "/w.json");
  EXPECT_EQ(got->ManifestChannelPlatformURLs.at("internal").at("windows-x64"), "/iw.json");
  EXPECT_EQ(got->ManifestSHA256ByURL.at("/m.json"), "AB");
  const RolloutEntry& r = got->Rollout.at("stable/windows-x64");
  EXPECT_EQ(r.ManifestURL, "/r.json");
  EXPECT_EQ(r.SHA256, "CD");
  EXPECT_EQ(r.Version, "2.1");
  EXPECT_EQ(r.Percent, 5);
  EXPECT_EQ(r.Salt, "s");
}

TEST(LatestRelease, Resolve) {
  const std::string W = "windows-x64";
  LatestRelease full;
  full.ManifestURL = "/default.json";
  full.ManifestPlatformURLs = {{W, "/platform.json"}, {"windows-arm64", "/arm.json"}};
  full.ManifestChannelURLs = {{"internal", "/internal.json"}, {"stable", "/stable-ch.json"}};
  full.ManifestChannelPlatformURLs = {{"internal", {{W, "/internal-w.json"}}},
                                      {"stable", {{W, "/stable-w.json"}}}};
  const auto with = [&](auto change) {
    LatestRelease l = full;
    change(l);
    return l;
  };
  LatestRelease onlyURL;
  onlyURL.ManifestURL = "/only.json";

  struct Case {
    const char* name;
    LatestRelease latest;
    std::string channel;
    std::string want;
  } cases[] = {
      {"only manifest_url, stable", onlyURL, "stable", "/only.json"},
      {"only manifest_url, empty channel", onlyURL, "", "/only.json"},
      {"only manifest_url, internal", onlyURL, "internal", "/only.json"},
      {"stable ignores channel tables", full, "stable", "/platform.json"},
      {"empty channel ignores channel tables", full, "", "/platform.json"},
      {"stable without platform entry",
       with([&](LatestRelease& l) { l.ManifestPlatformURLs.erase(W); }), "stable", "/default.json"},
      {"stable with empty platform entry",
       with([&](LatestRelease& l) { l.ManifestPlatformURLs[W] = ""; }), "stable", "/default.json"},
      {"internal: channel and platform", full, "internal", "/internal-w.json"},
      {"internal: empty channel-platform entry",
       with([&](LatestRelease& l) { l.ManifestChannelPlatformURLs["internal"][W] = ""; }),
       "internal", "/internal.json"},
      {"internal: only another platform", with([&](LatestRelease& l) {
         l.ManifestChannelPlatformURLs["internal"] = {{"windows-arm64", "/x.json"}};
       }),
       "internal", "/internal.json"},
      {"internal: no channel tables", with([&](LatestRelease& l) {
         l.ManifestChannelPlatformURLs.clear();
         l.ManifestChannelURLs.clear();
       }),
       "internal", "/platform.json"},
      {"internal: empty channel entries", with([&](LatestRelease& l) {
         l.ManifestChannelPlatformURLs.clear();
         l.ManifestChannelURLs["internal"] = "";
         l.ManifestPlatformURLs[W] = "";
       }),
       "internal", "/default.json"},
      {"Stable is a named channel",
       with([&](LatestRelease& l) { l.ManifestChannelURLs["Stable"] = "/capital.json"; }), "Stable",
       "/capital.json"},
      {"Stable without entries falls through", full, "Stable", "/platform.json"},
      {"unknown named channel", full, "beta", "/platform.json"},
      {"nothing at all", LatestRelease{}, "internal", ""},
      {"all empty", with([&](LatestRelease& l) {
         l.ManifestURL = "";
         l.ManifestPlatformURLs[W] = "";
         l.ManifestChannelURLs["internal"] = "";
         l.ManifestChannelPlatformURLs["internal"][W] = "";
       }),
       "internal", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolveManifestForPlatform(c.latest, c.channel, W), c.want);
  }
}

TEST(LatestRelease, ResolvesForThisBuildsPlatform) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(currentPlatform(), "linux-x64");
#elif defined(_WIN32) && defined(_M_X64)
  EXPECT_EQ(currentPlatform(), "windows-x64");
#endif
  LatestRelease l;
  l.ManifestURL = "/default.json";
  l.ManifestPlatformURLs = {{std::string(currentPlatform()), "/mine.json"},
                            {"other-x64", "/other.json"}};
  EXPECT_EQ(resolveManifestFromLatest(l, "stable"), "/mine.json");
}

TEST(LatestRelease, ExpectedDigest) {
  const std::string lower(64, 'a');
  LatestRelease l;
  l.ManifestSHA256ByURL = {
      {"/upper.json", std::string(64, 'A')},
      {"/padded.json", " \t" + lower + "\r\n"},
      {"/unicode-pad.json", "\u00a0\u3000" + lower + "\u2003"},
      {"/odd.json", "  Not-A-Digest "},
      {"https://cdn.example.com/full.json", lower},
      {"/rel.json", lower},
  };
  struct Case {
    const LatestRelease* latest;
    std::string url;
    std::string want;
  } cases[] = {
      {nullptr, "/rel.json", ""},
      {&l, "/upper.json", lower},
      {&l, "/padded.json", lower},
      {&l, "/unicode-pad.json", lower},
      {&l, "/odd.json", "not-a-digest"},
      {&l, "/rel.json", lower},
      // Keys are matched exactly: a full URL does not find a relative key or the reverse.
      {&l, "https://cdn.example.com/rel.json", ""},
      {&l, "/full.json", ""},
      {&l, "/REL.json", ""},
      {&l, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(expectedManifestSHA256(c.latest, c.url), c.want);
  }
  const LatestRelease empty;
  EXPECT_EQ(expectedManifestSHA256(&empty, "/rel.json"), "");
}

// ---- Manifest ----

/// A manifest text with the given top-level members and components.
std::string manifestText(const std::string& components,
                         const std::string& top = R"("schema":1,"compression":"zstd")") {
  return "{" + top + R"(,"components":{)" + components + "}}";
}

std::string filesOf(std::initializer_list<std::string> paths) {
  std::string list;
  for (const auto& p : paths) {
    if (!list.empty()) list += ",";
    list += R"({"path":)" + toJson(Json(p)) + R"(,"sha256":"x","size":1,"url":"/b"})";
  }
  return R"({"files":[)" + list + "]}";
}

TEST(Manifest, Validation) {
  const std::string platformMsg =
      "manifest platform \"windows-arm64\" does not match this launcher (" +
      std::string(currentPlatform()) + ")";
  const std::string unknownTail =
      " in manifest (known: agent, frontend, officecli, runtime, shell, skills, tools)";
  const std::string okAttachment =
      R"("kind":"python-layer","version":"1","display_name":"Demo","files":[])";
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // "" = accepted
  } cases[] = {
      // Top-level checks, in their fixed order, before any component.
      {"schema 2 beats everything",
       manifestText(R"("bad id":{})", R"("schema":2,"compression":"Zstd","platform":"x")"),
       "unsupported manifest schema 2"},
      {"schema missing", manifestText("", R"("compression":"zstd")"),
       "unsupported manifest schema 0"},
      {"schema negative", manifestText("", R"("schema":-1,"compression":"zstd")"),
       "unsupported manifest schema -1"},
      {"compression Zstd", manifestText(R"("bad id":{})", R"("schema":1,"compression":"Zstd")"),
       "unsupported compression \"Zstd\""},
      {"compression GZIP", manifestText("", R"("schema":1,"compression":"GZIP")"),
       "unsupported compression \"GZIP\""},
      {"compression missing", manifestText("", R"("schema":1)"), "unsupported compression \"\""},
      {"gzip", manifestText("", R"("schema":1,"compression":"gzip")"), ""},
      {"platform mismatch",
       manifestText(R"("bad id":{})",
                    R"("schema":1,"compression":"zstd","platform":"windows-arm64")"),
       platformMsg},
      {"platform empty", manifestText("", R"("schema":1,"compression":"zstd","platform":"")"), ""},
      {"platform matches",
       manifestText("", R"("schema":1,"compression":"zstd","platform":")" +
                            std::string(currentPlatform()) + "\""),
       ""},
      // Decoding.
      {"not JSON", "{", ""},  // checked separately below: prefix only
      {"schema as text", manifestText("", R"("schema":"1","compression":"zstd")"),
       "parse manifest: json: cannot unmarshal string into field schema of type int64"},
      {"size as float", manifestText(R"("tools":{"files":[{"path":"a","size":1.5}]})"),
       "parse manifest: json: cannot unmarshal number 1.5 into field "
       "components.tools.files[0].size of type int64"},
      {"files as object", manifestText(R"("tools":{"files":{}})"),
       "parse manifest: json: cannot unmarshal object into field components.tools.files of type "
       "[]File"},
      // Components.
      {"no components", R"({"schema":1,"compression":"zstd"})", ""},
      {"built-in needs nothing", manifestText(R"("tools":{},"agent":{"files":null})"), ""},
      {"attachment accepted", manifestText(R"("attachment.demo-pack":{)" + okAttachment + "}"), ""},
      {"attachment kind",
       manifestText(R"("attachment.x":{"kind":"attachment","version":"1","display_name":"X"})"),
       ""},
      {"unknown id", manifestText(R"("foo":{})"), "unknown component \"foo\"" + unknownTail},
      {"capital letter", manifestText(R"("attachment.Models":{)" + okAttachment + "}"),
       "unknown component \"attachment.Models\"" + unknownTail},
      {"underscore first", manifestText(R"("attachment._x":{)" + okAttachment + "}"),
       "unknown component \"attachment._x\"" + unknownTail},
      {"bare prefix", manifestText(R"("attachment.":{)" + okAttachment + "}"),
       "unknown component \"attachment.\"" + unknownTail},
      {"65 characters",
       manifestText("\"attachment." + std::string(65, 'a') + "\":{" + okAttachment + "}"),
       "unknown component \"attachment." + std::string(65, 'a') + "\"" + unknownTail},
      {"64 characters",
       manifestText("\"attachment." + std::string(64, 'a') + "\":{" + okAttachment + "}"), ""},
      {"built-in in capitals", manifestText(R"("Tools":{})"),
       "unknown component \"Tools\"" + unknownTail},
      {"kind application",
       manifestText(R"("attachment.x":{"kind":"application","version":"1","display_name":"X"})"),
       "component \"attachment.x\" must declare kind=attachment or python-layer"},
      {"kind missing", manifestText(R"("attachment.x":{"version":"1","display_name":"X"})"),
       "component \"attachment.x\" must declare kind=attachment or python-layer"},
      {"kind capitalised",
       manifestText(R"("attachment.x":{"kind":"Attachment","version":"1","display_name":"X"})"),
       "component \"attachment.x\" must declare kind=attachment or python-layer"},
      {"display name empty",
       manifestText(R"("attachment.x":{"kind":"attachment","version":"1","display_name":""})"),
       "attachment \"attachment.x\" requires version and display_name"},
      {"version missing",
       manifestText(R"("attachment.x":{"kind":"attachment","display_name":"X"})"),
       "attachment \"attachment.x\" requires version and display_name"},
      {"kind before version and files",
       manifestText(R"("attachment.x":{"kind":"app","files":[{"path":"/abs"}]})"),
       "component \"attachment.x\" must declare kind=attachment or python-layer"},
      {"version before files",
       manifestText(R"("attachment.x":{"kind":"attachment","files":[{"path":"/abs"}]})"),
       "attachment \"attachment.x\" requires version and display_name"},
      {"components in id order",
       manifestText(R"("tools":)" + filesOf({"/t"}) + R"(,"agent":)" + filesOf({"/a"}) +
                    R"(,"frontend":)" + filesOf({"/f"})),
       "component \"agent\" contains unsafe file path \"/a\""},
      // Files, in list order: safety, then duplication, then conflicts.
      {"unsafe path", manifestText(R"("tools":)" + filesOf({"ok", "a\\b"})),
       "component \"tools\" contains unsafe file path \"a\\\\b\""},
      {"empty path", manifestText(R"("tools":{"files":[{}]})"),
       "component \"tools\" contains unsafe file path \"\""},
      {"duplicate", manifestText(R"("tools":)" + filesOf({"bin/x.dll", "a", "bin/x.dll"})),
       "component \"tools\" contains duplicate file path \"bin/x.dll\""},
      {"duplicate before later unsafe", manifestText(R"("tools":)" + filesOf({"a", "a", "/b"})),
       "component \"tools\" contains duplicate file path \"a\""},
      {"unsafe before later duplicate", manifestText(R"("tools":)" + filesOf({"/b", "a", "a"})),
       "component \"tools\" contains unsafe file path \"/b\""},
      {"letter case differs", manifestText(R"("tools":)" + filesOf({"bin/x.dll", "Bin/x.dll"})),
       ""},
      {"same path in two components",
       manifestText(R"("tools":)" + filesOf({"a"}) + R"(,"skills":)" + filesOf({"a"})), ""},
      {"file then file inside it", manifestText(R"("tools":)" + filesOf({"x", "x/y"})),
       "component \"tools\" contains file path \"x/y\" that conflicts with file path \"x\""},
      {"file inside then file", manifestText(R"("tools":)" + filesOf({"x/y", "b", "x"})),
       "component \"tools\" contains file path \"x\" that conflicts with file path \"x/y\""},
      {"deep ancestor", manifestText(R"("tools":)" + filesOf({"a/b", "a/b/c/d/e"})),
       "component \"tools\" contains file path \"a/b/c/d/e\" that conflicts with file path "
       "\"a/b\""},
      {"earliest of several inside", manifestText(R"("tools":)" + filesOf({"a/b/d", "a/b/c", "a"})),
       "component \"tools\" contains file path \"a\" that conflicts with file path \"a/b/d\""},
      {"conflict before later duplicate", manifestText(R"("tools":)" + filesOf({"x", "x/y", "x"})),
       "component \"tools\" contains file path \"x/y\" that conflicts with file path \"x\""},
      {"duplicate before later conflict", manifestText(R"("tools":)" + filesOf({"x", "x", "x/y"})),
       "component \"tools\" contains duplicate file path \"x\""},
      {"shared prefixes that are not directories",
       manifestText(R"("tools":)" + filesOf({"x", "xy", "x.y", "x-y/z", "x0/x", "a/x", "X/y"})),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parseManifest(c.text);
    if (std::string_view(c.name) == "not JSON") {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with("parse manifest: ")) << got.error().message();
      EXPECT_NE(got.error().cause(), nullptr);
      continue;
    }
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(Manifest, ReadsEveryField) {
  const auto m = parseManifest(R"({
    "schema": 1, "channel": "stable", "app_version": "3.1.0", "min_launcher": "1.2.0",
    "compression": "gzip", "generated_at": "2025-03-04T05:06:07Z",
    "manifest_sha256": "abc", "extra": [1, 2],
    "components": {
      "attachment.demo-pack": {"version": "1.0", "display_name": "演示", "kind": "python-layer",
                               "restart_required": true, "files": []},
      "tools": {"files": [
        {"path": "bin/x.dll", "sha256": "ab", "size": 10, "download_size": 4,
         "executable": true, "url": "https://cdn/x"},
        {"Path": "b", "SHA256": "cd", "Size": 9007199254740993, "URL": "/b"}]}}})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Channel, "stable");
  EXPECT_EQ(m->AppVersion, "3.1.0");
  EXPECT_EQ(m->MinLauncher, "1.2.0");
  EXPECT_EQ(m->Compression, "gzip");
  EXPECT_EQ(m->GeneratedAt, "2025-03-04T05:06:07Z");
  EXPECT_EQ(m->ManifestSHA, "abc");
  ASSERT_EQ(m->Components.size(), 2u);
  const Component& a = m->Components.at("attachment.demo-pack");
  EXPECT_EQ(a.DisplayName, "演示");
  EXPECT_EQ(a.Kind, "python-layer");
  EXPECT_TRUE(a.RestartRequired);
  const auto& files = m->Components.at("tools").Files;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Path, "bin/x.dll");
  EXPECT_EQ(files[0].SHA256, "ab");
  EXPECT_EQ(files[0].Size, 10);
  EXPECT_EQ(files[0].DownloadSize, 4);
  EXPECT_TRUE(files[0].Executable);
  EXPECT_EQ(files[0].URL, "https://cdn/x");
  EXPECT_EQ(files[1].Path, "b");
  EXPECT_EQ(files[1].Size, 9007199254740993);
  EXPECT_FALSE(files[1].Executable);
}

TEST(Manifest, RefusesAbsurdFileCounts) {
  // Null entries are the cheapest way to list that many files; each reads as an empty
  // record, and the count is refused before any path is examined.
  std::string list;
  list.reserve(5 * (kMaxManifestFiles + 1));
  for (int64_t i = 0; i <= kMaxManifestFiles; ++i) list += i == 0 ? "null" : ",null";
  const std::string nulls = manifestText(R"("tools":{"files":[)" + list + "]}");
  const auto got = parseManifest(nulls);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            fmt::format("manifest lists too many files ({})", kMaxManifestFiles + 1));
}

TEST(Manifest, SafePaths) {
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"", false},
      {"/abs", false},
      {"a\\b", false},
      {"C:x", false},
      {"a:b", false},
      {"./a", false},
      {"a/./b", false},
      {"a//b", false},
      {"a/", false},
      {"a/../b", false},
      {".", false},
      {"..", false},
      {"../a", false},
      {"../..", false},
      {"a/..", false},
      {"a/.", false},
      {std::string("a\0b", 3), false},
      {std::string("\0", 1), false},
      {"a", true},
      {"a/b/c.dll", true},
      {"...", true},
      {"a/.../b", true},
      {".hidden/x", true},
      {"..a/b..", true},
      {"my file/x y.txt", true},
      {"中文/文件.txt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.path));
    EXPECT_EQ(safeManifestPath(c.path), c.ok);
  }
}

TEST(Manifest, ComponentIdsAndRoots) {
  struct Case {
    std::string id;
    std::string shortID;
    bool attachment;
    std::string root;  // "" = unknown component
  } cases[] = {
      {"agent", "", false, "components/agent/src"},
      {"frontend", "", false, "frontend/dist"},
      {"officecli", "", false, "components/officecli"},
      {"runtime", "", false, "build/runtime"},
      {"shell", "", false, "build/shell"},
      {"skills", "", false, "skills"},
      {"tools", "", false, "tools"},
      {"attachment.demo-pack", "demo-pack", true, "components/attachments/demo-pack"},
      {"attachment.0_a-b", "0_a-b", true, "components/attachments/0_a-b"},
      {"attachment.Models", "Models", false, ""},
      {"attachment._x", "_x", false, ""},
      {"attachment.-x", "-x", false, ""},
      {"attachment.", "", false, ""},
      {"attachment", "", false, ""},
      {"attachment.a.b", "a.b", false, ""},
      {"attachment.a/b", "a/b", false, ""},
      {"attachment.x\n", "x\n", false, ""},
      {"attachment." + std::string(64, 'z'), std::string(64, 'z'), true,
       "components/attachments/" + std::string(64, 'z')},
      {"attachment." + std::string(65, 'z'), std::string(65, 'z'), false, ""},
      {"Attachment.x", "", false, ""},
      {"tool", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.id));
    const AttachmentID a = attachmentID(c.id);
    EXPECT_EQ(a.shortID, c.shortID);
    EXPECT_EQ(a.ok, c.attachment);
    const auto root = installRoot(c.id);
    if (c.root.empty()) {
      ASSERT_FALSE(root);
      EXPECT_EQ(root.error().message(), "unknown component " + quote(c.id));
    } else {
      ASSERT_TRUE(root) << root.error().message();
      EXPECT_EQ(*root, c.root);
    }
  }
}

TEST(Manifest, ProgressSize) {
  struct Case {
    int64_t size, downloadSize, want;
  } cases[] = {{500, 0, 500}, {500, 120, 120}, {500, -1, 500}, {0, 0, 0}, {0, 7, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.downloadSize);
    File f;
    f.Size = c.size;
    f.DownloadSize = c.downloadSize;
    EXPECT_EQ(progressSize(f), c.want);
  }
}

// ---- Launcher compatibility ----

TEST(LauncherVersion, Table) {
  const std::string page = "https://example.com/download";
  const auto refusal = [&](const std::string& min) {
    return "manifest requires launcher >= " + min +
           ", this launcher is 1.2.29 \u2014 please download the latest launcher from " + page;
  };
  const auto parseError = [](const std::string& v) {
    return "version parse error: invalid version " + quote(v);
  };
  struct Case {
    std::string min;
    std::string want;  // "" = no error
  } cases[] = {
      {"", ""},
      {"0.0.0", ""},
      {"v0.0.0", ""},
      {"1.2.29", ""},
      {"v1.2.29", ""},
      {"1.2.29-beta", ""},
      {"1.2.29.7", ""},
      {"1.2.28", ""},
      {"1.1.99", ""},
      {"0.9.0", ""},
      {"1.2.30", refusal("1.2.30")},
      {"1.3.0", refusal("1.3.0")},
      {"2.0.0", refusal("2.0.0")},
      {"v1.3.0", refusal("v1.3.0")},
      {"1.3.0-rc1", refusal("1.3.0-rc1")},
      {"1.10.0", refusal("1.10.0")},
      {"1.3", parseError("1.3")},
      {"2", parseError("2")},
      {"latest", parseError("latest")},
      {"V1.3.0", parseError("V1.3.0")},
      {"vv1.3.0", parseError("v1.3.0")},
      {" 0.0.0", ""},
      {"0.0.0 ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.min);
    Manifest m;
    m.MinLauncher = c.min;
    const Status s = checkLauncherVersion(m, "1.2.29", page);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.want);
    }
  }
}

TEST(LauncherVersion, ParseErrorKeepsCause) {
  Manifest m;
  m.MinLauncher = "1.3";
  const Status s = checkLauncherVersion(m, "1.2.29", "https://x");
  ASSERT_FALSE(s);
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(s.error().cause()->message(), "invalid version \"1.3\"");
}

TEST(LauncherVersion, BuildSettings) {
  EXPECT_EQ(launcherVersion, TARN_LAUNCHER_VERSION);
  Manifest m;
  m.MinLauncher = "999999.0.0";
  const Status s = checkLauncherVersion(m);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "manifest requires launcher >= 999999.0.0, this launcher is " +
                                     std::string(launcherVersion) +
                                     " \u2014 please download the latest launcher from " +
                                     std::string(launcherDownloadPage));
}

TEST(LauncherVersion, Compare) {
  struct Case {
    std::string a, b;
    int want;
    std::string error;  // "" = no error
  } cases[] = {
      {"1.2.3", "1.2.3", 0, ""},
      {"v1.2.3", "1.2.3-beta", 0, ""},
      {"1.2.3", "1.2.4", -1, ""},
      {"1.10.0", "1.9.9", 1, ""},
      {"2.0.0", "10.0.0", -1, ""},
      {"0.0.1", "0.0.0", 1, ""},
      {"-1.0.0", "0.0.0", -1, ""},
      {"01.002.0003", "1.2.3", 0, ""},
      // Scan fine points: blanks before each number, a sign, int64 range, text ignored after
      // the third number.
      {" 1. 2.\t3", "1.2.3", 0, ""},
      {"\u00a01.2.3", "1.2.3", 0, ""},
      {"\r1.2.3", "1.2.3", 0, ""},
      {"+1.+2.-3", "1.2.-3", 0, ""},
      {"1.2.3_4", "1.2.3", 0, ""},
      {"1.2.3 4", "1.2.3", 0, ""},
      {"1.2.3\n", "1.2.3", 0, ""},
      {"9223372036854775807.0.0", "9223372036854775806.0.0", 1, ""},
      {"-9223372036854775808.0.0", "0.0.0", -1, ""},
      {"1 .2.3", "1.2.3", 0, "invalid version \"1 .2.3\""},
      {"1.2 .3", "1.2.3", 0, "invalid version \"1.2 .3\""},
      {"1.\n2.3", "1.2.3", 0, "invalid version \"1.\\n2.3\""},
      {"1..2.3", "1.2.3", 0, "invalid version \"1..2.3\""},
      {"1.2.", "1.2.3", 0, "invalid version \"1.2.\""},
      {"1.2. ", "1.2.3", 0, "invalid version \"1.2. \""},
      {"1.2.+", "1.2.3", 0, "invalid version \"1.2.+\""},
      {"1.2.--3", "1.2.3", 0, "invalid version \"1.2.--3\""},
      {"1_2.3.4", "1.2.3", 0, "invalid version \"1_2.3.4\""},
      {".1.2.3", "1.2.3", 0, "invalid version \".1.2.3\""},
      {"", "1.2.3", 0, "invalid version \"\""},
      {"v", "1.2.3", 0, "invalid version \"\""},
      {"9223372036854775808.0.0", "1.2.3", 0, "invalid version \"9223372036854775808.0.0\""},
      {"1.2.99999999999999999999", "1.2.3", 0, "invalid version \"1.2.99999999999999999999\""},
      {"-9223372036854775809.0.0", "1.2.3", 0, "invalid version \"-9223372036854775809.0.0\""},
      // The first text is read first.
      {"x", "y", 0, "invalid version \"x\""},
      {"1.2.3", "y", 0, "invalid version \"y\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.a) + " vs " + quote(c.b));
    const auto got = compareVersions(c.a, c.b);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
      const auto reverse = compareVersions(c.b, c.a);
      ASSERT_TRUE(reverse);
      EXPECT_EQ(*reverse, -c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tarn
