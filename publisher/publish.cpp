#include "publisher/publish.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <iostream>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>

#include "base/codec.h"
#include "base/flags.h"
#include "base/gofmt.h"
#include "launcher/rollout.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/sha256.h"
#include "platform/system.h"

namespace tarn {

namespace {

constexpr std::string_view kAttachmentsDir = "components/attachments";
constexpr uint32_t kDirMode = 0755;

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isDotName(std::string_view name) { return name.starts_with('.'); }

std::string blobExtension(std::string_view compression) {
  return compression == "gzip" ? ".gz" : ".zst";
}

std::string typeWord(FileType t) {
  switch (t) {
    case FileType::Regular:
      return "file";
    case FileType::Directory:
      return "directory";
    case FileType::Symlink:
      return "symbolic link";
    case FileType::Other:
      break;
  }
  return "special file";
}

// ---- Tree walk ----

class TreeWalker {
 public:
  /// `foldPlatform`: the platform whose file system ignores letter case, or "".
  TreeWalker(FileOps& fs, std::string tree, std::string foldPlatform)
      : fs_(fs), tree_(std::move(tree)), foldPlatform_(std::move(foldPlatform)) {
    for (const auto& [id, root] : knownComponents()) {
      roots_.emplace(root, id);
      addAncestors(root);
    }
    addAncestors(std::string(kAttachmentsDir));
  }

  Result<TreeScan> run() {
    const auto info = fs_.stat(tree_);
    if (!info) return fail(Error::prefixed("tree: ", info.error()));
    if (info->type != FileType::Directory)
      return fail(fmt::format("tree {}: not a directory", tree_));
    if (Status s = walkOutside(""); !s) return fail(std::move(s.error()));
    for (auto& [id, files] : scan_.components) {
      std::sort(files.begin(), files.end(),
                [](const TreeFile& a, const TreeFile& b) { return a.path < b.path; });
      if (!foldPlatform_.empty()) {
        if (Status s = checkFoldedPaths(id, files); !s) return fail(std::move(s.error()));
      }
    }
    return std::move(scan_);
  }

 private:
  void addAncestors(const std::string& root) {
    for (size_t slash = root.find('/'); slash != std::string::npos;
         slash = root.find('/', slash + 1)) {
      ancestors_.insert(root.substr(0, slash));
    }
    ancestors_.insert(root);
  }

  std::string native(std::string_view rel) const {
    return rel.empty() ? tree_ : paths::join(tree_, paths::fromSlash(rel));
  }

  static std::string child(std::string_view rel, std::string_view name) {
    return rel.empty() ? std::string(name) : fmt::format("{}/{}", rel, name);
  }

  /// Walks a directory that is no install root but may lead to one.
  Status walkOutside(const std::string& rel) {
    const auto entries = fs_.readDir(native(rel));
    if (!entries) return fail(Error::prefixed("tree: ", entries.error()));
    for (const DirEntry& e : *entries) {
      const std::string path = child(rel, e.name);
      if (e.type == FileType::Directory && isDotName(e.name)) continue;
      if (const auto root = roots_.find(path); root != roots_.end()) {
        if (Status s = requireDirectory(path, e.type, "install root"); !s) return s;
        if (Status s = walkComponent(root->second, path, ""); !s) return s;
        continue;
      }
      if (path == kAttachmentsDir) {
        if (Status s = requireDirectory(path, e.type, "attachments directory"); !s) return s;
        if (Status s = walkAttachments(path); !s) return s;
        continue;
      }
      if (ancestors_.contains(path)) {
        if (e.type == FileType::Symlink) {
          return fail(
              fmt::format("tree: {} is a symbolic link; install roots must lie in the "
                          "tree itself",
                          path));
        }
        if (e.type == FileType::Directory) {
          if (Status s = walkOutside(path); !s) return s;
          continue;
        }
      }
      scan_.ignored.push_back(e.type == FileType::Directory ? path + "/" : path);
    }
    return {};
  }

  static Status requireDirectory(const std::string& path, FileType type, std::string_view what) {
    if (type == FileType::Directory) return {};
    if (type == FileType::Symlink) {
      return fail(
          fmt::format("tree: {} {} is a symbolic link; publish the directory itself", what, path));
    }
    return fail(fmt::format("tree: {} {} is a {}, not a directory", what, path, typeWord(type)));
  }

  Status walkAttachments(const std::string& rel) {
    const auto entries = fs_.readDir(native(rel));
    if (!entries) return fail(Error::prefixed("tree: ", entries.error()));
    for (const DirEntry& e : *entries) {
      const std::string path = child(rel, e.name);
      if (e.type == FileType::Directory && isDotName(e.name)) continue;
      if (e.type != FileType::Directory && e.type != FileType::Symlink) {
        scan_.ignored.push_back(path);
        continue;
      }
      const std::string id = "attachment." + e.name;
      if (!attachmentID(id).ok) {
        return fail(fmt::format(
            "tree: {}: {} is not a valid attachment id (1 to 64 of a-z, 0-9, _ and -, starting "
            "with a letter or digit)",
            path, quote(e.name)));
      }
      if (Status s = requireDirectory(path, e.type, "attachment directory"); !s) return s;
      if (Status s = walkComponent(id, path, ""); !s) return s;
    }
    return {};
  }

  /// Lists the files below a component's install root; `sub` is the "/"-path below it.
  Status walkComponent(const std::string& id, const std::string& rootRel, const std::string& sub) {
    auto& files = scan_.components[id];  // an empty root still makes a component
    const std::string dirRel = sub.empty() ? rootRel : rootRel + "/" + sub;
    const auto entries = fs_.readDir(native(dirRel));
    if (!entries) return fail(Error::prefixed("tree: ", entries.error()));
    for (const DirEntry& e : *entries) {
      const std::string path = child(sub, e.name);
      const std::string treePath = rootRel + "/" + path;
      switch (e.type) {
        case FileType::Directory:
          if (isDotName(e.name)) continue;
          if (Status s = walkComponent(id, rootRel, path); !s) return s;
          continue;
        case FileType::Symlink:
          return fail(fmt::format(
              "tree: {} is a symbolic link; the launcher installs regular files only, so "
              "replace it with a copy of what it points to",
              treePath));
        case FileType::Other:
          return fail(
              fmt::format("tree: {} is a special file; only regular files can be "
                          "published",
                          treePath));
        case FileType::Regular:
          break;
      }
      if (!safeManifestPath(path)) {
        return fail(fmt::format(
            "tree: {}: component {} cannot hold file path {}: the launcher refuses paths with a "
            "backslash, a colon or a NUL byte",
            treePath, quote(id), quote(path)));
      }
      const std::string source = native(treePath);
      const auto info = fs_.lstat(source);
      if (!info) return fail(Error::prefixed("tree: ", info.error()));
      files.push_back({id, path, source, (info->mode & 0111) != 0});
    }
    return {};
  }

  /// Two paths that are one file where letter case is ignored: the same path, or a file
  /// standing where another needs a directory.
  Status checkFoldedPaths(const std::string& id, const std::vector<TreeFile>& files) const {
    std::map<std::string, std::string> fileByFolded;
    std::map<std::string, std::string> dirByFolded;  // folded directory → a file inside it
    for (const TreeFile& f : files) {
      const std::string folded = asciiLower(f.path);
      if (const auto [it, fresh] = fileByFolded.emplace(folded, f.path); !fresh) {
        return fail(
            fmt::format("tree: component {} has file paths {} and {}, which differ only "
                        "in letter case and would be one file on {}",
                        quote(id), quote(it->second), quote(f.path), foldPlatform_));
      }
      for (size_t slash = folded.find('/'); slash != std::string::npos;
           slash = folded.find('/', slash + 1)) {
        dirByFolded.emplace(folded.substr(0, slash), f.path);
      }
    }
    for (const auto& [folded, path] : fileByFolded) {
      if (const auto it = dirByFolded.find(folded); it != dirByFolded.end()) {
        return fail(
            fmt::format("tree: component {} has file path {} where file path {} needs a "
                        "directory when letter case is ignored, as on {}",
                        quote(id), quote(path), quote(it->second), foldPlatform_));
      }
    }
    return {};
  }

  FileOps& fs_;
  std::string tree_;
  std::string foldPlatform_;
  std::map<std::string, std::string> roots_;  // tree-relative root → component id
  std::set<std::string> ancestors_;           // directories that lead to a root
  TreeScan scan_;
};

// ---- Writing ----

/// Writes `data` to dir/name through a temporary file in `dir` and a rename, so the name
/// only ever holds complete contents; the temporary file is removed on failure.
/// latest.json of a release directory, "" when there is none yet.
Result<std::string> readIndex(FileOps& fs, const std::string& out) {
  auto text = fs.readFile(paths::join(out, std::string(kIndexName)));
  if (!text && text.error().isNotFound()) return std::string();
  return text;
}

/// Every change of latest.json goes out through here, after whatever it names is in place:
/// the index, then its signature when releases are signed.
Result<IndexWritten> writeIndex(FileOps& fs, const std::string& out, const std::string& text,
                                const IndexSigning& signing, const Clock& clock,
                                const std::function<void(std::string_view)>& warn) {
  auto written = writeReleaseIndex(fs, out, text, signing, clock);
  if (!written) return fail(std::move(written.error()));
  if (written->staleSignature) {
    warn(fmt::format("warning: {} no longer matches latest.json (published without -sign-key)",
                     paths::join(out, std::string(kIndexSignatureName))));
  }
  return written;
}

struct FileResult {
  std::string sha256;
  int64_t size = 0;
};

/// Hashes every file and writes the blobs that are missing, on several threads. Each
/// distinct content is compressed once, and not at all when its blob already exists.
class BlobWriter {
 public:
  BlobWriter(FileOps& fs, const PublishOptions& o, int level, std::string blobDir)
      : fs_(fs), o_(o), level_(level), blobDir_(std::move(blobDir)) {}

  Status run(const std::vector<const TreeFile*>& files) {
    results_.assign(files.size(), {});
    unsigned threads = o_.threads > 0 ? static_cast<unsigned>(o_.threads)
                                      : std::max(1u, std::thread::hardware_concurrency());
    threads = std::min<unsigned>(threads, static_cast<unsigned>(std::max<size_t>(files.size(), 1)));
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (size_t i = next_++; i < files.size() && !failed_; i = next_++) {
          Status s = process(*files[i], results_[i]);
          if (!s) {
            std::lock_guard lock(mu_);
            if (!firstErr_) firstErr_ = std::move(s.error());
            failed_ = true;
          }
        }
      });
    }
    for (std::thread& t : pool) t.join();
    if (firstErr_) return fail(std::move(*firstErr_));
    return {};
  }

  const std::vector<FileResult>& results() const { return results_; }
  /// Compressed size of every blob the files use.
  const std::map<std::string, int64_t>& blobSizes() const { return blobSizes_; }
  int64_t newBlobs() const { return newBlobs_; }
  int64_t newBlobBytes() const { return newBlobBytes_; }

 private:
  Status process(const TreeFile& f, FileResult& out) {
    try {
      auto data = fs_.readFile(f.source);
      if (!data) return fail(std::move(data.error()));
      out.sha256 = sha256Hex(*data);
      out.size = static_cast<int64_t>(data->size());
      {
        std::lock_guard lock(mu_);
        if (!claimed_.insert(out.sha256).second) return {};
      }
      const std::string name = out.sha256 + blobExtension(o_.compression);
      const std::string blobPath = paths::join(blobDir_, name);
      auto existing = fs_.lstat(blobPath);
      if (!existing && !existing.error().isNotFound()) return fail(std::move(existing.error()));
      if (existing) {
        if (existing->type != FileType::Regular) {
          return fail(fmt::format("blob {} exists but is not a regular file", blobPath));
        }
        std::lock_guard lock(mu_);
        blobSizes_[out.sha256] = existing->size;
        return {};
      }
      auto blob = compress(o_.compression, *data, level_);
      if (!blob) return fail(Error::prefixed(fmt::format("compress {}: ", f.source), blob.error()));
      // A blob every client would reject must not be published: check it round-trips.
      const auto back = decompress(o_.compression, *blob, out.size);
      if (!back || back->exceeded || back->data != *data) {
        return fail(fmt::format("compress {}: the blob does not decompress to the file", f.source));
      }
      if (Status s = writeFileAtomically(fs_, blobDir_, name, *blob); !s) {
        return fail(Error::prefixed("write blob: ", s.error()));
      }
      std::lock_guard lock(mu_);
      blobSizes_[out.sha256] = static_cast<int64_t>(blob->size());
      ++newBlobs_;
      newBlobBytes_ += static_cast<int64_t>(blob->size());
      return {};
    } catch (const std::bad_alloc&) {
      return fail(fmt::format("{}: out of memory", f.source));
    }
  }

  FileOps& fs_;
  const PublishOptions& o_;
  int level_;
  std::string blobDir_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::mutex mu_;
  std::optional<Error> firstErr_;
  std::set<std::string> claimed_;
  std::map<std::string, int64_t> blobSizes_;
  int64_t newBlobs_ = 0;
  int64_t newBlobBytes_ = 0;
  std::vector<FileResult> results_;
};

/// The manifest as the launcher will judge it. A manifest for another platform is judged
/// as that platform's launcher would, which differs only in the platform check.
Status checkManifest(std::string_view text, const std::string& platform) {
  std::string judged(text);
  if (platform != currentPlatform()) {
    auto doc = parseJson(text);
    if (!doc) return fail(std::move(doc.error()));
    doc->erase("platform");
    judged = toJson(*doc, 2);
  }
  const auto m = parseManifest(judged);
  if (!m) return fail(Error::prefixed("the launcher would refuse this release: ", m.error()));
  return {};
}

// ---- latest.json ----

constexpr std::string_view kIndexKeys[] = {
    "version",
    "release_date",
    "release_notes",
    "manifest_url",
    "manifest_channel_urls",
    "manifest_platform_urls",
    "manifest_channel_platform_urls",
    "manifest_sha256_by_url",
    "rollout",
};

Json sortedObject(const Json& object) {
  std::map<std::string, Json> sorted;
  for (auto it = object.begin(); it != object.end(); ++it) sorted.emplace(it.key(), it.value());
  Json out = Json::object();
  for (auto& [key, value] : sorted) out[key] = std::move(value);
  return out;
}

/// The member `key` of `doc` as an object, created when missing or null.
Json& objectMember(Json& doc, std::string_view key) {
  Json& member = doc[std::string(key)];
  if (!member.is_object()) member = Json::object();
  return member;
}

/// latest.json as a document to change: `existing` ("" or blank when there is none yet),
/// checked to be an index the launcher reads and whose members are spelled as written here.
Result<Json> indexDocument(std::string_view existing) {
  if (existing.find_first_not_of(" \t\r\n") == std::string_view::npos) return Json::object();
  auto parsed = parseJson(existing);
  if (!parsed) return fail(Error::prefixed("existing latest.json: ", parsed.error()));
  LatestRelease check;
  if (Status s = decodeJson(existing, check); !s) {
    return fail(Error::prefixed("existing latest.json: ", s.error()));
  }
  if (!parsed->is_object()) return fail("existing latest.json: not a JSON object");
  // The launcher matches keys without regard to case, so a "Manifest_URL" would be read
  // together with what is written here: refuse to guess which one was meant.
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    for (const std::string_view key : kIndexKeys) {
      if (it.key() != key && asciiLower(it.key()) == key) {
        return fail(fmt::format("existing latest.json: member {} should be written {}",
                                quote(it.key()), quote(key)));
      }
    }
  }
  return std::move(*parsed);
}

/// Makes `url` the normal release of the channel and platform.
void setNormalRelease(Json& doc, std::string_view version, std::string_view releaseDate,
                      std::string_view channel, std::string_view platform, std::string_view url,
                      std::string_view sha256) {
  // "version" is what every launcher logs; a release on a named channel does not speak
  // for the default one.
  const bool defaultChannel = channel == "stable";
  const auto current = doc.find("version");
  if (defaultChannel || current == doc.end() || !current->is_string() ||
      current->get<std::string>().empty()) {
    doc["version"] = version;
    doc["release_date"] = releaseDate;
  }
  if (defaultChannel) {
    doc["manifest_url"] = url;
    Json& byPlatform = objectMember(doc, "manifest_platform_urls");
    byPlatform[std::string(platform)] = url;
    byPlatform = sortedObject(byPlatform);
  }
  Json& byChannel = objectMember(doc, "manifest_channel_platform_urls");
  Json& channelEntry = objectMember(byChannel, channel);
  channelEntry[std::string(platform)] = url;
  channelEntry = sortedObject(channelEntry);
  byChannel = sortedObject(byChannel);
  objectMember(doc, "manifest_sha256_by_url")[std::string(url)] = sha256;
}

/// The text of `doc` with the digests no reference of the index names any more dropped,
/// read back the way the launcher reads it. When `url` is given, the channel and platform
/// must lead to it with `sha256`.
Result<std::string> indexText(Json& doc, std::string_view channel, std::string_view platform,
                              std::string_view url, std::string_view sha256) {
  std::set<std::string> referenced;
  const auto addRefs = [&referenced](const Json& table) {
    if (!table.is_object()) return;
    for (const auto& value : table) {
      if (value.is_string()) referenced.insert(value.get<std::string>());
    }
  };
  if (const auto it = doc.find("manifest_url"); it != doc.end() && it->is_string()) {
    referenced.insert(it->get<std::string>());
  }
  if (const auto it = doc.find("manifest_channel_urls"); it != doc.end()) addRefs(*it);
  if (const auto it = doc.find("manifest_platform_urls"); it != doc.end()) addRefs(*it);
  if (const auto it = doc.find("manifest_channel_platform_urls");
      it != doc.end() && it->is_object()) {
    for (const auto& table : *it) addRefs(table);
  }
  if (const auto it = doc.find("rollout"); it != doc.end() && it->is_object()) {
    for (const auto& entry : *it) {
      if (const auto ref = entry.find("manifest_url"); ref != entry.end() && ref->is_string()) {
        referenced.insert(ref->get<std::string>());
      }
    }
  }
  if (const auto it = doc.find("manifest_sha256_by_url"); it != doc.end() && it->is_object()) {
    Json kept = Json::object();
    for (auto d = it->begin(); d != it->end(); ++d) {
      if (referenced.contains(d.key())) kept[d.key()] = d.value();
    }
    *it = sortedObject(kept);
  }

  std::string text = toJson(doc, 2) + "\n";
  const auto latest = parseLatestRelease(text);
  if (!latest) return fail(latest.error());
  if (!url.empty() && (resolveManifestForPlatform(*latest, channel, platform) != url ||
                       expectedManifestSHA256(&*latest, url) != sha256)) {
    return fail(fmt::format("latest.json would not lead channel {} on {} to {}", quote(channel),
                            platform, url));
  }
  return text;
}

Json rolloutDocument(const RolloutEntry& e) {
  Json doc = Json::object();
  doc["manifest_url"] = e.ManifestURL;
  doc["sha256"] = e.SHA256;
  doc["version"] = e.Version;
  doc["percent"] = e.Percent;
  doc["salt"] = e.Salt;
  return doc;
}

Status checkRolloutEntry(const RolloutEntry& e) {
  if (e.ManifestURL.empty() || e.SHA256.empty() || e.Version.empty() || e.Salt.empty()) {
    return fail("a rollout needs its manifest, digest, version and salt");
  }
  if (e.Percent < 0 || e.Percent > 100) return fail("the percentage must be 0 to 100");
  return {};
}

Error noRollout(std::string_view channel, std::string_view platform) {
  return Error(fmt::format("no rollout of channel {} on {} in latest.json", quote(channel),
                           platform));
}

/// Removes the rollout entry of the channel and platform from `doc` and gives it (nullopt
/// when there was none, or it named no manifest); the "rollout" member goes when it is
/// left empty.
std::optional<RolloutEntry> takeRollout(Json& doc, std::string_view channel,
                                        std::string_view platform) {
  const auto l = parseLatestRelease(toJson(doc));
  const RolloutEntry* current = l ? findRollout(*l, channel, platform) : nullptr;
  std::optional<RolloutEntry> taken;
  if (current != nullptr) taken = *current;
  const auto member = doc.find("rollout");
  if (member == doc.end() || !member->is_object()) return taken;
  member->erase(rolloutKey(channel, platform));
  if (member->empty()) doc.erase(member);
  return taken;
}

}  // namespace

// ---- Descriptions and options ----

void bindJson(JsonReader& r, ComponentDescription& d) {
  r.field("kind", d.Kind)
      .field("version", d.Version)
      .field("display_name", d.DisplayName)
      .field("restart_required", d.RestartRequired);
}
std::string_view jsonTypeName(const ComponentDescription&) { return "ComponentDescription"; }

Result<std::map<std::string, ComponentDescription>> parseComponentDescriptions(
    std::string_view text) {
  try {
    const auto doc = parseJson(text);
    if (!doc) return fail(std::move(doc.error()));
    if (!doc->is_object()) {
      return fail("want a JSON object of component id to {kind, version, display_name}");
    }
    std::map<std::string, ComponentDescription> out;
    for (auto it = doc->begin(); it != doc->end(); ++it) {
      const std::string& id = it.key();
      if (!knownComponents().contains(id) && !attachmentID(id).ok) {
        return fail(
            fmt::format("{} is neither a built-in component nor attachment.<id>", quote(id)));
      }
      if (out.contains(id)) return fail(fmt::format("{} is described twice", quote(id)));
      ComponentDescription d;
      if (Status s = JsonReader::bindRecord(it.value(), id, d); !s) return fail(s.error());
      out.emplace(id, std::move(d));
    }
    return out;
  } catch (const std::exception& e) {
    return fail(fmt::format("read components: {}", e.what()));
  }
}

int defaultCompressionLevel(std::string_view compression) {
  return compression == "gzip" ? kDefaultGzipLevel : kDefaultZstdLevel;
}

Status validateOptions(const PublishOptions& o) {
  if (o.tree.empty()) return fail("-tree is required");
  if (o.out.empty()) return fail("-out is required");
  if (o.version.empty()) return fail("-version is required");
  if (o.channel.empty()) return fail("-channel must not be empty");
  if (o.platform.empty()) return fail("-platform must not be empty");
  if (o.compression != "zstd" && o.compression != "gzip") {
    return fail(fmt::format("-compression must be zstd or gzip, not {}", quote(o.compression)));
  }
  if (!codecAvailable(o.compression)) {
    return fail(fmt::format("this build cannot write {}", o.compression));
  }
  const int maxLevel = o.compression == "gzip" ? 9 : 19;
  if (o.level != 0 && (o.level < 1 || o.level > maxLevel)) {
    return fail(fmt::format("-level for {} must be 1 to {}", o.compression, maxLevel));
  }
  if (!o.minLauncher.empty()) {
    if (const auto c = compareVersions(o.minLauncher, "0.0.0"); !c) {
      return fail(Error::prefixed("-min-launcher: ", c.error()));
    }
  }
  if (o.rolloutPercent && (*o.rolloutPercent < 0 || *o.rolloutPercent > 100)) {
    return fail("-rollout must be a percentage from 0 to 100");
  }
  return {};
}

Result<TreeScan> scanTree(FileOps& fs, const std::string& tree, std::string_view platform) {
  try {
    return TreeWalker(fs, tree, platform.starts_with("windows") ? std::string(platform) : "").run();
  } catch (const std::bad_alloc&) {
    return fail("tree: out of memory");
  }
}

// ---- Documents ----

Json manifestDocument(const Manifest& m) {
  Json doc = Json::object();
  doc["schema"] = m.Schema;
  doc["channel"] = m.Channel;
  doc["app_version"] = m.AppVersion;
  doc["min_launcher"] = m.MinLauncher;
  doc["compression"] = m.Compression;
  doc["generated_at"] = m.GeneratedAt;
  setOmitEmpty(doc, "platform", m.Platform);
  setOmitEmpty(doc, "manifest_sha256", m.ManifestSHA);
  doc["components"] = jsonObject(m.Components, [](const Component& c) {
    Json comp = Json::object();
    comp["version"] = c.Version;
    setOmitEmpty(comp, "display_name", c.DisplayName);
    setOmitEmpty(comp, "kind", c.Kind);
    setOmitEmpty(comp, "restart_required", c.RestartRequired);
    comp["files"] = jsonArray(std::optional(c.Files), [](const File& f) {
      Json file = Json::object();
      file["path"] = f.Path;
      file["sha256"] = f.SHA256;
      file["size"] = f.Size;
      setOmitEmpty(file, "download_size", f.DownloadSize);
      setOmitEmpty(file, "executable", f.Executable);
      file["url"] = f.URL;
      return file;
    });
    return comp;
  });
  return doc;
}

Result<std::string> updateLatestJson(std::string_view existing, std::string_view version,
                                     std::string_view releaseDate, std::string_view channel,
                                     std::string_view platform, std::string_view manifestURL,
                                     std::string_view manifestSHA256) {
  try {
    auto doc = indexDocument(existing);
    if (!doc) return fail(std::move(doc.error()));
    setNormalRelease(*doc, version, releaseDate, channel, platform, manifestURL, manifestSHA256);
    return indexText(*doc, channel, platform, manifestURL, manifestSHA256);
  } catch (const std::exception& e) {
    return fail(fmt::format("latest.json: {}", e.what()));
  }
}

Result<std::string> stageRollout(std::string_view existing, std::string_view channel,
                                 std::string_view platform, const RolloutEntry& entry) {
  try {
    auto doc = indexDocument(existing);
    if (!doc) return fail(std::move(doc.error()));
    if (Status s = checkRolloutEntry(entry); !s) return fail(std::move(s.error()));
    const auto before = parseLatestRelease(toJson(*doc));
    if (!before || resolveManifestForPlatform(*before, channel, platform).empty()) {
      return fail(fmt::format(
          "channel {} has no release on {} for the installs outside the rollout to keep; "
          "publish one without -rollout first",
          quote(channel), platform));
    }
    Json& rollouts = objectMember(*doc, "rollout");
    rollouts[rolloutKey(channel, platform)] = rolloutDocument(entry);
    rollouts = sortedObject(rollouts);
    return indexText(*doc, channel, platform, {}, {});
  } catch (const std::exception& e) {
    return fail(fmt::format("latest.json: {}", e.what()));
  }
}

Result<IndexUpdate> promoteRollout(std::string_view existing, std::string_view channel,
                                   std::string_view platform, std::string_view releaseDate) {
  try {
    auto doc = indexDocument(existing);
    if (!doc) return fail(std::move(doc.error()));
    const std::optional<RolloutEntry> entry = takeRollout(*doc, channel, platform);
    if (!entry) return fail(noRollout(channel, platform));
    const RolloutEntry& r = *entry;
    const std::string sha = normalizeDigest(r.SHA256);
    if (r.Version.empty() || sha.empty()) {
      return fail(fmt::format("the rollout of channel {} on {} lacks its version or digest",
                              quote(channel), platform));
    }
    setNormalRelease(*doc, r.Version, releaseDate, channel, platform, r.ManifestURL, sha);
    auto text = indexText(*doc, channel, platform, r.ManifestURL, sha);
    if (!text) return fail(std::move(text.error()));
    return IndexUpdate{std::move(*text), entry};
  } catch (const std::exception& e) {
    return fail(fmt::format("latest.json: {}", e.what()));
  }
}

Result<IndexUpdate> changeRolloutPercent(std::string_view existing, std::string_view channel,
                                         std::string_view platform, int64_t percent) {
  try {
    auto doc = indexDocument(existing);
    if (!doc) return fail(std::move(doc.error()));
    if (percent < 0 || percent > 100) return fail("the percentage must be 0 to 100");
    const auto l = parseLatestRelease(toJson(*doc));
    const RolloutEntry* current = l ? findRollout(*l, channel, platform) : nullptr;
    if (current == nullptr) return fail(noRollout(channel, platform));
    IndexUpdate update{{}, *current};
    // The salt stays: widening keeps every install that already took the release in it.
    (*doc)["rollout"][rolloutKey(channel, platform)]["percent"] = percent;
    auto text = indexText(*doc, channel, platform, {}, {});
    if (!text) return fail(std::move(text.error()));
    update.text = std::move(*text);
    return update;
  } catch (const std::exception& e) {
    return fail(fmt::format("latest.json: {}", e.what()));
  }
}

Result<IndexUpdate> pointLatestJsonTo(std::string_view existing, std::string_view version,
                                      std::string_view releaseDate, std::string_view channel,
                                      std::string_view platform, std::string_view manifestURL,
                                      std::string_view manifestSHA256) {
  try {
    auto doc = indexDocument(existing);
    if (!doc) return fail(std::move(doc.error()));
    // Every install is to take this release at its next start, so a rollout running on the
    // channel and platform is withdrawn with it.
    std::optional<RolloutEntry> withdrawn = takeRollout(*doc, channel, platform);
    setNormalRelease(*doc, version, releaseDate, channel, platform, manifestURL, manifestSHA256);
    auto text = indexText(*doc, channel, platform, manifestURL, manifestSHA256);
    if (!text) return fail(std::move(text.error()));
    return IndexUpdate{std::move(*text), std::move(withdrawn)};
  } catch (const std::exception& e) {
    return fail(fmt::format("latest.json: {}", e.what()));
  }
}

// ---- Publishing ----

Result<PublishSummary> publish(const PublishOptions& options, FileOps& fs, const Clock& clock,
                               const std::function<void(std::string_view)>& warn) {
  PublishOptions o = options;
  if (o.platform.empty()) o.platform = std::string(currentPlatform());
  if (Status s = validateOptions(o); !s) return fail(std::move(s.error()));
  const int level = o.level != 0 ? o.level : defaultCompressionLevel(o.compression);

  std::map<std::string, ComponentDescription> descriptions;
  if (!o.componentsFile.empty()) {
    const auto text = fs.readFile(o.componentsFile);
    if (!text) return fail(Error::prefixed("components file: ", text.error()));
    auto parsed = parseComponentDescriptions(*text);
    if (!parsed) {
      return fail(
          Error::prefixed(fmt::format("components file {}: ", o.componentsFile), parsed.error()));
    }
    descriptions = std::move(*parsed);
  }

  // A rollout that could not be staged is refused before anything is written.
  std::optional<RolloutEntry> rollout;
  if (o.rolloutPercent) {
    rollout.emplace();
    rollout->Version = o.version;
    rollout->Percent = *o.rolloutPercent;
    auto salt = systemRandomHex(16);
    if (!salt) return fail(Error::prefixed("rollout salt: ", salt.error()));
    rollout->Salt = std::move(*salt);
    auto existing = readIndex(fs, o.out);
    if (!existing) return fail(std::move(existing.error()));
    RolloutEntry trial = *rollout;
    trial.ManifestURL = "/manifests/new.json";
    trial.SHA256 = std::string(64, '0');
    if (auto staged = stageRollout(*existing, o.channel, o.platform, trial); !staged) {
      return fail(Error::prefixed("-rollout: ", staged.error()));
    }
  }

  auto scan = scanTree(fs, o.tree, o.platform);
  if (!scan) return fail(std::move(scan.error()));
  if (scan->components.empty()) {
    return fail(
        fmt::format("tree {} holds no component: no install root and no "
                    "components/attachments/<id> directory",
                    o.tree));
  }
  for (const std::string& path : scan->ignored) {
    warn(fmt::format("warning: ignoring {}: it lies under no component's install root", path));
  }
  for (const auto& [id, d] : descriptions) {
    if (!scan->components.contains(id)) {
      warn(fmt::format("warning: components file describes {}, which is not in the tree",
                       quote(id)));
    }
  }

  Manifest m;
  m.Schema = 1;
  m.Channel = o.channel;
  m.AppVersion = o.version;
  m.MinLauncher = o.minLauncher;
  m.Compression = o.compression;
  m.GeneratedAt = formatRFC3339(clock.now());
  m.Platform = o.platform;
  std::vector<const TreeFile*> files;
  for (const auto& [id, treeFiles] : scan->components) {
    Component& c = m.Components[id];
    const auto d = descriptions.find(id);
    if (d != descriptions.end()) {
      c.Kind = d->second.Kind;
      c.Version = d->second.Version;
      c.DisplayName = d->second.DisplayName;
      c.RestartRequired = d->second.RestartRequired;
    } else if (attachmentID(id).ok) {
      return fail(fmt::format(
          "attachment {} (components/attachments/{}) has no description: give its kind, "
          "version and display_name in the components file (-components)",
          quote(id), attachmentID(id).shortID));
    }
    if (c.Version.empty() && !attachmentID(id).ok) c.Version = o.version;
    for (const TreeFile& f : treeFiles) files.push_back(&f);
  }

  const std::string blobDir = paths::join(o.out, "blobs");
  const std::string manifestDir = paths::join(o.out, "manifests");
  for (const std::string& dir : {blobDir, manifestDir}) {
    if (Status s = fs.mkdirAll(dir, kDirMode); !s) return fail(std::move(s.error()));
  }

  BlobWriter blobs(fs, o, level, blobDir);
  if (Status s = blobs.run(files); !s) return fail(std::move(s.error()));

  PublishSummary summary;
  const std::string ext = blobExtension(o.compression);
  for (size_t i = 0; i < files.size(); ++i) {
    const FileResult& r = blobs.results()[i];
    File f;
    f.Path = files[i]->path;
    f.SHA256 = r.sha256;
    f.Size = r.size;
    f.DownloadSize = blobs.blobSizes().at(r.sha256);
    f.Executable = files[i]->executable;
    f.URL = fmt::format("/blobs/{}{}", r.sha256, ext);
    m.Components[files[i]->component].Files.push_back(std::move(f));
    summary.bytes += r.size;
  }

  std::string manifestText;
  try {
    manifestText = toJson(manifestDocument(m), 2) + "\n";
  } catch (const std::exception& e) {
    return fail(fmt::format("manifest: {}", e.what()));
  }
  if (Status s = checkManifest(manifestText, o.platform); !s) return fail(std::move(s.error()));
  const std::string manifestSHA = sha256Hex(manifestText);
  const std::string manifestName = manifestSHA + ".json";
  if (Status s = writeFileAtomically(fs, manifestDir, manifestName, manifestText); !s) {
    return fail(Error::prefixed("write manifest: ", s.error()));
  }
  summary.manifestURL = "/manifests/" + manifestName;
  summary.manifestSHA256 = manifestSHA;

  auto existing = readIndex(fs, o.out);
  if (!existing) return fail(std::move(existing.error()));
  Result<std::string> latest;
  if (rollout) {
    rollout->ManifestURL = summary.manifestURL;
    rollout->SHA256 = manifestSHA;
    latest = stageRollout(*existing, o.channel, o.platform, *rollout);
  } else {
    latest = updateLatestJson(*existing, o.version, m.GeneratedAt, o.channel, o.platform,
                              summary.manifestURL, manifestSHA);
  }
  if (!latest) return fail(latest.error());
  auto written = writeIndex(fs, o.out, *latest, o.signing, clock, warn);
  if (!written) return fail(std::move(written.error()));
  summary.index = std::move(*written);

  summary.components = static_cast<int64_t>(m.Components.size());
  summary.files = static_cast<int64_t>(files.size());
  summary.blobs = static_cast<int64_t>(blobs.blobSizes().size());
  summary.newBlobs = blobs.newBlobs();
  summary.newBlobBytes = blobs.newBlobBytes();
  summary.ignored = std::move(scan->ignored);
  return summary;
}

// ---- Changes of latest.json alone ----

namespace {

/// The manifest at `url` in the release directory, checked against `sha256`. A reference
/// that does not lie in the directory (an absolute URL) gives nullopt: nothing to check.
Result<std::optional<std::string>> localManifest(FileOps& fs, const std::string& out,
                                                 std::string_view url, std::string_view sha256) {
  if (!url.starts_with("/")) return std::optional<std::string>();
  const std::string path = paths::join(out, paths::fromSlash(url.substr(1)));
  auto text = fs.readFile(path);
  if (!text) return fail(Error::prefixed("manifest: ", text.error()));
  if (const std::string got = sha256Hex(*text); got != sha256) {
    return fail(fmt::format("manifest {} has digest {}, not {}", path, got, sha256));
  }
  return std::optional<std::string>(std::move(*text));
}

std::string rolloutWords(const RolloutEntry& r) {
  return fmt::format("{} at {}% ({})", r.Version, r.Percent, r.ManifestURL);
}

}  // namespace

Result<IndexOperationResult> runIndexOperation(
    const IndexOperation& operation, FileOps& fs, const Clock& clock,
    const std::function<void(std::string_view)>& warn) {
  IndexOperation op = operation;
  if (op.platform.empty()) op.platform = std::string(currentPlatform());
  if (op.out.empty()) return fail("-out is required");
  if (op.channel.empty()) return fail("-channel must not be empty");
  auto existing = readIndex(fs, op.out);
  if (!existing) return fail(std::move(existing.error()));
  if (existing->empty()) return fail(fmt::format("{} has no latest.json", op.out));
  const std::string now = formatRFC3339(clock.now());
  const std::string where = fmt::format("{} on {}", quote(op.channel), op.platform);

  Result<IndexUpdate> update = fail("unknown operation");
  std::string report;
  switch (op.kind) {
    case IndexOperation::Kind::Promote: {
      update = promoteRollout(*existing, op.channel, op.platform, now);
      if (!update) break;
      const RolloutEntry& r = *update->rollout;
      if (auto m = localManifest(fs, op.out, r.ManifestURL, normalizeDigest(r.SHA256)); !m) {
        return fail(std::move(m.error()));
      }
      report = fmt::format("promoted the rollout of {} to every install of {}: {} is the release\n",
                           r.Version, where, r.ManifestURL);
      break;
    }
    case IndexOperation::Kind::RolloutPercent:
      update = changeRolloutPercent(*existing, op.channel, op.platform, op.percent);
      if (!update) break;
      report = fmt::format("rollout of {} on {}: {}% -> {}% of installs\n",
                           update->rollout->Version, where, update->rollout->Percent, op.percent);
      break;
    case IndexOperation::Kind::PointTo: {
      const std::string sha = asciiLower(op.manifestSHA256);
      if (sha.size() != 64 || sha.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return fail(fmt::format("-point-to: {} is not a SHA-256 digest", quote(op.manifestSHA256)));
      }
      const std::string url = fmt::format("/manifests/{}.json", sha);
      auto text = localManifest(fs, op.out, url, sha);
      if (!text) return fail(Error::prefixed("-point-to: ", text.error()));
      auto doc = parseJson(**text);
      if (!doc || !doc->is_object()) return fail(fmt::format("-point-to: {} is not a manifest", url));
      const auto platform = doc->find("platform");
      if (platform == doc->end() || !platform->is_string() ||
          platform->get<std::string>() != op.platform) {
        return fail(fmt::format("-point-to: {} is not a release for {}", url, op.platform));
      }
      if (Status ok = checkManifest(**text, op.platform); !ok) {
        return fail(Error::prefixed("-point-to: ", ok.error()));
      }
      const auto appVersion = doc->find("app_version");
      if (appVersion == doc->end() || !appVersion->is_string() ||
          appVersion->get<std::string>().empty()) {
        return fail(fmt::format("-point-to: {} names no app_version", url));
      }
      const std::string version = appVersion->get<std::string>();
      update = pointLatestJsonTo(*existing, version, now, op.channel, op.platform, url, sha);
      if (!update) break;
      report = fmt::format("pointed {} to {} ({}): every install takes it at its next start\n",
                           where, version, url);
      if (update->rollout) {
        report += fmt::format("withdrew the rollout of {}\n", rolloutWords(*update->rollout));
      }
      break;
    }
  }
  if (!update) return fail(std::move(update.error()));
  auto written = writeIndex(fs, op.out, update->text, op.signing, clock, warn);
  if (!written) return fail(std::move(written.error()));
  return IndexOperationResult{report + fmt::format("latest.json updated in {}\n", op.out),
                              std::move(*written)};
}

// ---- Program ----

namespace {

std::string humanBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  int u = -1;
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

}  // namespace

int publishMain(const std::vector<std::string>& args) {
  PublishOptions o;
  o.platform = std::string(currentPlatform());
  std::string level;
  std::string signKey;
  std::string expires;
  bool resign = false;
  FlagSet flags("tarn-publish");
  flags.text("tree", &o.tree, "app build tree, laid out like the install directory (required)");
  flags.text("out", &o.out, "release directory to publish into (required)");
  flags.text("version", &o.version, "the release's app version (required)");
  flags.text("channel", &o.channel, "release channel");
  flags.text("platform", &o.platform, "platform the release is for, OS-ARCH");
  flags.text("min-launcher", &o.minLauncher, "lowest launcher version that may apply this release");
  flags.text("compression", &o.compression, "blob compression: zstd or gzip");
  flags.text("level", &level, "compression level (zstd 1-19, default 9; gzip 1-9, default 6)");
  flags.text("components", &o.componentsFile,
             "release description file: JSON object of component id to\n{\"kind\", \"version\", "
             "\"display_name\"}; required for attachments");
  flags.text("sign-key", &signKey,
             "minisign secret key signing latest.json (an encrypted key takes its password\n"
             "from TARN_SIGN_PASSWORD)");
  flags.text("expires", &expires,
             "how long the signed latest.json stays valid: a Go duration or Nd for days\n"
             "(default 30d)");
  flags.boolean("resign", &resign,
                "sign latest.json again with a higher serial and a new expiry, publishing\n"
                "nothing else (needs -out and -sign-key)");
  std::string rollout, rolloutPercent, pointTo;
  bool promote = false;
  flags.text("rollout", &rollout,
             "publish the release as the rollout of its channel and platform, offered to\n"
             "PERCENT (0-100) of the installs; the others keep the normal release");
  flags.boolean("promote", &promote,
                "make the rollout of -channel on -platform the normal release (with -out)");
  flags.text("rollout-percent", &rolloutPercent,
             "change the percentage of the rollout of -channel on -platform (with -out)");
  flags.text("point-to", &pointTo,
             "make the manifest with this SHA-256, published earlier into -out, the normal\n"
             "release of -channel on -platform again, withdrawing a rollout there");
  const auto parsed = flags.parse(args);
  const auto usageError = [&](const std::string& message) {
    std::cerr << message << "\n" << flags.usage();
    return 2;
  };
  if (parsed.outcome == FlagSet::Outcome::Help) {
    std::cerr << flags.usage();
    return 0;
  }
  if (parsed.outcome == FlagSet::Outcome::Error) return usageError(parsed.error);
  if (!parsed.rest.empty()) return usageError("unexpected argument: " + parsed.rest.front());
  const auto percentValue = [&](const std::string& flag, const std::string& text,
                                int& out) -> std::optional<std::string> {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end != text.data() + text.size() || out < 0 || out > 100) {
      return fmt::format("invalid value {} for flag -{}: want a percentage from 0 to 100",
                         quote(text), flag);
    }
    return std::nullopt;
  };
  const int modes = (rollout.empty() ? 0 : 1) + (promote ? 1 : 0) +
                    (rolloutPercent.empty() ? 0 : 1) + (pointTo.empty() ? 0 : 1) +
                    (resign ? 1 : 0);
  if (modes > 1) {
    return usageError(
        "-rollout, -promote, -rollout-percent, -point-to and -resign go one at a time");
  }
  // A change of latest.json alone.
  std::optional<IndexOperation> op;
  if (promote || !rolloutPercent.empty() || !pointTo.empty()) {
    op.emplace();
    std::string name = "-promote";
    if (!rolloutPercent.empty()) {
      name = "-rollout-percent";
      op->kind = IndexOperation::Kind::RolloutPercent;
      if (auto e = percentValue("rollout-percent", rolloutPercent, op->percent)) {
        return usageError(*e);
      }
    } else if (!pointTo.empty()) {
      name = "-point-to";
      op->kind = IndexOperation::Kind::PointTo;
      op->manifestSHA256 = pointTo;
    }
    if (!o.tree.empty() || !o.version.empty()) {
      return usageError(name + " changes latest.json alone: it takes no -tree or -version");
    }
    if (o.out.empty()) return usageError("-out is required");
  }
  if (!rollout.empty()) {
    int percent = 0;
    if (auto e = percentValue("rollout", rollout, percent)) return usageError(*e);
    o.rolloutPercent = percent;
  }
  if (!level.empty()) {
    const auto [end, ec] = std::from_chars(level.data(), level.data() + level.size(), o.level);
    if (ec != std::errc() || end != level.data() + level.size()) {
      return usageError(fmt::format("invalid value {} for flag -level: parse error", quote(level)));
    }
    if (o.level == 0) o.level = -1;  // 0 stands for "the default" inside
  }
  if (!expires.empty()) {
    const auto d = parseDuration(expires);
    if (!d) {
      return usageError(fmt::format("invalid value {} for flag -expires: {}", quote(expires),
                                    d.error().message()));
    }
    if (*d <= Nanos(0)) return usageError("-expires must be positive");
    o.signing.validFor = *d;
  }
  if (signKey.empty() && !expires.empty()) return usageError("-expires needs -sign-key");
  if (resign) {
    if (o.out.empty()) return usageError("-out is required");
    if (signKey.empty()) return usageError("-resign needs -sign-key");
    if (!o.tree.empty() || !o.version.empty()) {
      return usageError("-resign publishes nothing: give it only -out, -sign-key and -expires");
    }
  } else if (!op) {
    if (Status s = validateOptions(o); !s) return usageError(s.error().message());
  }

  if (!signKey.empty()) {
    auto key = loadSigningKey(realFileOps(), signKey, getEnv("TARN_SIGN_PASSWORD"));
    if (!key) {
      std::cerr << "tarn-publish: " << key.error().message() << "\n";
      return 1;
    }
    o.signing.key = std::move(*key);
  }
  const auto signedLine = [&o](const IndexWritten& w) {
    return fmt::format("latest.json signed: serial {}, expires {}, key id {} ({})\n", w.serial,
                       w.expires, w.keyId, paths::join(o.out, std::string(kIndexSignatureName)));
  };

  if (resign) {
    const auto written = resignReleaseIndex(realFileOps(), o.out, o.signing, systemClock());
    if (!written) {
      std::cerr << "tarn-publish: " << written.error().message() << "\n";
      return 1;
    }
    std::cout << signedLine(*written);
    return 0;
  }

  if (op) {
    op->out = o.out;
    op->channel = o.channel;
    op->platform = o.platform;
    op->signing = o.signing;
    const auto warn = [](std::string_view line) { std::cerr << line << "\n"; };
    const auto done = runIndexOperation(*op, realFileOps(), systemClock(), warn);
    if (!done) {
      std::cerr << "tarn-publish: " << done.error().message() << "\n";
      return 1;
    }
    std::cout << done->report;
    if (done->index.isSigned) std::cout << signedLine(done->index);
    return 0;
  }

  const auto warn = [](std::string_view line) { std::cerr << line << "\n"; };
  const auto summary = publish(o, realFileOps(), systemClock(), warn);
  if (!summary) {
    std::cerr << "tarn-publish: " << summary.error().message() << "\n";
    return 1;
  }
  std::cout << fmt::format(
      "published {} ({}, {}){}: {} files in {} components, {}\n"
      "blobs: {} new ({} compressed), {} already present\n"
      "manifest: {}\n"
      "latest.json updated in {}\n",
      o.version, o.channel, o.platform,
      o.rolloutPercent ? fmt::format(" as a rollout to {}% of installs", *o.rolloutPercent) : "",
      summary->files, summary->components,
      humanBytes(summary->bytes), summary->newBlobs, humanBytes(summary->newBlobBytes),
      summary->blobs - summary->newBlobs, summary->manifestURL, o.out);
  if (summary->index.isSigned) std::cout << signedLine(summary->index);
  return 0;
}

}  // namespace tarn
