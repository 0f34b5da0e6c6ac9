// Unbounded multi-producer, single-consumer queues between the core's threads.
// Channel<T>: senders are copyable handles; the one receiver drains without waiting or waits
// with a time-out, and learns when every sender is gone. A send to a channel whose receiver is
// gone reports false and drops the value; nobody ever blocks on a send.
// The wake channel carries no data: many wakes before one receive count as one, so a wake on a
// channel that already holds one costs a single atomic exchange.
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

struct WakeState : Base {
  std::atomic<bool> pending{false};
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

class WakeSender : public detail::SenderHandle<detail::WakeState> {
 public:
  using SenderHandle::SenderHandle;
  // One wake; a wake already waiting absorbs it. False when the receiver is gone.
  bool wake() const {
    auto* s = s_.get();
    if (!s || !s->receiver_alive.load(std::memory_order_acquire)) return false;
    if (s->pending.exchange(true, std::memory_order_acq_rel)) return true;
    {
      // Taking the lock orders this wake after a receiver's check of `pending`, so the receiver
      // cannot miss it between that check and its wait.
      std::lock_guard lock(s->mu);
    }
    s->cv.notify_one();
    return true;
  }
};

class WakeReceiver {
 public:
  WakeReceiver() = default;
  explicit WakeReceiver(std::shared_ptr<detail::WakeState> s) : s_(std::move(s)) {}
  WakeReceiver(WakeReceiver&&) noexcept = default;
  WakeReceiver& operator=(WakeReceiver&&) noexcept = default;
  ~WakeReceiver() {
    if (s_) s_->receiver_alive.store(false, std::memory_order_release);
  }

  // Waits at most `timeout_ms` for a wake and takes it (with every wake sent before it).
  // Disconnected when no wake is waiting and every sender is gone.
  RecvStatus recv_timeout(uint64_t timeout_ms) {
    std::unique_lock lock(s_->mu);
    const bool ready = s_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      return s_->pending.load(std::memory_order_acquire) || s_->senders.load(std::memory_order_acquire) == 0;
    });
    if (s_->pending.exchange(false, std::memory_order_acq_rel)) return RecvStatus::Ready;
    return ready ? RecvStatus::Disconnected : RecvStatus::TimedOut;
  }

  // Takes every wake already sent; true when there was one.
  bool drain() { return s_->pending.exchange(false, std::memory_order_acq_rel); }

 private:
  std::shared_ptr<detail::WakeState> s_;
};

inline std::pair<WakeSender, WakeReceiver> open_wake() {
  auto s = std::make_shared<detail::WakeState>();
  return {WakeSender(s), WakeReceiver(s)};
}

}  // namespace norvale::channel
