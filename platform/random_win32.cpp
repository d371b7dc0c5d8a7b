// windows.h comes first: the other system headers depend on it.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <fmt/format.h>

#include <algorithm>

#include "platform/random.h"

namespace tarn {

Status systemRandomBytes(void* out, size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(size, 1u << 30));
    const NTSTATUS status =
        ::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      return fail(fmt::format("BCryptGenRandom: status 0x{:08x}", static_cast<unsigned long>(status)));
    }
    p += chunk;
    size -= chunk;
  }
  return {};
}

}  // namespace tarn
