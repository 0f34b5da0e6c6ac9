// The stop of the identity work: raised once (by the core's shutdown, or by whoever cancels the
// identity work) and never lowered. The identity service's waits watch it: a sleep between
// enrollment calls ends at once, and a control-plane call in progress is abandoned, its
// connection closed. Work that is not a wait (key generation, installing and saving a leaf) is
// never cut by it.
// Thread-safe; shared by the identity service, the requests it hands its enrollment transport
// and the control-plane calls those make.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace norvale::identity {

class StopSignal {
 public:
  class Registration;

  // Raises the stop; later calls change nothing.
  void raise();
  bool raised() const;
  // Waits `ms` milliseconds unless the stop is raised first; true when the whole time passed.
  bool wait_for(uint64_t ms) const;
  // Runs `on_raise` once when the stop is raised while the registration lives, or at once on this
  // thread when it already was. The callback runs under the signal's lock: it must neither block
  // nor call back into the signal. Once the registration is gone it never runs.
  [[nodiscard]] Registration on_raise(std::function<void()> on_raise);

  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class StopSignal;
    Registration(StopSignal* signal, uint64_t id) : signal_(signal), id_(id) {}
    void release();
    StopSignal* signal_ = nullptr;
    uint64_t id_ = 0;
  };

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;  // by registration
};

}  // namespace norvale::identity
