#pragma once
// Error values for failed POSIX calls, worded like Go's os.PathError / os.LinkError
// ("open /x: no such file or directory") because the launcher's messages embed them.

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarn {

/// The system's description of `err`, first letter lower-cased ("no such file or directory").
std::string errnoText(int err);

/// "<op> <path>: <errnoText>", marked not-found for ENOENT and ENOTDIR.
Error pathError(std::string_view op, std::string_view path, int err);

/// "<op> <from> <to>: <errnoText>", marked not-found for ENOENT and ENOTDIR.
Error linkError(std::string_view op, std::string_view from, std::string_view to, int err);

}  // namespace tarn
