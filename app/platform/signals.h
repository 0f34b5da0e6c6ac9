// Termination requests (SIGTERM, SIGINT, SIGHUP) delivered as calls instead of asynchronous
// signal handlers, so the application can log, flush and leave its main loop normally.
//
// block() must run first in main, before any thread starts: threads inherit the blocked mask,
// so no thread can be killed by these signals. A TerminationSignals object then waits for them
// on a thread of its own and calls the handler there for each one.
#pragma once

#include <functional>
#include <thread>

namespace norvale::app::platform {

class TerminationSignals {
 public:
  static void block();

  explicit TerminationSignals(std::function<void(int signal)> handler);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  std::function<void(int)> handler_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace norvale::app::platform
