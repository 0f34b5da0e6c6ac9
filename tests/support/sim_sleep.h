// Virtual time for coroutine tests: sleepers wait until a test advances the clock past their
// deadline. Drive the io_context from the test thread (poll) so every step is deterministic.
// Sleepers must run on a strand (runtime::spawn_task and dial tasks do).
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>

#include "dial.h"
#include "runtime_asio.h"

namespace norvale::testing {

class SimSleep {
 public:
  uint64_t now() const;
  // Moves the clock forward and wakes every sleeper whose deadline has come.
  void advance(uint64_t ms);
  asio::awaitable<void> sleep(uint64_t ms);
  // A dial::Sleep on this clock (copies share it).
  dial::Sleep sleeper();

 private:
  struct State {
    std::mutex mu;
    uint64_t now = 0;
    runtime::Notifier changed;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace norvale::testing
