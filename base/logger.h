#pragma once
// The one process logger: "2006/01/02 15:04:05 message\n" per line, each line formatted
// completely and written with one write per target under a lock, so lines from several
// threads never interleave. Targets are written in order (standard error, then the log
// file) and a failing target stops the line there.

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/gofmt.h"

namespace tarn {

/// Writes all of `data` or reports failure.
using LogSink = std::function<bool(std::string_view data)>;

class Logger {
 public:
  /// Writes one line (a newline is added unless `message` ends with one).
  void log(std::string_view message);
  template <typename... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    log(fmt::format(format, std::forward<Args>(args)...));
  }
  /// Replaces the targets (initially standard error alone).
  void setSinks(std::vector<LogSink> sinks);
  /// Replaces the time source of the prefix (tests).
  void setNow(std::function<SysTime()> now);

 private:
  std::mutex mu_;
  std::vector<LogSink> sinks_;
  bool sinksSet_ = false;
  std::function<SysTime()> now_;
};

/// The process logger.
Logger& logger();

/// A sink writing to the standard error stream.
LogSink stderrSink();

}  // namespace tarn
