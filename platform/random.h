#pragma once
// Random bytes from the operating system's generator (getrandom on Linux, the system's
// preferred generator through BCryptGenRandom on Windows), for identifiers that must not
// collide between machines.

#include <cstddef>
#include <string>

#include "base/error.h"

namespace tarn {

/// Fills `size` bytes at `out` from the system's generator.
Status systemRandomBytes(void* out, size_t size);

/// `bytes` random bytes as 2 * `bytes` lower-case hexadecimal characters.
Result<std::string> systemRandomHex(size_t bytes);

}  // namespace tarn
