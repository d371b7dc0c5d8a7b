#include "base/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "support/test_keys.h"

namespace tarn::minisign {
namespace {

/// The fixture's secret key encrypted as `minisign -G` does it, with the least scrypt work
/// libsodium allows so the test stays fast (the limits travel in the file).
std::string encryptedSecretKey(const std::string& password) {
  const std::string_view text = testkeys::kSecretKeyFile;
  const size_t start = text.find('\n') + 1;
  const std::string line(text.substr(start, text.find('\n', start) - start));
  unsigned char raw[158];
  size_t len = 0;
  EXPECT_EQ(sodium_base642bin(raw, sizeof raw, line.data(), line.size(), nullptr, &len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  std::memcpy(raw + 2, "Sc", 2);
  randombytes_buf(raw + 6, 32);
  const uint64_t ops = crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_MIN;
  const uint64_t mem = crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_MIN;
  for (int i = 0; i < 8; ++i) {
    raw[38 + i] = static_cast<unsigned char>(ops >> (8 * i));
    raw[46 + i] = static_cast<unsigned char>(mem >> (8 * i));
  }
  unsigned char* payload = raw + 54;  // key id, secret key, checksum
  crypto_generichash_state hs;
  crypto_generichash_init(&hs, nullptr, 0, 32);
  crypto_generichash_update(&hs, raw, 2);
  crypto_generichash_update(&hs, payload, 72);
  crypto_generichash_final(&hs, payload + 72, 32);
  unsigned char stream[104];
  EXPECT_EQ(crypto_pwhash_scryptsalsa208sha256(stream, sizeof stream, password.data(),
                                               password.size(), raw + 6, ops, mem),
            0);
  for (size_t i = 0; i < sizeof stream; ++i) payload[i] ^= stream[i];
  char b64[sodium_base64_ENCODED_LEN(158, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, raw, sizeof raw, sodium_base64_VARIANT_ORIGINAL);
  return "untrusted comment: minisign encrypted secret key\n" + std::string(b64) + "\n";
}

TEST(Minisign, ReadsWhatMinisignWrites) {
  const auto keys = parsePublicKeys(testkeys::kPublicKeyFile);
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_EQ(keys->size(), 1u);
  const PublicKey& pk = keys->front();
  EXPECT_EQ(keyIdText(pk.id), testkeys::kKeyId);  // as minisign prints it in the comment
  EXPECT_EQ(publicKeyLine(pk), testkeys::kPublicKey);

  const auto sk = parseSecretKey(testkeys::kSecretKeyFile, std::nullopt);
  ASSERT_TRUE(sk) << sk.error().message();
  EXPECT_EQ(sk->publicKey().id, pk.id);
  EXPECT_EQ(sk->publicKey().key, pk.key);

  for (const auto& [text, prehashed, comment] :
       {std::tuple{testkeys::kPrehashedSignature, true, "serial:7 signed by minisign"},
        std::tuple{testkeys::kLegacySignature, false, "legacy signature by minisign"}}) {
    SCOPED_TRACE(comment);
    const auto sig = parseSignature(text);
    ASSERT_TRUE(sig) << sig.error().message();
    EXPECT_EQ(sig->prehashed, prehashed);
    EXPECT_EQ(sig->keyId, pk.id);
    EXPECT_EQ(sig->trustedComment, comment);
    EXPECT_EQ(verify(*sig, pk, testkeys::kIndex), Verdict::Valid);
  }

  // What this program signs, it reads back (the end-to-end suite has minisign -V check it).
  const auto ours = sign(*sk, "data", "serial:1\texpires:2099-01-01T00:00:00Z", "from a test");
  ASSERT_TRUE(ours) << ours.error().message();
  EXPECT_TRUE(ours->starts_with("untrusted comment: from a test\nRUS"));  // "ED": prehashed
  const auto back = parseSignature(*ours);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->trustedComment, "serial:1\texpires:2099-01-01T00:00:00Z");
  EXPECT_EQ(verify(*back, pk, "data"), Verdict::Valid);
  EXPECT_EQ(verify(*back, pk, "Data"), Verdict::BadSignature);
  auto other = *back;
  other.trustedComment = "serial:2\texpires:2099-01-01T00:00:00Z";
  EXPECT_EQ(verify(other, pk, "data"), Verdict::BadTrustedComment);
  EXPECT_FALSE(sign(*sk, "data", "two\nlines", "c"));
  EXPECT_FALSE(sign(*sk, "data", "bell\a", "c"));
}

TEST(Minisign, EncryptedSecretKeyNeedsItsPassword) {
  const std::string file = encryptedSecretKey("correct horse");
  const auto plain = parseSecretKey(testkeys::kSecretKeyFile, std::nullopt);
  ASSERT_TRUE(plain);
  const auto opened = parseSecretKey(file, "correct horse");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->id, plain->id);
  EXPECT_EQ(opened->key, plain->key);

  const auto wrong = parseSecretKey(file, "wrong horse");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "wrong password for the secret key");
  const auto none = parseSecretKey(file, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the secret key is encrypted and no password was given");
}

TEST(Minisign, RefusesKeysThatAreNotMinisignKeys) {
  struct Case {
    std::string name;
    std::string text;
    bool secret;
    std::string wantError;
  };
  std::string damaged(testkeys::kSecretKeyFile);
  damaged[damaged.find("sdeK") + 20] ^= 1;  // a byte of the secret key's seed
  const Case cases[] = {
      {"public key, cut short", "RWSx14ogLI/GGIM9Ck/qdR1e2QqtdvwqRoIr", false,
       "public key \"RWSx14ogLI/GGIM9Ck/qdR1e2QqtdvwqRoIr\" is not base64 of 42 bytes"},
      {"public key of another algorithm",
       "RVSx14ogLI/GGIM9Ck/qdR1e2QqtdvwqRoIr/o4SB6q+uIHUMGHVBApu", false,
       "public key \"RVSx14ogLI/GGIM9Ck/qdR1e2QqtdvwqRoIr/o4SB6q+uIHUMGHVBApu\": unsupported "
       "signature algorithm \"ET\""},
      {"comments only", "untrusted comment: nothing here\n\n", false, "no public key found"},
      {"secret key without its key line", "untrusted comment: x\n", true,
       "not a minisign secret key (want a comment line, then base64 of 158 bytes)"},
      {"damaged secret key", damaged, true, "the secret key is damaged (its halves do not match)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = c.secret ? parseSecretKey(c.text, std::nullopt).error().message()
                                     : parsePublicKeys(c.text).error().message();
    EXPECT_EQ(got, c.wantError);
  }
  // Several keys in one file, blank lines and CRLF line ends included.
  const auto two = parsePublicKeys(std::string(testkeys::kPublicKeyFile) + "\r\n" +
                                   "untrusted comment: second\r\n" +
                                   std::string(testkeys::kOtherPublicKey) + "\r\n");
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(keyIdText((*two)[1].id), "F78004A0C44F5CA4");
}

}  // namespace
}  // namespace tarn::minisign
