// The two adapters that join the application's mirror types (core_binding.h) to the binding:
//   NativeCoreAdapter   a CoreBinding over the binding's core object, which it owns. Every call
//                       goes straight to the core on the caller's thread; the path's interface
//                       index is always 0. Texts reach the core as UTF-8 whatever their bytes:
//                       each ill-formed part becomes U+FFFD. Dropping the adapter releases its reference to the
//                       core object without shutting the core down: call shutdown() first.
//   FfiDelegateAdapter  the binding's ShellDelegate over an application CoreShellDelegate, which
//                       it keeps alive. A throwing signTls becomes the empty signature (a keystore
//                       refusal to the core); events arrive as name, attributes "message" and
//                       "suppressed" (decimal), and the core's time unchanged.
// Neither holds a lock: the core serialises what needs it, and the inner delegate must be safe
// to call from several core threads at once.
#pragma once

#include <memory>

#include "core_binding.h"
#include "norvale_core/core.h"

namespace norvale::app {

class FfiDelegateAdapter final : public bindings::ShellDelegate {
 public:
  explicit FfiDelegateAdapter(std::shared_ptr<CoreShellDelegate> inner);

  void writePacket(bindings::Bytes packet) override;
  bool protectSocket(int32_t fd) override;
  bindings::Bytes signTls(bindings::Bytes message, bindings::SigScheme scheme) override;
  void requestRevalidation(std::string reason) override;
  void rebuildTun() override;
  void restartService() override;
  void applyState(bindings::ProtectionState state) override;
  void emitEvent(bindings::TelemetryEvent event) override;
  void persist(std::string key, bindings::Bytes value) override;
  std::optional<bindings::Bytes> load(std::string key) override;
  bindings::Bytes generateKeypair() override;
  bool installIdentity(bindings::Bytes leafDer) override;
  bool deleteIdentity() override;

  const std::shared_ptr<CoreShellDelegate>& inner() const { return inner_; }

 private:
  const std::shared_ptr<CoreShellDelegate> inner_;
};

class NativeCoreAdapter final : public CoreBinding {
 public:
  // Creates the core object (the binding runs its one-time check first).
  NativeCoreAdapter(const CoreConfig& config, std::shared_ptr<CoreShellDelegate> delegate);

  bool isNative() const override { return true; }
  void attachTunFd(int32_t fd) override;
  void detachTun() override;
  void submitPacket(const Bytes& packet) override;
  void onPathUpdate(const PathSnapshot& path) override;
  void onWake(WakeSource source) override;
  void onSleep() override;
  void setProtectionEnabled(bool on) override;
  void setMode(CoreMode mode) override;
  void setWarningCaTrusted(bool trusted) override;
  void onTlsInterceptionAdvisory(bool active) override;
  void notePortalHost(const std::string& host) override;
  platform::Task<Bytes> resolve(Bytes query) override;
  bool isHealthy() override;
  uint32_t identityTick(const std::vector<std::string>& resolvedIps) override;
  IdentityStatus identityStatus() override;
  void identityNoteServerRejected() override;
  bool identityAdopt(const Bytes& leafDer, const std::string& serialHint, int64_t expiresHintUnixMs) override;
  void shutdown() override;

  // The binding's core object.
  bindings::Core& core() { return *core_; }

 private:
  std::unique_ptr<bindings::Core> core_;
};

// The conversions the adapters make, field by field and case for case.
bindings::CoreConfig toBinding(const CoreConfig& config);
bindings::PathSnapshot toBinding(const PathSnapshot& path);  // interface index 0
TelemetryEvent fromBinding(const bindings::TelemetryEvent& event);

}  // namespace norvale::app
