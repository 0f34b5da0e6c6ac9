/*
 * Keeps a shared virtual clock: advance bumps the time and signals a Notifier, and each sleeper
 * rechecks its deadline on every signal.
 */
#include "support/sim_sleep.h"

namespace norvale::testing {

uint64_t SimSleep::now() const {
  std::lock_guard lock(state_->mu);
  return state_->now;
}

void SimSleep::advance(uint64_t ms) {
  {
    std::lock_guard lock(state_->mu);
    state_->now += ms;
  }
  state_->changed.notify();
}

asio::awaitable<void> SimSleep::sleep(uint64_t ms) {
  auto state = state_;
  uint64_t deadline = 0;
  {
    std::lock_guard lock(state->mu);
    deadline = state->now + ms;
  }
  for (;;) {
    // The version is read before the clock check, so an advance landing between the check and the
    // wait still counts as a change.
    const uint64_t seen = state->changed.version();
    {
      std::lock_guard lock(state->mu);
      if (state->now >= deadline) co_return;
    }
    co_await state->changed.wait_change(seen);
  }
}

dial::Sleep SimSleep::sleeper() {
  return [self = *this](uint64_t ms) mutable { return self.sleep(ms); };
}

}  // namespace norvale::testing
