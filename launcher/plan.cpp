#include "launcher/plan.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "platform/paths.h"
#include "platform/sha256.h"

namespace tarn {

namespace {

/// Manifest paths in the form names on disk are compared in: exact here, without regard
/// to letter case where the file system ignores it, so that a file found under another
/// case is never taken for an obsolete one.
using WantedSet = std::unordered_set<std::string>;

WantedSet wantedSet(const Component& comp) {
  WantedSet wanted;
  for (const std::string& p : allManifestPaths(comp)) wanted.insert(paths::nameKey(p));
  return wanted;
}

bool isWanted(const WantedSet& wanted, std::string_view slashPath) {
  return wanted.contains(paths::nameKey(slashPath));
}

constexpr size_t kHashBufferSize = 256 * 1024;

/// The digest of every path, or nothing where it cannot be computed. Files are hashed on
/// up to one thread per core, each taking the next path from a shared index and reading
/// every file it takes through one buffer of its own. `meanwhile` runs on the calling
/// thread while the other threads hash; the calling thread then joins them. What it throws
/// is thrown on once every thread has stopped.
std::vector<std::optional<std::string>> hashAll(const std::vector<std::string>& files,
                                                const std::function<void()>& meanwhile) {
  std::vector<std::optional<std::string>> digests(files.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  const auto work = [&] {
    std::unique_ptr<char[]> buffer;
    try {
      buffer.reset(new char[kHashBufferSize]);
    } catch (const std::bad_alloc&) {
      return;  // the other threads, or the calling one, hash the files
    }
    const std::span<char> buf(buffer.get(), kHashBufferSize);
    while (!stop.load(std::memory_order_relaxed)) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= files.size()) return;
      try {
        if (auto d = sha256File(files[i], buf)) digests[i] = std::move(*d);
      } catch (const std::bad_alloc&) {
        // Left without a digest: the file is simply downloaded again.
      }
    }
  };
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = std::min<size_t>(cores, files.size());
  std::vector<std::thread> helpers;
  for (size_t k = meanwhile ? 0 : 1; k < threads; ++k) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers; the calling thread works through the rest
    }
  }
  std::exception_ptr thrown;
  if (meanwhile) {
    try {
      meanwhile();
    } catch (...) {
      thrown = std::current_exception();
      stop = true;
    }
  }
  // With a helper on every core, the calling thread only waits for them.
  if (!thrown && helpers.size() < cores) work();
  for (std::thread& t : helpers) t.join();
  if (thrown) std::rethrow_exception(thrown);
  return digests;
}

struct OpenDir {
  std::string path;  // full path
  std::string rel;   // relative to the walk's root, "" for the root
  std::vector<DirEntry> entries;
  size_t next = 0;
};

std::string childRel(const std::string& parentRel, const std::string& name) {
  if (parentRel.empty()) return name;
  std::string rel = parentRel;
  rel += paths::kSeparator;
  rel += name;
  return rel;
}

}  // namespace

std::set<std::string> allManifestPaths(const Component& comp) {
  std::set<std::string> out;
  for (const File& f : comp.Files) out.insert(f.Path);
  return out;
}

Result<std::string> hashFile(const std::string& path) { return sha256File(path); }

Result<std::vector<std::string>> walkComponentDir(const std::string& root, FileOps& fs) {
  std::vector<std::string> listed;
  const auto rootInfo = fs.lstat(root);
  if (!rootInfo) return listed;
  bool rootIsDir = rootInfo->type == FileType::Directory;
  if (rootInfo->type == FileType::Symlink) {
    const auto target = fs.stat(root);
    rootIsDir = target && target->type == FileType::Directory;
  }
  if (!rootIsDir) {
    listed.emplace_back(".");
    return listed;
  }
  auto rootEntries = fs.readDir(root);
  if (!rootEntries) return listed;

  // Depth first without recursion, so no tree is too deep to walk.
  std::vector<OpenDir> open;
  open.push_back({root, "", std::move(*rootEntries), 0});
  while (!open.empty()) {
    OpenDir& dir = open.back();
    if (dir.next >= dir.entries.size()) {
      open.pop_back();
      continue;
    }
    const DirEntry& entry = dir.entries[dir.next++];
    std::string rel = childRel(dir.rel, entry.name);
    FileType type = entry.type;
    if (type == FileType::Other) {
      // Either a special file or one the listing could not examine: ask once more.
      const auto info = fs.lstat(paths::join(dir.path, entry.name));
      if (!info) continue;
      type = info->type;
    }
    if (type != FileType::Directory) {
      listed.push_back(std::move(rel));
      continue;
    }
    if (entry.name.starts_with('.')) continue;
    std::string path = paths::join(dir.path, entry.name);
    auto entries = fs.readDir(path);
    if (!entries) continue;
    open.push_back({std::move(path), std::move(rel), std::move(*entries), 0});
  }
  return listed;
}

Result<Plan> diff(const Manifest& m, std::string_view installDir, FileOps& fs) {
  try {
    Plan plan;
    // Every manifest file in plan order, with where it belongs.
    std::vector<std::pair<const std::string*, const File*>> files;
    std::vector<std::string> dests;
    std::vector<std::string> compDirs;
    for (const auto& [id, comp] : m.Components) {
      const auto root = installRoot(id);
      if (!root) return fail(root.error());
      compDirs.push_back(paths::join(installDir, paths::fromSlash(*root)));
      for (const File& f : comp.Files) {
        files.emplace_back(&id, &f);
        dests.push_back(paths::join(compDirs.back(), paths::fromSlash(f.Path)));
      }
    }

    // What lies in the component dirs besides the manifest's files, looked for while the
    // files are hashed.
    const auto walk = [&] {
      size_t k = 0;
      for (const auto& [id, comp] : m.Components) {
        const std::string& compDir = compDirs[k++];
        const WantedSet wanted = wantedSet(comp);
        const auto walked = walkComponentDir(compDir, fs);
        if (!walked) continue;
        for (const std::string& rel : *walked) {
          if (isWanted(wanted, paths::toSlash(rel))) continue;
          std::string path = paths::join(compDir, rel);
          if (paths::base(rel).starts_with(stagingFilePrefix)) {
            plan.Staging.push_back({compDir, std::move(path)});
          } else {
            plan.Deletions.push_back(std::move(path));
          }
        }
      }
    };
    const auto digests = hashAll(dests, walk);
    for (size_t i = 0; i < files.size(); ++i) {
      const auto& [component, file] = files[i];
      if (digests[i] && *digests[i] == file->SHA256) {
        ++plan.Unchanged;
      } else {
        plan.Actions.push_back({*component, *file, std::move(dests[i])});
      }
    }
    return plan;
  } catch (const std::bad_alloc&) {
    return fail("plan update: out of memory");
  }
}

}  // namespace tarn
