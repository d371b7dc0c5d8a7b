#pragma once
// Release signatures in minisign's formats (Ed25519), so that release engineers make keys
// and check published files with the minisign tool itself:
//
//   public key   "untrusted comment: ..." line, then base64 of "Ed" + key id (8) + key (32)
//   secret key   "untrusted comment: ..." line, then base64 of "Ed" + KDF ("Sc" scrypt or
//                two zero bytes) + "B2" + salt (32) + opslimit (8) + memlimit (8) + key id
//                (8) + secret key (64) + BLAKE2b-256 checksum (32), the last three XORed with
//                the scrypt stream of the password when encrypted
//   signature    "untrusted comment: ..." line; base64 of algorithm + key id (8) + signature
//                (64); "trusted comment: ..." line; base64 of the global signature (64) over
//                the signature followed by the trusted comment's text
//
// Algorithm "ED" signs the BLAKE2b-512 digest of the file (minisign's default), "Ed" (the
// legacy form) the file itself. Key ids are shown as minisign shows them: the 8 bytes read
// as a little-endian number, in 16 upper-case hexadecimal digits.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarn::minisign {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
  KeyId id{};
  std::array<unsigned char, 32> key{};
};

struct SecretKey {
  KeyId id{};
  std::array<unsigned char, 64> key{};  // Ed25519 seed followed by the public key
  PublicKey publicKey() const;
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  KeyId keyId{};
  std::array<unsigned char, 64> signature{};
  std::string trustedComment;  // without the "trusted comment: " prefix
  std::array<unsigned char, 64> globalSignature{};
};

/// "3F4A5B6C7D8E9F00": the id as minisign prints it.
std::string keyIdText(const KeyId& id);

/// One public key from its base64 line (blanks around it ignored).
Result<PublicKey> parsePublicKey(std::string_view base64);

/// Every key of a text holding one or more public keys as `minisign -G` writes them: lines
/// starting with "untrusted comment:" and blank lines are passed over, every other line must
/// be a key. A text without any key is an error.
Result<std::vector<PublicKey>> parsePublicKeys(std::string_view text);

/// A secret key file. An encrypted key needs its password; the checksum then tells a wrong
/// password from a right one.
Result<SecretKey> parseSecretKey(std::string_view text, const std::optional<std::string>& password);

/// A .minisig file. Errors say which line is malformed, or name the unknown algorithm.
Result<Signature> parseSignature(std::string_view text);

enum class Verdict {
  Valid,
  BadSignature,       // the file does not match the signature
  BadTrustedComment,  // the global signature does not cover this trusted comment
};

/// Checks `sig` (already known to come from `key`'s id) over `data`.
Verdict verify(const Signature& sig, const PublicKey& key, std::string_view data);

/// The .minisig text of a prehashed signature of `data`. The comments must be single lines.
Result<std::string> sign(const SecretKey& key, std::string_view data,
                         std::string_view trustedComment, std::string_view untrustedComment);

/// The base64 line of a public key (what `minisign -G` writes below the comment).
std::string publicKeyLine(const PublicKey& key);

}  // namespace tarn::minisign
