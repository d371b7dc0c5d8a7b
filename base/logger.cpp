#include "base/logger.h"

#include <chrono>
#include <cstdio>

namespace tarn {

namespace {

bool writeStderr(std::string_view data) {
  if (std::fwrite(data.data(), 1, data.size(), stderr) != data.size()) return false;
  return std::fflush(stderr) == 0;
}

}  // namespace

LogSink stderrSink() {
  return [](std::string_view data) { return writeStderr(data); };
}

void Logger::log(std::string_view message) {
  std::lock_guard lock(mu_);
  const SysTime t = now_ ? now_() : std::chrono::time_point_cast<Nanos>(
                                        std::chrono::system_clock::now());
  std::string line = formatLogTimestamp(t);
  line += ' ';
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  if (!sinksSet_) {
    sinks_ = {stderrSink()};
    sinksSet_ = true;
  }
  for (const auto& sink : sinks_) {
    if (!sink(line)) break;
  }
}

void Logger::setSinks(std::vector<LogSink> sinks) {
  std::lock_guard lock(mu_);
  sinks_ = std::move(sinks);
  sinksSet_ = true;
}

void Logger::setNow(std::function<SysTime()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

Logger& logger() {
  static Logger instance;
  return instance;
}

}  // namespace tarn
