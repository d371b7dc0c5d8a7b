#include "launcher/trust.h"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <new>
#include <utility>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/logger.h"
#include "launcher/rollout.h"
#include "platform/paths.h"

#ifndef TARN_TRUSTED_KEYS
#define TARN_TRUSTED_KEYS ""
#endif

namespace tarn {

namespace {

/// What the trust file keeps for one channel.
struct ChannelTrust {
  int64_t Serial = 0;
};

constexpr int64_t kNoSerial = std::numeric_limits<int64_t>::min();

/// The members of a signed index that say how fresh it is.
struct FreshnessMembers {
  int64_t Serial = kNoSerial;
  std::string Expires;
};

struct TrustFile {
  std::map<std::string, ChannelTrust> Channels;
};

// Found by the JSON reader through argument-dependent lookup, beside the records.
void bindJson(JsonReader& r, ChannelTrust& c) { r.field("serial", c.Serial); }
std::string_view jsonTypeName(const ChannelTrust&) { return "main.channelTrust"; }
void bindJson(JsonReader& r, TrustFile& t) { r.field("channels", t.Channels); }
std::string_view jsonTypeName(const TrustFile&) { return "main.trustFile"; }
void bindJson(JsonReader& r, FreshnessMembers& f) {
  r.field("serial", f.Serial).field("expires", f.Expires);
}
std::string_view jsonTypeName(const FreshnessMembers&) { return "main.indexFreshness"; }

std::string channelKey(std::string_view channel) {
  return channel.empty() ? std::string("stable") : std::string(channel);
}

std::string trustPath(std::string_view installDir) {
  return paths::join(installDir, trustFileName);
}

Result<TrustFile> readTrustFile(std::string_view installDir, FileOps& fs) {
  TrustFile t;
  Result<std::string> data = fs.readFile(trustPath(installDir));
  if (!data) {
    if (data.error().isNotFound()) return t;
    return fail(Error::prefixed(fmt::format("read {}: ", trustFileName), std::move(data.error())));
  }
  if (Status s = decodeJson(*data, t); !s) {
    return fail(Error::prefixed(fmt::format("parse {}: ", trustFileName), std::move(s.error())));
  }
  return t;
}

Result<std::string> encodeTrustFile(const TrustFile& t) {
  try {
    Json doc = Json::object();
    doc["channels"] = jsonObject(t.Channels, [](const ChannelTrust& c) {
      Json entry = Json::object();
      entry["serial"] = c.Serial;
      return entry;
    });
    return toJson(doc, 2);
  } catch (const std::bad_alloc&) {
    return fail("json: out of memory");
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
}

}  // namespace

Result<std::vector<minisign::PublicKey>> parseKeyList(std::string_view commaSeparated) {
  std::vector<minisign::PublicKey> keys;
  size_t start = 0;
  while (start <= commaSeparated.size()) {
    size_t end = commaSeparated.find(',', start);
    if (end == std::string_view::npos) end = commaSeparated.size();
    const std::string_view item = commaSeparated.substr(start, end - start);
    if (item.find_first_not_of(" \t\r\n") != std::string_view::npos) {
      auto key = minisign::parsePublicKey(item);
      if (!key) return fail(std::move(key.error()));
      keys.push_back(*key);
    }
    start = end + 1;
  }
  return keys;
}

Result<std::vector<minisign::PublicKey>> builtInTrustedKeys() {
  return parseKeyList(TARN_TRUSTED_KEYS);
}

Result<std::vector<minisign::PublicKey>> loadTrustedKeys(const std::string& keysFile, FileOps& fs) {
  auto keys = builtInTrustedKeys();
  if (!keys) return fail(Error::prefixed("trusted keys: ", std::move(keys.error())));
  if (keysFile.empty()) return keys;
  const auto prefix = fmt::format("trusted keys file {}: ", keysFile);
  auto text = fs.readFile(keysFile);
  if (!text) return fail(Error::prefixed(prefix, std::move(text.error())));
  auto more = minisign::parsePublicKeys(*text);
  if (!more) return fail(Error::prefixed(prefix, std::move(more.error())));
  keys->insert(keys->end(), more->begin(), more->end());
  return keys;
}

Result<int64_t> readAcceptedSerial(std::string_view installDir, std::string_view channel,
                                   FileOps& fs) {
  auto t = readTrustFile(installDir, fs);
  if (!t) return fail(std::move(t.error()));
  const auto it = t->Channels.find(channelKey(channel));
  return it == t->Channels.end() ? 0 : it->second.Serial;
}

Status saveAcceptedSerial(std::string_view installDir, std::string_view channel, int64_t serial,
                          FileOps& fs) {
  // An unreadable file is replaced: it could only hold serials no longer known anyway.
  TrustFile t = readTrustFile(installDir, fs).value_or(TrustFile{});
  t.Channels[channelKey(channel)].Serial = serial;
  Result<std::string> text = encodeTrustFile(t);
  if (!text) return fail(std::move(text.error()));

  const std::string dir = paths::clean(installDir);
  return replaceFileAtomically(fs, dir, ".tarn-trust-*.tmp", trustPath(installDir), *text);
}

std::expected<SignatureCheck, SignatureFailure> verifyIndexSignature(
    std::string_view index, std::string_view signatureText,
    const std::vector<minisign::PublicKey>& keys) {
  auto sig = minisign::parseSignature(signatureText);
  if (!sig) return std::unexpected(SignatureFailure{sig.error().message()});
  const minisign::PublicKey* key = nullptr;
  for (const auto& k : keys) {
    if (k.id == sig->keyId) {
      key = &k;
      break;
    }
  }
  if (key == nullptr) {
    return std::unexpected(SignatureFailure{"unknown key id " + minisign::keyIdText(sig->keyId)});
  }
  switch (minisign::verify(*sig, *key, index)) {
    case minisign::Verdict::Valid:
      return SignatureCheck{sig->keyId};
    case minisign::Verdict::BadSignature:
      return std::unexpected(SignatureFailure{"bad signature", true});
    case minisign::Verdict::BadTrustedComment:
      break;
  }
  return std::unexpected(SignatureFailure{"bad signature of the trusted comment"});
}

Result<IndexFreshness> checkFreshness(std::string_view index, int64_t acceptedSerial, SysTime now) {
  FreshnessMembers m;
  if (Status s = decodeJson(index, m); !s) return fail(std::move(s.error()));
  if (m.Serial == kNoSerial) return fail("missing serial");
  if (m.Expires.empty()) return fail("missing expires");
  const auto expires = parseRFC3339(m.Expires);
  if (!expires) return fail("invalid expires " + quote(m.Expires));
  if (m.Serial < acceptedSerial) {
    return fail(fmt::format("serial {} lower than {}", m.Serial, acceptedSerial));
  }
  if (now >= *expires) return fail("expired at " + formatRFC3339(*expires));
  return IndexFreshness{m.Serial, m.Expires};
}

std::expected<ReleaseIndex, IndexFailure> loadReleaseIndex(const IndexRequest& req) {
  const auto failed = [](IndexStage stage, std::string message) {
    return std::unexpected(IndexFailure{stage, std::move(message)});
  };
  const fetcher& client = *req.client;
  const bool signedMode = !req.trustedKeys.empty();
  ReleaseIndex out;
  int64_t accepted = 0;
  SignatureCheck signature;

  if (!signedMode) {
    logger().log("warning: release signatures are not checked (no trusted key)");
    auto raw = client.getLimited(std::string(indexURL), kMaxMetadataBytes);
    if (!raw) return failed(IndexStage::Fetch, raw.error().message());
    out.raw = std::move(*raw);
  } else {
    if (auto a = readAcceptedSerial(req.installDir, req.channel, *req.fs); a) {
      accepted = *a;
    } else {
      logger().logf("warning: {} (taken as no serial accepted yet)", a.error().message());
    }
    for (int round = 0;; ++round) {
      auto sig = client.getLimited(std::string(indexSignatureURL), kMaxSignatureBytes);
      if (!sig) return failed(IndexStage::Verify, "fetch signature: " + sig.error().message());
      auto raw = client.getLimited(std::string(indexURL), kMaxMetadataBytes);
      if (!raw) return failed(IndexStage::Fetch, raw.error().message());
      auto check = verifyIndexSignature(*raw, *sig, req.trustedKeys);
      if (check) {
        signature = *check;
        out.raw = std::move(*raw);
        break;
      }
      if (!check.error().mismatch || round > 0) {
        return failed(IndexStage::Verify, check.error().message);
      }
      // An upload of the two objects is seldom atomic: give it a moment to complete.
      logger().logf(
          "latest.json does not match latest.json.minisig (published in between?), fetching "
          "both again after {}",
          formatDuration(kRefetchPause));
      req.clock->sleep(kRefetchPause);
    }
  }

  auto latest = parseLatestRelease(out.raw);
  if (!latest) return failed(IndexStage::Parse, latest.error().message());
  out.latest = std::move(*latest);
  logger().logf("latest.json: version={}", out.latest.Version);

  IndexFreshness fresh;
  if (signedMode) {
    auto f = checkFreshness(out.raw, accepted, req.clock->now());
    if (!f) return failed(IndexStage::Verify, f.error().message());
    fresh = std::move(*f);
  }

  const ManifestChoice choice =
      chooseManifestForInstall(out.latest, req.channel, req.installDir, *req.fs, req.rolledBack);
  out.manifestURL = choice.url;
  out.manifestSHA256 = choice.sha256;
  if (out.manifestURL.empty()) {
    return failed(IndexStage::NoManifest,
                  "latest.json has no manifest_url for channel " + quote(req.channel));
  }
  logger().logf("manifest URL: {}", out.manifestURL);

  if (signedMode) {
    // A rollout entry without a digest is refused like any other manifest reference.
    if (out.manifestSHA256.empty()) {
      return failed(IndexStage::Verify, "no digest for the manifest");
    }
    logger().logf("latest.json: signature verified (key id {}, serial {}, expires {})",
                  minisign::keyIdText(signature.keyId), fresh.Serial, fresh.Expires);
    if (req.recordSerial && fresh.Serial > accepted) {
      if (Status s = saveAcceptedSerial(req.installDir, req.channel, fresh.Serial, *req.fs); !s) {
        logger().logf("warning: failed to save accepted serial: {}", s.error().message());
      }
    }
  }
  return out;
}

}  // namespace tarn
