#include "launcher/rollout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "platform/paths.h"
#include "platform/random.h"
#include "tests/support/faulty_fs.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_tree.h"

namespace tarn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string idPath(const TempDir& d) { return d.join(".tarn-install-id"); }

bool isInstallId(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::vector<std::string> randomIds(size_t n) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < n; ++i) {
    auto id = systemRandomHex(16);
    EXPECT_TRUE(id);
    ids.push_back(*id);
  }
  return ids;
}

TEST(InstallId, MadeOnceThenKept) {
  TempDir d;
  LogCapture log;
  FaultyFileOps fs;
  const auto first = loadInstallId(d.path(), fs);
  ASSERT_TRUE(first) << first.error().message();
  // Written whole and renamed into place, the rename flushed to the device.
  const auto calls = fs.log();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_THAT(calls[calls.size() - 2], HasSubstr(" " + idPath(d)));
  EXPECT_EQ(calls.back(), "syncDir " + d.path());
  EXPECT_TRUE(isInstallId(*first)) << *first;
  EXPECT_EQ(readFileOrEmpty(idPath(d)), *first);
#ifndef _WIN32
  EXPECT_EQ(fileMode(idPath(d)), 0644u);
#endif
  const auto again = loadInstallId(d.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_EQ(snapshotTree(d.path()).size(), 1u);  // no temporary file left

  // Another install directory gets another id.
  TempDir other;
  EXPECT_NE(*loadInstallId(other.path()), *first);
}

TEST(InstallId, DamagedFileIsReplacedWithAWarning) {
  struct Case {
    std::string content;  // "/" = a directory stands there
    std::string wantId;   // "" = replaced by a new id
  } cases[] = {
      {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
      {"  0123456789ABCDEF0123456789abcdef\r\n", "0123456789abcdef0123456789abcdef"},
      {"", ""},
      {"0123456789abcdef0123456789abcde", ""},
      {"0123456789abcdef0123456789abcdef0", ""},
      {"0123456789abcdeg0123456789abcdef", ""},
      {"0123456789abcdef 0123456789abcdef", ""},
      {std::string("\x00\x01\xff", 3), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir d;
    writeTree(d.path(), {{".tarn-install-id", c.content}});
    LogCapture log;
    const auto id = loadInstallId(d.path());
    ASSERT_TRUE(id) << id.error().message();
    if (!c.wantId.empty()) {
      EXPECT_EQ(*id, c.wantId);
      EXPECT_THAT(log.lines(), IsEmpty());
      continue;
    }
    EXPECT_TRUE(isInstallId(*id)) << *id;
    EXPECT_EQ(readFileOrEmpty(idPath(d)), *id);
    EXPECT_THAT(log.lines(),
                ElementsAre("warning: install id file " + idPath(d) +
                            " is damaged; replacing it with a new id"));
    EXPECT_EQ(*loadInstallId(d.path()), *id);
  }
}

TEST(InstallId, NotSavedMeansNoId) {
  for (const auto op : {FaultyFileOps::Op::CreateTemp, FaultyFileOps::Op::Write,
                        FaultyFileOps::Op::Sync, FaultyFileOps::Op::Rename}) {
    TempDir d;
    FaultyFileOps fs;
    fs.failAll(op);
    const auto id = loadInstallId(d.path(), fs);
    ASSERT_FALSE(id);
    EXPECT_THAT(id.error().message(), HasSubstr("save install id: "));
    EXPECT_THAT(snapshotTree(d.path()), IsEmpty());
  }
  // Something that cannot be read or replaced stands at the id's path.
  TempDir d;
  writeTree(d.path(), {{".tarn-install-id/x", "a directory"}});
  LogCapture log;
  EXPECT_FALSE(loadInstallId(d.path()));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], HasSubstr("cannot be read"));
}

TEST(RolloutBucket, StableValues) {
  // SHA-256 of "<salt>:<id>", first four bytes big-endian, modulo 100 (checked with sha256sum).
  EXPECT_EQ(rolloutBucket("a84beba213f907e68bfcc3c4dbc87abe", "0123456789abcdef0123456789abcdef"),
            76);  // a45dec58
  EXPECT_EQ(rolloutBucket("", "00000000000000000000000000000000"), 14);  // e0e109e2
  EXPECT_EQ(rolloutBucket("salt", "ffffffffffffffffffffffffffffffff"), 17);  // 0fedff41
}

TEST(RolloutBucket, UniformAndIndependentPerSalt) {
  const auto ids = randomIds(10000);
  std::array<int, 10> deciles{};
  int firstTenA = 0, firstTenBoth = 0;
  for (const auto& id : ids) {
    const int a = rolloutBucket("salt-a", id);
    ASSERT_GE(a, 0);
    ASSERT_LT(a, 100);
    ++deciles[a / 10];
    if (a < 10) {
      ++firstTenA;
      if (rolloutBucket("salt-b", id) < 10) ++firstTenBoth;
    }
  }
  for (size_t k = 0; k < deciles.size(); ++k) {
    EXPECT_GE(deciles[k], 800) << "decile " << k;
    EXPECT_LE(deciles[k], 1200) << "decile " << k;
  }
  // A new salt picks a new first tenth: about a tenth of the old one is in it again.
  EXPECT_GT(firstTenBoth, firstTenA / 20);
  EXPECT_LT(firstTenBoth, firstTenA * 3 / 10);
}

TEST(Rollout, Selection) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string salt = "a84beba213f907e68bfcc3c4dbc87abe";  // bucket 76 for `id`
  const std::string here(currentPlatform());
  const std::string digest(64, 'a');
  const auto index = [&](const std::string& key, int64_t percent, const std::string& sha) {
    LatestRelease l;
    l.Version = "1.0.0";
    l.ManifestPlatformURLs[here] = "/manifests/v1.json";
    l.ManifestChannelPlatformURLs["beta"][here] = "/manifests/beta.json";
    l.ManifestSHA256ByURL = {{"/manifests/v1.json", "11"}, {"/manifests/beta.json", "bb"}};
    if (!key.empty()) l.Rollout[key] = {"/manifests/v2.json", sha, "2.0.0", percent, salt};
    return l;
  };
  const std::string stableKey = "stable/" + here;
  struct Case {
    std::string name;
    LatestRelease latest;
    std::string channel;
    std::string installId;
    std::string wantURL;
    std::string wantSHA;
    bool wantRollout;  // an entry applies
  } cases[] = {
      {"no rollout", index("", 0, digest), "stable", id, "/manifests/v1.json", "11", false},
      {"0%", index(stableKey, 0, digest), "stable", id, "/manifests/v1.json", "11", true},
      {"100%", index(stableKey, 100, digest), "stable", id, "/manifests/v2.json", digest, true},
      {"bucket just below", index(stableKey, 77, digest), "stable", id, "/manifests/v2.json",
       digest, true},
      {"bucket at the percentage", index(stableKey, 76, digest), "stable", id,
       "/manifests/v1.json", "11", true},
      {"empty channel is stable", index(stableKey, 100, digest), "", id, "/manifests/v2.json",
       digest, true},
      {"digest as published", index(stableKey, 100, " " + std::string(64, 'A') + "\n"), "stable",
       id, "/manifests/v2.json", digest, true},
      {"another channel's rollout", index("beta/" + here, 100, digest), "stable", id,
       "/manifests/v1.json", "11", false},
      {"channel with a rollout", index("beta/" + here, 100, digest), "beta", id,
       "/manifests/v2.json", digest, true},
      {"the default channel's rollout is not a named one's", index(stableKey, 100, digest),
       "beta", id, "/manifests/beta.json", "bb", false},
      {"another platform's rollout", index("stable/other-arch", 100, digest), "stable", id,
       "/manifests/v1.json", "11", false},
      {"no install id", index(stableKey, 100, digest), "stable", "", "/manifests/v1.json", "11",
       true},
      {"no digest anywhere", index(stableKey, 100, ""), "stable", id, "/manifests/v2.json", "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ManifestChoice got = chooseManifest(c.latest, c.channel, here, c.installId);
    EXPECT_EQ(got.url, c.wantURL);
    EXPECT_EQ(got.sha256, c.wantSHA);
    EXPECT_EQ(got.rollout != nullptr, c.wantRollout);
    EXPECT_EQ(got.fromRollout, c.wantURL == "/manifests/v2.json");
    if (c.wantRollout && !c.installId.empty()) {
      EXPECT_EQ(got.bucket, 76);
    }
  }

  // An entry without its own digest takes the digest table's, like any reference.
  LatestRelease l = index(stableKey, 100, "");
  l.ManifestSHA256ByURL["/manifests/v2.json"] = "22";
  EXPECT_EQ(chooseManifest(l, "stable", here, id).sha256, "22");
  // An entry naming no manifest is no rollout.
  l.Rollout[stableKey].ManifestURL = "";
  EXPECT_EQ(chooseManifest(l, "stable", here, id).rollout, nullptr);
}

TEST(Rollout, InstallIdOnlyWhenARolloutAppliesAndTheChoiceLogged) {
  const std::string here(currentPlatform());
  LatestRelease l;
  l.Version = "1.0.0";
  l.ManifestURL = "/manifests/v1.json";
  TempDir d;
  LogCapture log;
  EXPECT_EQ(chooseManifestForInstall(l, "stable", d.path()).url, "/manifests/v1.json");
  EXPECT_FALSE(pathExists(idPath(d)));
  EXPECT_THAT(log.lines(), IsEmpty());

  writeTree(d.path(), {{".tarn-install-id", "0123456789abcdef0123456789abcdef"}});
  l.Rollout["stable/" + here] = {"/manifests/v2.json", "", "2.0.0", 77,
                                 "a84beba213f907e68bfcc3c4dbc87abe"};
  EXPECT_TRUE(chooseManifestForInstall(l, "stable", d.path()).fromRollout);
  l.Rollout["stable/" + here].Percent = 76;
  EXPECT_FALSE(chooseManifestForInstall(l, "", d.path()).fromRollout);
  EXPECT_THAT(log.lines(),
              ElementsAre("rollout stable/" + here +
                              ": version 2.0.0 at 77%, install bucket 76: taking the rollout "
                              "manifest",
                          "rollout stable/" + here +
                              ": version 2.0.0 at 76%, install bucket 76: taking the normal "
                              "manifest"));

  // Without an id that lasts, the install stays out of the rollout.
  log.clear();
  TempDir fresh;
  FaultyFileOps fs;
  fs.failAll(FaultyFileOps::Op::Rename);
  l.Rollout["stable/" + here].Percent = 100;
  const ManifestChoice c = chooseManifestForInstall(l, "stable", fresh.path(), fs);
  EXPECT_EQ(c.url, "/manifests/v1.json");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], HasSubstr("warning: rollout stable/" + here +
                                        ": no install id (save install id: "));
  EXPECT_THAT(log.lines()[0], HasSubstr("): taking the normal manifest"));
}

TEST(Rollout, ARolledBackRolloutIsPassedOverForTheNormalRelease) {
  const std::string here(currentPlatform());
  const std::string digest(64, 'b');
  LatestRelease l;
  l.Version = "1.0.0";
  l.ManifestURL = "/manifests/v1.json";
  l.ManifestSHA256ByURL["/manifests/v1.json"] = "11";
  l.Rollout["stable/" + here] = {"/manifests/v2.json", digest, "2.0.0", 100, "s"};
  TempDir d;
  std::vector<std::string> asked;
  const RolledBackCheck rolledBack = [&asked](std::string_view sha) -> std::optional<std::string> {
    asked.emplace_back(sha);
    if (sha == std::string(64, 'b')) return "2025-03-04T05:06:07Z";
    return std::nullopt;
  };
  LogCapture log;
  const ManifestChoice c = chooseManifestForInstall(l, "stable", d.path(), realFileOps(), rolledBack);
  EXPECT_EQ(c.url, "/manifests/v1.json");
  EXPECT_EQ(c.sha256, "11");
  EXPECT_FALSE(c.fromRollout);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0],
              HasSubstr(": taking the normal manifest"));
  EXPECT_THAT(log.lines()[0],
              HasSubstr("manifest " + digest +
                        " was rolled back on this machine at 2025-03-04T05:06:07Z"));

  // Another rollout's manifest is taken; the normal release is never asked about (a
  // quarantined normal release is the run's own business).
  l.Rollout["stable/" + here].SHA256 = std::string(64, 'c');
  EXPECT_TRUE(chooseManifestForInstall(l, "stable", d.path(), realFileOps(), rolledBack).fromRollout);
  l.Rollout["stable/" + here].Percent = 0;
  EXPECT_FALSE(chooseManifestForInstall(l, "stable", d.path(), realFileOps(), rolledBack).fromRollout);
  EXPECT_EQ(asked, (std::vector<std::string>{digest, std::string(64, 'c')}));
}

}  // namespace
}  // namespace tarn
