/*
 * Keeps a one-way stop flag. raise sets it under the lock, runs and drops every registered
 * callback, then wakes all waiters. wait_for sleeps on the condition variable until the flag is
 * raised or the time runs out. A Registration erases its callback when released, so each callback
 * runs at most once.
 */
#include "identity/stop.h"

#include <chrono>
#include <utility>

namespace norvale::identity {

void StopSignal::raise() {
  {
    std::lock_guard lock(mu_);
    if (raised_) return;
    raised_ = true;
    // Callbacks run under mu_, so one that calls raise, on_raise or releases a registration would
    // deadlock.
    for (auto& [id, callback] : callbacks_) callback();
    callbacks_.clear();
  }
  cv_.notify_all();
}

bool StopSignal::raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

bool StopSignal::wait_for(uint64_t ms) const {
  std::unique_lock lock(mu_);
  // The predicate result is true once raised, so the negation is true only on timeout.
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return raised_; });
}

StopSignal::Registration StopSignal::on_raise(std::function<void()> on_raise) {
  std::lock_guard lock(mu_);
  if (raised_) {
    on_raise();
    // The default Registration has a null signal_, so its release does nothing.
    return {};
  }
  const uint64_t id = next_id_++;
  callbacks_.emplace(id, std::move(on_raise));
  return Registration(this, id);
}

StopSignal::Registration::Registration(Registration&& other) noexcept
    : signal_(std::exchange(other.signal_, nullptr)), id_(other.id_) {}

StopSignal::Registration& StopSignal::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    release();
    signal_ = std::exchange(other.signal_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

StopSignal::Registration::~Registration() { release(); }

void StopSignal::Registration::release() {
  if (!signal_) return;
  std::lock_guard lock(signal_->mu_);
  signal_->callbacks_.erase(id_);
  signal_ = nullptr;
}

}  // namespace norvale::identity
