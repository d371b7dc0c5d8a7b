#pragma once
// Signed release indexes. With at least one trusted minisign key, latest.json is used only
// when its signature (latest.json.minisig beside it) comes from a trusted key and verifies,
// its "serial" is not lower than the highest this install directory has accepted for the
// channel, its "expires" lies in the future, and it gives a digest for the chosen manifest,
// so that the chain index -> manifest digest -> file digests holds from the key down.
// Without a trusted key the index is used as fetched.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/minisign.h"
#include "launcher/fetcher.h"
#include "launcher/manifest.h"
#include "launcher/rollout.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace tarn {

inline constexpr std::string_view trustFileName = ".tarn-trust.json";
inline constexpr std::string_view indexURL = "/latest.json";
inline constexpr std::string_view indexSignatureURL = "/latest.json.minisig";
/// Pause before fetching a mismatching index and signature again.
inline constexpr Nanos kRefetchPause = std::chrono::seconds(2);
/// Bound for the signature file: four short lines.
inline constexpr int64_t kMaxSignatureBytes = int64_t{64} << 10;

/// Keys given as comma-separated base64 lines (the build setting); blanks around each are
/// ignored and an empty text gives no key.
Result<std::vector<minisign::PublicKey>> parseKeyList(std::string_view commaSeparated);

/// The keys compiled into this build (CMake TARN_TRUSTED_KEYS).
Result<std::vector<minisign::PublicKey>> builtInTrustedKeys();

/// The built-in keys plus those of `keysFile` (when not empty): the keys this run trusts.
/// Errors: "trusted keys: %w", "trusted keys file %s: %w".
Result<std::vector<minisign::PublicKey>> loadTrustedKeys(const std::string& keysFile, FileOps& fs);

/// The highest serial the install directory has accepted for `channel` ("" and "stable"
/// are one channel), 0 when none. Errors: "read %s: %w", "parse %s: %w".
Result<int64_t> readAcceptedSerial(std::string_view installDir, std::string_view channel,
                                   FileOps& fs);

/// Records `serial` for `channel`, keeping the other channels: the trust file is replaced
/// whole (temporary file beside it, flushed, 0644, renamed); no temporary file is left.
Status saveAcceptedSerial(std::string_view installDir, std::string_view channel, int64_t serial,
                          FileOps& fs);

/// Why a signature was refused; `mismatch` when the index does not match a signature that is
/// otherwise fine (the one failure a publication between two fetches can cause).
struct SignatureFailure {
  std::string message;
  bool mismatch = false;
};

/// The signature of an index that verified.
struct SignatureCheck {
  minisign::KeyId keyId{};
};

/// Checks `signatureText` over `index` with the trusted keys. Failures: the parser's
/// ("malformed signature: ...", "unsupported signature algorithm %q"), "unknown key id %s",
/// "bad signature" (mismatch), "bad signature of the trusted comment".
std::expected<SignatureCheck, SignatureFailure> verifyIndexSignature(
    std::string_view index, std::string_view signatureText,
    const std::vector<minisign::PublicKey>& keys);

/// The freshness members of a signed index.
struct IndexFreshness {
  int64_t Serial = 0;
  std::string Expires;  // RFC 3339, as the index gives it
};

/// Reads "serial" and "expires" (keys matched as for every index member) and checks them:
/// "missing serial", "missing expires", "invalid expires %q", "serial %d lower than %d",
/// "expired at %s" (expiry in RFC 3339, UTC; an index expiring at `now` has expired).
Result<IndexFreshness> checkFreshness(std::string_view index, int64_t acceptedSerial, SysTime now);

/// Where each way of failing the index stages ends the run.
enum class IndexStage { Fetch, Parse, NoManifest, Verify };

struct IndexFailure {
  IndexStage stage;
  std::string message;
};

struct ReleaseIndex {
  std::string raw;
  LatestRelease latest;
  std::string manifestURL;  // as resolved, never empty
  /// The digest the index gives for that manifest (lower case), "" when none.
  std::string manifestSHA256;
};

struct IndexRequest {
  const fetcher* client = nullptr;
  std::string channel;
  std::string installDir;
  /// Empty: the index is used unchecked (one warning line says so).
  std::vector<minisign::PublicKey> trustedKeys;
  /// Whether an accepted serial is recorded (a dry run changes nothing on disk).
  bool recordSerial = true;
  FileOps* fs = &realFileOps();
  const Clock* clock = &systemClock();
  /// Rollout manifests this machine rolled back, which it does not take again.
  RolledBackCheck rolledBack;
};

/// Fetches, verifies, reads and resolves the release index for the run sequence, logging
/// "latest.json: version=%s" and "manifest URL: %s". The manifest is the normal release's,
/// or a staged rollout's for an install in its share (launcher/rollout.h). With trusted keys
/// it fetches the signature first, then the index; when they do not match it fetches both
/// once more after kRefetchPause (a publication may have fallen between the two) before
/// refusing. The accepted serial is recorded before it returns; a failure to record it is a
/// "warning: " line only.
std::expected<ReleaseIndex, IndexFailure> loadReleaseIndex(const IndexRequest& request);

}  // namespace tarn
