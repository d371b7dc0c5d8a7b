#pragma once
// Releases this machine rolled back, so that a bad release that stays published is not
// downloaded, installed and rolled back again at every start.
//
// A crash of the app in its start-up window is proof enough: its manifest is quarantined at
// once. An update rolled back at start because the launcher ended before confirming it is
// weaker evidence (a reboot, a closed console, or the release itself): that counts as one
// strike, and the second strike of the same manifest quarantines it. Updates undone because
// their install failed never come here. A confirmed update clears its manifest's entry.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "launcher/rollback.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace tarn {

inline constexpr std::string_view quarantineFileName = ".tarn-quarantine.json";
/// Entries whose last rollback lies further back are forgotten.
inline constexpr Nanos kQuarantineMaxAge = std::chrono::hours(24 * 30);
/// At most this many entries are kept, the newest first.
inline constexpr size_t kQuarantineMaxEntries = 20;
/// Strikes (rollbacks of the same manifest) that quarantine it.
inline constexpr int64_t kQuarantineStrikes = 2;

/// One manifest this machine rolled back.
struct quarantineEntry {
  std::string ManifestSHA{};
  /// The release's app version, when the update's record knew it.
  std::string Version{};
  /// When the last rolled-back update of this manifest was installed (its record's time).
  std::string AppliedAt{};
  /// That update's backup directory, as its record names it: unique to one update, so that
  /// a rollback seen twice (a start cut short after counting it) counts once.
  std::string BackupDir{};
  /// When it was last rolled back (RFC 3339, UTC); the entry's age counts from here.
  std::string RolledBackAt{};
  std::string Reason{};
  /// Rollbacks of this manifest counted so far.
  int64_t Count = 0;
  /// Later runs skip this manifest.
  bool Quarantined = false;
};

enum class RollbackCause {
  /// The app failed inside its start-up window: quarantined at once.
  AppCrashed,
  /// The launcher ended before the update was confirmed: one strike.
  NotConfirmed,
};

/// The entries of the quarantine file, newest first, without those older than 30 days and
/// beyond the 20 newest. Never fails: a missing file reads as empty, an unreadable one as
/// empty with a "warning: " line (the next write replaces it).
std::vector<quarantineEntry> readQuarantine(std::string_view installDir,
                                            FileOps& fs = realFileOps(),
                                            const Clock& clock = systemClock());

/// Replaces the quarantine file whole (temporary file beside it, flushed, 0644, renamed),
/// after dropping what readQuarantine would drop; an empty list removes the file. The
/// error is the failing file operation's own; no temporary file is left behind.
Status writeQuarantine(std::string_view installDir, std::vector<quarantineEntry> entries,
                       FileOps& fs = realFileOps(), const Clock& clock = systemClock());

/// The entry that quarantines `manifestSHA`, or null.
const quarantineEntry* findQuarantined(const std::vector<quarantineEntry>& entries,
                                       std::string_view manifestSHA);

/// Counts the rollback of the update `s` (its record) against its manifest, and
/// quarantines the manifest when `cause` or the strikes say so. `reason` is kept in the
/// entry. Records without a manifest digest, or with nothing to roll back, are not counted.
/// Problems are log lines only.
void recordRollback(std::string_view installDir, const updateState& s, RollbackCause cause,
                    std::string_view reason, FileOps& fs = realFileOps(),
                    const Clock& clock = systemClock());

/// Drops the entry of a manifest whose update was confirmed: it works on this machine.
/// Problems are log lines only.
void forgetRollbacks(std::string_view installDir, std::string_view manifestSHA,
                     FileOps& fs = realFileOps(), const Clock& clock = systemClock());

/// "2.0.0", or "(version unknown)" for an empty version: how log lines name a release.
std::string releaseName(std::string_view version);

}  // namespace tarn
