#include "launcher/quarantine.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/logger.h"
#include "platform/paths.h"

namespace tarn {

/// The file as a whole: its entries, newest first.
struct quarantineFile {
  std::vector<quarantineEntry> Entries{};
};

// Found by the JSON reader through argument-dependent lookup, so they live in `tarn`.
static void bindJson(JsonReader& r, quarantineEntry& e) {
  r.field("manifest_sha256", e.ManifestSHA)
      .field("version", e.Version)
      .field("applied_at", e.AppliedAt)
      .field("backup_dir", e.BackupDir)
      .field("rolled_back_at", e.RolledBackAt)
      .field("reason", e.Reason)
      .field("count", e.Count)
      .field("quarantined", e.Quarantined);
}
static std::string_view jsonTypeName(const quarantineEntry&) { return "quarantineEntry"; }
static void bindJson(JsonReader& r, quarantineFile& f) { r.field("entries", f.Entries); }
static std::string_view jsonTypeName(const quarantineFile&) { return "quarantineFile"; }

namespace {

std::string quarantinePath(std::string_view installDir) {
  return paths::join(installDir, quarantineFileName);
}

/// Newest first, nothing older than the limit (nor an entry whose time cannot be read: its
/// age cannot be judged), at most the allowed number.
std::vector<quarantineEntry> pruned(std::vector<quarantineEntry> entries, SysTime now) {
  std::vector<std::pair<SysTime, quarantineEntry>> dated;
  for (auto& e : entries) {
    const std::optional<SysTime> at = parseRFC3339(e.RolledBackAt);
    if (!at || e.ManifestSHA.empty() || now - *at > kQuarantineMaxAge) continue;
    dated.emplace_back(*at, std::move(e));
  }
  std::stable_sort(dated.begin(), dated.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  if (dated.size() > kQuarantineMaxEntries) dated.resize(kQuarantineMaxEntries);
  std::vector<quarantineEntry> out;
  out.reserve(dated.size());
  for (auto& [_, e] : dated) out.push_back(std::move(e));
  return out;
}

Result<std::string> encodeQuarantine(const std::vector<quarantineEntry>& entries) {
  try {
    Json list = Json::array();
    for (const quarantineEntry& e : entries) {
      Json item = Json::object();
      item["manifest_sha256"] = e.ManifestSHA;
      setOmitEmpty(item, "version", e.Version);
      setOmitEmpty(item, "applied_at", e.AppliedAt);
      setOmitEmpty(item, "backup_dir", e.BackupDir);
      item["rolled_back_at"] = e.RolledBackAt;
      item["reason"] = e.Reason;
      item["count"] = e.Count;
      item["quarantined"] = e.Quarantined;
      list.push_back(std::move(item));
    }
    Json doc = Json::object();
    doc["entries"] = std::move(list);
    return toJson(doc, 2);
  } catch (const std::bad_alloc&) {
    return fail("json: out of memory");
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
}

void save(std::string_view installDir, std::vector<quarantineEntry> entries, FileOps& fs,
          const Clock& clock) {
  if (Status saved = writeQuarantine(installDir, std::move(entries), fs, clock); !saved) {
    logger().logf("warning: failed to save quarantine file: {}", saved.error().message());
  }
}

}  // namespace

std::string releaseName(std::string_view version) {
  return version.empty() ? std::string("(version unknown)") : std::string(version);
}

std::vector<quarantineEntry> readQuarantine(std::string_view installDir, FileOps& fs,
                                            const Clock& clock) {
  Result<std::string> data = fs.readFile(quarantinePath(installDir));
  if (!data) {
    if (!data.error().isNotFound()) {
      logger().logf(
          "warning: cannot read quarantine file, treating it as empty: read quarantine: {}",
          data.error().message());
    }
    return {};
  }
  quarantineFile file;
  if (Status decoded = decodeJson(*data, file); !decoded) {
    logger().logf(
        "warning: cannot read quarantine file, treating it as empty: parse quarantine: {}",
        decoded.error().message());
    return {};
  }
  return pruned(std::move(file.Entries), clock.now());
}

Status writeQuarantine(std::string_view installDir, std::vector<quarantineEntry> entries,
                       FileOps& fs, const Clock& clock) {
  entries = pruned(std::move(entries), clock.now());
  const std::string path = quarantinePath(installDir);
  if (entries.empty()) {
    Status removed = fs.remove(path);
    if (!removed && !removed.error().isNotFound()) return removed;
    return {};
  }
  Result<std::string> text = encodeQuarantine(entries);
  if (!text) return fail(std::move(text.error()));
  return replaceFileAtomically(fs, paths::clean(installDir), ".tarn-quarantine-*.tmp", path, *text);
}

const quarantineEntry* findQuarantined(const std::vector<quarantineEntry>& entries,
                                       std::string_view manifestSHA) {
  if (manifestSHA.empty()) return nullptr;
  for (const quarantineEntry& e : entries) {
    if (e.Quarantined && e.ManifestSHA == manifestSHA) return &e;
  }
  return nullptr;
}

void recordRollback(std::string_view installDir, const updateState& s, RollbackCause cause,
                    std::string_view reason, FileOps& fs, const Clock& clock) {
  // A record that names nothing to undo is refused by the rollback: no update was undone.
  if (s.ManifestSHA.empty() || s.BackupDir.empty() ||
      (s.FileMap.empty() && s.CreatedFiles.empty())) {
    return;
  }
  std::vector<quarantineEntry> entries = readQuarantine(installDir, fs, clock);
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const quarantineEntry& e) { return e.ManifestSHA == s.ManifestSHA; });
  quarantineEntry entry;
  if (it != entries.end()) {
    if (it->BackupDir == s.BackupDir) {
      logger().logf("[DEBUG] quarantine: this rollback of manifest {} was counted before",
                    s.ManifestSHA);
      return;
    }
    entry = std::move(*it);
    entries.erase(it);
  }
  entry.ManifestSHA = s.ManifestSHA;
  if (!s.Version.empty()) entry.Version = s.Version;
  entry.AppliedAt = s.AppliedAt;
  entry.BackupDir = s.BackupDir;
  entry.RolledBackAt = formatRFC3339(clock.now());
  entry.Reason = std::string(reason);
  entry.Count = std::max<int64_t>(entry.Count, 0) + 1;
  const bool wasQuarantined = entry.Quarantined;
  entry.Quarantined =
      wasQuarantined || cause == RollbackCause::AppCrashed || entry.Count >= kQuarantineStrikes;

  const std::string release = releaseName(entry.Version);
  if (entry.Quarantined) {
    logger().logf("quarantine: release {} (manifest {}) is not installed again: {}{}", release,
                  entry.ManifestSHA, reason,
                  entry.Count > 1 ? fmt::format(" (rolled back {} times)", entry.Count) : "");
  } else {
    logger().logf("quarantine: strike {} of {} for release {} (manifest {}): {}", entry.Count,
                  kQuarantineStrikes, release, entry.ManifestSHA, reason);
  }
  entries.insert(entries.begin(), std::move(entry));
  save(installDir, std::move(entries), fs, clock);
}

void forgetRollbacks(std::string_view installDir, std::string_view manifestSHA, FileOps& fs,
                     const Clock& clock) {
  if (manifestSHA.empty()) return;
  std::vector<quarantineEntry> entries = readQuarantine(installDir, fs, clock);
  const auto removed = std::erase_if(
      entries, [&](const quarantineEntry& e) { return e.ManifestSHA == manifestSHA; });
  if (removed == 0) return;
  logger().logf("[DEBUG] quarantine: manifest {} confirmed, its earlier rollbacks are forgotten",
                manifestSHA);
  save(installDir, std::move(entries), fs, clock);
}

}  // namespace tarn
