// An application core delegate that records what a core hands it, safe to call from the core's
// threads. signTls answers from a settable function (by default: the scheme's raw text).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core_binding.h"

namespace norvale::app::testing {

// Every record and the signer swap go through mu_, so a core's threads can call in while the test
// thread reads.
class RecordingCoreDelegate : public CoreShellDelegate {
 public:
  void writePacket(const Bytes& packet) override { add(packets_, packet); }
  bool protectSocket(int32_t) override { return false; }
  // The signer is copied under the lock and called after releasing it, so a signer that calls
  // setSigner or any recording method does not deadlock on the non-recursive mutex.
  Bytes signTls(const Bytes& data, SigScheme scheme) override {
    std::function<Bytes(const Bytes&, SigScheme)> signer;
    {
      std::lock_guard lock(mu_);
      signer = signer_;
    }
    if (signer) return signer(data, scheme);
    return platform::bytes_of(rawValue(scheme));
  }
  void requestRevalidation(const std::string&) override {}
  void rebuildTun() override {}
  void restartService() override {}
  void applyState(ProtectionState state) override { add(states_, state); }
  void emitEvent(const TelemetryEvent& event) override { add(events_, event); }
  void persist(const std::string&, const Bytes&) override {}
  // Always reports nothing stored, so a core sees no earlier persisted state; persist discards
  // what it is given.
  std::optional<Bytes> load(const std::string&) override { return std::nullopt; }

  void setSigner(std::function<Bytes(const Bytes&, SigScheme)> signer) {
    std::lock_guard lock(mu_);
    signer_ = std::move(signer);
  }
  // Each getter returns a copy taken under the lock, so the caller can inspect it while a core
  // keeps appending.
  std::vector<Bytes> packets() const { return get(packets_); }
  std::vector<ProtectionState> states() const { return get(states_); }
  std::vector<TelemetryEvent> events() const { return get(events_); }
  // Clears the records but leaves any installed signer in place.
  void clear() {
    std::lock_guard lock(mu_);
    packets_.clear();
    states_.clear();
    events_.clear();
  }

 private:
  template <class T>
  void add(std::vector<T>& to, T value) {
    std::lock_guard lock(mu_);
    to.push_back(std::move(value));
  }
  template <class T>
  std::vector<T> get(const std::vector<T>& from) const {
    std::lock_guard lock(mu_);
    return from;
  }

  mutable std::mutex mu_;
  std::function<Bytes(const Bytes&, SigScheme)> signer_;
  std::vector<Bytes> packets_;
  std::vector<ProtectionState> states_;
  std::vector<TelemetryEvent> events_;
};

}  // namespace norvale::app::testing
