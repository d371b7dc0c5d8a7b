#include "base/codec.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

#ifdef TARN_WITH_ZSTD
#include <zstd.h>
#endif

namespace tarn {
namespace {

#ifdef TARN_WITH_ZSTD
// A frame that does not declare its content size, as streaming compressors write them.
std::string undeclaredZstd(std::string_view data) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::string out(ZSTD_compressBound(data.size()) + 64, '\0');
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  (void)ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_continue);
  ZSTD_inBuffer none{nullptr, 0, 0};
  while (ZSTD_compressStream2(cctx, &o, &none, ZSTD_e_end) > 0) {
  }
  ZSTD_freeCCtx(cctx);
  out.resize(o.pos);
  return out;
}
#endif

std::string sample(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 977) + " of text\n";
  s.resize(n);
  return s;
}

TEST(Codec, RoundTripAndBounds) {
  for (const char* algo : {"zstd", "gzip"}) {
    if (!codecAvailable(algo)) continue;
    SCOPED_TRACE(algo);
    for (size_t n : {size_t{0}, size_t{1}, size_t{100000}, size_t{3000000}}) {
      SCOPED_TRACE(n);
      const std::string data = sample(n);
      const auto blob = compress(algo, data, 3);
      ASSERT_TRUE(blob) << blob.error().message();
      const auto exact = decompress(algo, *blob, static_cast<int64_t>(n));
      ASSERT_TRUE(exact) << exact.error().message();
      EXPECT_FALSE(exact->exceeded);
      EXPECT_EQ(exact->data, data);
      EXPECT_EQ(exact->length, static_cast<int64_t>(n));
      // A limit below the real size stops early and says so, without decoding it all.
      if (n > 0) {
        const auto small = decompress(algo, *blob, static_cast<int64_t>(n / 2));
        ASSERT_TRUE(small);
        EXPECT_TRUE(small->exceeded);
        EXPECT_LE(small->data.size(), n / 2);
        EXPECT_GT(small->length, static_cast<int64_t>(n / 2));
        EXPECT_LE(small->length, static_cast<int64_t>(n));
      }
      // A larger limit is simply not reached.
      const auto large = decompress(algo, *blob, static_cast<int64_t>(n + 10));
      ASSERT_TRUE(large);
      EXPECT_FALSE(large->exceeded);
      EXPECT_EQ(large->data.size(), n);
      EXPECT_EQ(large->length, static_cast<int64_t>(n));
    }
  }
}

TEST(Codec, BombStopsAtLimit) {
  const std::string zeros(64u << 20, '\0');
  std::vector<std::pair<std::string, std::string>> bombs;  // algo, blob
  for (const char* algo : {"zstd", "gzip"}) {
    if (!codecAvailable(algo)) continue;
    const auto blob = compress(algo, zeros, 3);
    ASSERT_TRUE(blob);
    bombs.emplace_back(algo, *blob);
  }
#ifdef TARN_WITH_ZSTD
  bombs.emplace_back("zstd", undeclaredZstd(zeros));  // stopped by the decoding itself
#endif
  for (const auto& [algo, blob] : bombs) {
    SCOPED_TRACE(algo);
    const auto out = decompress(algo, blob, 1000);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->exceeded);
    EXPECT_LE(out->data.size(), 1000u);
    EXPECT_GT(out->length, 1000);
  }
}

// The decoder as the download uses it: the blob in pieces of any size, split anywhere (in
// a frame header too), blob after blob on one decoder whatever the one before left behind.
TEST(Codec, PiecesDecodeLikeTheWhole) {
  for (const char* algo : {"zstd", "gzip"}) {
    if (!codecAvailable(algo)) continue;
    SCOPED_TRACE(algo);
    const std::string data = sample(300000);
    const auto blob = compress(algo, data, 3);
    ASSERT_TRUE(blob);
    const auto longer = compress(algo, data + "x", 3);
    ASSERT_TRUE(longer);
    auto made = BlobDecoder::create(algo);
    ASSERT_TRUE(made);
    BlobDecoder& d = **made;
    std::string out(data.size(), '\0');
    for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, size_t{4096}, size_t{65536}}) {
      SCOPED_TRACE(piece);
      const auto feed = [&](std::string_view b) -> Status {
        d.begin(out);
        for (size_t at = 0; at < b.size(); at += piece) {
          if (Status s = d.feed(b.substr(at, piece)); !s) return s;
        }
        return d.finish();
      };
      ASSERT_TRUE(feed(*blob));
      EXPECT_EQ(d.produced(), data.size());
      EXPECT_FALSE(d.exceeded());
      EXPECT_TRUE(out == data);
      // Two frames (or members) one after the other are one content.
      std::string half(data.size() / 2, '\0');
      const auto a = compress(algo, data.substr(0, half.size()), 3);
      const auto b = compress(algo, data.substr(half.size()), 3);
      ASSERT_TRUE(feed(*a + *b));
      EXPECT_EQ(d.produced(), data.size());
      EXPECT_TRUE(out == data);
      // One byte more than the room: stopped, not failed.
      ASSERT_TRUE(feed(*longer));
      EXPECT_TRUE(d.exceeded());
      EXPECT_GT(d.length(), static_cast<int64_t>(data.size()));
      // Cut short.
      EXPECT_FALSE(feed(blob->substr(0, blob->size() - 5)));
    }
  }
}

// Decoders may be kept between blobs: whatever the blob before left behind (a frame cut
// short, an early stop at the limit, a corrupt block), the next one decodes exactly.
TEST(Codec, EveryBlobDecodesAfterAnyOther) {
  for (const char* algo : {"zstd", "gzip"}) {
    if (!codecAvailable(algo)) continue;
    SCOPED_TRACE(algo);
    const std::string data = sample(300000);
    const auto blob = compress(algo, data, 3);
    ASSERT_TRUE(blob);
    std::string flipped = *blob;
    flipped[flipped.size() / 2] ^= 0x55;
    struct Case {
      const char* name;
      std::string before;
      int64_t limit;
    };
    const Case cases[] = {
        {"truncated", blob->substr(0, blob->size() / 3), 300000},
        {"stopped at the limit", *blob, 1000},
        {"corrupt", flipped, 300000},
        {"not compressed", "definitely not compressed", 300000},
    };
    auto made = BlobDecoder::create(algo);
    ASSERT_TRUE(made);
    BlobDecoder& d = **made;
    const auto decode = [&](std::string_view b, std::string& out) -> Status {
      d.begin(out);
      if (Status s = d.feed(b); !s) return s;
      return d.finish();
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::string before(static_cast<size_t>(c.limit), '\0');
      (void)decode(c.before, before);
      std::string out(data.size(), '\0');
      const Status s = decode(*blob, out);
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_FALSE(d.exceeded());
      EXPECT_TRUE(out == data);
    }
  }
}

TEST(Codec, CorruptAndTruncated) {
  for (const char* algo : {"zstd", "gzip"}) {
    if (!codecAvailable(algo)) continue;
    SCOPED_TRACE(algo);
    const std::string data = sample(50000);
    const auto blob = compress(algo, data, 3);
    ASSERT_TRUE(blob);
    EXPECT_FALSE(decompress(algo, blob->substr(0, blob->size() / 2), 50000));
    EXPECT_FALSE(decompress(algo, "definitely not compressed", 50000));
    std::string flipped = *blob;
    flipped[flipped.size() / 2] ^= 0x55;
    flipped[flipped.size() / 2 + 1] ^= 0x55;
    const auto bad = decompress(algo, flipped, 50000);
    EXPECT_TRUE(!bad || bad->data != data);
  }
  const auto unknown = decompress("Zstd", "x", 1);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unsupported compression \"Zstd\"");
}

}  // namespace
}  // namespace tarn
