// The TunnelSystem on Linux: the application's VPN configurations kept as files in its state
// folder, and the tunnel host program (app/tunnel) as the one tunnel every configuration starts.
//
// State folder (owner-only, 0700; files 0600):
//   configurations/<id>.json  one stored configuration each; ids grow, the system's order is
//                             theirs. A file that does not read is left out (and left alone).
//                             Only a save makes the folder (and its lock file): a load, a
//                             removal or a start finds a missing folder empty and leaves it so.
//   host/                     the host's own folder: "host.lock" (held by the running host),
//                             "host.pid", "host.sock" (its provider-message socket, 0600) and
//                             "host.log" (its output).
//
// Start launches the host by path with an argument vector ([program, "--state-dir", host
// folder, extra arguments…]) and the start options as one JSON object on its standard input,
// never on its command line: a WireGuard configuration carries a private key. Stop sends it
// SIGTERM. A host that an earlier run of the application started is found by its lock and
// stopped through its pid file.
//
// Status of every configuration's connection is the host's, polled on the system's thread:
// disconnected (no host), connecting (started, its socket not answering yet, or not accepting
// within the connect limit), connected (its socket answers), disconnecting (asked to stop,
// still running); a configuration not saved yet is invalid. Nothing the main loop calls waits
// on the host: the status is read under a lock that no look at the socket holds, and provider
// messages are taken only while connected and go over the socket on a thread of the system; a
// reply that does not come within the reply time-out (or before the system is destroyed)
// counts as none. On-demand rules are stored but not acted on: nothing runs on
// Linux that would reconnect a stopped tunnel (the protection controller re-engages itself).
// Completions, replies and status changes arrive on threads of the system, never on the main
// loop; status changes post "NEVPNStatusDidChange" with the connection as the object, and so
// does a load that hands out a connection to a host running already (its first status).
//
// Why the host is not there for the tunnel goes to `hostProblem`, on the system's thread: it
// could not be started; it ended without being asked to (its exit status when this process
// started it, and the last error it wrote to "host.log" since it started); or it has run for
// `answerLimit` without answering on its socket. Each reason is told once per episode: the same
// one is not told again (a retry failing the same way) until the host has answered. Whoever
// waits for a start learns its own reason all the same: `startProblem` hears each reason once
// per start, a retry failing the same way included.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/observation.h"
#include "platform/provider_socket.h"
#include "platform/runtime.h"
#include "platform/spawned_process.h"
#include "platform/tunnel_system.h"

namespace norvale::app::platform {

// The host's files in its folder.
struct TunnelHostFiles {
  static std::filesystem::path lock(const std::filesystem::path& folder) { return folder / "host.lock"; }
  static std::filesystem::path pid(const std::filesystem::path& folder) { return folder / "host.pid"; }
  static std::filesystem::path socket(const std::filesystem::path& folder) { return folder / "host.sock"; }
  static std::filesystem::path log(const std::filesystem::path& folder) { return folder / "host.log"; }
};

struct LinuxTunnelSettings {
  std::filesystem::path stateFolder;
  std::filesystem::path hostProgram;
  std::vector<std::string> hostArguments;                  // after "--state-dir <folder>"
  std::optional<std::vector<std::string>> hostEnvironment;  // none: this process's
  std::chrono::milliseconds pollInterval{200};
  std::chrono::milliseconds replyTimeout{5'000};
  // How long a look at the host's socket, or a message's connection, may wait for the host.
  std::chrono::milliseconds connectLimit{300};
  // How long a running host may leave its socket unanswered before that is told (a host starting
  // up takes a moment to open it).
  std::chrono::milliseconds answerLimit{10'000};
  std::function<void(const std::string&)> hostProblem{};
  std::function<void(const std::string&)> startProblem{};
  // Runs on the system's thread in every poll, between its look at the host and the status it
  // sets from that look: lets a test start or stop in that gap.
  std::function<void()> betweenLookAndStatus{};
};

// Start options as the host reads them: a JSON object of Bool and text members.
std::string encodeTunnelOptions(const TunnelOptions& options);
// None unless the text is one JSON object whose members are all Bool or text.
std::optional<TunnelOptions> decodeTunnelOptions(std::string_view text);

// A stored configuration's file, and back (none for a file that does not read).
std::string encodeTunnelConfiguration(const TunnelConfiguration& configuration);
std::optional<TunnelConfiguration> decodeTunnelConfiguration(std::string_view text);

class LinuxTunnelSystem final : public TunnelSystem, public std::enable_shared_from_this<LinuxTunnelSystem> {
 public:
  // `bus` must outlive the system, or detach() must be called before it goes.
  static std::shared_ptr<LinuxTunnelSystem> create(NotificationBus& bus, LinuxTunnelSettings settings);
  ~LinuxTunnelSystem() override;

  // For an owner that goes before the system (whoever still holds it keeps it alive): polling
  // stops and nothing is posted to the bus any more; a post under way has ended when this returns.
  // Never waits on the host. Everything else keeps working.
  void detach();

  std::shared_ptr<TunnelManager> makeManager() override;
  void loadAllFromPreferences(LoadAllCompletion done) override;

  std::filesystem::path hostFolder() const { return settings_.stateFolder / "host"; }
  std::filesystem::path configurationFolder() const { return settings_.stateFolder / "configurations"; }
  // The host's status now (what every stored configuration's connection reports).
  int hostStatus() const;
  // What removing the extension means here: stops a running host (the one this process started,
  // or one whose held lock says it runs, by its pid file) and waits up to `limit` for it to end,
  // then removes every stored configuration. Blocks, so never on the main loop. None when done;
  // otherwise why not (nothing is removed while the host still runs).
  std::optional<std::string> removeHostAndConfigurations(std::chrono::milliseconds limit);

 private:
  class Connection;
  class Manager;

  LinuxTunnelSystem(NotificationBus& bus, LinuxTunnelSettings settings);
  void poll();
  // Posts the status change for every connection (on the system's thread).
  void announceStatus();
  // Posts the status change for each of `connections`, unless detached.
  void postStatusChanges(const std::vector<std::shared_ptr<Connection>>& connections);
  bool hostAlive();
  // Tells `problem` unless it was the last one told in this episode.
  void tell(const std::string& problem);
  // Under mu_: why the host ended (`waitStatus`: its wait status when this process started it).
  std::string endedProblem(std::optional<int> waitStatus) const;
  // Under mu_.
  std::shared_ptr<Connection> connectionFor(uint64_t id);

  void load(const std::shared_ptr<Manager>& manager, TunnelManager::Completion done);
  void save(const std::shared_ptr<Manager>& manager, TunnelManager::Completion done);
  void remove(const std::shared_ptr<Manager>& manager, TunnelManager::Completion done);
  std::optional<PlatformError> start(uint64_t id, const TunnelOptions& options);
  void stop();
  std::optional<PlatformError> message(const Bytes& message, TunnelConnection::ResponseHandler handler);

  NotificationBus& bus_;
  const LinuxTunnelSettings settings_;
  mutable std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<Connection>> connections_;  // of stored configurations
  std::optional<SpawnedProcess> child_;  // the host this process started
  bool stopping_ = false;
  int status_ = TunnelStatus::disconnected;
  bool removing_ = false;  // removeHostAndConfigurations() runs: nothing starts
  uint64_t epoch_ = 0;  // counts starts and stops: a look at the socket from before one is stale
  bool wasAlive_ = false;  // at the last poll
  uint64_t logFrom_ = 0;   // where "host.log" stood when the host was started or first seen
  std::optional<std::chrono::steady_clock::time_point> silentSince_;  // alive, socket unanswered
  // The last problem told in this episode (from a start, or a host first seen, until one answers).
  std::optional<std::string> told_;
  std::optional<std::string> toldThisStart_;  // the last problem told to startProblem since the start
  TimerHandle poller_;
  // Held over every post to bus_, so that detach() returns only once none is under way. Never
  // taken under mu_ (an observer that runs inline may read the status).
  std::mutex postMu_;
  bool detached_ = false;  // under postMu_
  CancelSignal closing_;  // raised when the system is destroyed
  // Last: destroyed (and drained) first.
  SerialQueue messages_{"platform.tunnels.messages"};
  SerialQueue queue_{"platform.tunnels"};
};

}  // namespace norvale::app::platform
