#pragma once

namespace tarn {

/// The launcher's entry: settings, logging, the run sequence. Returns the exit status
/// of a normal end; the fatal exit ends the process itself.
int launcherMain(int argc, char** argv);

}  // namespace tarn
