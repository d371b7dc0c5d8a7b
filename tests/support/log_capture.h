#pragma once
// Collects the process logger's messages (without their time stamps) for one scope.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"

namespace tarn {

class LogCapture {
 public:
  LogCapture() {
    logger().setSinks({[this](std::string_view line) {
      std::lock_guard lock(mu_);
      // "2006/01/02 15:04:05 " is 20 bytes; the newline goes too.
      std::string_view msg = line.substr(std::min<size_t>(20, line.size()));
      if (msg.ends_with('\n')) msg.remove_suffix(1);
      lines_.emplace_back(msg);
      return true;
    }});
  }
  ~LogCapture() { logger().setSinks({stderrSink()}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tarn
