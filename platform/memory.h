#pragma once
// Large blocks of memory straight from the system, for data that is written once and read
// back, such as a verified update held until it is installed.

#include <cstddef>

#include "base/error.h"

namespace tarn {

/// A block of `size()` bytes. Its pages come zeroed from the system and are backed only as
/// they are first written, so nobody has to clear them. Where the system offers huge pages
/// for such memory (transparent huge pages on Linux) the block asks for them: filling it
/// then costs one page fault per 2 MiB instead of one per 4 KiB, which matters where faults
/// are dear (virtual machines with shadow page tables). Move-only; the memory goes back to
/// the system with the block.
class MemoryBlock {
 public:
  MemoryBlock() = default;
  /// A block of `bytes` bytes (none for 0); fails when the system cannot provide it.
  static Result<MemoryBlock> allocate(size_t bytes);

  MemoryBlock(MemoryBlock&& other) noexcept;
  MemoryBlock& operator=(MemoryBlock&& other) noexcept;
  MemoryBlock(const MemoryBlock&) = delete;
  MemoryBlock& operator=(const MemoryBlock&) = delete;
  ~MemoryBlock();

  char* data() const { return data_; }
  size_t size() const { return size_; }

  /// Gives the memory before `offset` back to the system, as far as whole pages allow; what
  /// lies there must not be used any more. For a block used front to back: each call
  /// returns what the calls before left, so the pages go back as the work moves on.
  void releaseBelow(size_t offset);

 private:
  void release();
  /// Returns the whole pages of [from, to) (offsets, page-aligned) to the system.
  void decommit(size_t from, size_t to);

  char* data_ = nullptr;
  size_t size_ = 0;
  void* base_ = nullptr;  // what the system handed out, and its length
  size_t mapped_ = 0;
  size_t page_ = 4096;   // the unit memory goes back in
  size_t released_ = 0;  // offsets below this went back already
};

}  // namespace tarn
