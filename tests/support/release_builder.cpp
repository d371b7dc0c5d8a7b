#include "support/release_builder.h"

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "platform/sha256.h"

namespace tarn {

TestRelease buildRelease(const std::vector<ReleaseFile>& files, const std::string& compression,
                         const std::string& minLauncher) {
  TestRelease r;
  nlohmann::ordered_json m;
  m["schema"] = 1;
  m["channel"] = "stable";
  m["app_version"] = "2.0.0";
  m["min_launcher"] = minLauncher;
  m["compression"] = compression;
  m["generated_at"] = "2025-03-04T05:06:07Z";
  m["components"] = nlohmann::ordered_json::object();
  const std::string ext = compression == "gzip" ? ".gz" : ".zst";
  for (const auto& f : files) {
    const std::string sha = sha256Hex(f.content);
    const std::string blob = compress(compression, f.content, 3).value();
    const std::string url = "/blobs/" + sha + ext;
    r.blobs[url] = blob;
    nlohmann::ordered_json entry;
    entry["path"] = f.path;
    entry["sha256"] = sha;
    entry["size"] = f.content.size();
    entry["download_size"] = blob.size();
    if (f.executable) entry["executable"] = true;
    entry["url"] = url;
    auto& comp = m["components"][f.component];
    if (comp.is_null()) comp["version"] = "2.0.0";
    comp["files"].push_back(entry);
  }
  r.manifest = m.dump(2);
  return r;
}

std::string latestJson(const std::string& manifestURL, const std::string& digest,
                       const std::string& version) {
  nlohmann::ordered_json l;
  l["version"] = version;
  l["manifest_url"] = manifestURL;
  if (!digest.empty()) l["manifest_sha256_by_url"][manifestURL] = digest;
  return l.dump();
}

std::map<std::string, std::string> serveRelease(const TestRelease& r, bool withDigest) {
  auto files = r.blobs;
  files["/manifest.json"] = r.manifest;
  files["/latest.json"] = latestJson("/manifest.json", withDigest ? sha256Hex(r.manifest) : "");
  return files;
}

}  // namespace tarn
