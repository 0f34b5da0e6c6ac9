// PathRelay: tells a hosted core what the machine's network looks like. It watches the network
// path (platform/path_monitor.h), turns each path into a PathSnapshot and hands it to the core
// when any of its nine fields differs from the last one sent; gives every path, sent or not, to
// its captive-portal probe runner; and after each path tells the core whether TLS interception
// is suspected, when that differs from what it last told it. The first path after start() always
// sends both, so an advisory that turns on while the path stays the same reaches the core only
// with the next path.
//
// Snapshot fields: networkId and interfaceSignature are the path's network signature (below);
// satisfied and validated both say the path is satisfied; captivePortal is always false (portals
// go through the probe runner); expensive and constrained are the path's; dnsServers are
// NetworkResolvers::currentResolvers without the tunnel's own addresses; searchDomains is empty.
//
// Network signature: "<type>:<name>" of each of the path's interfaces in order — loopbacks and
// tunnels ("utun…", "ipsec…", and on Linux "tun…", "wg…" and the tunnel host's own "norvale…")
// skipped; types other, wifi, cell, wired, unk — joined by ",", then "[" + x/- (expensive) +
// c/- (constrained) + s/u (satisfied) + "]@" + the physical address signature of all of the
// machine's interfaces: "wifi:wlan0[--s]@192.168.1.23".
//
// Built by a process that hosts a core (the tunnel host), one per core: start() begins, stop()
// cancels the monitor, noteFailOpen() goes to the probe runner. Paths are handled on the serial
// queue "com.norvale.v2.pathrelay"; the core is never called with the relay's lock held.
// Destroying the relay (never from its queue) ends the monitor and runs what is still queued.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core_binding.h"
#include "platform/path_monitor.h"
#include "platform/runtime.h"
#include "protection/network_resolvers.h"
#include "protection/portal_probe_runner.h"
#include "support/tls_interception_advisory.h"

namespace norvale::app::protection {

class PathRelay {
 public:
  struct Parts {
    std::shared_ptr<CoreBinding> core;
    std::set<std::string> ownTunAddresses;  // never reported as the network's resolver
    std::shared_ptr<platform::PathMonitor> monitor;
    support::TlsInterceptionAdvisory* advisory = nullptr;
    PortalProbeRunner::Settings probe;
    std::shared_ptr<const platform::Clocks> clocks = platform::system_clocks();
    // The machine's interface addresses (tests give their own).
    std::function<NetworkResolvers::AddressList()> addresses = platform::listInterfaceAddresses;
    PortalProbeRunner::Prober prober{};  // empty: real probes
  };

  static constexpr std::string_view queueLabel = "com.norvale.v2.pathrelay";

  explicit PathRelay(Parts parts);
  ~PathRelay();
  PathRelay(const PathRelay&) = delete;
  PathRelay& operator=(const PathRelay&) = delete;

  void start();
  void stop();
  void noteFailOpen();
  // The current path's snapshot; nothing is compared, stored or sent.
  PathSnapshot currentSnapshot();

  PortalProbeRunner& probeRunner() { return *probeRunner_; }
  platform::SerialQueue& queue() { return queue_; }

  static std::string networkSignature(const platform::NetworkPath& path, const std::string& physicalSignature);
  PathSnapshot snapshotOf(const platform::NetworkPath& path);

 private:
  void handle(const platform::NetworkPath& path);

  Parts parts_;
  std::mutex lock_;
  std::optional<PathSnapshot> lastSnapshot_;    // guarded by lock_
  std::optional<bool> lastAdvisorySent_;        // guarded by lock_
  std::unique_ptr<PortalProbeRunner> probeRunner_;
  bool started_ = false;
  // Last: destroyed (and drained) first.
  platform::SerialQueue queue_;
};

}  // namespace norvale::app::protection
