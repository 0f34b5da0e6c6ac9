// The application's own view of a core object: mirror copies of the core's records and
// enumerations, the protocol of a core object (CoreBinding), the protocol of the host callbacks
// (CoreShellDelegate), the boot clock (ShellBootClock) and the factory of a real core
// (CoreFactory). Code that drives a core works with these types only; the adapters over the
// binding (core_adapters.h) are the one place that converts them to the binding's types.
//
// Three families share names here: the core's own types (namespace norvale), the binding's
// (norvale::bindings) and these mirrors (norvale::app). Enumerations keep the core's case order;
// each case also has a raw text, matched exactly (case-sensitive) when one is read back.
//
// Threads: CoreBinding operations may be called from any thread; resolve() is awaited by a task,
// which resumes on the main loop. CoreShellDelegate methods are called from the core's threads,
// several at once, so a delegate must be safe to call concurrently.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/clocks.h"
#include "platform/task.h"

namespace norvale::app {

using platform::Bytes;

// ---- Enumerations and their raw texts -----------------------------------------------------

enum class CorePlatform : uint8_t { android, ios, macos, windows };
enum class WakeSource : uint8_t { screenOn, systemWake, push, bg };
enum class CoreMode : uint8_t { dnsOnly, fullVpnActive };
// `protected` is a C++ keyword, so its case carries a trailing underscore.
enum class ProtectionState : uint8_t { protected_, portalPassthrough, failOpen, disabled, noInternet, awaitingSetup };
enum class SigScheme : uint8_t { rsaPssSha256, rsaPssSha384, ecdsaP256Sha256, ecdsaP384Sha384, ed25519, pkcs1Sha256 };

// The raw texts of an enumeration, one per case in case order.
template <class E>
struct RawValues;

template <>
struct RawValues<CorePlatform> {
  static constexpr std::array<std::string_view, 4> texts{"Android", "Ios", "Macos", "Windows"};
};
template <>
struct RawValues<WakeSource> {
  static constexpr std::array<std::string_view, 4> texts{"ScreenOn", "SystemWake", "Push", "Bg"};
};
template <>
struct RawValues<CoreMode> {
  static constexpr std::array<std::string_view, 2> texts{"DnsOnly", "FullVpnActive"};
};
template <>
struct RawValues<ProtectionState> {
  static constexpr std::array<std::string_view, 6> texts{"Protected", "PortalPassthrough", "FailOpen",
                                                         "Disabled",  "NoInternet",        "AwaitingSetup"};
};
template <>
struct RawValues<SigScheme> {
  static constexpr std::array<std::string_view, 6> texts{"RsaPssSha256",    "RsaPssSha384", "EcdsaP256Sha256",
                                                         "EcdsaP384Sha384", "Ed25519",      "Pkcs1Sha256"};
};

template <class E>
constexpr std::string_view rawValue(E value) {
  return RawValues<E>::texts.at(static_cast<size_t>(value));
}

// The case whose raw text is exactly `text`; nothing for any other text.
template <class E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
  const auto& texts = RawValues<E>::texts;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// ---- Records ------------------------------------------------------------------------------

// The core's configuration, with the meanings of the core's own record; no validation here.
struct CoreConfig {
  std::vector<std::string> anycastServers;
  std::string discoveryDomain;
  Bytes clientCertDer;  // empty = no client certificate
  std::string persistDir;
  CorePlatform platform = CorePlatform::macos;
  std::vector<Bytes> caCertsDer;  // DER certificates of the pinned roots
  std::string deviceId;
  std::string appVersion;
  std::string osVersion;
  std::string apiHost;  // empty = the vendor's built-in API host
  bool warningCaTrusted = false;
  bool operator==(const CoreConfig&) const = default;
};

// One network path. Unlike the core's record it has no interface index: the adapter hands the
// core 0. Equal when all nine fields are, the lists element by element in order.
struct PathSnapshot {
  std::string networkId;
  bool satisfied = false;
  bool validated = false;
  bool captivePortal = false;
  bool expensive = false;
  bool constrained = false;
  std::string interfaceSignature;
  std::vector<std::string> dnsServers;
  std::vector<std::string> searchDomains;
  bool operator==(const PathSnapshot&) const = default;
};

// The core's device identity; `IdentityStatus{}` is the all-default record (no identity).
struct IdentityStatus {
  bool hasIdentity = false;
  std::string serial;
  int64_t expiresAtUnixMs = 0;
  bool serverRejected = false;
  bool keystoreWedged = false;
  bool operator==(const IdentityStatus&) const = default;
};

// One event of the core: its key as the name, and the rest as attributes.
struct TelemetryEvent {
  std::string name;
  std::map<std::string, std::string> attributes;
  uint64_t timestampMs = 0;  // boot-clock milliseconds
  bool operator==(const TelemetryEvent&) const = default;
};

// ---- Protocols ----------------------------------------------------------------------------

// The host callbacks, in the core's slot order. Refusals are results (empty bytes, false,
// nothing). Only signTls may throw: the adapter turns a throw into the empty signature, which
// the core takes as a keystore refusal. A conformer without a keystore keeps the defaults of the
// last three, which the core treats as failed identity steps.
class CoreShellDelegate {
 public:
  virtual ~CoreShellDelegate() = default;
  virtual void writePacket(const Bytes& packet) = 0;
  virtual bool protectSocket(int32_t fd) = 0;
  virtual Bytes signTls(const Bytes& data, SigScheme scheme) = 0;
  virtual void requestRevalidation(const std::string& reason) = 0;
  virtual void rebuildTun() = 0;
  virtual void restartService() = 0;
  virtual void applyState(ProtectionState state) = 0;
  virtual void emitEvent(const TelemetryEvent& event) = 0;
  virtual void persist(const std::string& key, const Bytes& value) = 0;
  virtual std::optional<Bytes> load(const std::string& key) = 0;
  virtual Bytes generateKeypair() { return {}; }
  virtual bool installIdentity(const Bytes& /*leafDer*/) { return false; }
  virtual bool deleteIdentity() { return false; }
};

// A core object, real (NativeCoreAdapter) or stand-in (StubCore). Each operation has the meaning
// of the core operation of the same name.
class CoreBinding {
 public:
  virtual ~CoreBinding() = default;
  // True for a real core behind the binding.
  virtual bool isNative() const = 0;
  virtual void attachTunFd(int32_t fd) = 0;
  virtual void detachTun() = 0;
  virtual void submitPacket(const Bytes& packet) = 0;
  virtual void onPathUpdate(const PathSnapshot& path) = 0;
  virtual void onWake(WakeSource source) = 0;
  virtual void onSleep() = 0;
  virtual void setProtectionEnabled(bool on) = 0;
  virtual void setMode(CoreMode mode) = 0;
  virtual void setWarningCaTrusted(bool trusted) = 0;
  virtual void onTlsInterceptionAdvisory(bool active) = 0;
  virtual void notePortalHost(const std::string& host) = 0;
  // The query is handed to the core when this is called; the task, awaited on the main loop,
  // resumes there with the DNS answer. It never fails: a core that cannot answer gives SERVFAIL.
  virtual platform::Task<Bytes> resolve(Bytes query) = 0;
  virtual bool isHealthy() = 0;
  virtual uint32_t identityTick(const std::vector<std::string>& resolvedIps) = 0;
  virtual IdentityStatus identityStatus() = 0;
  virtual void identityNoteServerRejected() = 0;
  virtual bool identityAdopt(const Bytes& leafDer, const std::string& serialHint, int64_t expiresHintUnixMs) = 0;
  virtual void shutdown() = 0;
};

// ---- Boot clock and factory ---------------------------------------------------------------

// Milliseconds since boot, counting time asleep: the core's boot clock, so these times compare
// with the times the core reports (event times, due times).
struct ShellBootClock {
  ShellBootClock() = delete;
  // The machine's boot clock.
  static uint64_t nowMs();
  // The boot clock of `clocks` (virtual in tests).
  static uint64_t nowMs(const platform::Clocks& clocks);
};

// Builds a real core for a host that embeds one in its own process; the menu-bar application
// itself never does.
struct CoreFactory {
  CoreFactory() = delete;
  // Always a new NativeCoreAdapter.
  static std::shared_ptr<CoreBinding> makeCore(const CoreConfig& config, std::shared_ptr<CoreShellDelegate> delegate);
};

}  // namespace norvale::app
