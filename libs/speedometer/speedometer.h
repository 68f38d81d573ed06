// Bytes per second over the last five seconds.
//
// Counts go into one-second slots on a ring of five. The speed is the
// average over the completed seconds still on the ring; the second now
// running is not counted until it is over. A speedometer may pass every
// count on to a parent (a task's meter feeding a whole-transfer meter).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "libs/clock/clock.h"

namespace orvane::libs {

class Speedometer {
 public:
  virtual ~Speedometer() = default;
  // Zeroes every slot.
  virtual void Reset() = 0;
  // Bytes per second over the completed seconds of the last five; 0 when none.
  virtual int64_t Speed() = 0;
  // Adds bytes to the current second (and to the parent). True when this
  // call opened a new one-second slot.
  virtual bool Store(int64_t increase) = 0;
};

// Stands in where no rate is wanted: stores nothing, reads 0.
class DummySpeedCounter : public Speedometer {
 public:
  void Reset() override {}
  int64_t Speed() override { return 0; }
  bool Store(int64_t) override { return false; }
};

namespace speedometer {
// A new speedometer; every Store also goes to `parent` when one is given.
std::shared_ptr<Speedometer> New(std::shared_ptr<Speedometer> parent = nullptr,
                                 std::shared_ptr<Clock> clock = RealClock());
}  // namespace speedometer

}  // namespace orvane::libs
