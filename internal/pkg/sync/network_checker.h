// NetworkChecker: decides when the network to the service counts as broken
// and calls back once it works again.
#pragma once

#include <functional>

#include "libs/core/error.h"

namespace orvane::sync {

class NetworkChecker {
 public:
  virtual ~NetworkChecker() = default;
  // Scores one outcome (success included); true when the network is judged
  // broken.
  virtual bool AccumulateCheck(const Error& err) = 0;
  // Adds a callback that runs, once per recovery, when the network is back.
  virtual void RegisterBrokenCallback(std::function<void()> callback) = 0;
};

}  // namespace orvane::sync
