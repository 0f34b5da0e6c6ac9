// The Asio side of the shared runtime (runtime.h): its executor, tasks that can be aborted from
// another thread, and the one primitive by which a thread wakes waiting coroutines (Notifier).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime.h"

namespace norvale::runtime {

// The shared io_context and an executor on it (builds the runtime on first call).
asio::io_context& context();
asio::any_io_executor handle();

// A task that another thread can stop. abort() cancels the wait the task is in (posted to the
// task's strand, where the task runs) and makes every later report() a no-op; a report() that
// began before abort() finishes first, so an outcome is either queued before the abort or never.
class AbortHandle : public Stoppable, public std::enable_shared_from_this<AbortHandle> {
 public:
  explicit AbortHandle(asio::any_io_executor strand) : strand_(std::move(strand)) {}
  void abort() override;
  bool aborted() const;
  // Runs `report` unless the task has been aborted; returns whether it ran.
  bool report(const std::function<void()>& report);

  asio::cancellation_signal& signal() { return signal_; }
  const asio::any_io_executor& strand() const { return strand_; }

 private:
  mutable std::mutex mu_;
  bool aborted_ = false;
  asio::cancellation_signal signal_;
  asio::any_io_executor strand_;
};

using TaskBody = std::function<asio::awaitable<void>(std::shared_ptr<AbortHandle>)>;

// Starts `body` on a fresh strand of `base`; the handle can abort it. The task holds its own
// reference to the handle.
std::shared_ptr<AbortHandle> spawn_task(const asio::any_io_executor& base, TaskBody body);

// Starts a task nobody will abort on a fresh strand of `base`.
void spawn_detached(const asio::any_io_executor& base, std::function<asio::awaitable<void>()> body);

// Wakes coroutines that wait for a change announced by any thread, in one hop: notify() posts
// each waiter's resumption to the waiter's own executor. A waiter reads version() before it
// checks its condition and then waits for a change from that version, so a notify that comes
// between the check and the wait is never missed. Thread-safe; any number of waiters.
class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  uint64_t version() const;
  // Returns once the version differs from `seen` (at once when it already does). Cancelling the
  // caller ends the wait.
  asio::awaitable<void> wait_change(uint64_t seen);
  void notify();

 private:
  // One per waiting coroutine, in its frame; the dummy int is what Asio 1.22's channels need.
  using Waiter = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
  struct Registration;

  mutable std::mutex mu_;
  uint64_t version_ = 0;
  std::vector<Waiter*> waiters_;  // guarded by mu_
};

}  // namespace norvale::runtime
