// A scripted TunnelSystem: the system's VPN preferences, tunnels and the packet-tunnel extension
// played in memory, for tests and for the application program until the tunnel host runs the real
// one. Everything it reports comes on its own system thread (platform/system_thread.h), driven by
// the main loop's clock, so scripts run on virtual time in tests.
//
//   Preferences  stored configurations in creation order, each with one connection that every
//                manager loaded for it shares. seedConfiguration() stores one as if it had been
//                saved earlier.
//   Calls        calls() lists every load-all, load, save and remove asked of it, in order, with
//                the configuration each save was given — the record of how a configuration came
//                to be what it is.
//   Failures     failNext(op, error) makes the next call(s) of an operation fail; setNeverCompletes
//                drops an operation's completion (a provider message: its reply) and its effect
//                (a start answers at once, so it has none to drop).
//   Secrets      the start option "wgConfig" carries the WireGuard private key: the start record
//                keeps only redactedSecret() of it, so no record, dump or test message holds the key.
//   Status       startTunnel runs the start script (default: connecting at once, connected 1 s
//                later), stopTunnel the stop script (disconnecting at once, disconnected 200 ms
//                later); runStatusScript plays any sequence, unknown numbers included. A new script
//                on a connection cancels the rest of the one before. Starting needs a stored,
//                enabled configuration; starting a tunnel that is up or coming up does nothing.
//   On demand    when a tunnel reaches "disconnected" and its stored configuration is armed (see
//                TunnelConfiguration::onDemandArmed) at the moment the on-demand delay (1 s) has
//                passed, the system starts it again without options — as the platform reconnects
//                a stopped tunnel while an automatic-connect rule is armed.
//   Extension    answers "getExtensionState" with its state name, "getEvents" with its event text
//                (none by default), records every message ("setWarningCaTrusted:…",
//                "identityRejected", …) and posts the cross-process "stateChanged" whenever its
//                state name changes, if a notifier is attached. A state script runs each time a
//                tunnel becomes connected.
// Configuration methods may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/cross_process_notifier.h"
#include "platform/observation.h"
#include "platform/system_thread.h"
#include "platform/tunnel_system.h"

namespace norvale::app::platform {

class ScriptedTunnelSystem final : public TunnelSystem, public std::enable_shared_from_this<ScriptedTunnelSystem> {
 public:
  using ConfigId = uint64_t;
  enum class Operation { loadAll, load, save, remove, start, message };
  struct StatusStep {
    Nanos after;  // after the step before (the first: after the script starts)
    int status;
  };
  struct StateStep {
    Nanos after;
    std::string state;
  };
  struct CallRecord {
    Operation op;                       // loadAll, load, save or remove
    ConfigId id;                        // 0 for loadAll and for a configuration not yet saved
    TunnelConfiguration configuration;  // what a save stores (empty for the others)
  };
  struct StartRecord {
    ConfigId id;
    TunnelOptions options;  // secret options as redactedSecret() gives them
    bool onDemand;          // started by the system's on-demand rule
  };

  static constexpr std::string_view stateChangedName = "com.norvale.Norvale.stateChanged";
  // Start options that hold secrets.
  static constexpr std::string_view secretOptionKeys[] = {"wgConfig"};
  // What a start record keeps of a secret option's text: its length and SHA-256, which tell two
  // texts apart without holding either.
  static std::string redactedSecret(std::string_view text);

  // `bus` must outlive the system.
  static std::shared_ptr<ScriptedTunnelSystem> create(NotificationBus& bus);
  ~ScriptedTunnelSystem() override;

  std::shared_ptr<TunnelManager> makeManager() override;
  void loadAllFromPreferences(LoadAllCompletion done) override;

  // ---- the system's preferences
  ConfigId seedConfiguration(TunnelConfiguration configuration, int status = TunnelStatus::disconnected);
  std::vector<ConfigId> configurationIds() const;
  std::optional<TunnelConfiguration> storedConfiguration(ConfigId id) const;
  std::shared_ptr<TunnelConnection> connectionOf(ConfigId id) const;
  // Managers loaded for the configuration from now on have no connection.
  void setConnectionless(ConfigId id, bool connectionless);
  // The configuration's connection is no tunnel-provider session (it carries no messages).
  void setProviderSession(ConfigId id, bool isProviderSession);

  // ---- failures
  void failNext(Operation op, PlatformError error, int times = 1);
  void setNeverCompletes(Operation op, bool never);

  // ---- status
  void setStartScript(std::vector<StatusStep> script);
  void setStopScript(std::vector<StatusStep> script);
  void runStatusScript(ConfigId id, std::vector<StatusStep> script);
  void setOnDemandDelay(Nanos delay);
  // Each load of one configuration answers this long after it is asked (default: at once).
  void setLoadDelay(Nanos delay);
  // An armed rule matched: the system starts the tunnel without options.
  void connectOnDemand(ConfigId id);
  std::vector<StartRecord> starts() const;
  size_t stopCount() const;
  std::vector<CallRecord> calls() const;

  // ---- the extension
  // `notifier` must outlive the system; nullptr detaches.
  void setCrossProcessNotifier(CrossProcessNotifier* notifier);
  void setExtensionState(std::string state);
  std::string extensionState() const;
  void setConnectedStateScript(std::vector<StateStep> script);
  void setEvents(std::optional<Bytes> events);
  // Every provider message received, as text, in order.
  std::vector<std::string> receivedMessages() const;
  void postStateChanged();

 private:
  class Connection;
  class Manager;
  struct Stored {
    TunnelConfiguration configuration;
    std::shared_ptr<Connection> connection;
    bool connectionless = false;
  };

  explicit ScriptedTunnelSystem(NotificationBus& bus);

  // Under mu_.
  std::optional<PlatformError> takeFailure(Operation op);
  bool neverCompletes(Operation op) const;
  void runScriptLocked(const std::shared_ptr<Connection>& connection, const std::vector<StatusStep>& script);

  // On the system thread.
  void applyStatus(const std::shared_ptr<Connection>& connection, uint64_t generation, int status);
  void setStatus(const std::shared_ptr<Connection>& connection, int status);
  void onDemandCheck(ConfigId id);

  // Called by managers and connections on the main loop.
  void load(std::shared_ptr<Manager> manager, TunnelManager::Completion done);
  void save(std::shared_ptr<Manager> manager, TunnelManager::Completion done);
  void remove(std::shared_ptr<Manager> manager, TunnelManager::Completion done);
  std::optional<PlatformError> start(const std::shared_ptr<Connection>& connection, const TunnelOptions& options,
                                     bool onDemand);
  void stop(const std::shared_ptr<Connection>& connection);
  std::optional<PlatformError> message(const std::shared_ptr<Connection>& connection, const Bytes& message,
                                       TunnelConnection::ResponseHandler handler);

  NotificationBus& bus_;
  SystemThread system_;
  mutable std::mutex mu_;
  std::map<ConfigId, Stored> stored_;
  ConfigId nextId_ = 1;
  std::map<Operation, std::vector<PlatformError>> failures_;
  std::map<Operation, bool> never_;
  std::vector<StatusStep> startScript_;
  std::vector<StatusStep> stopScript_;
  Nanos onDemandDelay_;
  Nanos loadDelay_{0};
  std::vector<StartRecord> starts_;
  size_t stops_ = 0;
  std::vector<CallRecord> calls_;
  CrossProcessNotifier* notifier_ = nullptr;
  std::string extensionState_ = "initializing";
  std::vector<StateStep> stateScript_;
  uint64_t stateGeneration_ = 0;
  std::optional<Bytes> events_;
  std::vector<std::string> messages_;
};

}  // namespace norvale::app::platform
