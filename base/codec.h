#pragma once
// In-memory decompression of one downloaded blob (Zstandard or gzip).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn {

struct Decompressed {
  std::string data;
  /// Set when the blob holds more than `limit` bytes: decoding stopped there, and `data`
  /// holds the first `limit` bytes plus the part of the next piece that proved it.
  bool exceeded = false;
};

/// Decompresses `blob` by `algo` ("zstd" or "gzip", exact), never producing much more
/// than `limit` bytes: the output is reserved once at `limit`, so a blob that inflates
/// far beyond the size it should have costs no more memory than an honest one.
Result<Decompressed> decompress(std::string_view algo, std::string_view blob, int64_t limit);

/// Compression for publishing (level: zstd 1..19, gzip 1..9).
Result<std::string> compress(std::string_view algo, std::string_view data, int level);

/// Whether this build can decode `algo`.
bool codecAvailable(std::string_view algo);

}  // namespace tarn
