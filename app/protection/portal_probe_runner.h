// PortalProbeRunner: decides when to probe for a captive portal and tells a hosted core the host
// of the portal's sign-in page (CoreBinding::notePortalHost). It belongs to a PathRelay, which
// hands it every network path with the path's interface signature and passes on the news that
// protection has fallen open.
//
//   pathChanged(path, signature)  only a satisfied, Wi-Fi, inexpensive path counts (filtered on
//                                 the caller's thread). A new signature is a new network: it
//                                 forgets the last portal URL and probes at once; the same one
//                                 is a recheck, only 120 s after the last probe started (a clock
//                                 set back counts as too early).
//   noteFailOpen()                probes again, with the recheck's cool-down, once a network
//                                 was seen.
// At most one probe runs at a time; its verdict clears `inFlight`, and a portal's also records
// its URL and goes to the core. unknown counts as no portal. All state lives on the runner's
// serial queue "com.norvale.v2.portalprobe". Destroying the runner (never from its own queue)
// cancels a running probe and runs the work still queued, so no work outlives it. Nothing here
// logs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core_binding.h"
#include "platform/path_monitor.h"
#include "platform/runtime.h"
#include "protection/portal_probe.h"

namespace norvale::app::protection {

class PortalProbeRunner {
 public:
  // Starts one probe of `url` with the time limit; the completion gets its verdict on any thread.
  // What it gives back is kept until the verdict has been handled.
  using Prober = std::function<std::shared_ptr<void>(const std::string& url, platform::Nanos timeout,
                                                     std::function<void(PortalProbeVerdict)> completion)>;

  struct Settings {
    std::string probeURL;      // the vendor's probe endpoint
    std::string vendorDomain;  // redirects to it or under it are no portal
    platform::Nanos probeTimeout = PortalProbe::defaultTimeout;
    std::chrono::seconds cooldown{120};
  };

  static constexpr std::string_view queueLabel = "com.norvale.v2.portalprobe";

  // `prober` empty: PortalProbe::run on the same clocks.
  PortalProbeRunner(std::shared_ptr<CoreBinding> core, Settings settings,
                    std::shared_ptr<const platform::Clocks> clocks, Prober prober = {});
  ~PortalProbeRunner();
  PortalProbeRunner(const PortalProbeRunner&) = delete;
  PortalProbeRunner& operator=(const PortalProbeRunner&) = delete;

  void pathChanged(const platform::NetworkPath& path, const std::string& signature);
  void noteFailOpen();

  platform::SerialQueue& queue() { return queue_; }
  // Read on the queue (tests).
  struct Snapshot {
    std::optional<std::string> lastSignature;
    std::optional<platform::Date> lastRun;
    bool inFlight = false;
    std::optional<std::string> lastPortalURL;
  };
  Snapshot snapshot();

 private:
  // On the queue.
  bool coolingDown() const;
  void startProbe();
  void handleVerdict(const PortalProbeVerdict& verdict);

  const std::shared_ptr<CoreBinding> core_;
  const Settings settings_;
  const std::shared_ptr<const platform::Clocks> clocks_;
  Prober prober_;
  // Queue-only state.
  std::optional<std::string> lastSignature_;
  std::optional<platform::Date> lastRun_;
  bool inFlight_ = false;
  std::optional<std::string> lastPortalURL_;
  std::shared_ptr<void> probe_;  // the running probe
  // Last: destroyed (and drained) first.
  platform::SerialQueue queue_;
};

}  // namespace norvale::app::protection
