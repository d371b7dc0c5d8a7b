#pragma once
// SHA-256 as 64 lower-case hexadecimal characters.

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn {

std::string sha256Hex(std::string_view data);

/// Streams the file through SHA-256 with a fixed buffer; errors are the system's.
Result<std::string> sha256File(const std::string& path);
/// The same through the caller's `buffer` (not empty), which may hold anything before and
/// after: a thread hashing many files reads them all through one buffer.
Result<std::string> sha256File(const std::string& path, std::span<char> buffer);

/// Incremental hashing.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string finishHex();

 private:
  void* ctx_;
};

}  // namespace tarn
