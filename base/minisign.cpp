#include "base/minisign.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/gofmt.h"

namespace tarn::minisign {

PublicKey SecretKey::publicKey() const {
  PublicKey pk;
  pk.id = id;
  std::copy(key.begin() + 32, key.end(), pk.key.begin());
  return pk;
}

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kLegacyAlg = "Ed";
constexpr std::string_view kPrehashedAlg = "ED";

constexpr size_t kPublicKeyBytes = 2 + 8 + 32;
constexpr size_t kSignatureBytes = 2 + 8 + 64;
constexpr size_t kSaltBytes = crypto_pwhash_scryptsalsa208sha256_SALTBYTES;
// sig_alg, kdf_alg, chk_alg, salt, opslimit, memlimit, then the (maybe encrypted) key id,
// secret key and checksum.
constexpr size_t kSecretHeaderBytes = 2 + 2 + 2 + kSaltBytes + 8 + 8;
constexpr size_t kSecretPayloadBytes = 8 + 64 + 32;
constexpr size_t kSecretKeyBytes = kSecretHeaderBytes + kSecretPayloadBytes;

static_assert(crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_SECRETKEYBYTES == 64 &&
              crypto_sign_BYTES == 64 && crypto_generichash_BYTES_MAX == 64);

void initSodium() {
  // Picks the fastest implementations for this processor; nothing used here needs the
  // random source whose absence alone could make it fail.
  static const int once = sodium_init();
  (void)once;
}

/// Strict base64 (standard alphabet, padded) of exactly `size` bytes.
bool decodeBase64(std::string_view text, unsigned char* out, size_t size) {
  if (text.empty()) return false;
  size_t decoded = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out, size, text.data(), text.size(), nullptr, &decoded, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  return decoded == size && end == text.data() + text.size();
}

std::string encodeBase64(const unsigned char* data, size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

/// The lines of a text, each without its line break (a CR before the LF included).
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

/// Printable as minisign requires of a trusted comment: tabs and visible characters, valid
/// UTF-8, no control characters.
bool printableComment(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\t' || (c >= 0x20 && c <= 0x7E)) {
      ++i;
      continue;
    }
    size_t need = 0;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + need >= s.size()) return false;
    for (size_t k = 1; k <= need; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const bool overlong = (need == 2 && cp < 0x800) || (need == 3 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp <= 0x9F) {
      return false;
    }
    i += need + 1;
  }
  return true;
}

uint64_t loadLE64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::array<unsigned char, 64> prehash(std::string_view data) {
  std::array<unsigned char, 64> digest{};
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
  return digest;
}

std::string signedComment(const std::array<unsigned char, 64>& signature,
                          std::string_view trustedComment) {
  std::string out(reinterpret_cast<const char*>(signature.data()), signature.size());
  out += trustedComment;
  return out;
}

bool singleLine(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

}  // namespace

std::string keyIdText(const KeyId& id) { return fmt::format("{:016X}", loadLE64(id.data())); }

Result<PublicKey> parsePublicKey(std::string_view base64) {
  unsigned char raw[kPublicKeyBytes];
  if (!decodeBase64(trimBlanks(base64), raw, sizeof raw)) {
    return fail(fmt::format("public key {} is not base64 of {} bytes", quote(trimBlanks(base64)),
                            kPublicKeyBytes));
  }
  if (std::string_view(reinterpret_cast<const char*>(raw), 2) != kLegacyAlg) {
    return fail(fmt::format("public key {}: unsupported signature algorithm {}",
                            quote(trimBlanks(base64)),
                            quote(std::string_view(reinterpret_cast<const char*>(raw), 2))));
  }
  PublicKey key;
  std::memcpy(key.id.data(), raw + 2, key.id.size());
  std::memcpy(key.key.data(), raw + 10, key.key.size());
  return key;
}

Result<std::vector<PublicKey>> parsePublicKeys(std::string_view text) {
  std::vector<PublicKey> keys;
  for (const std::string_view line : splitLines(text)) {
    const std::string_view t = trimBlanks(line);
    if (t.empty() || t.starts_with("untrusted comment:")) continue;
    auto key = parsePublicKey(t);
    if (!key) return fail(std::move(key.error()));
    keys.push_back(*key);
  }
  if (keys.empty()) return fail("no public key found");
  return keys;
}

Result<SecretKey> parseSecretKey(std::string_view text,
                                 const std::optional<std::string>& password) {
  initSodium();
  const auto lines = splitLines(text);
  std::array<unsigned char, kSecretKeyBytes> raw{};
  if (lines.size() < 2 || !decodeBase64(trimBlanks(lines[1]), raw.data(), raw.size())) {
    return fail("not a minisign secret key (want a comment line, then base64 of " +
                std::to_string(kSecretKeyBytes) + " bytes)");
  }
  const std::string_view sigAlg(reinterpret_cast<const char*>(raw.data()), 2);
  const std::string_view kdfAlg(reinterpret_cast<const char*>(raw.data()) + 2, 2);
  const std::string_view chkAlg(reinterpret_cast<const char*>(raw.data()) + 4, 2);
  if (sigAlg != kLegacyAlg) {
    return fail("unsupported signature algorithm " + quote(sigAlg) + " in secret key");
  }
  if (chkAlg != "B2") return fail("unsupported checksum " + quote(chkAlg) + " in secret key");
  const bool encrypted = kdfAlg == "Sc";
  if (!encrypted && kdfAlg != std::string_view("\0\0", 2)) {
    return fail("unsupported key derivation " + quote(kdfAlg) + " in secret key");
  }
  unsigned char* payload = raw.data() + kSecretHeaderBytes;
  if (encrypted) {
    if (!password) return fail("the secret key is encrypted and no password was given");
    const unsigned char* salt = raw.data() + 6;
    const uint64_t opslimit = loadLE64(raw.data() + 6 + kSaltBytes);
    const uint64_t memlimit = loadLE64(raw.data() + 6 + kSaltBytes + 8);
    std::array<unsigned char, kSecretPayloadBytes> stream{};
    if (memlimit > SIZE_MAX || crypto_pwhash_scryptsalsa208sha256(
                                   stream.data(), stream.size(), password->data(), password->size(),
                                   salt, opslimit, static_cast<size_t>(memlimit)) != 0) {
      return fail(fmt::format(
          "cannot derive the key from the password (scrypt opslimit {} memlimit {}: out of "
          "memory?)",
          opslimit, memlimit));
    }
    for (size_t i = 0; i < stream.size(); ++i) payload[i] ^= stream[i];
    sodium_memzero(stream.data(), stream.size());
  }
  SecretKey key;
  std::memcpy(key.id.data(), payload, 8);
  std::memcpy(key.key.data(), payload + 8, 64);
  const unsigned char* chk = payload + 72;

  std::array<unsigned char, 32> want{};
  crypto_generichash_state hs;
  crypto_generichash_init(&hs, nullptr, 0, want.size());
  crypto_generichash_update(&hs, raw.data(), 2);
  crypto_generichash_update(&hs, payload, 8 + 64);
  crypto_generichash_final(&hs, want.data(), want.size());
  // Keys made with `minisign -G -W` carry no checksum (all zeros).
  const bool noChecksum =
      !encrypted && std::all_of(chk, chk + 32, [](unsigned char b) { return b == 0; });
  const bool checksumOK = noChecksum || sodium_memcmp(want.data(), chk, want.size()) == 0;
  sodium_memzero(raw.data(), raw.size());
  if (!checksumOK) {
    return fail(encrypted ? "wrong password for the secret key"
                          : "the secret key is damaged (checksum mismatch)");
  }
  // The second half of an Ed25519 secret key is its public key: a damaged key shows here.
  std::array<unsigned char, 32> pk{};
  std::array<unsigned char, 64> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), key.key.data());
  const bool halvesMatch = sodium_memcmp(pk.data(), key.key.data() + 32, 32) == 0;
  sodium_memzero(sk.data(), sk.size());
  if (!halvesMatch) return fail("the secret key is damaged (its halves do not match)");
  return key;
}

Result<Signature> parseSignature(std::string_view text) {
  const auto lines = splitLines(text);
  const auto malformed = [](std::string_view what) {
    return fail("malformed signature: " + std::string(what));
  };
  if (lines.empty() || !lines[0].starts_with(kUntrustedPrefix)) {
    return malformed("the first line is not an untrusted comment");
  }
  unsigned char raw[kSignatureBytes];
  if (lines.size() < 2 || !decodeBase64(lines[1], raw, sizeof raw)) {
    return malformed(fmt::format("the second line is not base64 of {} bytes", kSignatureBytes));
  }
  const std::string_view alg(reinterpret_cast<const char*>(raw), 2);
  if (alg != kPrehashedAlg && alg != kLegacyAlg) {
    return fail("unsupported signature algorithm " + quote(alg));
  }
  if (lines.size() < 3 || !lines[2].starts_with(kTrustedPrefix)) {
    return malformed("the third line is not a trusted comment");
  }
  Signature sig;
  sig.prehashed = alg == kPrehashedAlg;
  std::memcpy(sig.keyId.data(), raw + 2, sig.keyId.size());
  std::memcpy(sig.signature.data(), raw + 10, sig.signature.size());
  sig.trustedComment = std::string(lines[2].substr(kTrustedPrefix.size()));
  if (!printableComment(sig.trustedComment)) {
    return malformed("the trusted comment holds unprintable characters");
  }
  if (lines.size() < 4 ||
      !decodeBase64(lines[3], sig.globalSignature.data(), sig.globalSignature.size())) {
    return malformed("the fourth line is not base64 of 64 bytes");
  }
  return sig;
}

Verdict verify(const Signature& sig, const PublicKey& key, std::string_view data) {
  initSodium();
  int fileCheck = 0;
  if (sig.prehashed) {
    const auto digest = prehash(data);
    fileCheck = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                            key.key.data());
  } else {
    fileCheck = crypto_sign_verify_detached(sig.signature.data(),
                                            reinterpret_cast<const unsigned char*>(data.data()),
                                            data.size(), key.key.data());
  }
  if (fileCheck != 0) return Verdict::BadSignature;
  const std::string covered = signedComment(sig.signature, sig.trustedComment);
  if (crypto_sign_verify_detached(sig.globalSignature.data(),
                                  reinterpret_cast<const unsigned char*>(covered.data()),
                                  covered.size(), key.key.data()) != 0) {
    return Verdict::BadTrustedComment;
  }
  return Verdict::Valid;
}

Result<std::string> sign(const SecretKey& key, std::string_view data,
                         std::string_view trustedComment, std::string_view untrustedComment) {
  initSodium();
  if (!singleLine(untrustedComment)) return fail("the untrusted comment must be one line");
  if (!singleLine(trustedComment) || !printableComment(trustedComment)) {
    return fail("the trusted comment must be one line of printable text");
  }
  unsigned char raw[kSignatureBytes];
  std::memcpy(raw, kPrehashedAlg.data(), 2);
  std::memcpy(raw + 2, key.id.data(), 8);
  const auto digest = prehash(data);
  std::array<unsigned char, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), key.key.data());
  std::memcpy(raw + 10, signature.data(), signature.size());
  const std::string covered = signedComment(signature, trustedComment);
  std::array<unsigned char, 64> global{};
  crypto_sign_detached(global.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(covered.data()), covered.size(),
                       key.key.data());
  return fmt::format("{}{}\n{}\n{}{}\n{}\n", kUntrustedPrefix, untrustedComment,
                     encodeBase64(raw, sizeof raw), kTrustedPrefix, trustedComment,
                     encodeBase64(global.data(), global.size()));
}

std::string publicKeyLine(const PublicKey& key) {
  unsigned char raw[kPublicKeyBytes];
  std::memcpy(raw, kLegacyAlg.data(), 2);
  std::memcpy(raw + 2, key.id.data(), 8);
  std::memcpy(raw + 10, key.key.data(), 32);
  return encodeBase64(raw, sizeof raw);
}

}  // namespace tarn::minisign
