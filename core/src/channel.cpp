#include "channel.h"

#include <algorithm>

namespace norvale::channel {

WakePlan plan_wake_wait(bool prompt, bool deferred, std::chrono::steady_clock::time_point now,
                        std::chrono::steady_clock::time_point limit,
                        std::chrono::steady_clock::time_point last_drain,
                        std::chrono::steady_clock::duration window) {
  using Kind = WakePlan::Kind;
  if (prompt) return {Kind::Ready, {}, false};
  // A coalesced wake is due one window after the previous drain, or at once after a quiet spell.
  const auto due = last_drain + window;
  if (deferred && now >= due) return {Kind::Ready, {}, false};
  if (now >= limit) return {Kind::TimedOut, {}, false};
  const auto until = deferred ? std::min(limit, due) : limit;
  return {Kind::Sleep, until, until <= due};
}

RecvStatus WakeReceiver::wait(uint64_t timeout_ms) {
  using std::chrono::steady_clock;
  detail::WakeState& s = *s_;
  const auto limit = steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock lock(s.mu);
  for (;;) {
    const bool prompt = s.prompt.load(std::memory_order_seq_cst);
    const bool deferred = s.deferred.load(std::memory_order_seq_cst);
    if (!prompt && !deferred && s.senders.load(std::memory_order_acquire) == 0) return RecvStatus::Disconnected;
    const WakePlan plan = plan_wake_wait(prompt, deferred, steady_clock::now(), limit, last_drain_);
    if (plan.kind == WakePlan::Kind::Ready) return RecvStatus::Ready;
    if (plan.kind == WakePlan::Kind::TimedOut) return RecvStatus::TimedOut;
    s.sleep.store(plan.covered ? detail::kSleepsCovered : detail::kSleeps, std::memory_order_seq_cst);
    // A sender that found the receiver awake did not signal: look once more now that the sleep
    // is announced, and plan again when anything came.
    const bool came = s.prompt.load(std::memory_order_seq_cst) || s.deferred.load(std::memory_order_seq_cst) != deferred;
    if (!came) s.cv.wait_until(lock, plan.until);
    s.sleep.store(detail::kAwake, std::memory_order_seq_cst);
  }
}

}  // namespace norvale::channel
