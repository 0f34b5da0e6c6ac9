/*
 * Serializes probe decisions on queue_. pathChanged and noteFailOpen post work there; startProbe
 * marks a probe in flight and stamps its start time; and the prober's completion posts
 * handleVerdict back, so every state change happens on the same queue. probe_ holds what the
 * prober returns and keeps the probe alive until its verdict is handled.
 */
#include "protection/portal_probe_runner.h"

namespace norvale::app::protection {

PortalProbeRunner::PortalProbeRunner(std::shared_ptr<CoreBinding> core, Settings settings,
                                     std::shared_ptr<const platform::Clocks> clocks, Prober prober)
    : core_(std::move(core)),
      settings_(std::move(settings)),
      clocks_(clocks),
      prober_(std::move(prober)),
      queue_(std::string(queueLabel), clocks) {
  if (!prober_) {
    // The default prober captures the clocks and the vendor domain by value rather than reading
    // the runner's members.
    prober_ = [clocks, vendor = settings_.vendorDomain](const std::string& url, platform::Nanos timeout,
                                                       std::function<void(PortalProbeVerdict)> completion) {
      return std::shared_ptr<void>(PortalProbe::run(url, timeout, vendor, clocks, std::move(completion)));
    };
  }
}

PortalProbeRunner::~PortalProbeRunner() {
  // A running probe is cancelled here; its verdict, and whatever else is queued, runs while the
  // queue drains (queue_ is destroyed first).
  queue_.sync([this] { probe_.reset(); });
}

void PortalProbeRunner::pathChanged(const platform::NetworkPath& path, const std::string& signature) {
  if (!path.satisfied() || !path.usesInterfaceType(platform::InterfaceType::wifi) || path.isExpensive) return;
  queue_.post([this, signature] {
    if (lastSignature_ != signature) {
      lastSignature_ = signature;  // a new network: no cool-down
      lastPortalURL_.reset();
    } else if (coolingDown()) {
      return;
    }
    // The new signature is already recorded, but a second probe is not started; a later call must
    // find no probe running and no cool-down.
    if (inFlight_) return;
    startProbe();
  });
}

void PortalProbeRunner::noteFailOpen() {
  queue_.post([this] {
    // Before any network has been seen, there is nothing to recheck.
    if (!lastSignature_ || coolingDown() || inFlight_) return;
    startProbe();
  });
}

bool PortalProbeRunner::coolingDown() const {
  if (!lastRun_) return false;
  return clocks_->wall_now() - *lastRun_ < settings_.cooldown;  // a negative difference included
}

void PortalProbeRunner::startProbe() {
  inFlight_ = true;
  lastRun_ = clocks_->wall_now();
  probe_ = prober_(settings_.probeURL, settings_.probeTimeout, [this](PortalProbeVerdict verdict) {
    // The completion may run on any thread, so it only hops back onto queue_ before touching
    // state.
    queue_.post([this, verdict = std::move(verdict)] { handleVerdict(verdict); });
  });
}

void PortalProbeRunner::handleVerdict(const PortalProbeVerdict& verdict) {
  inFlight_ = false;
  probe_.reset();
  // unknown and noPortal leave lastPortalURL_ as it was; only a portal replaces it and tells the
  // core the host.
  if (verdict.kind == PortalProbeVerdict::Kind::portal) {
    lastPortalURL_ = verdict.url;
    core_->notePortalHost(verdict.host);
  }
}

PortalProbeRunner::Snapshot PortalProbeRunner::snapshot() {
  Snapshot out;
  queue_.sync([&] { out = {lastSignature_, lastRun_, inFlight_, lastPortalURL_}; });
  return out;
}

}  // namespace norvale::app::protection
