#include "launcher/rollout.h"

#include <fmt/format.h>

#include "base/logger.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/sha256.h"

namespace tarn {

namespace {

constexpr size_t kInstallIdBytes = 16;

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/// The id a file holds: 32 hexadecimal characters, blanks around them allowed (a hand-made
/// copy may end with a line break), in lower case.
std::optional<std::string> parseInstallId(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  if (text.size() != 2 * kInstallIdBytes) return std::nullopt;
  std::string id;
  for (const char c : text) {
    if (!isHexDigit(c)) return std::nullopt;
    id += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return id;
}

Status saveInstallId(const std::string& dir, const std::string& id, FileOps& fs) {
  if (Status made = fs.mkdirAll(dir, 0755); !made) return made;
  if (Status s = replaceFileAtomically(fs, dir, ".tarn-install-id-*.tmp",
                                       paths::join(dir, installIdFileName), id);
      !s) {
    return s;
  }
  // The id must outlive a power cut, or the install could change its share of a rollout.
  return fs.syncDir(dir);
}

}  // namespace

Result<std::string> loadInstallId(std::string_view installDir, FileOps& fs) {
  const std::string dir = paths::clean(installDir);
  const std::string path = paths::join(dir, installIdFileName);
  const auto text = fs.readFile(path);
  if (text) {
    if (auto id = parseInstallId(*text)) return std::move(*id);
    logger().logf("warning: install id file {} is damaged; replacing it with a new id", path);
  } else if (!text.error().isNotFound()) {
    logger().logf("warning: install id file {} cannot be read ({}); replacing it with a new id",
                  path, text.error().message());
  }
  auto id = systemRandomHex(kInstallIdBytes);
  if (!id) return fail(Error::prefixed("make install id: ", std::move(id.error())));
  if (Status saved = saveInstallId(dir, *id, fs); !saved) {
    return fail(Error::prefixed("save install id: ", std::move(saved.error())));
  }
  return std::move(*id);
}

int rolloutBucket(std::string_view salt, std::string_view installId) {
  std::string input;
  input.reserve(salt.size() + 1 + installId.size());
  input.append(salt).append(":").append(installId);
  const std::string digest = sha256Hex(input);
  uint32_t first = 0;
  for (size_t i = 0; i < 8; ++i) {
    const char c = digest[i];
    first = (first << 4) | static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return static_cast<int>(first % 100);
}

std::string rolloutKey(std::string_view channel, std::string_view platform) {
  const std::string_view ch = channel.empty() ? std::string_view("stable") : channel;
  return fmt::format("{}/{}", ch, platform);
}

const RolloutEntry* findRollout(const LatestRelease& latest, std::string_view channel,
                                std::string_view platform) {
  const auto it = latest.Rollout.find(rolloutKey(channel, platform));
  if (it == latest.Rollout.end() || it->second.ManifestURL.empty()) return nullptr;
  return &it->second;
}

ManifestChoice chooseManifest(const LatestRelease& latest, std::string_view channel,
                              std::string_view platform, std::string_view installId) {
  ManifestChoice c;
  c.rollout = findRollout(latest, channel, platform);
  if (c.rollout != nullptr && !installId.empty()) {
    c.bucket = rolloutBucket(c.rollout->Salt, installId);
    if (*c.bucket < c.rollout->Percent) {
      c.url = c.rollout->ManifestURL;
      c.sha256 = normalizeDigest(c.rollout->SHA256);
      if (c.sha256.empty()) c.sha256 = expectedManifestSHA256(&latest, c.url);
      c.fromRollout = true;
      return c;
    }
  }
  c.url = resolveManifestForPlatform(latest, channel, platform);
  c.sha256 = expectedManifestSHA256(&latest, c.url);
  return c;
}

ManifestChoice chooseManifestForInstall(const LatestRelease& latest, std::string_view channel,
                                        std::string_view installDir, FileOps& fs,
                                        const RolledBackCheck& rolledBack) {
  const std::string_view platform = currentPlatform();
  const RolloutEntry* rollout = findRollout(latest, channel, platform);
  if (rollout == nullptr) return chooseManifest(latest, channel, platform, "");
  const std::string key = rolloutKey(channel, platform);
  const auto id = loadInstallId(installDir, fs);
  if (!id) {
    logger().logf("warning: rollout {}: no install id ({}): taking the normal manifest", key,
                  id.error().message());
    return chooseManifest(latest, channel, platform, "");
  }
  ManifestChoice c = chooseManifest(latest, channel, platform, *id);
  if (c.fromRollout && !c.sha256.empty() && rolledBack) {
    if (const auto when = rolledBack(c.sha256)) {
      const int bucket = c.bucket.value_or(-1);
      logger().logf(
          "rollout {}: version {} at {}%, install bucket {}: manifest {} was rolled back on this "
          "machine at {}: taking the normal manifest",
          key, rollout->Version, rollout->Percent, bucket, c.sha256, *when);
      c = chooseManifest(latest, channel, platform, "");
      c.bucket = bucket;
      return c;
    }
  }
  logger().logf("rollout {}: version {} at {}%, install bucket {}: taking the {} manifest", key,
                rollout->Version, rollout->Percent, c.bucket.value_or(-1),
                c.fromRollout ? "rollout" : "normal");
  return c;
}

}  // namespace tarn
