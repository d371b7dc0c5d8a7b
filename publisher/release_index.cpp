#include "publisher/release_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "base/gofmt.h"
#include "base/json.h"
#include "launcher/manifest.h"
#include "platform/paths.h"

namespace tarn {

namespace {

struct SerialMember {
  int64_t Serial = 0;
};

// Found by the JSON reader through argument-dependent lookup, beside the record.
void bindJson(JsonReader& r, SerialMember& m) { r.field("serial", m.Serial); }
std::string_view jsonTypeName(const SerialMember&) { return "main.indexSerial"; }

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

/// The serial of an index text; 0 when it has none.
Result<int64_t> serialOf(std::string_view text) {
  SerialMember m;
  if (Status s = decodeJson(text, m); !s) return fail(std::move(s.error()));
  return m.Serial;
}

/// Sets `key` in `doc`, dropping members that differ from it only in letter case: the
/// launcher reads keys without regard to case, so such a twin could override the value.
void setMember(Json& doc, std::string_view key, Json value) {
  std::vector<std::string> twins;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key() != key && asciiLower(it.key()) == key) twins.push_back(it.key());
  }
  for (const auto& t : twins) doc.erase(t);
  doc[std::string(key)] = std::move(value);
}

}  // namespace

Result<minisign::SecretKey> loadSigningKey(FileOps& fs, const std::string& path,
                                           const std::optional<std::string>& password) {
  const auto prefix = fmt::format("secret key {}: ", path);
  auto text = fs.readFile(path);
  if (!text) return fail(Error::prefixed(prefix, std::move(text.error())));
  auto key = minisign::parseSecretKey(*text, password);
  if (!key && !password && key.error().message().find("no password") != std::string::npos) {
    return fail(prefix + "it is encrypted: give its password in TARN_SIGN_PASSWORD");
  }
  if (!key) return fail(Error::prefixed(prefix, std::move(key.error())));
  return key;
}

Status writeFileAtomically(FileOps& fs, const std::string& dir, const std::string& name,
                           std::string_view data) {
  return replaceFileAtomically(fs, dir, fmt::format(".{}.*.tmp", name), paths::join(dir, name),
                               data);
}

Result<IndexWritten> writeReleaseIndex(FileOps& fs, const std::string& out,
                                       std::string_view indexText, const IndexSigning& signing,
                                       const Clock& clock) {
  const std::string indexName(kIndexName);
  const std::string signatureName(kIndexSignatureName);
  IndexWritten written;
  if (!signing.key) {
    if (Status s = writeFileAtomically(fs, out, indexName, indexText); !s) {
      return fail(Error::prefixed("write latest.json: ", s.error()));
    }
    written.staleSignature = fs.lstat(paths::join(out, signatureName)).has_value();
    return written;
  }

  if (signing.validFor <= Nanos(0)) return fail("the signature's validity must be positive");
  auto existing = fs.readFile(paths::join(out, indexName));
  if (!existing && !existing.error().isNotFound()) {
    return fail(Error::prefixed("read latest.json: ", existing.error()));
  }
  int64_t previous = 0;
  if (existing) {
    auto serial = serialOf(*existing);
    if (!serial) return fail(Error::prefixed("existing latest.json: ", serial.error()));
    previous = *serial;
  }
  auto ownSerial = serialOf(indexText);
  if (!ownSerial) return fail(Error::prefixed("latest.json: ", ownSerial.error()));
  previous = std::max({previous, *ownSerial, int64_t{0}});
  if (previous == std::numeric_limits<int64_t>::max()) return fail("latest.json: serial overflow");

  const SysTime now = clock.now();
  if (signing.validFor > SysTime::max() - now) return fail("the expiry lies too far ahead");
  written.isSigned = true;
  written.serial = previous + 1;
  written.expires = formatRFC3339(now + signing.validFor);
  written.keyId = minisign::keyIdText(signing.key->id);

  std::string text;
  try {
    auto doc = parseJson(indexText);
    if (!doc) return fail(Error::prefixed("latest.json: ", doc.error()));
    if (!doc->is_object()) return fail("latest.json: not a JSON object");
    setMember(*doc, "serial", written.serial);
    setMember(*doc, "expires", written.expires);
    text = toJson(*doc, 2) + "\n";
  } catch (const std::exception& e) {
    return fail(fmt::format("latest.json: {}", e.what()));
  }

  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  const std::string trusted =
      fmt::format("timestamp:{}\tfile:{}\tserial:{}\texpires:{}", seconds.count(), kIndexName,
                  written.serial, written.expires);
  auto signature = minisign::sign(*signing.key, text, trusted,
                                  "signature from tarn-publish, key id " + written.keyId);
  if (!signature) return fail(Error::prefixed("sign latest.json: ", signature.error()));
  // The check minisign -V and the launcher will make, before anything is published.
  const auto parsed = minisign::parseSignature(*signature);
  if (!parsed ||
      minisign::verify(*parsed, signing.key->publicKey(), text) != minisign::Verdict::Valid) {
    return fail("sign latest.json: the signature does not verify with the key's public half");
  }

  if (Status s = writeFileAtomically(fs, out, indexName, text); !s) {
    return fail(Error::prefixed("write latest.json: ", s.error()));
  }
  if (Status s = writeFileAtomically(fs, out, signatureName, *signature); !s) {
    return fail(Error::wrapping(
        fmt::format("write latest.json.minisig: {} (latest.json is already replaced: sign it "
                    "with tarn-publish -resign)",
                    s.error().message()),
        s.error()));
  }
  return written;
}

Result<IndexWritten> resignReleaseIndex(FileOps& fs, const std::string& out,
                                        const IndexSigning& signing, const Clock& clock) {
  if (!signing.key) return fail("signing again needs a secret key (-sign-key)");
  auto text = fs.readFile(paths::join(out, std::string(kIndexName)));
  if (!text) return fail(Error::prefixed("read latest.json: ", text.error()));
  if (auto latest = parseLatestRelease(*text); !latest) return fail(latest.error());
  return writeReleaseIndex(fs, out, *text, signing, clock);
}

}  // namespace tarn
