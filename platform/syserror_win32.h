#pragma once
// Windows-side helpers shared by the platform's *_win32 files: UTF-8 <-> UTF-16 at the API
// boundary, and error values for failed Win32 calls worded like Go's os.PathError /
// os.LinkError ("open C:\x: The system cannot find the file specified.").

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn::win32 {

/// UTF-16 for the wide APIs; invalid UTF-8 is replaced (U+FFFD) rather than refused.
std::wstring widen(std::string_view utf8);
/// UTF-8 for texts and JSON; unpaired surrogates are replaced (U+FFFD).
std::string narrow(std::wstring_view utf16);

/// A path for the wide file APIs. Absolute paths of 248 characters or more are turned into
/// the "\\?\" form, which lifts the MAX_PATH limit (that form takes no '/' and no "..").
std::wstring widePath(std::string_view utf8);

/// The system's English text for a Win32 error code, without the trailing line break.
std::string errorText(uint32_t code);

/// True for the codes that mean "does not exist".
bool isNotFoundCode(uint32_t code);

/// "<op> <path>: <errorText>", marked not-found for a missing file or path.
Error pathError(std::string_view op, std::string_view path, uint32_t code);

/// "<op> <from> <to>: <errorText>".
Error linkError(std::string_view op, std::string_view from, std::string_view to, uint32_t code);

/// "<op>: <errorText>" for calls that name no path.
Error callError(std::string_view op, uint32_t code);

}  // namespace tarn::win32
