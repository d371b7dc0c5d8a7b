#pragma once
// Staged rollouts: each install directory carries a random id, and a rollout entry of the
// release index is taken by the installs whose bucket, derived from that id and the
// rollout's salt, is below the rollout's percentage. The id never leaves the machine: only
// the choice it leads to is visible, in which manifest is fetched.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "launcher/manifest.h"
#include "platform/fs.h"

namespace tarn {

inline constexpr std::string_view installIdFileName = ".tarn-install-id";

/// The install directory's id, 32 lower-case hexadecimal characters (128 bits from the
/// system's generator). Made and saved on first use (temporary file beside it, flushed,
/// 0644, renamed); a file that does not hold an id is replaced with a new one after a
/// "warning: " line. An error means no id could be saved: an id that would not be the same
/// at the next run must not place the install in a rollout.
Result<std::string> loadInstallId(std::string_view installDir, FileOps& fs = realFileOps());

/// The install's bucket for a rollout, 0 to 99: the first 32 bits of
/// SHA-256(salt + ":" + installId), big-endian, modulo 100.
int rolloutBucket(std::string_view salt, std::string_view installId);

/// "<channel>/<platform>", the default channel ("" or "stable") written "stable".
std::string rolloutKey(std::string_view channel, std::string_view platform);

/// The rollout entry for `channel` on `platform`, or null when there is none or it names no
/// manifest.
const RolloutEntry* findRollout(const LatestRelease& latest, std::string_view channel,
                                std::string_view platform);

/// The manifest a run fetches and the digest it must have.
struct ManifestChoice {
  std::string url;     // "" when the index names none for the channel and platform
  std::string sha256;  // lower case; "" when the index gives none
  /// The rollout entry for the channel and platform, taken or not; null when none.
  const RolloutEntry* rollout = nullptr;
  std::optional<int> bucket;  // the install's bucket for that rollout, when it has an id
  bool fromRollout = false;
};

/// The normal release (resolved as for any launcher, with its digest from
/// "manifest_sha256_by_url"), or the rollout's manifest when `installId` is not empty and
/// its bucket is below the rollout's percentage. The rollout's digest is its own "sha256",
/// else the digest table's entry for its reference.
ManifestChoice chooseManifest(const LatestRelease& latest, std::string_view channel,
                              std::string_view platform, std::string_view installId);

/// When this machine rolled back the manifest with the digest `sha256` and is not to take it
/// again: the time of that rollback (as the quarantine records it); nullopt otherwise.
using RolledBackCheck = std::function<std::optional<std::string>(std::string_view sha256)>;

/// chooseManifest for this build's platform and the install directory's id, which is only
/// read (or made) when a rollout applies; logs which manifest was taken and the bucket. A
/// rollout's manifest that `rolledBack` names is passed over for the normal release, as for
/// an install outside the share.
ManifestChoice chooseManifestForInstall(const LatestRelease& latest, std::string_view channel,
                                        std::string_view installDir, FileOps& fs = realFileOps(),
                                        const RolledBackCheck& rolledBack = {});

}  // namespace tarn
