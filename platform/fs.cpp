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

Status replaceFileAtomically(FileOps& fs, const std::string& dir, std::string_view tempPattern,
                             const std::string& dest, std::string_view data) {
  auto file = fs.createTemp(dir, tempPattern);
  if (!file) return fail(std::move(file.error()));
  const std::string tmp = (*file)->path();
  Status s = (*file)->write(data);
  if (s) s = (*file)->sync();
  if (Status closed = (*file)->close(); s && !closed) s = std::move(closed);
  if (s) s = fs.chmod(tmp, 0644);
  if (s) s = fs.rename(tmp, dest);
  if (!s) (void)fs.remove(tmp);
  return s;
}

}  // namespace tarn
