#include <sys/random.h>

#include <cerrno>

#include "platform/random.h"
#include "platform/syserror_posix.h"

namespace tarn {

Status systemRandomBytes(void* out, size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    // Blocks only until the kernel's generator has been seeded once after boot.
    const ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::system("getrandom: " + errnoText(errno), errno, false));
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace tarn
