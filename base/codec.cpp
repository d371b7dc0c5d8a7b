#include "base/codec.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "base/gofmt.h"

#ifdef TARN_WITH_ZSTD
#include <zstd.h>
#endif

namespace tarn {

namespace {

constexpr size_t kScratch = 64 * 1024;

// Output that fills `limit` bytes and then only proves whether more would follow.
struct BoundedOutput {
  explicit BoundedOutput(int64_t limit) : limit(static_cast<size_t>(std::max<int64_t>(limit, 0))) {
    out.data.reserve(this->limit);
  }
  size_t limit;
  Decompressed out;
  char scratch[kScratch];

  // Space for the next decode step: the rest of the reserved buffer, else the scratch.
  std::pair<char*, size_t> space() {
    const size_t used = out.data.size();
    if (used < limit) {
      // The decoder fills the space and produced() trims what it left over, so the bytes
      // need no zeroing first: that would be one more pass over the whole file.
      out.data.resize_and_overwrite(limit, [](char*, size_t n) { return n; });
      return {out.data.data() + used, limit - used};
    }
    return {scratch, sizeof scratch};
  }
  // Records that `n` bytes were produced into the space last handed out.
  void produced(char* where, size_t n, size_t offered) {
    if (where == scratch) {
      if (n > 0) {
        out.data.append(scratch, std::min(n, kScratch));
        out.exceeded = true;
      }
      return;
    }
    out.data.resize(out.data.size() - (offered - n));
  }
};

#ifdef TARN_WITH_ZSTD
using DecoderPtr = std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)>;

/// A decoder that grew beyond this (window buffers for a frame that did not declare its
/// size) is freed after use rather than kept, so that the pool holds little memory.
constexpr size_t kMaxKeptDecoder = size_t{1} << 20;

// Making a decoder costs about as much as decoding a small file, and an update brings
// thousands of small files: decoders are kept between blobs in a small shared pool (about one
// per download worker) and reset before every use. The pool is not thread_local storage:
// MinGW-w64's GCC runs the destructors of thread_local objects after it has freed their
// thread's storage, which crashes every thread that exits holding one.
class DecoderPool {
 public:
  DecoderPtr take() {
    DecoderPtr ds(nullptr, &ZSTD_freeDStream);
    {
      const std::lock_guard lock(mu_);
      if (!kept_.empty()) {
        ds = std::move(kept_.back());
        kept_.pop_back();
      }
    }
    if (ds && !ZSTD_isError(ZSTD_DCtx_reset(ds.get(), ZSTD_reset_session_only))) return ds;
    return DecoderPtr(ZSTD_createDStream(), &ZSTD_freeDStream);
  }
  void give(DecoderPtr ds) {
    if (!ds || ZSTD_sizeof_DStream(ds.get()) > kMaxKeptDecoder) return;
    const std::lock_guard lock(mu_);
    if (kept_.size() < kMaxKept) kept_.push_back(std::move(ds));
  }

 private:
  static constexpr size_t kMaxKept = 8;
  std::mutex mu_;
  std::vector<DecoderPtr> kept_;
};

DecoderPool& decoderPool() {
  static DecoderPool pool;
  return pool;
}

struct DecoderLease {
  DecoderPtr ds = decoderPool().take();
  ~DecoderLease() { decoderPool().give(std::move(ds)); }
};

Result<Decompressed> unzstd(std::string_view blob, int64_t limit) {
  DecoderLease lease;
  ZSTD_DStream* const ds = lease.ds.get();
  if (ds == nullptr) return fail("zstd: cannot create decoder");
  auto bounded = std::make_unique<BoundedOutput>(limit);
  ZSTD_inBuffer in{blob.data(), blob.size(), 0};
  while (true) {
    auto [where, room] = bounded->space();
    ZSTD_outBuffer outb{where, room, 0};
    const size_t hint = ZSTD_decompressStream(ds, &outb, &in);
    bounded->produced(where, outb.pos, room);
    if (ZSTD_isError(hint)) return fail(fmt::format("zstd: {}", ZSTD_getErrorName(hint)));
    if (bounded->out.exceeded) break;
    if (hint == 0 && in.pos == in.size) break;  // every frame complete
    if (in.pos == in.size && outb.pos < room) return fail("zstd: unexpected EOF");
  }
  return std::move(bounded->out);
}
#endif

Result<Decompressed> gunzip(std::string_view blob, int64_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail("gzip: cannot create reader");
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&zs, &inflateEnd);
  if (blob.size() < 10 || static_cast<unsigned char>(blob[0]) != 0x1f ||
      static_cast<unsigned char>(blob[1]) != 0x8b) {
    return fail(blob.empty() ? "EOF" : "gzip: invalid header");
  }
  auto bounded = std::make_unique<BoundedOutput>(limit);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(blob.data()));
  zs.avail_in = static_cast<uInt>(blob.size());
  bool memberDone = false;
  while (!bounded->out.exceeded) {
    auto [where, room] = bounded->space();
    zs.next_out = reinterpret_cast<Bytef*>(where);
    zs.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    bounded->produced(where, room - zs.avail_out, room);
    if (rc == Z_STREAM_END) {
      memberDone = true;
      if (zs.avail_in == 0) break;
      // Concatenated gzip members form one stream.
      if (inflateReset(&zs) != Z_OK) return fail("gzip: invalid header");
      memberDone = false;
      continue;
    }
    if (rc == Z_DATA_ERROR) {
      return fail(fmt::format("gzip: {}", zs.msg != nullptr ? zs.msg : "invalid data"));
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(fmt::format("gzip: inflate error {}", rc));
  }
  if (!bounded->out.exceeded && !memberDone) return fail("unexpected EOF");
  return std::move(bounded->out);
}

}  // namespace

bool codecAvailable(std::string_view algo) {
#ifdef TARN_WITH_ZSTD
  if (algo == "zstd") return true;
#endif
  return algo == "gzip";
}

Result<Decompressed> decompress(std::string_view algo, std::string_view blob, int64_t limit) {
  try {
    if (algo == "zstd") {
#ifdef TARN_WITH_ZSTD
      return unzstd(blob, limit);
#else
      return fail("zstd: not supported by this build");
#endif
    }
    if (algo == "gzip") return gunzip(blob, limit);
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
  return fail(fmt::format("unsupported compression {}", quote(algo)));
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
