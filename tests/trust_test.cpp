#include "launcher/trust.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <map>
#include <mutex>

#include "support/fake_clock.h"
#include "support/faulty_fs.h"
#include "support/log_capture.h"
#include "support/temp_tree.h"
#include "support/test_keys.h"

namespace tarn {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

/// Serves each URL's bodies in turn (the last one again once they run out); a URL without
/// bodies fails as a server answering 404 three times would.
class ScriptedFetcher final : public fetcher {
 public:
  explicit ScriptedFetcher(std::map<std::string, std::vector<std::string>> bodies)
      : bodies_(std::move(bodies)) {}
  Result<std::string> get(const std::string& url) const override {
    return getLimited(url, kNoBodyLimit);
  }
  Result<std::string> getLimited(const std::string& url, int64_t) const override {
    std::lock_guard lock(mu_);
    const int n = fetches_[url]++;
    const auto it = bodies_.find(url);
    if (it == bodies_.end() || it->second.empty()) {
      return fail("after 3 retries: GET " + url + ": status 404");
    }
    return it->second[std::min<size_t>(static_cast<size_t>(n), it->second.size() - 1)];
  }
  int fetches(const std::string& url) const {
    std::lock_guard lock(mu_);
    const auto it = fetches_.find(url);
    return it == fetches_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, std::vector<std::string>> bodies_;
  mutable std::mutex mu_;
  mutable std::map<std::string, int> fetches_;
};

const SysTime kNow = SysTime(std::chrono::seconds(1741064767));  // 2025-03-04T05:06:07Z

/// `index` signed by the test key, as the publisher signs.
std::string signedBy(std::string_view index, std::string_view trusted = "test") {
  const auto sk = minisign::parseSecretKey(testkeys::kSecretKeyFile, std::nullopt);
  EXPECT_TRUE(sk);
  return minisign::sign(*sk, index, trusted, "test").value_or("");
}

/// `text` with its line `n` (0-based) replaced.
std::string withLine(std::string_view text, size_t n, const std::string& line) {
  std::string out;
  size_t start = 0;
  for (size_t i = 0; start < text.size(); ++i) {
    const size_t end = text.find('\n', start);
    out += i == n ? line : std::string(text.substr(start, end - start));
    out += '\n';
    start = end + 1;
  }
  return out;
}

/// The prehashed fixture signature with another algorithm tag.
std::string withAlgorithm(const char* tag) {
  const std::string_view sig = testkeys::kPrehashedSignature;
  const size_t start = sig.find('\n') + 1;
  const std::string line(sig.substr(start, sig.find('\n', start) - start));
  unsigned char raw[74];
  size_t len = 0;
  EXPECT_EQ(sodium_base642bin(raw, sizeof raw, line.data(), line.size(), nullptr, &len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  raw[0] = static_cast<unsigned char>(tag[0]);
  raw[1] = static_cast<unsigned char>(tag[1]);
  char b64[sodium_base64_ENCODED_LEN(74, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, raw, sizeof raw, sodium_base64_VARIANT_ORIGINAL);
  return withLine(sig, 1, b64);
}

std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  out.replace(out.find(from), from.size(), to);
  return out;
}

/// A failure as the run sequence's fatal line words it.
std::string fatalLine(const IndexFailure& f) {
  switch (f.stage) {
    case IndexStage::Fetch:
      return "fetch latest.json: " + f.message;
    case IndexStage::Parse:
      return "parse latest.json: " + f.message;
    case IndexStage::NoManifest:
      break;
    case IndexStage::Verify:
      return "verify latest.json: " + f.message;
  }
  return f.message;
}

std::vector<minisign::PublicKey> keys(std::initializer_list<std::string_view> lines) {
  std::vector<minisign::PublicKey> out;
  for (const auto line : lines) out.push_back(*minisign::parsePublicKey(line));
  return out;
}

TEST(SignedIndex, VerificationTable) {
  const std::string index(testkeys::kIndex);
  const std::string pre(testkeys::kPrehashedSignature);
  const std::string noDigest =
      replaced(index, R"("/manifest.json": "62c6)", R"("/other.json": "62c6)");
  const std::string noSerial = replaced(index, R"("serial": 7,)", "");
  const std::string changed = replaced(index, "2.0.0", "2.0.1");
  const auto trusted = keys({testkeys::kPublicKey});
  const auto otherKey = keys({testkeys::kOtherPublicKey});
  const auto both = keys({testkeys::kOtherPublicKey, testkeys::kPublicKey});
  const std::vector<minisign::PublicKey> noKey;
  const SysTime expiry = *parseRFC3339("2099-01-01T00:00:00Z");
  struct Case {
    std::string name;
    std::vector<std::string> signatures;  // what the server gives, fetch by fetch; none: 404
    std::vector<std::string> indexes;
    const std::vector<minisign::PublicKey>& trusted;
    int64_t accepted;  // the serial the install directory accepted earlier
    SysTime now;
    std::string want;  // "" when the index is used, else the failure as the fatal line says it
    int64_t acceptedAfter;
    int indexFetches;
  };
  const Case cases[] = {
      {"valid prehashed signature (minisign -S)", {pre}, {index}, trusted, 0, kNow, "", 7, 1},
      {"valid legacy signature (minisign -S -l)",
       {std::string(testkeys::kLegacySignature)},
       {index},
       trusted,
       0,
       kNow,
       "",
       7,
       1},
      {"one of several trusted keys", {pre}, {index}, both, 0, kNow, "", 7, 1},
      {"key id nobody trusts",
       {pre},
       {index},
       otherKey,
       0,
       kNow,
       "verify latest.json: unknown key id 18C68F2C208AD7B1",
       0,
       1},
      {"a changed byte in the index: fetched again, still refused",
       {pre},
       {changed},
       trusted,
       0,
       kNow,
       "verify latest.json: bad signature",
       0,
       2},
      {"published between the two fetches: the second fetch matches",
       {pre, signedBy(changed)},
       {changed},
       trusted,
       0,
       kNow,
       "",
       7,
       2},
      {"a changed trusted comment",
       {withLine(pre, 2, "trusted comment: serial:9")},
       {index},
       trusted,
       0,
       kNow,
       "verify latest.json: bad signature of the trusted comment",
       0,
       1},
      {"signature cut after two lines",
       {pre.substr(0, pre.find("\ntrusted") + 1)},
       {index},
       trusted,
       0,
       kNow,
       "verify latest.json: malformed signature: the third line is not a trusted comment",
       0,
       1},
      {"garbled signature line",
       {withLine(pre, 1, "RUSx14ogLI/GG!ALoBg7")},
       {index},
       trusted,
       0,
       kNow,
       "verify latest.json: malformed signature: the second line is not base64 of 74 bytes",
       0,
       1},
      {"global signature cut short",
       {withLine(pre, 3, "p10hIWQaXmpXE/v25KPZI+Jh")},
       {index},
       trusted,
       0,
       kNow,
       "verify latest.json: malformed signature: the fourth line is not base64 of 64 bytes",
       0,
       1},
      {"no untrusted comment line",
       {pre.substr(pre.find('\n') + 1)},
       {index},
       trusted,
       0,
       kNow,
       "verify latest.json: malformed signature: the first line is not an untrusted comment",
       0,
       1},
      {"unknown algorithm tag",
       {withAlgorithm("EX")},
       {index},
       trusted,
       0,
       kNow,
       "verify latest.json: unsupported signature algorithm \"EX\"",
       0,
       1},
      {"lower serial than accepted",
       {pre},
       {index},
       trusted,
       8,
       kNow,
       "verify latest.json: serial 7 lower than 8",
       8,
       1},
      {"equal serial: the same index fetched again", {pre}, {index}, trusted, 7, kNow, "", 7, 1},
      {"expired",
       {pre},
       {index},
       trusted,
       0,
       expiry,
       "verify latest.json: expired at 2099-01-01T00:00:00Z",
       0,
       1},
      {"no digest for the chosen manifest",
       {signedBy(noDigest)},
       {noDigest},
       trusted,
       0,
       kNow,
       "verify latest.json: no digest for the manifest",
       0,
       1},
      {"no serial",
       {signedBy(noSerial)},
       {noSerial},
       trusted,
       0,
       kNow,
       "verify latest.json: missing serial",
       0,
       1},
      {"signature missing on the server",
       {},
       {index},
       trusted,
       0,
       kNow,
       "verify latest.json: fetch signature: after 3 retries: GET /latest.json.minisig: status 404",
       0,
       0},
      {"a signed index that does not parse",
       {signedBy("[1]")},
       {"[1]"},
       trusted,
       0,
       kNow,
       "parse latest.json: parse latest.json: json: cannot unmarshal array into value of type "
       "LatestRelease",
       0,
       1},
      {"unsigned mode: no signature fetched, nothing checked",
       {},
       {noSerial},
       noKey,
       9,
       kNow,
       "",
       9,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir install;
    if (c.accepted > 0) {
      ASSERT_TRUE(saveAcceptedSerial(install.path(), "stable", c.accepted, realFileOps()));
    }
    ScriptedFetcher server({{"/latest.json.minisig", c.signatures}, {"/latest.json", c.indexes}});
    FakeClock clock(c.now);
    IndexRequest req;
    req.client = &server;
    req.channel = "stable";
    req.installDir = install.path();
    req.trustedKeys = c.trusted;
    req.clock = &clock;
    LogCapture log;
    const auto got = loadReleaseIndex(req);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << fatalLine(got.error());
      EXPECT_EQ(got->manifestURL, "/manifest.json");
      EXPECT_EQ(got->raw, c.indexes.back());
    } else {
      ASSERT_FALSE(got) << "accepted";
      EXPECT_EQ(fatalLine(got.error()), c.want);
    }
    EXPECT_EQ(server.fetches("/latest.json"), c.indexFetches);
    // Fetched again only after a pause, so that an upload in progress can complete.
    EXPECT_EQ(clock.sleeps(), std::vector<Nanos>(c.indexFetches == 2 ? 1 : 0, kRefetchPause));
    EXPECT_EQ(readAcceptedSerial(install.path(), "stable", realFileOps()).value_or(-1),
              c.acceptedAfter);
    const auto warning = "warning: release signatures are not checked (no trusted key)";
    if (c.trusted.empty()) {
      EXPECT_EQ(server.fetches("/latest.json.minisig"), 0);
      EXPECT_THAT(log.lines(), Contains(warning));
    } else {
      EXPECT_THAT(log.lines(), Not(Contains(warning)));
    }
  }
}

TEST(SignedIndex, ARolloutsManifestNeedsItsDigestLikeAnyOther) {
  const std::string here(currentPlatform());
  const std::string rolloutDigest(64, 'b');
  const auto indexWith = [&](int percent, const std::string& sha) {
    return replaced(testkeys::kIndex, R"("serial": 7,)",
                    fmt::format(R"("rollout": {{"stable/{}": {{"manifest_url": "/rollout.json",
                                "sha256": "{}", "version": "2.1.0", "percent": {},
                                "salt": "s"}}}}, "serial": 7,)",
                                here, sha, percent));
  };
  struct Case {
    std::string name;
    std::string index;
    std::string wantURL;  // "" = refused
    std::string wantSHA;
  } cases[] = {
      {"in the share, with its digest", indexWith(100, rolloutDigest), "/rollout.json",
       rolloutDigest},
      {"in the share, no digest", indexWith(100, ""), "", ""},
      {"outside the share: the normal release", indexWith(0, ""), "/manifest.json",
       "62c66a7a5dd70c3146618063c344e531e6d4b59e379808443ce962b3abd63c5a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir install;
    ScriptedFetcher server(
        {{"/latest.json.minisig", {signedBy(c.index)}}, {"/latest.json", {c.index}}});
    FakeClock clock(kNow);
    IndexRequest req;
    req.client = &server;
    req.channel = "stable";
    req.installDir = install.path();
    req.trustedKeys = keys({testkeys::kPublicKey});
    req.clock = &clock;
    LogCapture log;
    const auto got = loadReleaseIndex(req);
    if (c.wantURL.empty()) {
      ASSERT_FALSE(got) << "accepted";
      EXPECT_EQ(fatalLine(got.error()), "verify latest.json: no digest for the manifest");
      EXPECT_THAT(log.lines(), Contains(HasSubstr("taking the rollout manifest")));
      continue;
    }
    ASSERT_TRUE(got) << fatalLine(got.error());
    EXPECT_EQ(got->manifestURL, c.wantURL);
    EXPECT_EQ(got->manifestSHA256, c.wantSHA);
  }
}

TEST(SignedIndex, AcceptedSerialsPerChannelAreReplacedWhole) {
  TempDir install;
  FileOps& fs = realFileOps();
  ASSERT_TRUE(saveAcceptedSerial(install.path(), "", 5, fs));  // "" is the default channel
  ASSERT_TRUE(saveAcceptedSerial(install.path(), "beta", 2, fs));
  EXPECT_EQ(readAcceptedSerial(install.path(), "stable", fs).value_or(-1), 5);
  EXPECT_EQ(readAcceptedSerial(install.path(), "beta", fs).value_or(-1), 2);
  EXPECT_EQ(readAcceptedSerial(install.path(), "internal", fs).value_or(-1), 0);
  const std::string before = readFileOrEmpty(install.join(".tarn-trust.json"));
  EXPECT_EQ(before,
            "{\n  \"channels\": {\n    \"beta\": {\n      \"serial\": 2\n    },\n"
            "    \"stable\": {\n      \"serial\": 5\n    }\n  }\n}");

  // A failed replacement leaves the old file whole and no temporary file.
  for (const auto op :
       {FaultyFileOps::Op::Write, FaultyFileOps::Op::Sync, FaultyFileOps::Op::Rename}) {
    FaultyFileOps faulty;
    faulty.failAll(op);
    EXPECT_FALSE(saveAcceptedSerial(install.path(), "beta", 3, faulty));
    EXPECT_EQ(snapshotTree(install.path()), (Tree{{".tarn-trust.json", before}}));
  }

  // An unreadable file does not stop updates: the serial counts from 0 and the file is
  // written anew once an index is accepted.
  writeTree(install.path(), {{".tarn-trust.json", "{\"channels\": 7}"}});
  EXPECT_THAT(readAcceptedSerial(install.path(), "stable", fs).error().message(),
              HasSubstr("parse .tarn-trust.json: "));
  ScriptedFetcher server({{"/latest.json.minisig", {std::string(testkeys::kPrehashedSignature)}},
                          {"/latest.json", {std::string(testkeys::kIndex)}}});
  FakeClock clock(kNow);
  IndexRequest req;
  req.client = &server;
  req.channel = "stable";
  req.installDir = install.path();
  req.trustedKeys = keys({testkeys::kPublicKey});
  req.clock = &clock;
  LogCapture log;
  ASSERT_TRUE(loadReleaseIndex(req));
  EXPECT_EQ(readAcceptedSerial(install.path(), "stable", fs).value_or(-1), 7);

  // A dry run records nothing.
  TempDir dry;
  req.installDir = dry.path();
  req.recordSerial = false;
  ASSERT_TRUE(loadReleaseIndex(req));
  EXPECT_TRUE(snapshotTree(dry.path()).empty());
}

TEST(SignedIndex, TrustedKeysFromTheBuildAndAFile) {
  const auto none = parseKeyList(" , ");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  const auto two = parseKeyList(std::string(testkeys::kPublicKey) + ", " +
                                std::string(testkeys::kOtherPublicKey));
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(two->size(), 2u);
  EXPECT_FALSE(parseKeyList("RWQnot-a-key"));

  TempDir dir;
  writeTree(dir.path(), {{"release.pub", std::string(testkeys::kPublicKeyFile)},
                         {"broken.pub", "untrusted comment: x\nRWQ\n"}});
  const auto builtIn = builtInTrustedKeys();
  ASSERT_TRUE(builtIn);
  const auto loaded = loadTrustedKeys(dir.join("release.pub"), realFileOps());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->size(), builtIn->size() + 1);
  EXPECT_THAT(loadTrustedKeys(dir.join("broken.pub"), realFileOps()).error().message(),
              HasSubstr("trusted keys file " + dir.join("broken.pub") + ": public key \"RWQ\""));
  EXPECT_THAT(loadTrustedKeys(dir.join("missing.pub"), realFileOps()).error().message(),
              HasSubstr("trusted keys file " + dir.join("missing.pub") + ": "));
}

}  // namespace
}  // namespace tarn
