#include "tests/support/temp_tree.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <stdlib.h>
#endif

#include "platform/paths.h"

namespace tarn {

namespace fs = std::filesystem;

namespace {

// Paths in this code base are UTF-8; std::filesystem takes a plain std::string in the ANSI
// code page on Windows, so the conversion is spelled out.
fs::path u8path(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }
std::string utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}
std::string genericUtf8(const fs::path& p) {
  const std::u8string s = p.generic_u8string();
  return std::string(s.begin(), s.end());
}

// These helpers are the tests' oracle, so they use std::filesystem rather than the FileOps
// under test.

fs::path makeTempDir(const std::string& base) {
#ifdef _WIN32
  std::error_code ec;
  const fs::path root = base.empty() ? fs::temp_directory_path(ec) : u8path(base);
  for (unsigned i = 0;; ++i) {
    fs::path p =
        root / ("tarn-test-" + std::to_string(std::random_device{}()) + "-" + std::to_string(i));
    if (fs::create_directory(p, ec)) return p;
  }
#else
  std::string tmpl = (base.empty() ? std::string("/tmp") : base) + "/tarn-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
    return {};
  }
  return tmpl;
#endif
}

}  // namespace

TempDir::TempDir(const std::string& base) {
  const fs::path p = makeTempDir(base);
  std::error_code ec;
  const fs::path canonical = fs::canonical(p, ec);
  path_ = utf8(ec ? p : canonical);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(u8path(path_), ec);
  if (ec) ADD_FAILURE() << "removing " << path_ << ": " << ec.message();
}

std::string TempDir::join(std::string_view rel) const {
  std::string out = path_;
  if (!rel.empty()) {
    out += paths::kSeparator;
    out += paths::fromSlash(rel);
  }
  return out;
}

void writeTree(const std::string& root, const Tree& tree) {
  for (const auto& [rel, value] : tree) {
    const fs::path p = u8path(root) / u8path(rel);
    std::error_code ec;
    if (rel.ends_with('/')) {
      fs::create_directories(p, ec);
      if (ec) ADD_FAILURE() << "mkdir " << p << ": " << ec.message();
      continue;
    }
    fs::create_directories(p.parent_path(), ec);
    if (ec) {
      ADD_FAILURE() << "mkdir " << p.parent_path() << ": " << ec.message();
      continue;
    }
    if (value.starts_with("->")) {
      fs::remove(p, ec);
      fs::create_symlink(u8path(value.substr(2)), p, ec);
      if (ec) ADD_FAILURE() << "symlink " << p << ": " << ec.message();
      continue;
    }
    {
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      out.write(value.data(), static_cast<std::streamsize>(value.size()));
      if (!out) ADD_FAILURE() << "write " << p;
    }
    fs::permissions(p, static_cast<fs::perms>(0644), fs::perm_options::replace, ec);
    if (ec) ADD_FAILURE() << "chmod " << p << ": " << ec.message();
  }
}

Tree snapshotTree(const std::string& root) {
  Tree tree;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(u8path(root), ec))) return tree;
  fs::recursive_directory_iterator it(u8path(root), fs::directory_options::none, ec);
  if (ec) {
    ADD_FAILURE() << "list " << root << ": " << ec.message();
    return tree;
  }
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string rel = genericUtf8(p.lexically_relative(u8path(root)));
    const fs::file_status st = it->symlink_status(ec);
    if (fs::is_symlink(st)) {
      tree[rel] = "->" + utf8(fs::read_symlink(p, ec));
    } else if (fs::is_directory(st)) {
      tree[rel + "/"] = "";
    } else {
      tree[rel] = readFileOrEmpty(utf8(p));
    }
  }
  if (ec) ADD_FAILURE() << "list " << root << ": " << ec.message();
  return tree;
}

std::string readFileOrEmpty(const std::string& path) {
  std::ifstream in(u8path(path), std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<uint32_t> fileMode(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(u8path(path), ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  return static_cast<uint32_t>(st.permissions()) & 07777;
}

bool pathExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(u8path(path), ec));
}

}  // namespace tarn
