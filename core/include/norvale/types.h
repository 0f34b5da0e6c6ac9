// Records, enumerations and the host callback interface shared by every part of the core.
// Enumerations keep one case order everywhere: the core counts from 0, the binding's wire
// form from 1.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvale {

using Bytes = std::vector<uint8_t>;

enum class SigScheme : uint8_t {
  RsaPssSha256 = 0,
  RsaPssSha384 = 1,
  EcdsaP256Sha256 = 2,
  EcdsaP384Sha384 = 3,
  Ed25519 = 4,
  Pkcs1Sha256 = 5,
};

enum class ProtectionState : uint8_t {
  Protected = 0,
  PortalPassthrough = 1,
  FailOpen = 2,
  Disabled = 3,
  NoInternet = 4,
  AwaitingSetup = 5,
};

enum class CoreMode : uint8_t { DnsOnly = 0, FullVpnActive = 1 };

enum class Platform : uint8_t { Android = 0, Ios = 1, Macos = 2, Windows = 3 };

enum class WakeSource : uint8_t { ScreenOn = 0, SystemWake = 1, Push = 2, Bg = 3 };

// One event from the core to the host.
struct TelemetryEvent {
  std::string key;
  std::string message;
  uint32_t suppressed = 0;  // events of this key held back since the last one delivered
  uint64_t at_ms = 0;       // boot-clock milliseconds
  bool operator==(const TelemetryEvent&) const = default;
};

// One network-path state handed to the core.
struct PathSnapshot {
  std::string network_id;
  bool satisfied = false;
  bool validated = false;
  bool captive_portal = false;
  bool expensive = false;
  bool constrained = false;
  std::string interface_signature;
  uint32_t interface_index = 0;
  std::vector<std::string> dns_servers;
  std::vector<std::string> search_domains;
  bool operator==(const PathSnapshot&) const = default;
};

struct IdentityStatus {
  bool has_identity = false;
  std::string serial;
  int64_t expires_at_unix_ms = 0;
  bool server_rejected = false;
  bool keystore_wedged = false;
  bool operator==(const IdentityStatus&) const = default;
};

// The core's configuration, taken once at creation.
struct CoreConfig {
  std::vector<std::string> anycast_servers;
  std::string discovery_domain;
  Bytes client_cert_der;  // empty = none
  std::string persist_dir;
  Platform platform = Platform::Macos;
  std::vector<Bytes> ca_certs_der;
  std::string device_id;
  std::string app_version;
  std::string os_version;
  std::string api_host;
  bool warning_ca_trusted = false;
};

// The host's callback interface, in slot order. Implementations are called from several
// threads at once. Refusals are results (empty bytes, false, nullopt), never exceptions.
class ShellDelegate {
 public:
  virtual ~ShellDelegate() = default;
  virtual void write_packet(const Bytes& packet) = 0;
  virtual bool protect_socket(int32_t fd) = 0;
  virtual Bytes sign_tls(const Bytes& data, SigScheme scheme) = 0;
  virtual void request_revalidation(const std::string& reason) = 0;
  virtual void rebuild_tun() = 0;
  virtual void restart_service() = 0;
  virtual void apply_state(ProtectionState state) = 0;
  virtual void emit_event(const TelemetryEvent& event) = 0;
  virtual void persist(const std::string& key, const Bytes& value) = 0;
  virtual std::optional<Bytes> load(const std::string& key) = 0;
  virtual Bytes generate_keypair() = 0;
  virtual bool install_identity(const Bytes& leaf_der) = 0;
  virtual bool delete_identity() = 0;
};

using SharedDelegate = std::shared_ptr<ShellDelegate>;

}  // namespace norvale
