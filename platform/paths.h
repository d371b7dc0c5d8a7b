#pragma once
// Lexical path helpers for native paths ('/' here; '\\' and drive letters on Windows).

#include <string>
#include <string_view>

namespace tarn::paths {

extern const char kSeparator;

/// Lexical cleaning: repeated separators collapsed, "." removed, ".." resolved, no trailing
/// separator, "" becomes ".".
std::string clean(std::string_view p);
/// Joins with one separator and cleans; empty parts are skipped.
std::string join(std::string_view a, std::string_view b);
std::string join(std::string_view a, std::string_view b, std::string_view c);
bool isAbs(std::string_view p);
/// Absolute and cleaned, relative paths taken from the current directory.
std::string abs(std::string_view p);
std::string base(std::string_view p);
std::string dir(std::string_view p);
/// Replaces every '/' with the native separator.
std::string fromSlash(std::string_view p);
/// Replaces every native separator with '/'.
std::string toSlash(std::string_view p);
/// True when two names on disk denote the same file name (case-insensitive on Windows).
bool sameName(std::string_view a, std::string_view b);
/// A key for sets of names or relative paths: nameKey(a) == nameKey(b) exactly when
/// sameName(a, b).
std::string nameKey(std::string_view name);

}  // namespace tarn::paths
