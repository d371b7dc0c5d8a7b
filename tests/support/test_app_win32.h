#pragma once
// The Windows test application (tests/apps/test_app.cpp), copied where a test needs it under
// the name that tells it what to do.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tarn {

/// Copies the test application to `dir`\`name` (parents created) and returns that path.
inline std::string placeTestApp(const std::string& dir, const std::string& name) {
  namespace fs = std::filesystem;
  const auto u8 = [](const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); };
  const fs::path target = u8(dir) / u8(name);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  fs::copy_file(u8(TARN_TEST_APP), target, fs::copy_options::overwrite_existing, ec);
  if (ec) ADD_FAILURE() << "copying the test application to " << target << ": " << ec.message();
  const std::u8string s = target.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace tarn
