// Registrations and the lists that hold them.
//
// Subscription ends a registration when it is destroyed or reset; every observer API of the
// application (published values, the notification bus, clock listeners, cross-process names)
// hands one back. ObserverList<Args...> is the thread-safe list behind them: notify() calls,
// on the notifying thread, every observer registered when the call began and not ended since.
// An observer may end its own or another registration, or add one, from inside a call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace norvale::app::platform {

class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> end) : end_(std::move(end)) {}
  Subscription(Subscription&& other) noexcept : end_(std::exchange(other.end_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      end_ = std::exchange(other.end_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  // Ends the registration now; later calls do nothing.
  void reset() {
    if (auto end = std::exchange(end_, nullptr)) end();
  }
  explicit operator bool() const { return static_cast<bool>(end_); }

 private:
  std::function<void()> end_;
};

// Ends `inner` and clears `alive` together: deliveries already on their way to another thread
// check `alive` before they run, so none arrives after the subscription ended.
inline Subscription with_alive_flag(std::shared_ptr<std::atomic<bool>> alive, Subscription inner) {
  auto shared = std::make_shared<Subscription>(std::move(inner));
  return Subscription([alive = std::move(alive), shared] {
    *alive = false;
    shared->reset();
  });
}

template <class... Args>
class ObserverList {
 public:
  Subscription add(std::function<void(Args...)> observer) {
    auto entry = std::make_shared<Entry>();
    entry->fn = std::move(observer);
    {
      std::lock_guard lock(state_->mu);
      state_->entries.push_back(entry);
    }
    std::weak_ptr<State> weak = state_;
    return Subscription([weak, entry] {
      entry->alive = false;
      if (auto state = weak.lock()) {
        std::lock_guard lock(state->mu);
        std::erase(state->entries, entry);
      }
    });
  }

  void notify(Args... args) const {
    std::vector<std::shared_ptr<Entry>> copy;
    {
      std::lock_guard lock(state_->mu);
      copy = state_->entries;
    }
    for (const auto& entry : copy) {
      if (entry->alive) entry->fn(args...);
    }
  }

  bool empty() const {
    std::lock_guard lock(state_->mu);
    return state_->entries.empty();
  }

 private:
  struct Entry {
    std::function<void(Args...)> fn;
    std::atomic<bool> alive{true};
  };
  struct State {
    std::mutex mu;
    std::vector<std::shared_ptr<Entry>> entries;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace norvale::app::platform
