#include <windows.h>

#include "platform/memory.h"
#include "platform/syserror_win32.h"

namespace tarn {

// Committed memory is backed and zeroed by the system page by page as it is first touched.
// Large pages would need the "lock pages in memory" privilege, which ordinary users lack.
Result<MemoryBlock> MemoryBlock::allocate(size_t bytes) {
  MemoryBlock block;
  if (bytes == 0) return block;
  void* base = ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (base == nullptr) return fail(win32::callError("VirtualAlloc", ::GetLastError()));
  block.base_ = base;
  block.mapped_ = bytes;
  block.data_ = static_cast<char*>(base);
  block.size_ = bytes;
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  block.page_ = info.dwPageSize;
  return block;
}

void MemoryBlock::decommit(size_t from, size_t to) {
  (void)::VirtualFree(data_ + from, to - from, MEM_DECOMMIT);
}

void MemoryBlock::release() {
  if (base_ != nullptr) (void)::VirtualFree(base_, 0, MEM_RELEASE);
  base_ = nullptr;
  data_ = nullptr;
  size_ = mapped_ = released_ = 0;
}

}  // namespace tarn
