#pragma once
// The release publisher: turns an app build tree, laid out like an install directory, into a
// release directory a static file store can serve as it is:
//
//   <out>/blobs/<sha256>.zst|.gz   one compressed blob per distinct file content
//   <out>/manifests/<sha256>.json  one manifest per publication, named by its own digest
//   <out>/latest.json              the release index, updated in place
//   <out>/latest.json.minisig      its signature, when releases are signed
//
// Blobs and manifests never change once written, so they can be cached forever and shared by
// every release, channel and platform; only latest.json changes. Everything is written
// through a temporary file and a rename, blobs first, then the manifest, then the index (then
// its signature), so a reader never sees an index naming something that is not there yet.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "launcher/manifest.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "publisher/release_index.h"

namespace tarn {

struct PublishOptions {
  std::string tree;     // the build tree
  std::string out;      // the release directory (created when missing)
  std::string version;  // the release's app version
  std::string channel = "stable";
  std::string platform;     // "" = this build's currentPlatform()
  std::string minLauncher;  // "" = any launcher
  std::string compression = "zstd";
  int level = 0;               // 0 = defaultCompressionLevel(compression)
  std::string componentsFile;  // release description; "" = none
  int threads = 0;             // 0 = one per processor
  IndexSigning signing;        // no key: latest.json is written unsigned
  /// Set: the release becomes the rollout of its channel and platform, offered to this
  /// percentage of the installs, instead of their normal release.
  std::optional<int> rolloutPercent;
};

/// What the release description file says about one component. Attachments need all three
/// texts; for a built-in component every member is optional (its version defaults to the
/// release's).
struct ComponentDescription {
  std::string Kind;
  std::string Version;
  std::string DisplayName;
  bool RestartRequired = false;
};
void bindJson(JsonReader& r, ComponentDescription& d);
std::string_view jsonTypeName(const ComponentDescription&);

/// Reads a release description: a JSON object of component id → description, e.g.
/// {"attachment.demo-pack": {"kind": "python-layer", "version": "1.0",
///  "display_name": "Demo Pack"}}. Ids must be built-in ids or valid attachment ids.
Result<std::map<std::string, ComponentDescription>> parseComponentDescriptions(
    std::string_view text);

inline constexpr int kDefaultZstdLevel = 9;
inline constexpr int kDefaultGzipLevel = 6;
int defaultCompressionLevel(std::string_view compression);

/// Checks the options that do not need the disk: version present, compression known and
/// available, level within range, min-launcher readable by the launcher, channel and
/// platform usable as keys.
Status validateOptions(const PublishOptions& o);

/// One file found in the tree, before publishing.
struct TreeFile {
  std::string component;  // component id
  std::string path;       // "/"-separated, relative to the component's install root
  std::string source;     // native path in the tree
  bool executable = false;
};

struct TreeScan {
  /// Component id → its files in byte order of path. A component whose install root is
  /// missing from the tree is absent; one whose root is an empty directory has no files.
  std::map<std::string, std::vector<TreeFile>> components;
  /// Tree-relative paths of what was left out because it lies under no install root.
  std::vector<std::string> ignored;
  IndexWritten index;  // how latest.json was written (signed or not)
};

/// Walks the tree the way the launcher walks an install directory: every install root of a
/// built-in component, and components/attachments/<id>; directories whose name begins with
/// "." are passed over with everything inside, as the launcher never lists or deletes
/// them. Refuses symbolic links and special files under a root (the launcher installs
/// regular files only, and following a link could publish files from outside the tree),
/// attachment directories with an invalid id, and any path the launcher would refuse; for a
/// windows platform also two paths that differ only in letter case, which would land on one
/// file there.
Result<TreeScan> scanTree(FileOps& fs, const std::string& tree, std::string_view platform);

struct PublishSummary {
  std::string manifestURL;  // "/manifests/<sha256>.json"
  std::string manifestSHA256;
  int64_t components = 0;
  int64_t files = 0;
  int64_t bytes = 0;         // sum of the files' sizes
  int64_t blobs = 0;         // distinct contents
  int64_t newBlobs = 0;      // blobs written by this run
  int64_t newBlobBytes = 0;  // their compressed size
  std::vector<std::string> ignored;
  IndexWritten index;  // how latest.json was written (signed or not)
};

/// Builds the manifest document (before it is written). Components in id order, files in
/// byte order of path; optional members left out when empty.
Json manifestDocument(const Manifest& m);

/// Returns latest.json's new text: `existing` ("" when there is none) with this channel's and
/// platform's manifest reference and the manifest's digest set, everything else kept.
/// "version" and "release_date" are set for the default channel ("stable"), and for another
/// one only when the index has no version yet. For the default channel the reference also goes into
/// "manifest_platform_urls" (the only table the launcher reads for it, so several platforms
/// can share the channel) and "manifest_url". Digest entries no index table refers to any
/// more are dropped. The result is checked to resolve to `manifestURL` with `manifestSHA256`.
Result<std::string> updateLatestJson(std::string_view existing, std::string_view version,
                                     std::string_view releaseDate, std::string_view channel,
                                     std::string_view platform, std::string_view manifestURL,
                                     std::string_view manifestSHA256);

/// Returns latest.json's new text with `entry` as the rollout of `channel` on `platform`
/// (replacing one running there), everything else kept. Refused when the channel has no
/// normal release on the platform: the installs outside the rollout need one to take.
Result<std::string> stageRollout(std::string_view existing, std::string_view channel,
                                 std::string_view platform, const RolloutEntry& entry);

/// latest.json's new text after a change of its rollouts, and the rollout entry concerned
/// as it was before (none when a pointing withdrew no rollout).
struct IndexUpdate {
  std::string text;
  std::optional<RolloutEntry> rollout;
};

/// The rollout of `channel` on `platform` made its normal release, as publishing its
/// manifest would ("version" and `releaseDate` as updateLatestJson sets them), and removed.
Result<IndexUpdate> promoteRollout(std::string_view existing, std::string_view channel,
                                   std::string_view platform, std::string_view releaseDate);

/// The percentage of the rollout of `channel` on `platform` set to `percent` (0 to 100);
/// its salt is kept, so a wider rollout still holds every install a narrower one reached.
Result<IndexUpdate> changeRolloutPercent(std::string_view existing, std::string_view channel,
                                         std::string_view platform, int64_t percent);

/// `manifestURL` made the normal release of `channel` on `platform` again, as
/// updateLatestJson does, and a rollout running there withdrawn, so that every install
/// takes that release at its next start.
Result<IndexUpdate> pointLatestJsonTo(std::string_view existing, std::string_view version,
                                      std::string_view releaseDate, std::string_view channel,
                                      std::string_view platform, std::string_view manifestURL,
                                      std::string_view manifestSHA256);

/// A change of latest.json alone, made on a release directory.
struct IndexOperation {
  enum class Kind { Promote, RolloutPercent, PointTo };
  Kind kind = Kind::Promote;
  std::string out;
  std::string channel = "stable";
  std::string platform;  // "" = this build's currentPlatform()
  int percent = 0;                // RolloutPercent
  std::string manifestSHA256;     // PointTo: a manifest of the release directory
  IndexSigning signing;           // no key: latest.json is written unsigned
};

struct IndexOperationResult {
  std::string report;  // for the release engineer
  IndexWritten index;  // how latest.json was written (signed or not)
};

/// Carries out the operation: latest.json is read, changed and written back (and signed)
/// exactly as a publication writes it. The manifest the index is to lead to must be in the
/// release directory with its digest (a rollout's is checked when its reference lies in the
/// directory). `warn` receives a line when an earlier signature no longer matches.
Result<IndexOperationResult> runIndexOperation(const IndexOperation& op, FileOps& fs,
                                               const Clock& clock,
                                               const std::function<void(std::string_view)>& warn);

/// Publishes the tree into the release directory. `warn` receives one line per thing left
/// out of the release.
Result<PublishSummary> publish(const PublishOptions& o, FileOps& fs, const Clock& clock,
                               const std::function<void(std::string_view)>& warn);

/// The tarn-publish program: command line, publish, summary. Returns the exit status.
int publishMain(const std::vector<std::string>& args);

}  // namespace tarn
