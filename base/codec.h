#pragma once
// Decompression of downloaded blobs (Zstandard or gzip), as they arrive or whole.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn {

/// Decodes one blob at a time, piece by piece as it arrives, straight into memory the
/// caller holds for the content: the blob itself is never kept, and the decoder needs no
/// buffer of its own for the content. One decoder serves any number of blobs in turn.
class BlobDecoder {
 public:
  /// A decoder for `algo` ("zstd" or "gzip", exact); "unsupported compression %q" else.
  static Result<std::unique_ptr<BlobDecoder>> create(std::string_view algo);
  virtual ~BlobDecoder() = default;

  /// Starts a blob whose content is meant to fill `out` exactly; whatever an earlier blob
  /// left behind (cut short, corrupt, stopped) is dropped.
  virtual void begin(std::span<char> out) = 0;
  /// Decodes the next piece of the blob into `out`. Fails on data that is no valid
  /// encoding. Content that proves longer than `out` is no failure: decoding stops there,
  /// exceeded() turns true and later pieces are ignored.
  virtual Status feed(std::string_view piece) = 0;
  /// After the last piece: fails when the blob ended inside a frame (or gzip member), or
  /// held none. Nothing to check once exceeded().
  virtual Status finish() = 0;

  /// Bytes of `out` filled so far, from its start.
  size_t produced() const { return produced_; }
  /// The content is longer than `out`.
  bool exceeded() const { return exceeded_; }
  /// The content's length as far as decoding got: produced(), or when exceeded() a length
  /// beyond out's (what the frames declare, else what decoding saw before it stopped).
  int64_t length() const { return length_; }

 protected:
  size_t produced_ = 0;
  bool exceeded_ = false;
  int64_t length_ = 0;
};

struct Decompressed {
  std::string data;
  /// Set when the blob holds more than `limit` bytes: decoding stopped there, `data` holds
  /// what fitted and `length` is more than `limit`.
  bool exceeded = false;
  int64_t length = 0;
};

/// Decompresses a whole `blob` by `algo` ("zstd" or "gzip", exact), never producing more
/// than `limit` bytes: a blob that inflates far beyond the size it should have costs no
/// more memory than an honest one.
Result<Decompressed> decompress(std::string_view algo, std::string_view blob, int64_t limit);

/// Compression for publishing (level: zstd 1..19, gzip 1..9).
Result<std::string> compress(std::string_view algo, std::string_view data, int level);

/// Whether this build can decode `algo`.
bool codecAvailable(std::string_view algo);

}  // namespace tarn
