#include "platform/memory.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarn
