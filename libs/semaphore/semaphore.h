// A counting semaphore whose units are taken and given back one at a time.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

namespace orvane::libs {

class Semaphore {
 public:
  virtual ~Semaphore() = default;
  // Takes n units, one at a time, each time waiting while all are in use. A
  // caller blocked here already holds the units it has taken so far. No
  // time-out, no cancellation. n should not exceed the capacity.
  virtual void Acquire(unsigned n) = 0;
  // Gives back n units, one at a time, each time waiting while none is in
  // use. Taking all units and giving them back waits until none is held.
  virtual void Release(unsigned n) = 0;
};

std::unique_ptr<Semaphore> NewSemaphore(unsigned capacity);

}  // namespace orvane::libs
