#pragma once
// The update plan: which files must be downloaded and installed to make the install
// directory match a validated manifest, which files under the install roots are obsolete,
// and how many are already right. Making it only reads the disk.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "launcher/manifest.h"
#include "platform/fs.h"

namespace tarn {

/// One file to download and install.
struct Action {
  std::string Component;  // component id
  tarn::File File;        // the manifest's record, copied whole
  std::string Dest;       // full native path the file belongs at
};

/// The name prefix of the files an install writes beside their destination before renaming
/// them into place.
inline constexpr std::string_view stagingFilePrefix = ".tarn-new-";

/// A staging file of an interrupted install, found under an install root.
struct StagingLeftover {
  std::string Root;  // the install root it lies under, joined to the install directory
  std::string Path;  // its full native path
};

struct Plan {
  /// Components by id in byte order; within one, the manifest's file order.
  std::vector<Action> Actions;
  /// Full native paths of files to remove: components by id, then walk order.
  std::vector<std::string> Deletions;
  /// Manifest files already present with the right content.
  int64_t Unchanged = 0;
  /// Files named like staging files (and not in the manifest) under the install roots: left
  /// by an install that was cut short, never obsolete files to back up. Removing them is
  /// the recovery's business.
  std::vector<StagingLeftover> Staging;
};

/// Compares every manifest file's digest with the file at its place below `installDir`
/// (exact text comparison, so an upper-case digest never matches) and lists every other
/// file under each component's install root, except inside directories whose name starts
/// with "." and staging files (Staging). A file that cannot be hashed, for whatever reason,
/// becomes an action.
/// The only error is installRoot's "unknown component %q". Files are hashed on several
/// threads; the plan is the same as hashing them one by one.
Result<Plan> diff(const Manifest& m, std::string_view installDir, FileOps& fs = realFileOps());

/// Native relative paths of everything that is not a directory below `root`, depth first,
/// names in byte order: regular files, symbolic links (never followed) and other kinds.
/// Directories whose name begins with "." are passed over with their contents, and so is
/// whatever cannot be examined or read. A missing `root` gives an empty list; a `root`
/// that is itself no directory is listed as ".". A `root` that is a symbolic link to a
/// directory is walked: the install root itself may be placed elsewhere by a link.
/// Never fails in practice.
Result<std::vector<std::string>> walkComponentDir(const std::string& root,
                                                  FileOps& fs = realFileOps());

/// SHA-256 of the file's content as 64 lower-case hex digits, streamed through a fixed
/// buffer; the system's error when it cannot be opened or read.
Result<std::string> hashFile(const std::string& path);

/// The component's file paths exactly as the manifest writes them ("/"-separated).
std::set<std::string> allManifestPaths(const Component& comp);

}  // namespace tarn
