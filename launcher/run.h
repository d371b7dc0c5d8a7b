#pragma once

namespace tarn {

/// The launcher's entry: settings, logging, the run sequence. Returns the exit status
/// of a normal end; the fatal exit ends the process itself.
int launcherMain(int argc, char** argv);

}  // namespace tarn

#include <string>

namespace tarn {

/// The fatal exit: logs "[FATAL] launcher: <message>", writes the same bare line to
/// standard error, logs the stack trace and ends the process with status 1 at once.
[[noreturn]] void fatalExit(const std::string& message);

}  // namespace tarn
