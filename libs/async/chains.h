// Steps run one after another on a background thread.
#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace orvane::libs {

class ChainStatus {
 public:
  virtual ~ChainStatus() = default;
  // True once the chain has ended, early or after its last step.
  virtual bool IsStop() = 0;
  // Blocks until the chain has ended; returns at once afterwards.
  virtual void Wait() = 0;
};

// A step answers true to let the chain go on, false to end it.
using ChainRunner = std::function<bool()>;

// Starts one background thread that calls the runners in order and stops
// after the first that answers false. Returns at once. The caller may drop
// the status: the thread belongs to BackgroundThreads(). The process does not
// wait for a chain at exit; a caller ends its chain through the contexts its
// steps watch.
std::shared_ptr<ChainStatus> RunInChains(std::vector<ChainRunner> runners);

}  // namespace orvane::libs
