// The download stage of apply, mostly against the scripted HTTPS server on 127.0.0.1.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/codec.h"
#include "launcher/updater.h"
#include "platform/sha256.h"
#include "tests/support/https_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_tree.h"

#include "support/fake_clock.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using ::testing::StartsWith;
using testsupport::respondOK;
using testsupport::respondStatus;
using testsupport::TestRequest;
using testsupport::TestResponse;
using testsupport::TestServer;

/// Records pauses instead of sleeping; a fixed time for backup directory names.
std::string randomBytes(size_t n, unsigned seed = 1) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

/// The mode an installed file shows: Windows knows only "read-only", and installed files are
/// writable there.
uint32_t installedMode(uint32_t mode) {
#ifdef _WIN32
  (void)mode;
  return 0666;
#else
  return mode;
#endif
}

/// The compressed blob; "" for a codec this build lacks (its cases are then skipped).
std::string pack(std::string_view algo, std::string_view data) {
  if (!codecAvailable(algo)) return std::string();
  auto blob = compress(algo, data, 1);
  EXPECT_TRUE(blob) << blob.error().message();
  return blob ? *blob : std::string();
}

/// A release of files served as blobs at "/blobs/<path>", and the plan that installs them.
struct Release {
  /// zstd, or gzip in builds without zstd.
  explicit Release(std::string compression = codecAvailable("zstd") ? "zstd" : "gzip") {
    m.Compression = std::move(compression);
  }

  Manifest m;
  std::map<std::string, std::string> blobs;  // URL path -> body
  std::vector<Action> actions;

  File add(const std::string& installDir, const std::string& component, const std::string& path,
           const std::string& content, bool exec = false) {
    const std::string blob = pack(m.Compression, content);
    File f;
    f.Path = path;
    f.SHA256 = sha256Hex(content);
    f.Size = static_cast<int64_t>(content.size());
    f.DownloadSize = static_cast<int64_t>(blob.size());
    f.Executable = exec;
    f.URL = "/blobs/" + path;
    blobs[f.URL] = blob;
    m.Components[component].Files.push_back(f);
    actions.push_back({component, f, installDir + "/" + component + "/" + path});
    return actions.back().File;
  }
  Plan plan(std::vector<std::string> deletions = {}) const {
    Plan p;
    p.Actions = actions;
    p.Deletions = std::move(deletions);
    return p;
  }
};

struct Served {
  explicit Served(testsupport::Handler handler)
      : server(std::move(handler)),
        f(server.baseURL(), newHttpTransport(HttpOptions{.caFile = TestServer::caFile()}), clock) {
    f.strictHTTPS = TestServer::tlsAvailable();  // plain HTTP where the server has no TLS
  }

  FakeClock clock;
  TestServer server;
  httpFetcher f;
};

testsupport::Handler serveWithDelay(std::map<std::string, std::string> files,
                                    std::chrono::milliseconds delay) {
  return [files = std::move(files), delay](const TestRequest& req) {
    const auto it = files.find(req.path);
    TestResponse r = it == files.end() ? respondStatus(404, "not found\n") : respondOK(it->second);
    r.delay = delay;
    return r;
  };
}

TEST(Download, NineFilesNeverMoreThanEightInFlight) {
  TempDir tmp;
  const std::string inst = tmp.join("inst");
  Release rel;
  for (int i = 0; i < 9; ++i)
    rel.add(inst, "tools", fmt::format("f{}.txt", i), randomBytes(5000, i));
  Served s(serveWithDelay(rel.blobs, 300ms));
  ProgressWriter pw(tmp.join("progress.json"), realFileOps(), s.clock);
  pw.SetPlan(rel.plan(), rel.m);
  LogCapture log;

  auto r = apply(rel.plan(), rel.m, inst, s.f, &pw, realFileOps(), s.clock);

  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_LE(s.server.maxInFlight(), 8);
  EXPECT_GE(s.server.maxInFlight(), 2);
  EXPECT_EQ((*r)->CreatedFiles.size(), 9u);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(readFileOrEmpty(inst + fmt::format("/tools/f{}.txt", i)), randomBytes(5000, i));
  }
  EXPECT_THAT(log.lines(), Contains("download: 9/9 files verified successfully"));
  EXPECT_EQ(pw.snapshot().CompletedFiles, 9);
}

TEST(Download, AFailingFileStillLetsEveryLaterFileDownload) {
  TempDir tmp;
  const std::string inst = tmp.join("inst");
  writeTree(inst, {{"tools/f0.txt", "old"}});
  const Tree before = snapshotTree(inst);
  Release rel;
  for (int i = 0; i < 9; ++i)
    rel.add(inst, "tools", fmt::format("f{}.txt", i), randomBytes(3000, i));
  auto blobs = rel.blobs;
  blobs.erase("/blobs/f4.txt");
  Served s(serveWithDelay(blobs, 50ms));
  ProgressWriter pw(tmp.join("progress.json"), realFileOps(), s.clock);
  pw.SetPlan(rel.plan(), rel.m);
  LogCapture log;

  auto r = apply(rel.plan({inst + "/tools/f0.txt"}), rel.m, inst, s.f, &pw, realFileOps(), s.clock);

  ASSERT_FALSE(r);
  const std::string want = "download f4.txt: after 3 retries: GET /blobs/f4.txt: status 404";
  EXPECT_EQ(r.error().message(), want);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(s.server.requests(fmt::format("/blobs/f{}.txt", i)), i == 4 ? 3 : 1) << i;
  }
  EXPECT_THAT(s.clock.sleeps(), ElementsAre(Nanos(2s), Nanos(4s)));
  EXPECT_EQ(snapshotTree(inst), before);  // not even a backup directory
  const UpdateProgress doc = pw.snapshot();
  EXPECT_EQ(doc.CompletedFiles, 8);
  ASSERT_EQ(doc.Components.size(), 1u);
  EXPECT_EQ(doc.Components[0].Status, "error");
  EXPECT_EQ(doc.Components[0].Error, want);
  for (const auto& line : log.lines()) EXPECT_THAT(line, Not(HasSubstr("verified successfully")));
}

TEST(Download, TheFirstFailureToFinishIsReturnedAndEveryFailureReported) {
  TempDir tmp;
  const std::string inst = tmp.join("inst");
  Release rel;
  rel.add(inst, "skills", "slow.txt", "slow");  // first in plan order, fails late
  rel.add(inst, "tools", "fast.txt", "fast");
  Served s([](const TestRequest& req) {
    TestResponse r = respondStatus(req.path == "/blobs/slow.txt" ? 500 : 404);
    if (req.path == "/blobs/slow.txt") r.delay = 200ms;
    return r;
  });
  ProgressWriter pw(tmp.join("progress.json"), realFileOps(), s.clock);
  pw.SetPlan(rel.plan(), rel.m);
  LogCapture log;

  auto r = apply(rel.plan(), rel.m, inst, s.f, &pw, realFileOps(), s.clock);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "download fast.txt: after 3 retries: GET /blobs/fast.txt: status 404");
  const UpdateProgress doc = pw.snapshot();
  ASSERT_EQ(doc.Components.size(), 2u);
  EXPECT_EQ(doc.Components[0].Error,
            "download slow.txt: after 3 retries: GET /blobs/slow.txt: status 500");
  EXPECT_EQ(doc.Components[1].Error, r.error().message());
}

// A Zstandard skippable frame of `size` bytes in all.
std::string skippableFrame(size_t size) {
  const auto n = static_cast<uint32_t>(size - 8);
  std::string frame = "\x50\x2a\x4d\x18";
  for (int i = 0; i < 4; ++i) frame += static_cast<char>((n >> (8 * i)) & 0xff);
  return frame + std::string(n, 'x');
}

TEST(Download, VerifiesWhatItDecompresses) {
  const std::string content = randomBytes(20000);
  std::string corruptZstd = pack("zstd", content);
  corruptZstd[0] ^= 0x55;  // no longer a frame
  const std::string truncatedZstd = pack("zstd", content).substr(0, 10000);
  std::string corruptGzip = pack("gzip", content);
  corruptGzip[corruptGzip.size() / 2] ^= 0x55;
  std::string upper = sha256Hex(content);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string compression;
    std::string body;
    int64_t size;
    std::string sha;
    std::string want;     // exact message, or its start when it ends with '*'
    int64_t maxGot = -1;  // for a size mismatch: the most "got" may say
  } cases[] = {
      {"good zstd", "zstd", pack("zstd", content), 20000, sha256Hex(content), ""},
      {"good gzip", "gzip", pack("gzip", content), 20000, sha256Hex(content), ""},
      {"one byte long", "zstd", pack("zstd", content + "x"), 20000, sha256Hex(content),
       "size mismatch for f.bin: got 20001 want 20000"},
      {"one byte short", "gzip", pack("gzip", content.substr(1)), 20000, sha256Hex(content),
       "size mismatch for f.bin: got 19999 want 20000"},
      {"upper-case digest", "zstd", pack("zstd", content), 20000, upper,
       "sha256 mismatch for f.bin (refusing to apply)"},
      {"corrupt zstd", "zstd", corruptZstd, 20000, sha256Hex(content), "decompress f.bin: *"},
      {"truncated zstd", "zstd", truncatedZstd, 20000, sha256Hex(content), "decompress f.bin: *"},
      {"corrupt gzip", "gzip", corruptGzip, 20000, sha256Hex(content), "decompress f.bin: *"},
      // The frame declares its 64 MiB: refused on that, before anything is inflated.
      {"bomb", "zstd", pack("zstd", std::string(size_t{64} << 20, '\0')), 1000, sha256Hex(content),
       "size mismatch for f.bin: got 67108864 want 1000"},
      {"gzip bomb", "gzip", pack("gzip", std::string(size_t{64} << 20, '\0')), 1000,
       sha256Hex(content), "size mismatch for f.bin: got *", 1000 + (64 << 10)},
      // 300 KiB of body for a 1000-byte file, a skippable frame that decodes to nothing: no
      // compression of the file is that large.
      {"endless body", "zstd", skippableFrame(300 << 10), 1000, sha256Hex(content),
       "download f.bin: after 3 retries: GET /blobs/f.bin: body exceeds 66786 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!codecAvailable(c.compression)) continue;
    Served s([&](const TestRequest&) {
      TestResponse r = respondOK(c.body);
      r.declareLength = false;  // the body has to be read to learn its size
      return r;
    });
    Manifest m;
    m.Compression = c.compression;
    Action act{"tools", File{"f.bin", c.sha, c.size, 0, false, "/blobs/f.bin"}, "/unused"};
    LogCapture log;
    auto got = downloadAndVerify(act, m, s.f, nullptr);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, content);
    } else if (c.want.ends_with('*')) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), StartsWith(c.want.substr(0, c.want.size() - 1)));
      if (c.maxGot >= 0) {
        const std::string& msg = got.error().message();
        const int64_t n = std::stoll(msg.substr(c.want.size() - 1));
        EXPECT_GT(n, c.size);
        EXPECT_LE(n, c.maxGot);
        EXPECT_THAT(msg, testing::EndsWith(" want 1000"));
      }
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
    // Bad content is no transfer failure: decoding stops it at once, with no retry.
    if (!c.want.starts_with("download ")) {
      EXPECT_EQ(s.server.requests("/blobs/f.bin"), 1);
    }
  }
}

TEST(Download, ProgressStartsAgainFromZeroOnEveryAttempt) {
  const std::string content = randomBytes(300 << 10);
  Release rel;
  const File f = rel.add("/inst", "tools", "big.bin", content);
  const std::string blob = rel.blobs[f.URL];
  Served s([&](const TestRequest& req) {
    TestResponse r = respondOK(blob);
    if (req.count == 1) r.cutAfter = 100 << 10;  // the first attempt breaks off
    return r;
  });
  std::vector<int64_t> reports;
  LogCapture log;

  auto got =
      downloadAndVerify(rel.actions[0], rel.m, s.f, [&](int64_t n) { reports.push_back(n); });

  ASSERT_TRUE(got) << got.error().message();
  ASSERT_GE(reports.size(), 4u);
  EXPECT_EQ(reports.front(), 0);
  EXPECT_EQ(reports.back(), static_cast<int64_t>(blob.size()));
  std::vector<size_t> resets;
  for (size_t i = 0; i < reports.size(); ++i) {
    if (reports[i] == 0) resets.push_back(i);
  }
  ASSERT_EQ(resets.size(), 2u);
  EXPECT_GT(reports[resets[1] - 1], 0);                                // first attempt's
  EXPECT_LE(reports[resets[1] - 1], static_cast<int64_t>(100 << 10));  // bytes, then 0
  EXPECT_THAT(s.clock.sleeps(), ElementsAre(Nanos(2s)));
}

/// An in-memory server client recording how it was used.
class MemoryFetcher : public fetcher {
 public:
  explicit MemoryFetcher(std::map<std::string, std::string> blobs) : blobs_(std::move(blobs)) {}
  Result<std::string> get(const std::string& url) const override { return getLimited(url, -1); }
  Result<std::string> getLimited(const std::string& url, int64_t maxBytes) const override {
    record("get", maxBytes);
    return lookup(url);
  }
  std::vector<std::pair<std::string, int64_t>> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 protected:
  void record(const char* how, int64_t maxBytes) const {
    std::lock_guard lock(mu_);
    calls_.emplace_back(how, maxBytes);
  }
  Result<std::string> lookup(const std::string& url) const {
    const auto it = blobs_.find(url);
    if (it == blobs_.end()) return fail("not found");
    return it->second;
  }

 private:
  std::map<std::string, std::string> blobs_;
  mutable std::mutex mu_;
  mutable std::vector<std::pair<std::string, int64_t>> calls_;
};

class MemoryProgressFetcher final : public MemoryFetcher, public progressFetcher {
 public:
  using MemoryFetcher::MemoryFetcher;
  Result<std::string> getWithProgress(const std::string& url,
                                      const ProgressFunc& onProgress) const override {
    return getWithProgressLimited(url, -1, onProgress);
  }
  Result<std::string> getWithProgressLimited(const std::string& url, int64_t maxBytes,
                                             const ProgressFunc& onProgress) const override {
    record("progress", maxBytes);
    onProgress(0);
    auto body = lookup(url);
    if (body) onProgress(static_cast<int64_t>(body->size()) / 2);
    return body;
  }
};

TEST(Download, UsesTheProgressInterfaceOnlyWithAWriter) {
  struct Case {
    const char* name;
    bool progressFetcher;
    bool writer;
    const char* wantCall;
  } cases[] = {
      {"progress fetcher, writer", true, true, "progress"},
      {"progress fetcher, no writer", true, false, "get"},
      {"plain fetcher, writer", false, true, "get"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Release rel;
    const File f = rel.add(tmp.join("inst"), "tools", "a.txt", "hello world");
    MemoryFetcher plain(rel.blobs);
    MemoryProgressFetcher withProgress(rel.blobs);
    const MemoryFetcher& fetch = c.progressFetcher ? withProgress : plain;
    FakeClock clock;
    std::optional<ProgressWriter> pw;
    if (c.writer) {
      pw.emplace(tmp.join("progress.json"), realFileOps(), clock);
      pw->SetPlan(rel.plan(), rel.m);
    }
    LogCapture log;
    auto r = apply(rel.plan(), rel.m, tmp.join("inst"), fetch, pw ? &*pw : nullptr, realFileOps(),
                   clock);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(fetch.calls(), ElementsAre(Pair(c.wantCall, blobLimit(f))));
    if (pw) {
      EXPECT_EQ(pw->snapshot().CompletedFiles, 1);
    }
  }
}

TEST(Download, APlainFetcherReportsTheLengthOnceAfterSuccess) {
  Release rel;
  const File f = rel.add("/inst", "tools", "a.txt", "hello world");
  const int64_t len = static_cast<int64_t>(rel.blobs[f.URL].size());
  std::vector<int64_t> reports;
  const ProgressFunc record = [&](int64_t n) { reports.push_back(n); };

  ASSERT_TRUE(downloadAndVerify(rel.actions[0], rel.m, MemoryFetcher(rel.blobs), record));
  EXPECT_THAT(reports, ElementsAre(len));

  reports.clear();
  EXPECT_FALSE(downloadAndVerify(rel.actions[0], rel.m, MemoryFetcher({}), record));
  EXPECT_THAT(reports, IsEmpty());
}

TEST(Download, EmptyPlanDoesNothingAtAll) {
  TempDir tmp;
  MemoryFetcher fetch({});
  FakeClock clock;
  ProgressWriter pw(tmp.join("progress.json"), realFileOps(), clock);
  const std::string doc = readFileOrEmpty(tmp.join("progress.json"));
  LogCapture log;
  auto r = apply(Plan{}, Manifest{}, tmp.join("inst"), fetch, &pw, realFileOps(), clock);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_FALSE(pathExists(tmp.join("inst")));
  EXPECT_EQ(readFileOrEmpty(tmp.join("progress.json")), doc);
}

TEST(Download, DeletionsOnlyDownloadNothingAndStillInstall) {
  TempDir tmp;
  const std::string inst = tmp.join("inst");
  writeTree(inst, {{"tools/old", "o"}});
  MemoryFetcher fetch({});
  FakeClock clock;
  Manifest m;
  m.Components["tools"] = {};
  LogCapture log;
  Plan plan;
  plan.Deletions = {inst + "/tools/old"};
  auto r = apply(plan, m, inst, fetch, nullptr, realFileOps(), clock);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_THAT((*r)->FileMap, ElementsAre(Pair("0.bak", inst + "/tools/old")));
  EXPECT_THAT(log.lines(),
              ElementsAre("download: 0/0 files verified successfully",
                          "backing up obsolete file before deletion: " + inst + "/tools/old"));
  EXPECT_THAT(fetch.calls(), IsEmpty());
}

TEST(Download, BlobLimitAdmitsEveryHonestCompression) {
  for (const size_t size : {size_t{0}, size_t{1}, size_t{1000}, size_t{1} << 20}) {
    const std::string data = randomBytes(size, 7);
    File f;
    f.Size = static_cast<int64_t>(size);
    for (const char* algo : {"zstd", "gzip"}) {
      if (!codecAvailable(algo)) continue;
      for (const int level : {1, 9}) {
        SCOPED_TRACE(fmt::format("{} bytes, {} level {}", size, algo, level));
        auto blob = compress(algo, data, level);
        ASSERT_TRUE(blob);
        EXPECT_LE(static_cast<int64_t>(blob->size()), blobLimit(f));
      }
    }
  }
  struct Case {
    int64_t size, downloadSize, want;
  } cases[] = {
      {0, 0, 65536},
      {1000, 10, 1000 + 250 + 65536},
      {1000, 1 << 20, 1 << 20},
      {std::numeric_limits<int64_t>::max() - 10, 0, std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    File f;
    f.Size = c.size;
    f.DownloadSize = c.downloadSize;
    EXPECT_EQ(blobLimit(f), c.want) << c.size << " " << c.downloadSize;
  }
}

// ---------------------------------------------------------------------------------------------
// From the server to the disk, with the progress file.

nlohmann::json progressFile(const std::string& path) {
  return nlohmann::json::parse(readFileOrEmpty(path));
}

TEST(Apply, FullInstallIntoAnEmptyDirectory) {
  TempDir tmp;
  const std::string inst = tmp.join("inst");
  Release rel;
  rel.add(inst, "skills", "readme.md", "read me");
  // Over 2 MiB in all: the memory of written files goes back in huge pages, never taking
  // along a file still to be written.
  rel.add(inst, "tools", "bin/tool", randomBytes(3 << 20), true);
  rel.add(inst, "tools", "lib/data.txt", "data");
  Served s(testsupport::serveFiles(rel.blobs));
  const std::string progress = tmp.join("front/progress.json");
  ProgressWriter pw(progress, realFileOps(), s.clock);
  pw.SetPlan(rel.plan(), rel.m);
  LogCapture log;

  auto r = apply(rel.plan(), rel.m, inst, s.f, &pw, realFileOps(), s.clock);

  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->has_value());
  const applyResult& res = **r;
  EXPECT_EQ(res.BackupDir, ".tarn-backup-1700000000000000000");
  EXPECT_THAT(res.FileMap, IsEmpty());
  EXPECT_THAT(res.CreatedFiles, ElementsAre(inst + "/skills/readme.md", inst + "/tools/bin/tool",
                                            inst + "/tools/lib/data.txt"));
  EXPECT_EQ(readFileOrEmpty(inst + "/skills/readme.md"), "read me");
  EXPECT_TRUE(readFileOrEmpty(inst + "/tools/bin/tool") == randomBytes(3 << 20));
  EXPECT_EQ(readFileOrEmpty(inst + "/tools/lib/data.txt"), "data");
  EXPECT_EQ(fileMode(inst + "/tools/bin/tool"), installedMode(0755));
  EXPECT_EQ(fileMode(inst + "/tools/lib/data.txt"), installedMode(0644));
  EXPECT_EQ(snapshotTree(inst + "/" + res.BackupDir), Tree{});
  const auto doc = progressFile(progress);
  EXPECT_EQ(doc["status"], "installing");
  EXPECT_EQ(doc["completed_files"], 3);
  EXPECT_EQ(doc["completed_bytes"], doc["total_bytes"]);
  ASSERT_EQ(doc["components"].size(), 2u);
  for (const auto& c : doc["components"]) EXPECT_EQ(c["status"], "complete") << c.dump();
  EXPECT_EQ(doc["current_component"], "tools");
}

TEST(Apply, UpdateReplacesAndRetiresFiles) {
  TempDir tmp;
  const std::string inst = tmp.join("inst");
  writeTree(inst, {{"tools/keep.txt", "same"},
                   {"tools/a.txt", "old a"},
                   {"tools/b.txt", "old b"},
                   {"tools/gone.txt", "obsolete"},
                   {"tools/x/gone2.txt", "obsolete 2"}});
  Release rel("gzip");
  rel.add(inst, "tools", "a.txt", "new a");
  rel.add(inst, "tools", "b.txt", "new b", true);
  rel.add(inst, "tools", "c.txt", "new c");
  Served s(testsupport::serveFiles(rel.blobs));
  const std::string progress = tmp.join("progress.json");
  ProgressWriter pw(progress, realFileOps(), s.clock);
  const Plan plan = rel.plan({inst + "/tools/gone.txt", inst + "/tools/x/gone2.txt"});
  pw.SetPlan(plan, rel.m);
  LogCapture log;

  auto r = apply(plan, rel.m, inst, s.f, &pw, realFileOps(), s.clock);

  ASSERT_TRUE(r) << r.error().message();
  const applyResult& res = **r;
  EXPECT_THAT(res.FileMap, ElementsAre(Pair("0.bak", inst + "/tools/a.txt"),
                                       Pair("1.bak", inst + "/tools/b.txt"),
                                       Pair("2.bak", inst + "/tools/gone.txt"),
                                       Pair("3.bak", inst + "/tools/x/gone2.txt")));
  EXPECT_THAT(res.CreatedFiles, ElementsAre(inst + "/tools/c.txt"));
  // The transaction's write-ahead record stays for the run sequence to replace.
  ASSERT_TRUE(realFileOps().remove(inst + "/.tarn-update-state.json"));
  EXPECT_EQ(snapshotTree(inst), (Tree{{res.BackupDir + "/", ""},
                                      {res.BackupDir + "/0.bak", "old a"},
                                      {res.BackupDir + "/1.bak", "old b"},
                                      {res.BackupDir + "/2.bak", "obsolete"},
                                      {res.BackupDir + "/3.bak", "obsolete 2"},
                                      {"tools/", ""},
                                      {"tools/a.txt", "new a"},
                                      {"tools/b.txt", "new b"},
                                      {"tools/c.txt", "new c"},
                                      {"tools/keep.txt", "same"},
                                      {"tools/x/", ""}}));
  EXPECT_EQ(fileMode(inst + "/tools/b.txt"), installedMode(0755));
  EXPECT_EQ(fileMode(inst + "/tools/a.txt"), installedMode(0644));
  EXPECT_THAT(log.lines(), Contains("download: 3/3 files verified successfully"));
  const auto doc = progressFile(progress);
  EXPECT_EQ(doc["total_files"], 3);
  EXPECT_EQ(doc["completed_files"], 3);
  EXPECT_EQ(doc["components"][0]["status"], "complete");
}

}  // namespace
}  // namespace tarn
