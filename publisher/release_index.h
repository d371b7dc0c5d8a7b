#pragma once
// Writing the release index of a release directory: latest.json and, when releases are
// signed, latest.json.minisig beside it. Every change of latest.json goes through
// writeReleaseIndex, so that a signed release directory never gains an index its signature
// does not cover for longer than the moment between the two renames.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/minisign.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace tarn {

inline constexpr std::string_view kIndexName = "latest.json";
inline constexpr std::string_view kIndexSignatureName = "latest.json.minisig";
inline constexpr Nanos kDefaultIndexValidity = std::chrono::hours(30 * 24);

/// How latest.json is signed.
struct IndexSigning {
  std::optional<minisign::SecretKey> key;  // none: latest.json is written unsigned
  Nanos validFor = kDefaultIndexValidity;  // how long a signed index stays acceptable
};

/// Reads a minisign secret key file. An encrypted key is opened with `password` (the
/// publisher passes TARN_SIGN_PASSWORD); one made with `minisign -G -W` needs none.
/// Errors name the file: "secret key %s: %w".
Result<minisign::SecretKey> loadSigningKey(FileOps& fs, const std::string& path,
                                           const std::optional<std::string>& password);

struct IndexWritten {
  bool isSigned = false;
  int64_t serial = 0;
  std::string expires;  // RFC 3339, UTC
  std::string keyId;
  /// Written unsigned while a latest.json.minisig from an earlier publication lies beside
  /// it, which no longer matches.
  bool staleSignature = false;
};

/// Writes `indexText` (a JSON object, the whole new index) as <out>/latest.json through a
/// temporary file and a rename. Without a key the text is written as it is. With one,
/// "serial" becomes one more than the higher of the serials of the latest.json now in `out`
/// and of `indexText` (1 when neither has one) and "expires" the clock's time plus
/// `validFor` (RFC 3339, UTC, whole seconds); after latest.json, latest.json.minisig is
/// written the same way: a prehashed minisign signature, checked against the key's public
/// half before anything is written, whose trusted comment names the signing time, the file,
/// the serial and the expiry.
Result<IndexWritten> writeReleaseIndex(FileOps& fs, const std::string& out,
                                       std::string_view indexText, const IndexSigning& signing,
                                       const Clock& clock);

/// Signs the release directory's latest.json again with a higher serial and a new expiry,
/// changing nothing else (for a scheduled job that keeps a quiet channel's index fresh).
Result<IndexWritten> resignReleaseIndex(FileOps& fs, const std::string& out,
                                        const IndexSigning& signing, const Clock& clock);

/// Writes `data` as `name` in `dir` through a temporary file beside it (".<name>.*.tmp",
/// flushed, 0644) and a rename; the temporary file is removed on failure.
Status writeFileAtomically(FileOps& fs, const std::string& dir, const std::string& name,
                           std::string_view data);

}  // namespace tarn
