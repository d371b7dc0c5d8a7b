#pragma once
// Process-level services: the environment, the running executable, the fatal exit.

#include <optional>
#include <string>

namespace tarn {

/// The value of an environment variable, or nullopt when it is not set.
std::optional<std::string> getEnv(const std::string& name);

/// The path of the running executable, or nullopt when the system cannot tell.
std::optional<std::string> executablePath();

/// A text trace of the calling thread's stack, cut at `limit` bytes.
std::string currentStackTrace(size_t limit);

/// Ends the process at once with `status`: no exit handlers, no destructors.
[[noreturn]] void exitNow(int status);

}  // namespace tarn
