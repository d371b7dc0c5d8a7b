#pragma once
// Release metadata: the release index ("/latest.json") and the choice of a manifest in it,
// the manifest with its component table and path rule, and the check that this launcher is
// new enough for a manifest.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tarn {

// ---- Release index ----

/// A release offered to part of the installs of one channel and platform before it becomes
/// the normal release: those whose bucket (see launcher/rollout.h) is below `Percent`.
struct RolloutEntry {
  std::string ManifestURL;
  std::string SHA256;
  std::string Version;
  int64_t Percent = 0;
  /// New for every rollout, so that a different share of the installs goes first each time.
  std::string Salt;
};

/// The release index. References are absolute URLs or paths beginning with "/" under the
/// server base; digests are SHA-256 texts as published (any letter case, maybe padded).
struct LatestRelease {
  std::string Version;
  std::string ReleaseDate;
  std::string ReleaseNotes;
  std::string ManifestURL;
  std::map<std::string, std::string> ManifestChannelURLs;
  std::map<std::string, std::string> ManifestPlatformURLs;
  std::map<std::string, std::map<std::string, std::string>> ManifestChannelPlatformURLs;
  std::map<std::string, std::string> ManifestSHA256ByURL;
  /// "<channel>/<platform>" → the rollout running there. Launchers that predate rollouts
  /// ignore the member and keep taking the normal release.
  std::map<std::string, RolloutEntry> Rollout;
};

/// Reads the index as fetched. Errors: "parse latest.json: %w" (decoder error attached),
/// "latest.json missing version".
Result<LatestRelease> parseLatestRelease(std::string_view data);

/// The manifest reference for `channel` on this build's platform, or "" when the index
/// names none.
std::string resolveManifestFromLatest(const LatestRelease& latest, std::string_view channel);

/// The manifest reference for `channel` and `platform`, or "". "" and "stable" are the
/// default channel, which never consults the per-channel tables; names compare exactly.
/// An entry holding "" counts as missing.
std::string resolveManifestForPlatform(const LatestRelease& latest, std::string_view channel,
                                       std::string_view platform);

/// The expected digest of the manifest at `manifestURL` (looked up exactly as resolved,
/// before any joining to the base), trimmed and lower-cased; "" when none is given or
/// `latest` is null.
std::string expectedManifestSHA256(const LatestRelease* latest, std::string_view manifestURL);

/// A digest as published, in the form digests are compared in: white space around it
/// removed, lower case.
std::string normalizeDigest(std::string_view published);

/// "<os>-<arch>" of this build: windows-x64, linux-x64, linux-arm64, ...
std::string_view currentPlatform();

// ---- Manifest ----

struct File {
  std::string Path;  // "/"-separated, relative to the component's install root
  std::string SHA256;
  int64_t Size = 0;
  int64_t DownloadSize = 0;
  bool Executable = false;
  std::string URL;
};

/// Bytes the file's download is expected to take: DownloadSize when positive, else Size.
int64_t progressSize(const File& f);

struct Component {
  std::string Version;
  std::string DisplayName;
  std::string Kind;
  bool RestartRequired = false;
  std::vector<File> Files;
};

struct Manifest {
  int64_t Schema = 0;
  std::string Channel;
  std::string AppVersion;
  std::string MinLauncher;
  std::string Compression;
  std::string GeneratedAt;
  std::string Platform;
  std::string ManifestSHA;
  /// Ordered by id in byte order, which is the order every later stage visits them in.
  std::map<std::string, Component> Components;
};

void bindJson(JsonReader& r, RolloutEntry& e);
void bindJson(JsonReader& r, File& f);
void bindJson(JsonReader& r, Component& c);
void bindJson(JsonReader& r, Manifest& m);
void bindJson(JsonReader& r, LatestRelease& l);
std::string_view jsonTypeName(const RolloutEntry&);
std::string_view jsonTypeName(const File&);
std::string_view jsonTypeName(const Component&);
std::string_view jsonTypeName(const Manifest&);
std::string_view jsonTypeName(const LatestRelease&);

/// More files than any real release has; a manifest listing more is refused before its
/// components are examined.
inline constexpr int64_t kMaxManifestFiles = 1000000;

/// Built-in component id → install root ("/"-separated, relative to the install directory).
const std::map<std::string, std::string>& knownComponents();

struct AttachmentID {
  std::string shortID;  // what follows "attachment." (also when not valid)
  bool ok = false;      // the id is "attachment." + a short id of [a-z0-9][a-z0-9_-]{0,63}
};
AttachmentID attachmentID(std::string_view component);

/// The install root of a component id, or "unknown component %q".
Result<std::string> installRoot(std::string_view component);

/// A non-empty relative path of non-empty "/"-separated elements, none "." or "..", with
/// no backslash, colon or NUL anywhere.
bool safeManifestPath(std::string_view value);

/// Reads and validates a manifest for this build's platform. Checks, the first failure
/// ending it: decoding, schema, compression, platform, the total number of files, then per
/// component (in id order) its id, kind, version and display name, and its files in list
/// order (safe path, duplicate, then a path that is a directory of another or lies inside
/// another). A manifest that fails is never returned in part.
Result<Manifest> parseManifest(std::string_view data);

// ---- Launcher compatibility ----

/// This launcher's own version, set by the build.
inline constexpr std::string_view launcherVersion = TARN_LAUNCHER_VERSION;
/// The page where a newer launcher can be downloaded, set by the build.
inline constexpr std::string_view launcherDownloadPage = TARN_DOWNLOAD_PAGE;

/// -1, 0 or 1 as version `a` is lower than, equal to or higher than `b`, comparing
/// major.minor.patch as numbers. A version text is an optional lower-case "v", then three
/// integers read like a "%d.%d.%d" scan (blanks before each number, an optional sign,
/// 64-bit range), then anything. Error: "invalid version %q" (the text without its "v").
Result<int> compareVersions(std::string_view a, std::string_view b);

/// Refuses a manifest that requires a newer launcher than this one. No requirement when
/// MinLauncher is "" or exactly "0.0.0". Errors: "version parse error: %w",
/// "manifest requires launcher >= %s, this launcher is %s — please download the latest
/// launcher from <download page>".
Status checkLauncherVersion(const Manifest& m);
/// The same for a given own version and download page.
Status checkLauncherVersion(const Manifest& m, std::string_view ownVersion,
                            std::string_view downloadPage);

}  // namespace tarn
