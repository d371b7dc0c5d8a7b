#pragma once
// Builds small releases in memory (manifest, blobs, release index) for tests that serve
// them from a test server.

#include <map>
#include <string>
#include <vector>

namespace tarn {

struct ReleaseFile {
  std::string component;
  std::string path;
  std::string content;
  bool executable = false;
};

struct TestRelease {
  std::string manifest;                       // the manifest document
  std::map<std::string, std::string> blobs;   // "/blobs/<sha>.<ext>" -> compressed bytes
};

/// A schema-1 manifest listing `files` with blobs compressed by `compression`.
TestRelease buildRelease(const std::vector<ReleaseFile>& files,
                         const std::string& compression = "zstd",
                         const std::string& minLauncher = "");

/// A release index naming `manifestURL`, with its digest when `digest` is not empty.
std::string latestJson(const std::string& manifestURL, const std::string& digest,
                       const std::string& version = "2.0.0");

/// Every resource of a release at its path: "/latest.json", "/manifest.json" and the blobs.
std::map<std::string, std::string> serveRelease(const TestRelease& r, bool withDigest = true);

}  // namespace tarn
