// Unbounded multi-producer, single-consumer queues between the core's threads.
// Channel<T>: senders are copyable handles; the one receiver drains without waiting or waits
// with a time-out, and learns when every sender is gone. A send to a channel whose receiver is
// gone reports false and drops the value; nobody ever blocks on a send.
// The wake channel carries no data: many wakes before one receive count as one. A wake costs a
// system call only when the receiver sleeps and would not otherwise wake in time: a wake that
// finds one already pending, or the receiver awake (it looks at the flags before it sleeps),
// costs an atomic read or exchange. Two kinds: wake() asks for the receiver at once (a result
// is waiting); wake_coalesced() says only that state changed, and is served at the latest
// kCoalesceWindow after the receiver's previous drain, so a stream of them makes one receive
// per window instead of one each (the first after a quiet spell is served at once).
// HoldWakes gathers the wakes a thread sends while it delivers a burst of results, so that the
// receiver wakes once for the burst instead of once for its first item.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace norvale::channel {

enum class RecvStatus : uint8_t { Ready, TimedOut, Disconnected };

namespace detail {

// Sender bookkeeping common to both channel kinds.
struct Base {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<size_t> senders{0};
  std::atomic<bool> receiver_alive{true};

  void add_sender() { senders.fetch_add(1, std::memory_order_relaxed); }
  void drop_sender() {
    if (senders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }
};

template <typename Shared>
class SenderHandle {
 public:
  SenderHandle() = default;
  explicit SenderHandle(std::shared_ptr<Shared> s) : s_(std::move(s)) {
    if (s_) s_->add_sender();
  }
  SenderHandle(const SenderHandle& o) : SenderHandle(o.s_) {}
  SenderHandle(SenderHandle&& o) noexcept : s_(std::move(o.s_)) {}
  SenderHandle& operator=(SenderHandle o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~SenderHandle() {
    if (s_) s_->drop_sender();
  }
  explicit operator bool() const { return s_ != nullptr; }

 protected:
  std::shared_ptr<Shared> s_;
};

template <typename T>
struct Queue : Base {
  std::deque<T> items;  // guarded by mu
};

// What the wake receiver is doing, as senders see it.
enum SleepState : uint8_t {
  kAwake = 0,          // it looks at the flags before it sleeps again: no signal needed
  kSleepsCovered = 1,  // asleep, but up by the time a coalesced wake is due: only wake() signals
  kSleeps = 2,         // asleep: every first wake signals
};

struct WakeState : Base {
  std::atomic<bool> prompt{false};    // a wake() not yet taken
  std::atomic<bool> deferred{false};  // a wake_coalesced() not yet taken
  std::atomic<uint8_t> sleep{kAwake};

  void signal() {
    {
      // Taking the lock orders this signal after the receiver's last look at the flags: it is
      // either before that look (and sees the flag) or already waiting.
      std::lock_guard lock(mu);
    }
    cv.notify_one();
  }
};

}  // namespace detail

template <typename T>
class Sender : public detail::SenderHandle<detail::Queue<T>> {
  using Handle = detail::SenderHandle<detail::Queue<T>>;

 public:
  using Handle::Handle;
  // False (and the value dropped) when the receiver is gone or the sender is empty.
  bool send(T value) const {
    auto* s = this->s_.get();
    if (!s || !s->receiver_alive.load(std::memory_order_acquire)) return false;
    {
      std::lock_guard lock(s->mu);
      s->items.push_back(std::move(value));
    }
    s->cv.notify_one();
    return true;
  }
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::Queue<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!s_) return;
    s_->receiver_alive.store(false, std::memory_order_release);
    std::lock_guard lock(s_->mu);
    s_->items.clear();
  }

  // Appends every value queued so far to `out`, in order, under one lock.
  void drain_into(std::vector<T>& out) {
    std::lock_guard lock(s_->mu);
    out.reserve(out.size() + s_->items.size());
    for (T& item : s_->items) out.push_back(std::move(item));
    s_->items.clear();
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    return v;
  }

  // Waits at most `timeout_ms` for one value. Disconnected only once the queue is empty and
  // every sender is gone.
  RecvStatus recv_timeout(uint64_t timeout_ms, std::optional<T>& out) {
    std::unique_lock lock(s_->mu);
    const bool ready = s_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      return !s_->items.empty() || s_->senders.load(std::memory_order_acquire) == 0;
    });
    if (!s_->items.empty()) {
      out = std::move(s_->items.front());
      s_->items.pop_front();
      return RecvStatus::Ready;
    }
    return ready ? RecvStatus::Disconnected : RecvStatus::TimedOut;
  }

 private:
  std::shared_ptr<detail::Queue<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> open() {
  auto s = std::make_shared<detail::Queue<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

namespace detail {
struct HeldWakes;
// The innermost HoldWakes of this thread, if any.
inline thread_local HeldWakes* t_held = nullptr;
}  // namespace detail

// How long a coalesced wake may wait for the receiver, counted from its previous drain.
inline constexpr std::chrono::microseconds kCoalesceWindow{1'000};

// What a wake receiver does next; a pure function of its view, so that the rule can be checked
// on any times.
struct WakePlan {
  enum class Kind : uint8_t { Ready, TimedOut, Sleep };
  Kind kind = Kind::Sleep;
  std::chrono::steady_clock::time_point until{};  // Sleep: when to look again at the latest
  bool covered = false;  // Sleep: a coalesced wake sent meanwhile is due no earlier than `until`
};
// `limit`: the end of the caller's time-out; `last_drain`: the receiver's previous drain.
WakePlan plan_wake_wait(bool prompt, bool deferred, std::chrono::steady_clock::time_point now,
                        std::chrono::steady_clock::time_point limit,
                        std::chrono::steady_clock::time_point last_drain,
                        std::chrono::steady_clock::duration window = kCoalesceWindow);

class WakeSender : public detail::SenderHandle<detail::WakeState> {
 public:
  using SenderHandle::SenderHandle;
  // A wake that wants the receiver at once. False when the receiver is gone.
  bool wake() const {
    auto* s = s_.get();
    if (!s || !s->receiver_alive.load(std::memory_order_acquire)) return false;
    if (detail::t_held != nullptr && hold()) return true;
    // Whoever set the flag has seen to the receiver; it takes the flag (under the lock that
    // guards the data) only after this sender's data was published.
    if (s->prompt.load(std::memory_order_relaxed)) return true;
    if (s->prompt.exchange(true, std::memory_order_seq_cst)) return true;
    if (s->sleep.load(std::memory_order_seq_cst) != detail::kAwake) s->signal();
    return true;
  }
  // A wake that may wait out the coalescing window. False when the receiver is gone.
  bool wake_coalesced() const {
    auto* s = s_.get();
    if (!s || !s->receiver_alive.load(std::memory_order_acquire)) return false;
    if (s->deferred.load(std::memory_order_relaxed) || s->prompt.load(std::memory_order_relaxed)) return true;
    if (s->deferred.exchange(true, std::memory_order_seq_cst)) return true;
    if (s->sleep.load(std::memory_order_seq_cst) == detail::kSleeps) s->signal();
    return true;
  }

 private:
  friend struct detail::HeldWakes;
  // Leaves the wake to the thread's HoldWakes; false when it cannot take it.
  bool hold() const;
};

namespace detail {

struct HeldWakes {
  std::vector<std::shared_ptr<WakeState>> states;  // each once
};

}  // namespace detail

// While one lives on a thread, that thread's wake() calls are gathered and sent when it ends,
// once per receiver: results delivered in a burst reach their receiver with one wake. Nests.
class HoldWakes {
 public:
  HoldWakes() : outer_(detail::t_held) { detail::t_held = &held_; }
  ~HoldWakes() {
    detail::t_held = outer_;
    for (auto& state : held_.states) WakeSender(std::move(state)).wake();
  }
  HoldWakes(const HoldWakes&) = delete;
  HoldWakes& operator=(const HoldWakes&) = delete;

 private:
  detail::HeldWakes held_;
  detail::HeldWakes* outer_;
};

inline bool WakeSender::hold() const {
  auto& states = detail::t_held->states;
  for (const auto& held : states) {
    if (held == s_) return true;
  }
  try {
    states.push_back(s_);
  } catch (...) {
    return false;  // no room to remember it: sent at once instead
  }
  return true;
}

class WakeReceiver {
 public:
  WakeReceiver() = default;
  explicit WakeReceiver(std::shared_ptr<detail::WakeState> s) : s_(std::move(s)) {}
  WakeReceiver(WakeReceiver&&) noexcept = default;
  WakeReceiver& operator=(WakeReceiver&&) noexcept = default;
  ~WakeReceiver() {
    if (s_) s_->receiver_alive.store(false, std::memory_order_release);
  }

  // Waits at most `timeout_ms` until a wake is due (a coalesced one may be held back for the
  // rest of its window), without taking it. Disconnected when no wake is waiting and every
  // sender is gone.
  RecvStatus wait(uint64_t timeout_ms);

  // wait, then takes every wake sent so far.
  RecvStatus recv_timeout(uint64_t timeout_ms) {
    const RecvStatus status = wait(timeout_ms);
    if (status == RecvStatus::Ready) drain();
    return status;
  }

  // Takes every wake already sent (true when there was one) and starts a coalescing window.
  bool drain() {
    last_drain_ = std::chrono::steady_clock::now();
    const bool prompt = s_->prompt.exchange(false, std::memory_order_seq_cst);
    const bool deferred = s_->deferred.exchange(false, std::memory_order_seq_cst);
    return prompt || deferred;
  }

 private:
  std::shared_ptr<detail::WakeState> s_;
  std::chrono::steady_clock::time_point last_drain_{};
};

inline std::pair<WakeSender, WakeReceiver> open_wake() {
  auto s = std::make_shared<detail::WakeState>();
  return {WakeSender(s), WakeReceiver(s)};
}

}  // namespace norvale::channel
