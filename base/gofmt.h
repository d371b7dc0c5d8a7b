#pragma once
// The text forms the launcher's messages use: quoted strings, short durations and
// RFC 3339 timestamps, written exactly as the log and error formats expect them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn {

using Nanos = std::chrono::nanoseconds;
using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

/// Double-quoted text with backslash escapes ("%q"): \" \\ \a \b \f \n \r \t \v, \xNN for
/// invalid UTF-8 bytes, \uNNNN / \UNNNNNNNN for non-printable runes; printable UTF-8 kept.
std::string quote(std::string_view s);

/// Short duration form ("%v"): 0s, 1.5ms, 2µs, 15s, 1h2m3.5s, -2s.
std::string formatDuration(Nanos d);

/// Go's duration syntax ("300ms", "-1.5h", "2h45m", "0"; units ns, us, µs, ms, s, m, h)
/// plus "d" for days of 24 hours ("30d", "1d12h"). Errors as Go words them:
/// time: invalid duration "x", time: missing unit in duration "1",
/// time: unknown unit "x" in duration "1x".
Result<Nanos> parseDuration(std::string_view s);

/// 2025-03-04T05:06:07Z: UTC, whole seconds.
std::string formatRFC3339(SysTime t);

/// Parses an RFC 3339 date-time (optional fraction, zone Z or ±hh:mm). Nullopt on failure.
std::optional<SysTime> parseRFC3339(std::string_view s);

/// "2025/03/04 05:06:07" in local time: the logger's prefix.
std::string formatLogTimestamp(SysTime t);

}  // namespace tarn
