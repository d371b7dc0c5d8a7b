#pragma once
// Wall clock and sleeping behind one seam, so tests can move time without waiting.

#include "base/gofmt.h"

namespace tarn {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime now() const = 0;
  virtual void sleep(Nanos d) const = 0;
};

/// The real clock (system time, real sleeps).
const Clock& systemClock();

}  // namespace tarn
