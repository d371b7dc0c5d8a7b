#include "platform/clock.h"

#include <thread>

namespace tarn {

namespace {

class SystemClock final : public Clock {
 public:
  SysTime now() const override {
    return std::chrono::time_point_cast<Nanos>(std::chrono::system_clock::now());
  }
  void sleep(Nanos d) const override { std::this_thread::sleep_for(d); }
};

}  // namespace

const Clock& systemClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace tarn
