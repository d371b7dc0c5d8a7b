#pragma once
// Collects the process logger's lines for the lifetime of the object.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"

namespace tarn {

class LogCapture {
 public:
  LogCapture() {
    logger().setSinks({[this](std::string_view data) {
      // "2006/01/02 15:04:05 " before the message, a newline after it.
      constexpr size_t kStampLength = 20;
      std::string line(data.substr(std::min(kStampLength, data.size())));
      if (!line.empty() && line.back() == '\n') line.pop_back();
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
      return true;
    }});
  }
  ~LogCapture() { logger().setSinks({stderrSink()}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// The messages logged so far, without the time stamp.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tarn
