#include <sys/mman.h>

#include <cerrno>
#include <cstdint>

#include "platform/memory.h"
#include "platform/syserror_posix.h"

namespace tarn {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

Result<MemoryBlock> MemoryBlock::allocate(size_t bytes) {
  MemoryBlock block;
  if (bytes == 0) return block;
  // Huge pages only fill 2 MiB-aligned stretches: map one huge page more than needed and
  // start the block at the first boundary inside.
  const bool huge = bytes >= kHugePage;
  const size_t mapped = huge ? (bytes + 2 * kHugePage - 1) / kHugePage * kHugePage : bytes;
  if (mapped < bytes) return fail(Error::system(errnoText(ENOMEM), ENOMEM, false));
  void* base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    const int err = errno;
    return fail(Error::system(errnoText(err), err, false));
  }
  block.base_ = base;
  block.mapped_ = mapped;
  auto start = reinterpret_cast<uintptr_t>(base);
  if (huge) {
    start = (start + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
#ifdef MADV_HUGEPAGE
    // Only advice: a system without transparent huge pages keeps ordinary ones.
    (void)::madvise(reinterpret_cast<void*>(start),
                    mapped - (start - reinterpret_cast<uintptr_t>(base)), MADV_HUGEPAGE);
#endif
  }
  block.data_ = reinterpret_cast<char*>(start);
  block.size_ = bytes;
  // A huge page goes back whole or not at all.
  if (huge) block.page_ = kHugePage;
  return block;
}

void MemoryBlock::decommit(size_t from, size_t to) {
  (void)::madvise(data_ + from, to - from, MADV_DONTNEED);
}

void MemoryBlock::release() {
  if (base_ != nullptr) (void)::munmap(base_, mapped_);
  base_ = nullptr;
  data_ = nullptr;
  size_ = mapped_ = released_ = 0;
}

}  // namespace tarn
