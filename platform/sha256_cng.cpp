// windows.h comes first: the other system headers depend on it.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/sha256.h"
#include "platform/syserror_win32.h"

namespace tarn {

namespace {

constexpr size_t kFileBufferSize = 256 * 1024;
constexpr ULONG kDigestSize = 32;

[[noreturn]] void cngFailed(const char* what) {
  // The system's hash provider is part of Windows itself; without it nothing can be verified.
  std::fprintf(stderr, "fatal: SHA-256 %s failed\n", what);
  std::abort();
}

BCRYPT_HASH_HANDLE asHash(void* p) { return static_cast<BCRYPT_HASH_HANDLE>(p); }

BCRYPT_ALG_HANDLE sha256Provider() {
  // Opened once and kept for the process: opening a provider is the expensive part.
  static const BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE a = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&a, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      cngFailed("provider");
    }
    return a;
  }();
  return alg;
}

BCRYPT_HASH_HANDLE newHash() {
  BCRYPT_HASH_HANDLE h = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(sha256Provider(), &h, nullptr, 0, nullptr, 0, 0))) {
    cngFailed("initialisation");
  }
  return h;
}

std::string toHex(const unsigned char* digest, size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0xf];
  }
  return out;
}

}  // namespace

Sha256::Sha256() : ctx_(newHash()) {}

Sha256::~Sha256() { ::BCryptDestroyHash(asHash(ctx_)); }

void Sha256::update(std::string_view data) {
  while (!data.empty()) {
    const ULONG n = static_cast<ULONG>(std::min<size_t>(data.size(), 1u << 30));
    if (!BCRYPT_SUCCESS(::BCryptHashData(
            asHash(ctx_), reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0))) {
      cngFailed("update");
    }
    data.remove_prefix(n);
  }
}

std::string Sha256::finishHex() {
  unsigned char digest[kDigestSize];
  if (!BCRYPT_SUCCESS(::BCryptFinishHash(asHash(ctx_), digest, kDigestSize, 0))) {
    cngFailed("finish");
  }
  // A finished CNG hash cannot take more data; start a new one for the next message.
  ::BCryptDestroyHash(asHash(ctx_));
  ctx_ = newHash();
  return toHex(digest, kDigestSize);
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
  HANDLE f = ::CreateFileW(win32::widePath(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (f == INVALID_HANDLE_VALUE) return fail(win32::pathError("open", path, ::GetLastError()));
  char* const buf = buffer.data();
  const auto chunk = static_cast<DWORD>(std::min<size_t>(buffer.size(), 1u << 30));
  Sha256 h;
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f, buf, chunk, &n, nullptr)) {
      const DWORD code = ::GetLastError();
      ::CloseHandle(f);
      return fail(win32::pathError("read", path, code));
    }
    if (n == 0) break;
    h.update(std::string_view(buf, n));
  }
  ::CloseHandle(f);
  return h.finishHex();
}

}  // namespace tarn
