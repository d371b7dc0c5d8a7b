#pragma once
// A clock for tests: time stands still unless a test moves it, and sleeps are recorded
// instead of taken.

#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace tarn {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(SysTime t = SysTime(std::chrono::seconds(1'700'000'000))) : t_(t) {}

  SysTime now() const override {
    std::lock_guard lock(mu_);
    return t_;
  }
  void sleep(Nanos d) const override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
  }
  void set(SysTime t) {
    std::lock_guard lock(mu_);
    t_ = t;
  }
  void advance(Nanos d) {
    std::lock_guard lock(mu_);
    t_ += d;
  }
  std::vector<Nanos> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  SysTime t_;
  mutable std::vector<Nanos> sleeps_;
};

}  // namespace tarn
