#include "platform/sha256.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_tree.h"

namespace tarn {
namespace {

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 10));
    EXPECT_EQ(sha256Hex(c.in), c.want);
    Sha256 h;
    for (size_t i = 0; i < c.in.size(); i += 7777) h.update(std::string_view(c.in).substr(i, 7777));
    EXPECT_EQ(h.finishHex(), c.want);
  }
}

TEST(Sha256, FileDigestMatchesAcrossBufferBoundaries) {
  TempDir tmp;
  std::string big;
  for (int i = 0; big.size() < 600 * 1024 + 13; ++i) big += std::to_string(i * 2654435761u);
  writeTree(tmp.path(), {{"big", big}, {"empty", ""}});
  auto got = sha256File(tmp.join("big"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, sha256Hex(big));
  EXPECT_EQ(sha256File(tmp.join("empty")).value_or(""), sha256Hex(""));
}

TEST(Sha256, FileErrors) {
  TempDir tmp;
  auto missing = sha256File(tmp.join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound());
  auto dir = sha256File(tmp.path());
  ASSERT_FALSE(dir);
#ifdef _WIN32
  // The system's own texts follow the path; a directory cannot be opened as a file.
  EXPECT_THAT(missing.error().message(),
              ::testing::StartsWith("open " + tmp.join("missing") + ": "));
  EXPECT_THAT(dir.error().message(), ::testing::StartsWith("open " + tmp.path() + ": "));
#else
  EXPECT_EQ(missing.error().message(),
            "open " + tmp.join("missing") + ": no such file or directory");
  EXPECT_EQ(dir.error().message(), "read " + tmp.path() + ": is a directory");
#endif
}

}  // namespace
}  // namespace tarn
