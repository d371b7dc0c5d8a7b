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
#include "platform/paths.h"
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
    Json doc = Json::object();
    if (existing.find_first_not_of(" \t\r\n") != std::string_view::npos) {
      auto parsed = parseJson(existing);
      if (!parsed) return fail(Error::prefixed("existing latest.json: ", parsed.error()));
      LatestRelease check;
      if (Status s = decodeJson(existing, check); !s) {
        return fail(Error::prefixed("existing latest.json: ", s.error()));
      }
      if (!parsed->is_object()) return fail("existing latest.json: not a JSON object");
      doc = std::move(*parsed);
      // The launcher matches keys without regard to case, so a "Manifest_URL" would be read
      // together with what is written here: refuse to guess which one was meant.
      for (auto it = doc.begin(); it != doc.end(); ++it) {
        for (const std::string_view key : kIndexKeys) {
          if (it.key() != key && asciiLower(it.key()) == key) {
            return fail(fmt::format("existing latest.json: member {} should be written {}",
                                    quote(it.key()), quote(key)));
          }
        }
      }
    }
    const std::string url(manifestURL);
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

    // Digests are looked up by the reference the index resolves to; one no table names any
    // more can never be used.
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
    for (const auto& table : byChannel) addRefs(table);
    Json& digests = objectMember(doc, "manifest_sha256_by_url");
    digests[url] = manifestSHA256;
    Json kept = Json::object();
    for (auto it = digests.begin(); it != digests.end(); ++it) {
      if (referenced.contains(it.key())) kept[it.key()] = it.value();
    }
    digests = sortedObject(kept);

    std::string text = toJson(doc, 2) + "\n";
    const auto latest = parseLatestRelease(text);
    if (!latest) return fail(latest.error());
    if (resolveManifestForPlatform(*latest, channel, platform) != manifestURL ||
        expectedManifestSHA256(&*latest, manifestURL) != manifestSHA256) {
      return fail(fmt::format("latest.json would not lead channel {} on {} to {}", quote(channel),
                              platform, manifestURL));
    }
    return text;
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

  const std::string latestPath = paths::join(o.out, "latest.json");
  auto existing = fs.readFile(latestPath);
  if (!existing && !existing.error().isNotFound()) return fail(std::move(existing.error()));
  const auto latest = updateLatestJson(existing ? *existing : "", o.version, m.GeneratedAt,
                                       o.channel, o.platform, summary.manifestURL, manifestSHA);
  if (!latest) return fail(latest.error());
  auto written = writeReleaseIndex(fs, o.out, *latest, o.signing, clock);
  if (!written) return fail(std::move(written.error()));
  if (written->staleSignature) {
    warn(fmt::format("warning: {} no longer matches latest.json (published without -sign-key)",
                     paths::join(o.out, std::string(kIndexSignatureName))));
  }
  summary.index = std::move(*written);

  summary.components = static_cast<int64_t>(m.Components.size());
  summary.files = static_cast<int64_t>(files.size());
  summary.blobs = static_cast<int64_t>(blobs.blobSizes().size());
  summary.newBlobs = blobs.newBlobs();
  summary.newBlobBytes = blobs.newBlobBytes();
  summary.ignored = std::move(scan->ignored);
  return summary;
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
  } else if (Status s = validateOptions(o); !s) {
    return usageError(s.error().message());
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

  const auto warn = [](std::string_view line) { std::cerr << line << "\n"; };
  const auto summary = publish(o, realFileOps(), systemClock(), warn);
  if (!summary) {
    std::cerr << "tarn-publish: " << summary.error().message() << "\n";
    return 1;
  }
  std::cout << fmt::format(
      "published {} ({}, {}): {} files in {} components, {}\n"
      "blobs: {} new ({} compressed), {} already present\n"
      "manifest: {}\n"
      "latest.json updated in {}\n",
      o.version, o.channel, o.platform, summary->files, summary->components,
      humanBytes(summary->bytes), summary->newBlobs, humanBytes(summary->newBlobBytes),
      summary->blobs - summary->newBlobs, summary->manifestURL, o.out);
  if (summary->index.isSigned) std::cout << signedLine(summary->index);
  return 0;
}

}  // namespace tarn
