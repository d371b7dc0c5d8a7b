#include "platform/random.h"

#include <vector>

namespace tarn {

Result<std::string> systemRandomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (Status s = systemRandomBytes(raw.data(), raw.size()); !s) return fail(std::move(s.error()));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (const unsigned char b : raw) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

}  // namespace tarn
