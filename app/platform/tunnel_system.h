// The system's VPN configurations and tunnels, as the application's protection controller uses
// them: the stand-in for the platform's tunnel-provider managers and their connections.
//
//   TunnelSystem      loads every configuration of the application, or makes a new one.
//   TunnelManager     one configuration: a local copy of its fields (changes take effect when
//                     saved) and load / save / remove against the system's preferences.
//   TunnelConnection  the tunnel of a configuration: its status, start with options, stop, and
//                     provider messages to the running extension.
//
// Methods are called on the main loop; completions, message replies and status changes come on
// a thread of the system's, never on the main loop: callers hop back before they touch their
// state (the awaitable forms below do that). Every status change posts
// "NEVPNStatusDidChange" on the notification bus with the connection as the object.
//
// Statuses are the platform's numbers 0–5 (TunnelStatus); a newer system may report others.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/platform_error.h"
#include "platform/task.h"

namespace norvale::app::platform {

using Bytes = std::vector<uint8_t>;

namespace TunnelStatus {
inline constexpr int invalid = 0;
inline constexpr int disconnected = 1;
inline constexpr int connecting = 2;
inline constexpr int connected = 3;
inline constexpr int reasserting = 4;
inline constexpr int disconnecting = 5;
// Up, or coming up by itself: a start leaves such a tunnel as it is.
inline constexpr bool isUpOrComingUp(int status) {
  return status == connected || status == connecting || status == reasserting;
}
}  // namespace TunnelStatus

// Posted on the bus after every status change, with the TunnelConnection as the object.
inline constexpr std::string_view vpnStatusDidChangeNotification = "NEVPNStatusDidChange";

// The error domain of the tunnel stand-ins, and its codes.
inline constexpr std::string_view tunnelErrorDomain = "TunnelErrorDomain";
namespace TunnelErrorCode {
inline constexpr int configurationInvalid = 1;
inline constexpr int configurationDisabled = 2;
inline constexpr int connectionFailed = 3;
inline constexpr int configurationStale = 4;
inline constexpr int configurationReadWriteFailed = 5;
inline constexpr int unknown = 6;
}  // namespace TunnelErrorCode

enum class InterfaceTypeMatch { any, ethernet, wiFi, cellular };

// A rule of the automatic connection ("on demand").
struct OnDemandRule {
  enum class Action { connect, disconnect, evaluateConnection, ignore };
  Action action = Action::connect;
  InterfaceTypeMatch interfaceTypeMatch = InterfaceTypeMatch::any;
  bool operator==(const OnDemandRule&) const = default;
};

struct TunnelProtocol {
  // A tunnel provider (a packet-tunnel extension) or another kind of VPN protocol.
  enum class Kind { tunnelProvider, other };
  Kind kind = Kind::tunnelProvider;
  std::string providerBundleIdentifier;
  std::string serverAddress;
  bool operator==(const TunnelProtocol&) const = default;
};

struct TunnelConfiguration {
  std::optional<std::string> localizedDescription;
  std::optional<TunnelProtocol> protocolConfiguration;
  bool isEnabled = false;
  bool isOnDemandEnabled = false;
  std::vector<OnDemandRule> onDemandRules;  // empty: none

  bool isTunnelProvider() const {
    return protocolConfiguration && protocolConfiguration->kind == TunnelProtocol::Kind::tunnelProvider;
  }
  // The system reconnects a stopped tunnel by itself: enabled, on demand, with a connect rule for
  // any interface.
  bool onDemandArmed() const;
  bool operator==(const TunnelConfiguration&) const = default;
};

// Start options: text keys, Bool ("boolean number") or text values.
using TunnelOptionValue = std::variant<bool, std::string>;
using TunnelOptions = std::map<std::string, TunnelOptionValue, std::less<>>;

class TunnelConnection {
 public:
  using ResponseHandler = std::function<void(std::optional<Bytes>)>;

  virtual ~TunnelConnection() = default;
  // From any thread.
  virtual int status() const = 0;
  // Asks the system to start the tunnel; an error when it refuses at once.
  virtual std::optional<PlatformError> startTunnel(const TunnelOptions& options) = 0;
  virtual void stopTunnel() = 0;
  // Only a tunnel-provider session carries provider messages.
  virtual bool isProviderSession() const = 0;
  // Sends `message` to the running provider; an error when it cannot be sent. The handler (may
  // be empty) gets the reply, or none, on a system thread — or never, if the provider never
  // answers.
  virtual std::optional<PlatformError> sendProviderMessage(const Bytes& message, ResponseHandler handler) = 0;
};

class TunnelManager {
 public:
  using Completion = std::function<void(std::optional<PlatformError>)>;

  virtual ~TunnelManager() = default;
  // This object's copy of the configuration; thread-safe.
  TunnelConfiguration configuration() const;
  void setConfiguration(TunnelConfiguration configuration);
  // Edits the copy in place.
  void edit(const std::function<void(TunnelConfiguration&)>& change);

  // Replaces the copy with the stored configuration.
  virtual void loadFromPreferences(Completion done) = 0;
  // Stores the copy (creating the configuration the first time).
  virtual void saveToPreferences(Completion done) = 0;
  virtual void removeFromPreferences(Completion done) = 0;
  // None when the system gives the configuration no connection.
  virtual std::shared_ptr<TunnelConnection> connection() const = 0;

 protected:
  mutable std::mutex configMu_;
  TunnelConfiguration config_;
};

class TunnelSystem {
 public:
  using LoadAllCompletion = std::function<void(std::vector<std::shared_ptr<TunnelManager>>, std::optional<PlatformError>)>;

  virtual ~TunnelSystem() = default;
  // A new configuration of the application, not stored until saved.
  virtual std::shared_ptr<TunnelManager> makeManager() = 0;
  // Every stored configuration of the application, in the system's order.
  virtual void loadAllFromPreferences(LoadAllCompletion done) = 0;
};

// Awaitable forms: they resume on the main loop.
struct LoadedManagers {
  std::vector<std::shared_ptr<TunnelManager>> managers;
  std::optional<PlatformError> error;
};
Task<LoadedManagers> loadAllManagers(std::shared_ptr<TunnelSystem> system);
Task<std::optional<PlatformError>> loadManager(std::shared_ptr<TunnelManager> manager);
Task<std::optional<PlatformError>> saveManager(std::shared_ptr<TunnelManager> manager);
Task<std::optional<PlatformError>> removeManager(std::shared_ptr<TunnelManager> manager);
// Asks every manager to remove its configuration at once, and resumes when all have answered,
// with their errors in the managers' order (at once for none).
Task<std::vector<std::optional<PlatformError>>> removeManagersTogether(
    std::vector<std::shared_ptr<TunnelManager>> managers);

// A provider message as bytes (UTF-8, no terminator), and a reply as text: none when the reply is
// missing or not valid UTF-8 (an empty reply is valid, empty text).
Bytes messageBytes(std::string_view text);
std::optional<std::string> replyText(const std::optional<Bytes>& reply);
bool isValidUtf8(std::string_view text);

}  // namespace norvale::app::platform
