#pragma once
// Starting the application and waiting for it to end.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace tarn {

struct WaitResult {
  /// The exit code; -1 when the program did not exit normally (killed by a signal) or the
  /// wait itself failed.
  int64_t exitCode = -1;
  /// None after exit code 0; otherwise "exit status N", "signal: killed", or the failed
  /// wait's error.
  std::optional<Error> err;
};

/// "exit status 3"; from 65536 on in hexadecimal: "exit status 0xc0000005".
std::string exitStatusText(int64_t code);

/// A started program. Destroying it neither stops nor waits for the program.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int64_t pid() const = 0;
  /// Blocks until the program ends. Safe to call from any thread and more than once (later
  /// calls return the first result). The object must outlive a wait in progress.
  virtual WaitResult wait() = 0;
};

class ProcessOps {
 public:
  virtual ~ProcessOps() = default;
  /// Starts `exe` with no arguments beyond its own name, in `workDir`, with this process's
  /// standard streams and environment. A relative `exe` with a directory part is taken from
  /// `workDir`; a bare name is looked up on PATH (never implicitly in the current directory).
  virtual Result<std::unique_ptr<ChildProcess>> start(const std::string& exe,
                                                      const std::string& workDir) = 0;
};

/// The real process starter.
ProcessOps& realProcessOps();

/// realProcessOps().start(exe, workDir).
Result<std::unique_ptr<ChildProcess>> startProcess(const std::string& exe,
                                                   const std::string& workDir);

}  // namespace tarn
