#include "base/codec.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "base/gofmt.h"

#ifdef TARN_WITH_ZSTD
#define ZSTD_STATIC_LINKING_ONLY  // stable output buffer, frame header
#include <zstd.h>
#include <zstd_errors.h>
#endif

namespace tarn {

namespace {

#ifdef TARN_WITH_ZSTD
// Where `out` is empty the decoder still needs a valid address.
char gNoBytes[1];

char* outData(std::span<char> out) { return out.empty() ? gNoBytes : out.data(); }

// Zstandard with a stable output buffer: the decoder writes the content straight into
// `out` and refers back into it for matches, so it keeps no window of its own, however
// large the frame's window, and copies nothing.
class ZstdDecoder final : public BlobDecoder {
 public:
  ZstdDecoder() : ds_(ZSTD_createDCtx()) {}
  ~ZstdDecoder() override { ZSTD_freeDCtx(ds_); }
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  Status init() {
    if (ds_ == nullptr) return fail("zstd: cannot create decoder");
    const size_t rc = ZSTD_DCtx_setParameter(ds_, ZSTD_d_stableOutBuffer, 1);
    if (ZSTD_isError(rc)) return fail(fmt::format("zstd: {}", ZSTD_getErrorName(rc)));
    return {};
  }

  void begin(std::span<char> out) override {
    (void)ZSTD_DCtx_reset(ds_, ZSTD_reset_session_only);
    out_ = ZSTD_outBuffer{outData(out), out.size(), 0};
    produced_ = 0;
    exceeded_ = false;
    length_ = 0;
    atFrameStart_ = true;
    inFrame_ = false;
    sawInput_ = false;
  }

  Status feed(std::string_view piece) override {
    while (!piece.empty() && !exceeded_) {
      sawInput_ = true;
      if (atFrameStart_) {
        atFrameStart_ = false;
        if (declaredTooLong(piece)) break;
      }
      ZSTD_inBuffer in{piece.data(), piece.size(), 0};
      const size_t before = out_.pos;
      const size_t hint = ZSTD_decompressStream(ds_, &out_, &in);
      produced_ = out_.pos;
      length_ = static_cast<int64_t>(produced_);
      if (ZSTD_isError(hint)) {
        if (ZSTD_getErrorCode(hint) == ZSTD_error_dstSize_tooSmall) {
          // Content that does not fit; how much more is unknown (no declared size).
          exceeded_ = true;
          length_ = static_cast<int64_t>(out_.size) + 1;
          break;
        }
        return fail(fmt::format("zstd: {}", ZSTD_getErrorName(hint)));
      }
      inFrame_ = hint != 0;
      if (hint == 0) atFrameStart_ = true;  // the rest starts another frame
      if (in.pos == 0 && out_.pos == before && hint != 0) {
        return fail("zstd: no progress");  // cannot happen with a valid decoder state
      }
      piece.remove_prefix(in.pos);
    }
    return {};
  }

  Status finish() override {
    if (exceeded_) return {};
    if (inFrame_ || !sawInput_) return fail("zstd: unexpected EOF");
    return {};
  }

 private:
  // Reads the header of the frame starting `piece` when the piece holds it whole: a frame
  // that declares more content than `out` has room for is stopped before any decoding,
  // with its exact length. Headers split across pieces are left to the decoder.
  bool declaredTooLong(std::string_view piece) {
    ZSTD_frameHeader h{};
    const size_t rc = ZSTD_getFrameHeader(&h, piece.data(), piece.size());
    if (rc != 0 || h.frameType != ZSTD_frame || h.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) {
      return false;
    }
    if (h.frameContentSize <= out_.size - out_.pos) return false;
    exceeded_ = true;
    const unsigned long long total = out_.pos + h.frameContentSize;
    length_ = total > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX
                                                                 : static_cast<int64_t>(total);
    return true;
  }

  ZSTD_DCtx* ds_;
  ZSTD_outBuffer out_{gNoBytes, 0, 0};
  bool atFrameStart_ = true;
  bool inFrame_ = false;  // the last piece ended inside a frame
  bool sawInput_ = false;
};
#endif

// gzip: zlib keeps its own 32 KiB window, so the output may change between calls. Once
// `out` is full, one more step into a scratch buffer shows whether more content follows.
class GzipDecoder final : public BlobDecoder {
 public:
  GzipDecoder() = default;
  ~GzipDecoder() override {
    if (ready_) inflateEnd(&zs_);
  }
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  Status init() {
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return fail("gzip: cannot create reader");
    ready_ = true;
    return {};
  }

  void begin(std::span<char> out) override {
    (void)inflateReset(&zs_);
    out_ = out;
    produced_ = 0;
    exceeded_ = false;
    length_ = 0;
    header_.clear();
    headerDone_ = false;
    memberDone_ = false;
  }

  Status feed(std::string_view piece) override {
    if (exceeded_) return {};
    if (!headerDone_) {
      // The first ten bytes are the fixed part of the member header: checked before zlib
      // sees them, as zlib would take other data for a raw stream.
      const size_t take = std::min(kHeaderSize - header_.size(), piece.size());
      header_.append(piece.substr(0, take));
      piece.remove_prefix(take);
      if ((!header_.empty() && static_cast<unsigned char>(header_[0]) != 0x1f) ||
          (header_.size() > 1 && static_cast<unsigned char>(header_[1]) != 0x8b)) {
        return fail("gzip: invalid header");
      }
      if (header_.size() < kHeaderSize) return {};
      headerDone_ = true;
      if (Status s = inflateAll(header_); !s) return s;
    }
    return inflateAll(piece);
  }

  Status finish() override {
    if (exceeded_) return {};
    if (!headerDone_) return fail(header_.empty() ? "EOF" : "gzip: invalid header");
    if (!memberDone_) return fail("unexpected EOF");
    return {};
  }

 private:
  static constexpr size_t kHeaderSize = 10;
  static constexpr size_t kScratch = 64 * 1024;

  Status inflateAll(std::string_view in) {
    while (!in.empty() && !exceeded_) {
      const size_t chunk = std::min<size_t>(in.size(), UINT_MAX);
      zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      zs_.avail_in = static_cast<uInt>(chunk);
      while (zs_.avail_in > 0 && !exceeded_) {
        if (memberDone_) {
          // Concatenated gzip members form one stream.
          if (inflateReset(&zs_) != Z_OK) return fail("gzip: invalid header");
          memberDone_ = false;
        }
        const bool full = produced_ >= out_.size();
        if (full && !scratch_) scratch_ = std::make_unique<char[]>(kScratch);
        char* where = full ? scratch_.get() : out_.data() + produced_;
        const size_t room = full ? kScratch : std::min<size_t>(out_.size() - produced_, UINT_MAX);
        zs_.next_out = reinterpret_cast<Bytef*>(where);
        zs_.avail_out = static_cast<uInt>(room);
        const uInt inBefore = zs_.avail_in;
        const int rc = inflate(&zs_, Z_NO_FLUSH);
        const size_t n = room - zs_.avail_out;
        if (full) {
          if (n > 0) {
            exceeded_ = true;
            length_ = static_cast<int64_t>(produced_ + n);
          }
        } else {
          produced_ += n;
          length_ = static_cast<int64_t>(produced_);
        }
        if (rc == Z_STREAM_END) {
          memberDone_ = true;
          continue;
        }
        if (rc == Z_DATA_ERROR) {
          return fail(fmt::format("gzip: {}", zs_.msg != nullptr ? zs_.msg : "invalid data"));
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(fmt::format("gzip: inflate error {}", rc));
        if (n == 0 && zs_.avail_in == inBefore) break;  // needs more input than this
      }
      in.remove_prefix(chunk - zs_.avail_in);
      if (zs_.avail_in > 0 && !exceeded_) return fail("gzip: inflate stalled");
    }
    return {};
  }

  z_stream zs_{};
  bool ready_ = false;
  std::span<char> out_;
  std::string header_;
  bool headerDone_ = false;
  bool memberDone_ = false;
  std::unique_ptr<char[]> scratch_;
};

}  // namespace

Result<std::unique_ptr<BlobDecoder>> BlobDecoder::create(std::string_view algo) {
  try {
    if (algo == "zstd") {
#ifdef TARN_WITH_ZSTD
      auto d = std::make_unique<ZstdDecoder>();
      if (Status s = d->init(); !s) return fail(s.error());
      return std::unique_ptr<BlobDecoder>(std::move(d));
#else
      return fail("zstd: not supported by this build");
#endif
    }
    if (algo == "gzip") {
      auto d = std::make_unique<GzipDecoder>();
      if (Status s = d->init(); !s) return fail(s.error());
      return std::unique_ptr<BlobDecoder>(std::move(d));
    }
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
  return fail(fmt::format("unsupported compression {}", quote(algo)));
}

bool codecAvailable(std::string_view algo) {
#ifdef TARN_WITH_ZSTD
  if (algo == "zstd") return true;
#endif
  return algo == "gzip";
}

Result<Decompressed> decompress(std::string_view algo, std::string_view blob, int64_t limit) {
  auto decoder = BlobDecoder::create(algo);
  if (!decoder) return fail(decoder.error());
  try {
    Decompressed out;
    const auto room = static_cast<size_t>(std::max<int64_t>(limit, 0));
    // The decoder fills the space; what it leaves over is cut off below, so the bytes need
    // no zeroing first: that would be one more pass over the whole file.
    out.data.resize_and_overwrite(room, [](char*, size_t n) { return n; });
    BlobDecoder& d = **decoder;
    d.begin(out.data);
    if (Status s = d.feed(blob); !s) return fail(s.error());
    if (Status s = d.finish(); !s) return fail(s.error());
    out.data.resize(d.produced());
    out.exceeded = d.exceeded();
    out.length = d.length();
    return out;
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
}

Result<std::string> compress(std::string_view algo, std::string_view data, int level) {
  if (algo == "zstd") {
#ifdef TARN_WITH_ZSTD
    std::string out(ZSTD_compressBound(data.size()), '\0');
    const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
    if (ZSTD_isError(n)) return fail(fmt::format("zstd: {}", ZSTD_getErrorName(n)));
    out.resize(n);
    return out;
#else
    return fail("zstd: not supported by this build");
#endif
  }
  if (algo == "gzip") {
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return fail("gzip: cannot create writer");
    }
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    out.resize(out.size() - zs.avail_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return fail("gzip: compression failed");
    return out;
  }
  return fail(fmt::format("unsupported compression {}", quote(algo)));
}

}  // namespace tarn
