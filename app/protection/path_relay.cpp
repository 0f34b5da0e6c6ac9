/*
 * Turns each network path the monitor reports into a snapshot, sends it to the core only when it
 * differs from the one last stored under lock_, then passes every path to the probe runner and
 * reports the TLS interception advisory when its state changes. networkSignature builds a text
 * identity from the non-tunnel interfaces, three flag letters and the physical address signature.
 * snapshotOf reads the machine's addresses once and uses them for both the signature and the
 * resolver list. Paths are handled only after start registers handle as the monitor's callback on
 * queue_.
 */
#include "protection/path_relay.h"

#include <array>

namespace norvale::app::protection {

namespace {

// True for loopbacks and for any name that begins with a listed prefix; it is a plain prefix test,
// so "tun" also matches "tun0".
bool skippedInterface(const platform::NetworkInterface& i) {
  if (i.type == platform::InterfaceType::loopback) return true;
  static constexpr std::array<std::string_view, 5> tunnels{"utun", "ipsec", "tun", "wg", "norvale"};
  for (const std::string_view prefix : tunnels) {
    if (i.name.starts_with(prefix)) return true;
  }
  return false;
}

std::string_view typeLabel(platform::InterfaceType type) {
  switch (type) {
    case platform::InterfaceType::other: return "other";
    case platform::InterfaceType::wifi: return "wifi";
    case platform::InterfaceType::cellular: return "cell";
    case platform::InterfaceType::wiredEthernet: return "wired";
    // Loopbacks are skipped before labelling, so this case and any unlisted value both fall
    // through to "unk".
    case platform::InterfaceType::loopback: break;
  }
  return "unk";
}

}  // namespace

PathRelay::PathRelay(Parts parts)
    : parts_(std::move(parts)),
      probeRunner_(std::make_unique<PortalProbeRunner>(parts_.core, parts_.probe, parts_.clocks, parts_.prober)),
      queue_(std::string(queueLabel), parts_.clocks) {}

PathRelay::~PathRelay() { stop(); }

std::string PathRelay::networkSignature(const platform::NetworkPath& path, const std::string& physicalSignature) {
  std::string parts;
  for (const platform::NetworkInterface& i : path.availableInterfaces) {
    if (skippedInterface(i)) continue;
    // The comma goes only between entries, so a path whose interfaces are all skipped gives a
    // signature that begins with "[", such as "[--u]@" followed by the physical signature.
    if (!parts.empty()) parts += ",";
    parts += std::string(typeLabel(i.type)) + ":" + i.name;
  }
  std::string flags;
  flags += path.isExpensive ? 'x' : '-';
  flags += path.isConstrained ? 'c' : '-';
  flags += path.satisfied() ? 's' : 'u';
  return parts + "[" + flags + "]@" + physicalSignature;
}

PathSnapshot PathRelay::snapshotOf(const platform::NetworkPath& path) {
  // Read once, so the signature and the resolver list come from the same address list.
  const NetworkResolvers::AddressList addresses = parts_.addresses();
  const std::string signature = networkSignature(path, NetworkResolvers::physicalAddressSignature(addresses));
  PathSnapshot snapshot;
  snapshot.networkId = signature;
  snapshot.satisfied = path.satisfied();
  // validated simply mirrors satisfied.
  snapshot.validated = path.satisfied();
  snapshot.captivePortal = false;
  snapshot.expensive = path.isExpensive;
  snapshot.constrained = path.isConstrained;
  snapshot.interfaceSignature = signature;
  snapshot.dnsServers = NetworkResolvers::currentResolvers(addresses, parts_.ownTunAddresses);
  return snapshot;
}

void PathRelay::start() {
  // started_ is never cleared, so a second start, even after stop, registers nothing.
  if (started_) return;
  started_ = true;
  parts_.monitor->start(queue_, [this](const platform::NetworkPath& path) { handle(path); });
}

void PathRelay::stop() { parts_.monitor->cancel(); }

void PathRelay::noteFailOpen() { probeRunner_->noteFailOpen(); }

PathSnapshot PathRelay::currentSnapshot() { return snapshotOf(parts_.monitor->currentPath()); }

void PathRelay::handle(const platform::NetworkPath& path) {
  const PathSnapshot snapshot = snapshotOf(path);
  bool send = false;
  {
    std::lock_guard lock(lock_);
    // The first path always sends, because nothing is stored yet; after that, only a snapshot
    // unequal to the stored one does.
    if (!lastSnapshot_ || *lastSnapshot_ != snapshot) {
      lastSnapshot_ = snapshot;
      send = true;
    }
  }
  if (send) parts_.core->onPathUpdate(snapshot);
  // Every path reaches the runner, including one whose snapshot matched and was not sent; the
  // runner filters paths itself.
  probeRunner_->pathChanged(path, snapshot.interfaceSignature);
  // A null advisory counts as inactive, so the first handled path reports false to the core.
  const bool advisory = parts_.advisory != nullptr && parts_.advisory->isActive();
  bool tell = false;
  {
    std::lock_guard lock(lock_);
    // lastAdvisorySent_ starts empty, so this comparison is always unequal on the first path.
    if (lastAdvisorySent_ != advisory) {
      lastAdvisorySent_ = advisory;
      tell = true;
    }
  }
  if (tell) parts_.core->onTlsInterceptionAdvisory(advisory);
}

}  // namespace norvale::app::protection
