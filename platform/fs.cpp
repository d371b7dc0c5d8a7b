#include "platform/fs.h"

namespace tarn {

Status syncDirs(FileOps& fs, const std::vector<std::string>& dirs) {
  // A directory that is gone has nothing left to flush; its removal belongs to its parent.
  std::vector<std::string> present;
  present.reserve(dirs.size());
  for (const std::string& dir : dirs) {
    if (fs.lstat(dir)) present.push_back(dir);
  }
  if (present.empty()) return {};
  if (fs.canSyncFileSystems()) return fs.syncFileSystems(present);
  for (const std::string& dir : present) {
    if (Status s = fs.syncDir(dir); !s) return s;
  }
  return {};
}

}  // namespace tarn
