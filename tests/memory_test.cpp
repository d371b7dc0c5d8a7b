#include "platform/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace tarn {
namespace {

TEST(MemoryBlock, HoldsWhatIsWrittenAndMovesWithIt) {
  auto empty = MemoryBlock::allocate(0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);

  for (size_t size : {size_t{1}, size_t{4097}, (size_t{5} << 20) + 3}) {
    SCOPED_TRACE(size);
    auto block = MemoryBlock::allocate(size);
    ASSERT_TRUE(block) << block.error().message();
    ASSERT_EQ(block->size(), size);
    // Every byte is there, first and last included, and keeps what was written.
    std::memset(block->data(), 0x5a, size);
    MemoryBlock moved = std::move(*block);
    EXPECT_EQ(block->data(), nullptr);
    EXPECT_EQ(block->size(), 0u);
    ASSERT_EQ(moved.size(), size);
    EXPECT_EQ(moved.data()[0], 0x5a);
    EXPECT_EQ(moved.data()[size - 1], 0x5a);
    EXPECT_EQ(moved.data()[size / 2], 0x5a);
  }
}

// Memory goes back as the work moves on, and never beyond the offset given.
TEST(MemoryBlock, ReleasesOnlyWhatLiesBelow) {
  for (size_t size : {size_t{100000}, (size_t{7} << 20) + 5}) {
    SCOPED_TRACE(size);
    auto block = MemoryBlock::allocate(size);
    ASSERT_TRUE(block);
    std::memset(block->data(), 0x5a, size);
    size_t highest = 0;
    for (size_t offset : {size / 3, size / 4, size / 2 + 1, size - 1}) {  // a lower one: no-op
      block->releaseBelow(offset);
      highest = std::max(highest, offset);
      for (size_t i = highest; i < size; i += 4093) ASSERT_EQ(block->data()[i], 0x5a) << i;
      ASSERT_EQ(block->data()[size - 1], 0x5a);
    }
    block->releaseBelow(size);
  }
}

}  // namespace
}  // namespace tarn
