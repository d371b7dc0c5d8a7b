#include "platform/process.h"

#include <fmt/format.h>

namespace tarn {

std::string exitStatusText(int64_t code) {
  // Windows codes such as NTSTATUS values read better in hexadecimal.
  if (code >= 65536) return fmt::format("exit status 0x{:x}", code);
  return fmt::format("exit status {}", code);
}

Result<std::unique_ptr<ChildProcess>> startProcess(const std::string& exe,
                                                   const std::string& workDir) {
  return realProcessOps().start(exe, workDir);
}

}  // namespace tarn
