// Where the stand-ins of system frameworks call back: a thread of their own, as the platform
// calls completion handlers on threads it owns. Code that touches main-actor state from such a
// callback without hopping to the main loop stops the process on its main-actor assertion,
// instead of racing.
//
// Deliveries are driven by the main loop, so that they follow its (virtual) time and keep their
// order: deliver(fn) runs fn on the system thread at the main loop's next turn, deliver_after at
// `delay` of the main loop's clock. The main loop waits while fn runs, so everything fn posts to
// the main loop runs right after it, before the loop's next timer. fn must never wait for the
// main loop. Deliveries still pending when the SystemThread is destroyed are dropped.
#pragma once

#include <memory>
#include <string>

#include "platform/runtime.h"

namespace norvale::app::platform {

class SystemThread {
 public:
  explicit SystemThread(std::string label = "platform.system");
  ~SystemThread();
  SystemThread(const SystemThread&) = delete;
  SystemThread& operator=(const SystemThread&) = delete;

  // From the main loop or any thread.
  void deliver(Job fn);
  TimerHandle deliver_after(Nanos delay, Job fn);
  // The calling thread is the system thread.
  bool is_current() const { return queue_->is_current(); }

 private:
  std::shared_ptr<SerialQueue> queue_;
};

}  // namespace norvale::app::platform
