#include "base/codec.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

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
      // A limit below the real size stops early and says so, without decoding it all.
      if (n > 0) {
        const auto small = decompress(algo, *blob, static_cast<int64_t>(n / 2));
        ASSERT_TRUE(small);
        EXPECT_TRUE(small->exceeded);
        EXPECT_GT(small->data.size(), n / 2);
        EXPECT_LE(small->data.size(), n / 2 + 64 * 1024);
      }
      // A larger limit is simply not reached.
      const auto large = decompress(algo, *blob, static_cast<int64_t>(n + 10));
      ASSERT_TRUE(large);
      EXPECT_FALSE(large->exceeded);
      EXPECT_EQ(large->data.size(), n);
    }
  }
}

TEST(Codec, BombStopsAtLimit) {
  for (const char* algo : {"zstd", "gzip"}) {
    if (!codecAvailable(algo)) continue;
    SCOPED_TRACE(algo);
    const auto blob = compress(algo, std::string(64u << 20, '\0'), 3);  // 64 MiB of zeros
    ASSERT_TRUE(blob);
    const auto out = decompress(algo, *blob, 1000);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->exceeded);
    EXPECT_LE(out->data.size(), 1000u + 64 * 1024);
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
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      (void)decompress(algo, c.before, c.limit);
      const auto out = decompress(algo, *blob, 300000);
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_FALSE(out->exceeded);
      EXPECT_TRUE(out->data == data);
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
