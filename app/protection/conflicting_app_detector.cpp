/*
 * Detects conflicting applications. It matches running applications' bundle identifiers against a
 * fixed table and adds wireGuardIdentifier when a foreign network link of kind "wireguard" exists.
 * It posts one notification per conflict on the main loop. start() runs a first scan and then
 * rescans on every launch and termination the watch reports. currentConflicts() returns the
 * display names of the same list. linuxProgramIdentifiers() supplies the program-name map that a
 * /proc-based workspace uses to tag daemons with the table's identifiers.
 */
#include "protection/conflicting_app_detector.h"

#include <algorithm>

#include "platform/runtime.h"
#include "platform/task.h"

namespace norvale::app::protection {

const std::vector<std::pair<std::string_view, std::string_view>>& ConflictingAppDetector::table() {
  // Built once, on the first call, and kept for the life of the program; the string_views point at
  // literals, so they never dangle.
  static const std::vector<std::pair<std::string_view, std::string_view>> entries = {
      {"com.cloudflare.1dot1dot1dot1.macos", "1.1.1.1 / WARP"},
      {"com.wireguard.macos", "WireGuard"},
      {"com.nordvpn.macos", "NordVPN"},
      {"com.expressvpn.ExpressVPN", "ExpressVPN"},
      {"com.privateinternetaccess.vpn", "Private Internet Access"},
      {"org.openvpn.client.app", "OpenVPN Connect"},
      {"net.tunnelblick.tunnelblick", "Tunnelblick"},
      {"com.adguard.mac.adguard", "AdGuard"},
      {"io.tailscale.ipn.macos", "Tailscale"},
  };
  return entries;
}

// Keyed by program file name, which is what the /proc workspace looks up. Several names can map to
// one identifier, so two of a product's programs give the same conflict. std::less<> allows lookup
// by string_view without building a string.
std::map<std::string, std::string, std::less<>> ConflictingAppDetector::linuxProgramIdentifiers() {
  // The daemons and clients these products run on Linux (Tunnelblick has no Linux program).
  return {
      {"warp-svc", "com.cloudflare.1dot1dot1dot1.macos"},
      {"wg-quick", "com.wireguard.macos"},
      // WireGuard in user space, where the kernel has no WireGuard module: its link is of kind
      // "tun", which says nothing, but the program runs as long as the tunnel.
      {"wireguard-go", "com.wireguard.macos"},
      {"nordvpnd", "com.nordvpn.macos"},
      {"expressvpnd", "com.expressvpn.ExpressVPN"},
      {"pia-daemon", "com.privateinternetaccess.vpn"},
      {"openvpn3-service-client", "org.openvpn.client.app"},
      {"adguard-cli", "com.adguard.mac.adguard"},
      {"tailscaled", "io.tailscale.ipn.macos"},
  };
}

std::shared_ptr<ConflictingAppDetector> ConflictingAppDetector::create(platform::Workspace& workspace,
                                                                       platform::ApplicationWatch& watch,
                                                                       std::shared_ptr<NotificationManager> notifications,
                                                                       LinkSource links) {
  return std::shared_ptr<ConflictingAppDetector>(
      new ConflictingAppDetector(workspace, watch, std::move(notifications), std::move(links)));
}

ConflictingAppDetector::ConflictingAppDetector(platform::Workspace& workspace, platform::ApplicationWatch& watch,
                                               std::shared_ptr<NotificationManager> notifications, LinkSource links)
    : workspace_(workspace), watch_(watch), notifications_(std::move(notifications)), links_(std::move(links)) {
  // conflicts_ is filled once, from table(), and is never changed afterwards.
  for (const auto& [identifier, name] : table()) conflicts_.emplace(identifier, name);
}

void ConflictingAppDetector::start() {
  platform::assert_main_actor("ConflictingAppDetector.start");
  // Later calls do nothing, so observers are registered only once.
  if (didStart_) return;
  didStart_ = true;
  // The observers hold a weak reference, so they do not keep the detector alive. This needs the
  // detector to be owned by the shared_ptr from create(); otherwise weak_from_this is empty and
  // rescans do nothing.
  std::weak_ptr<ConflictingAppDetector> weak = weak_from_this();
  auto rescan = [weak] {
    if (auto self = weak.lock()) self->scan();
  };
  launchObserver_ = watch_.observeLaunches(rescan);
  terminationObserver_ = watch_.observeTerminations(rescan);
  // The first scan finds conflicting applications that were running before any launch was
  // observed.
  scan();
}

bool ConflictingAppDetector::foreignWireGuardLinkExists() const {
  // No link source, or a listing that fails (nullopt), counts as no foreign link.
  if (!links_) return false;
  const std::optional<std::vector<platform::NetworkLink>> links = links_();
  if (!links) return false;
  return std::any_of(links->begin(), links->end(), [](const platform::NetworkLink& link) {
    // Links whose names begin with ownWireGuardLink belong to this application and are skipped.
    return link.kind == "wireguard" && !link.name.starts_with(ownWireGuardLink);
  });
}

std::vector<std::string> ConflictingAppDetector::runningConflicts() {
  std::vector<std::string> identifiers;
  for (const platform::RunningApplication& app : workspace_.running_applications()) {
    // An identifier is listed once per matching process, in the workspace's order, so two running
    // programs of one product list it twice.
    if (app.bundle_identifier && conflicts_.contains(*app.bundle_identifier)) identifiers.push_back(*app.bundle_identifier);
  }
  const bool wireGuardListed =
      std::find(identifiers.begin(), identifiers.end(), wireGuardIdentifier) != identifiers.end();
  // The link check adds wireGuardIdentifier only if no process already produced it. For example,
  // with no matching process but one foreign link, the list ends with that identifier exactly
  // once.
  if (!wireGuardListed && foreignWireGuardLinkExists()) identifiers.emplace_back(wireGuardIdentifier);
  return identifiers;
}

void ConflictingAppDetector::scan() {
  platform::assert_main_actor("ConflictingAppDetector.scan");
  for (const std::string& identifier : runningConflicts()) {
    const auto entry = conflicts_.find(identifier);
    // A task of its own per application, as each notice is posted on a later turn.
    platform::main_loop().post([notifications = notifications_, identifier = entry->first, name = entry->second] {
      notifications->post(Notifications::conflictTitle, Notifications::conflictBody(name),
                          Notifications::conflictKey(identifier));
    });
  }
}

std::vector<std::string> ConflictingAppDetector::currentConflicts() {
  std::vector<std::string> names;
  // The names follow runningConflicts() exactly, so they come in the same order and include the
  // same repeats.
  for (const std::string& identifier : runningConflicts()) names.push_back(conflicts_.find(identifier)->second);
  return names;
}

}  // namespace norvale::app::protection
