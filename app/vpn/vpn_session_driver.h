// VpnSessionDriver: the application's one VPN session. It does not read the session: every event
// goes, with the stored session JSON and the boot clock's now, through the core's "vpn.session"
// command (CorePolicy::vpnSessionStep), and the driver keeps what comes back and hands the
// answer's actions to its host.
//
//   step     on the serial queue "com.norvale.v2.vpnsession", one event at a time:
//            - a session the core cannot read (reset): warning "persisted session rejected by the
//              core — starting a fresh one", the file deleted, the event applied to a fresh session
//              with a newly read now;
//            - the core unavailable (or a reset again): two warnings, and nothing else changes —
//              no session, state or file, no action, no timer;
//            - a step: the session kept and saved, its state, generation and awaiting-network flag
//              kept; the file deleted when the state is "Idle" or "Failed" (the session stays in
//              memory for the next event). Each action becomes one job on the main loop calling
//              the host; "SuspendDnsProtection" is not carried out; "ScheduleRetry" arms the tick
//              for the answer's next due time (not the action's delay), and a step with neither
//              "ScheduleRetry" nor "AwaitNetwork" arms it too (which may cancel it).
//   submit   posts a step; a driver that is gone by then drops the event.
//   restoreSession  loads the stored session and steps it with "tick", so due deadlines fire.
// The session file is "vpn_session.json" in the app-group container, written atomically; without a
// container sessions live in memory only. Read, write and delete errors are dropped.
//
// Threads: session, state, generation and flag live on the queue; the main loop reads them with
// state()/generation()/awaitingNetwork(), synchronous calls onto the queue. So nothing on the queue
// ever waits for the main loop (the runtime stops the process on such a pair of waits): a step only
// posts jobs there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core_policy.h"
#include "platform/runtime.h"
#include "support/support_log.h"

namespace norvale::app::vpn {

// Carries out the core's actions; every call comes on the main loop.
class VpnSessionHost {
 public:
  virtual ~VpnSessionHost() = default;
  virtual void fetchConfig(uint64_t generation, std::string region) = 0;
  virtual void bringUpTunnel(uint64_t generation) = 0;
  virtual void tearDownTunnel(uint64_t generation) = 0;
  virtual void resumeDnsProtection(uint64_t generation) = 0;
  // Boot-clock milliseconds of the next "tick"; none: no tick is due.
  virtual void armTick(std::optional<int64_t> dueMs) = 0;
  virtual void awaitNetwork() = 0;
  // `reason`: the terminal reason's name ("CertRejected", "ServerRefused", …).
  virtual void reportTerminal(uint64_t generation, std::string reason) = 0;
};

class VpnSessionDriver {
 public:
  // Where the session is kept between steps.
  struct Storage {
    std::function<std::optional<std::string>()> load = [] { return std::nullopt; };
    std::function<void(const std::string&)> save = [](const std::string&) {};
    std::function<void()> clear = [] {};
  };
  // "vpn_session.json" in `container`; none: nothing is stored.
  static Storage sessionFile(const std::optional<std::filesystem::path>& container);

  struct Parts {
    std::weak_ptr<VpnSessionHost> host;
    Storage storage;
    std::function<int64_t()> now;  // boot-clock milliseconds
    std::shared_ptr<const CorePolicy> core;
    support::SupportLogBuffer& log;
    std::string policy = "ladder";  // the reconnect policy of a fresh session
  };

  static constexpr std::string_view queueLabel = "com.norvale.v2.vpnsession";
  static constexpr std::string_view sessionFileName = "vpn_session.json";
  static constexpr size_t maxSessionFileBytes = 1 << 20;

  explicit VpnSessionDriver(Parts parts);
  // Drops the steps that have not run yet; a step running now finishes.
  ~VpnSessionDriver();
  VpnSessionDriver(const VpnSessionDriver&) = delete;
  VpnSessionDriver& operator=(const VpnSessionDriver&) = delete;

  // `event` holds "kind" and the event's fields.
  void submit(nlohmann::json event);
  void restoreSession();

  // Synchronous reads on the queue, from any other thread: they see every step submitted before.
  std::string state();
  uint64_t generation();
  bool awaitingNetwork();
  // Returns once every step submitted so far has run and handed its actions to the main loop.
  void waitForSteps();

  platform::SerialQueue& queue() { return queue_; }

 private:
  struct Shared;
  // On the queue.
  static void step(Shared& shared, const nlohmann::json& event);
  void post(std::function<void(Shared&)> work);

  std::shared_ptr<Shared> shared_;
  platform::SerialQueue queue_;
};

}  // namespace norvale::app::vpn
