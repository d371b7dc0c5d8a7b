#pragma once
// Process-level services: the environment, the running executable, the fatal exit.

#include <optional>
#include <string>
#include <vector>

namespace tarn {

/// The value of an environment variable, or nullopt when it is not set.
std::optional<std::string> getEnv(const std::string& name);

/// The command line as UTF-8 texts, the program name first. `argc`/`argv` are main's; on
/// Windows the texts come from the wide command line instead, which keeps every character.
std::vector<std::string> commandLineArgs(int argc, char** argv);

/// The path of the running executable, or nullopt when the system cannot tell.
std::optional<std::string> executablePath();

/// A text trace of the calling thread's stack, cut at `limit` bytes.
std::string currentStackTrace(size_t limit);

/// Ends the process at once with `status`: no exit handlers, no destructors.
[[noreturn]] void exitNow(int status);

}  // namespace tarn
