#include "launcher/manifest.h"

#include <fmt/format.h>

#include <new>
#include <optional>

#include "base/gofmt.h"

namespace tarn {

namespace {

/// Length of the white-space character (Unicode White_Space) starting at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  const auto at = [&](size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100;
  };
  const unsigned b0 = at(0);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (b0 == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && at(1) == 0x80) {  // U+2000..200A, U+2028, U+2029, U+202F
    const unsigned b2 = at(2);
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
  }
  if (b0 == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    const size_t n = spaceAt(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t n = 0;
    for (size_t len = 3; len >= 1 && n == 0; --len) {
      if (s.size() >= len && spaceAt(s, s.size() - len) == len) n = len;
    }
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view valueOr(const std::map<std::string, std::string>& m, std::string_view key) {
  const auto it = m.find(std::string(key));
  return it == m.end() ? std::string_view() : std::string_view(it->second);
}

bool isDefaultChannel(std::string_view channel) { return channel.empty() || channel == "stable"; }

bool attachmentShortIDValid(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  const auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lowerOrDigit(id[0])) return false;
  for (const char c : id.substr(1)) {
    if (!lowerOrDigit(c) && c != '_' && c != '-') return false;
  }
  return true;
}

std::string knownComponentList() {
  std::string list;
  for (const auto& [id, root] : knownComponents()) {
    if (!list.empty()) list += ", ";
    list += id;
  }
  return list;
}

/// Another file of the component that cannot coexist with `path` on disk: a listed path
/// that is a directory of `path`, or the earliest listed path inside `path` as a directory.
std::optional<std::string> conflictingPath(const std::map<std::string, size_t, std::less<>>& seen,
                                           std::string_view path) {
  for (size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    const auto it = seen.find(path.substr(0, slash));
    if (it != seen.end()) return it->first;
  }
  const std::string dirPrefix = std::string(path) + '/';
  std::optional<std::string> earliest;
  size_t earliestIndex = 0;
  for (auto it = seen.lower_bound(dirPrefix); it != seen.end() && it->first.starts_with(dirPrefix);
       ++it) {
    if (!earliest || it->second < earliestIndex) {
      earliest = it->first;
      earliestIndex = it->second;
    }
  }
  return earliest;
}

Status validateComponent(const std::string& id, const Component& c) {
  if (!knownComponents().contains(id)) {
    if (!attachmentID(id).ok) {
      return fail(fmt::format("unknown component {} in manifest (known: {})", quote(id),
                              knownComponentList()));
    }
    if (c.Kind != "attachment" && c.Kind != "python-layer") {
      return fail(
          fmt::format("component {} must declare kind=attachment or python-layer", quote(id)));
    }
    if (c.Version.empty() || c.DisplayName.empty()) {
      return fail(fmt::format("attachment {} requires version and display_name", quote(id)));
    }
  }
  std::map<std::string, size_t, std::less<>> seen;
  for (size_t i = 0; i < c.Files.size(); ++i) {
    const std::string& path = c.Files[i].Path;
    if (!safeManifestPath(path)) {
      return fail(fmt::format("component {} contains unsafe file path {}", quote(id), quote(path)));
    }
    if (seen.contains(path)) {
      return fail(
          fmt::format("component {} contains duplicate file path {}", quote(id), quote(path)));
    }
    // Both could never be installed: one would need a directory where the other is a file.
    if (const auto other = conflictingPath(seen, path)) {
      return fail(fmt::format("component {} contains file path {} that conflicts with file path {}",
                              quote(id), quote(path), quote(*other)));
    }
    seen.emplace(path, i);
  }
  return {};
}

struct Version {
  int64_t major = 0, minor = 0, patch = 0;
};

/// One integer as a "%d" scan reads it at s[pos]: blanks first (a line break is not one),
/// an optional sign, decimal digits, within int64.
std::optional<int64_t> scanInt(std::string_view s, size_t& pos) {
  while (pos < s.size() && s[pos] != '\n') {
    const size_t n = spaceAt(s, pos);
    if (n == 0) break;
    pos += n;
  }
  if (pos >= s.size()) return std::nullopt;
  bool negative = false;
  if (s[pos] == '+' || s[pos] == '-') {
    negative = s[pos] == '-';
    ++pos;
  }
  const size_t digitsStart = pos;
  uint64_t magnitude = 0;
  bool overflow = false;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(s[pos] - '0');
    if (magnitude > (UINT64_MAX - digit) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + digit;
    ++pos;
  }
  if (pos == digitsStart) return std::nullopt;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || magnitude > limit) return std::nullopt;
  if (negative) return magnitude == limit ? INT64_MIN : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

Result<Version> parseVersion(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  size_t pos = 0;
  int64_t parts[3] = {};
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      if (pos >= text.size() || text[pos] != '.') return fail("invalid version " + quote(text));
      ++pos;
    }
    const auto n = scanInt(text, pos);
    if (!n) return fail("invalid version " + quote(text));
    parts[k] = *n;
  }
  return Version{parts[0], parts[1], parts[2]};
}

}  // namespace

// ---- Release index ----

void bindJson(JsonReader& r, RolloutEntry& e) {
  r.field("manifest_url", e.ManifestURL)
      .field("sha256", e.SHA256)
      .field("version", e.Version)
      .field("percent", e.Percent)
      .field("salt", e.Salt);
}
std::string_view jsonTypeName(const RolloutEntry&) { return "RolloutEntry"; }

void bindJson(JsonReader& r, LatestRelease& l) {
  r.field("version", l.Version)
      .field("release_date", l.ReleaseDate)
      .field("release_notes", l.ReleaseNotes)
      .field("manifest_url", l.ManifestURL)
      .field("manifest_channel_urls", l.ManifestChannelURLs)
      .field("manifest_platform_urls", l.ManifestPlatformURLs)
      .field("manifest_channel_platform_urls", l.ManifestChannelPlatformURLs)
      .field("manifest_sha256_by_url", l.ManifestSHA256ByURL)
      .field("rollout", l.Rollout);
}
std::string_view jsonTypeName(const LatestRelease&) { return "LatestRelease"; }

Result<LatestRelease> parseLatestRelease(std::string_view data) {
  LatestRelease latest;
  if (Status s = decodeJson(data, latest); !s) {
    return fail(Error::prefixed("parse latest.json: ", std::move(s.error())));
  }
  if (latest.Version.empty()) return fail("latest.json missing version");
  return latest;
}

std::string resolveManifestFromLatest(const LatestRelease& latest, std::string_view channel) {
  return resolveManifestForPlatform(latest, channel, currentPlatform());
}

std::string resolveManifestForPlatform(const LatestRelease& latest, std::string_view channel,
                                       std::string_view platform) {
  if (!isDefaultChannel(channel)) {
    const auto byChannel = latest.ManifestChannelPlatformURLs.find(std::string(channel));
    if (byChannel != latest.ManifestChannelPlatformURLs.end()) {
      const std::string_view ref = valueOr(byChannel->second, platform);
      if (!ref.empty()) return std::string(ref);
    }
    const std::string_view ref = valueOr(latest.ManifestChannelURLs, channel);
    if (!ref.empty()) return std::string(ref);
  }
  const std::string_view ref = valueOr(latest.ManifestPlatformURLs, platform);
  if (!ref.empty()) return std::string(ref);
  return latest.ManifestURL;
}

std::string expectedManifestSHA256(const LatestRelease* latest, std::string_view manifestURL) {
  if (latest == nullptr) return {};
  const auto it = latest->ManifestSHA256ByURL.find(std::string(manifestURL));
  if (it == latest->ManifestSHA256ByURL.end()) return {};
  return normalizeDigest(it->second);
}

std::string normalizeDigest(std::string_view published) {
  return asciiLower(trimSpace(published));
}

std::string_view currentPlatform() {
#if defined(_WIN32)
#define TARN_PLATFORM_OS "windows"
#elif defined(__APPLE__)
#define TARN_PLATFORM_OS "darwin"
#elif defined(__linux__)
#define TARN_PLATFORM_OS "linux"
#else
#error "unknown operating system"
#endif
#if defined(_M_X64) || defined(__x86_64__)
#define TARN_PLATFORM_ARCH "x64"
#elif defined(_M_ARM64) || defined(__aarch64__)
#define TARN_PLATFORM_ARCH "arm64"
#else
#error "unknown architecture"
#endif
  return TARN_PLATFORM_OS "-" TARN_PLATFORM_ARCH;
}

// ---- Manifest ----

void bindJson(JsonReader& r, File& f) {
  r.field("path", f.Path)
      .field("sha256", f.SHA256)
      .field("size", f.Size)
      .field("download_size", f.DownloadSize)
      .field("executable", f.Executable)
      .field("url", f.URL);
}
std::string_view jsonTypeName(const File&) { return "File"; }

void bindJson(JsonReader& r, Component& c) {
  r.field("version", c.Version)
      .field("display_name", c.DisplayName)
      .field("kind", c.Kind)
      .field("restart_required", c.RestartRequired)
      .field("files", c.Files);
}
std::string_view jsonTypeName(const Component&) { return "Component"; }

void bindJson(JsonReader& r, Manifest& m) {
  r.field("schema", m.Schema)
      .field("channel", m.Channel)
      .field("app_version", m.AppVersion)
      .field("min_launcher", m.MinLauncher)
      .field("compression", m.Compression)
      .field("generated_at", m.GeneratedAt)
      .field("platform", m.Platform)
      .field("manifest_sha256", m.ManifestSHA)
      .field("components", m.Components);
}
std::string_view jsonTypeName(const Manifest&) { return "Manifest"; }

int64_t progressSize(const File& f) { return f.DownloadSize > 0 ? f.DownloadSize : f.Size; }

const std::map<std::string, std::string>& knownComponents() {
  static const std::map<std::string, std::string> table = {
      {"agent", "components/agent/src"},
      {"frontend", "frontend/dist"},
      {"officecli", "components/officecli"},
      {"runtime", "build/runtime"},
      {"shell", "build/shell"},
      {"skills", "skills"},
      {"tools", "tools"},
  };
  return table;
}

AttachmentID attachmentID(std::string_view component) {
  constexpr std::string_view kPrefix = "attachment.";
  if (!component.starts_with(kPrefix)) return {};
  const std::string_view shortID = component.substr(kPrefix.size());
  return {std::string(shortID), attachmentShortIDValid(shortID)};
}

Result<std::string> installRoot(std::string_view component) {
  const auto& known = knownComponents();
  if (const auto it = known.find(std::string(component)); it != known.end()) return it->second;
  if (const AttachmentID a = attachmentID(component); a.ok) {
    return "components/attachments/" + a.shortID;
  }
  return fail("unknown component " + quote(component));
}

bool safeManifestPath(std::string_view value) {
  if (value.empty() || value.starts_with('/')) return false;
  if (value.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  // Clean form with nothing leading outside: every element is non-empty and neither "."
  // nor "..".
  size_t start = 0;
  for (;;) {
    const size_t end = value.find('/', start);
    const std::string_view element =
        value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

Result<Manifest> parseManifest(std::string_view data) {
  try {
    Manifest m;
    if (Status s = decodeJson(data, m); !s) {
      return fail(Error::prefixed("parse manifest: ", std::move(s.error())));
    }
    if (m.Schema != 1) return fail(fmt::format("unsupported manifest schema {}", m.Schema));
    if (m.Compression != "zstd" && m.Compression != "gzip") {
      return fail("unsupported compression " + quote(m.Compression));
    }
    if (!m.Platform.empty() && m.Platform != currentPlatform()) {
      return fail(fmt::format("manifest platform {} does not match this launcher ({})",
                              quote(m.Platform), currentPlatform()));
    }
    int64_t files = 0;
    for (const auto& [id, c] : m.Components) files += static_cast<int64_t>(c.Files.size());
    if (files > kMaxManifestFiles) {
      return fail(fmt::format("manifest lists too many files ({})", files));
    }
    for (const auto& [id, c] : m.Components) {
      if (Status s = validateComponent(id, c); !s) return fail(std::move(s.error()));
    }
    return m;
  } catch (const std::bad_alloc&) {
    return fail("parse manifest: out of memory");
  }
}

// ---- Launcher compatibility ----

Result<int> compareVersions(std::string_view a, std::string_view b) {
  const auto va = parseVersion(a);
  if (!va) return fail(va.error());
  const auto vb = parseVersion(b);
  if (!vb) return fail(vb.error());
  const auto cmp = [](int64_t x, int64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (const int c = cmp(va->major, vb->major); c != 0) return c;
  if (const int c = cmp(va->minor, vb->minor); c != 0) return c;
  return cmp(va->patch, vb->patch);
}

Status checkLauncherVersion(const Manifest& m) {
  return checkLauncherVersion(m, launcherVersion, launcherDownloadPage);
}

Status checkLauncherVersion(const Manifest& m, std::string_view ownVersion,
                            std::string_view downloadPage) {
  if (m.MinLauncher.empty() || m.MinLauncher == "0.0.0") return {};
  const auto c = compareVersions(ownVersion, m.MinLauncher);
  if (!c) return fail(Error::prefixed("version parse error: ", c.error()));
  if (*c < 0) {
    return fail(fmt::format(
        "manifest requires launcher >= {}, this launcher is {} \u2014 please download the "
        "latest launcher from {}",
        m.MinLauncher, ownVersion, downloadPage));
  }
  return {};
}

}  // namespace tarn
