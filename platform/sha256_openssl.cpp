#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/sha256.h"
#include "platform/syserror_posix.h"

namespace tarn {

namespace {

constexpr size_t kFileBufferSize = 256 * 1024;

EVP_MD_CTX* asCtx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// The SHA-256 implementation, looked up once for the process. OpenSSL 3 otherwise looks it
// up again in every initialisation, which costs more than hashing a small file.
const EVP_MD* sha256Md() {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
#else
  return EVP_sha256();
#endif
}

std::string toHex(const unsigned char* digest, unsigned int len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(static_cast<size_t>(len) * 2, '0');
  for (unsigned int i = 0; i < len; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0xf];
  }
  return out;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // Allocation or initialisation failure here means OpenSSL itself is unusable; there is no
  // sensible way to continue hashing.
  if (ctx_ == nullptr || EVP_DigestInit_ex(asCtx(ctx_), sha256Md(), nullptr) != 1) {
    std::fputs("fatal: SHA-256 initialisation failed\n", stderr);
    std::abort();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(asCtx(ctx_)); }

void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(asCtx(ctx_), data.data(), data.size());
}

std::string Sha256::finishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(asCtx(ctx_), digest, &len);
  // Ready for another message.
  EVP_DigestInit_ex(asCtx(ctx_), sha256Md(), nullptr);
  return toHex(digest, len);
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finishHex();
}

Result<std::string> sha256File(const std::string& path) {
  // Never cleared: nothing in it is read before it is written.
  const std::unique_ptr<char[]> buffer(new char[kFileBufferSize]);
  return sha256File(path, std::span<char>(buffer.get(), kFileBufferSize));
}

Result<std::string> sha256File(const std::string& path, std::span<char> buffer) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(pathError("open", path, errno));
  char* const buf = buffer.data();
  Sha256 h;
  for (;;) {
    const ssize_t n = ::read(fd, buf, buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(pathError("read", path, err));
    }
    if (n == 0) break;
    h.update(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  return h.finishHex();
}

}  // namespace tarn
