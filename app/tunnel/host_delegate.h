// HostShellDelegate: the tunnel host's answers to a core's callbacks.
//   writePacket       the reply packet goes into the tunnel (the packet sink).
//   protectSocket     true: the tunnel carries only the DNS addresses, so the core's own sockets
//                     never loop through it.
//   identity          signTls, generateKeypair, installIdentity and deleteIdentity go to the
//                     keychain hooks when the host has them; without, they refuse.
//   applyState        kept as the last state; the state-change callback runs (outside the lock).
//   emitEvent         kept in a ring of the last 500 events, which "getEvents" renders.
//   persist / load    the CoreValueStore.
//   the rest          logged.
// Called on the core's threads, several at once; the lock guards the last state and the ring.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core_binding.h"
#include "identity/core_identity_hooks.h"
#include "support/support_log.h"
#include "tunnel/core_values.h"

namespace norvale::app::tunnel {

class HostShellDelegate final : public CoreShellDelegate {
 public:
  static constexpr size_t eventCapacity = 500;

  struct Parts {
    std::function<void(const Bytes&)> packetSink;
    std::shared_ptr<CoreValueStore> values;
    std::shared_ptr<identity::CoreIdentityHooks> hooks;  // none: identity callbacks refuse
    std::function<void()> stateChanged;
    support::SupportLogBuffer* log = nullptr;
  };

  explicit HostShellDelegate(Parts parts) : parts_(std::move(parts)) {}

  void writePacket(const Bytes& packet) override;
  bool protectSocket(int32_t) override { return true; }
  Bytes signTls(const Bytes& data, SigScheme scheme) override;
  void requestRevalidation(const std::string& reason) override;
  void rebuildTun() override;
  void restartService() override;
  void applyState(ProtectionState state) override;
  void emitEvent(const TelemetryEvent& event) override;
  void persist(const std::string& key, const Bytes& value) override;
  std::optional<Bytes> load(const std::string& key) override;
  Bytes generateKeypair() override;
  bool installIdentity(const Bytes& leafDer) override;
  bool deleteIdentity() override;

  std::optional<ProtectionState> lastState() const;
  // One line per event, oldest first: "<boot ms> <name>: <message>" (with " (+N suppressed)"
  // when some were), valid UTF-8.
  std::string eventsText() const;
  // A line of the host's own, kept with the core's events.
  void note(const std::string& name, const std::string& message, uint64_t bootMs);

 private:
  Parts parts_;
  mutable std::mutex mu_;
  std::optional<ProtectionState> lastState_;
  std::deque<TelemetryEvent> events_;
};

}  // namespace norvale::app::tunnel
