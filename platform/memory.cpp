#include "platform/memory.h"

#include <algorithm>
#include <utility>

namespace tarn {

MemoryBlock::MemoryBlock(MemoryBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      page_(other.page_),
      released_(std::exchange(other.released_, 0)) {}

MemoryBlock& MemoryBlock::operator=(MemoryBlock&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    base_ = std::exchange(other.base_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    page_ = other.page_;
    released_ = std::exchange(other.released_, 0);
  }
  return *this;
}

MemoryBlock::~MemoryBlock() { release(); }

void MemoryBlock::releaseBelow(size_t offset) {
  const size_t end = std::min(offset, size_) / page_ * page_;
  if (end <= released_) return;
  decommit(released_, end);
  released_ = end;
}

}  // namespace tarn
