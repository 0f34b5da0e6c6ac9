#include "protection/conflicting_app_detector.h"

#include "platform/runtime.h"
#include "platform/task.h"

namespace norvale::app::protection {

const std::vector<std::pair<std::string_view, std::string_view>>& ConflictingAppDetector::table() {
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

std::map<std::string, std::string, std::less<>> ConflictingAppDetector::linuxProgramIdentifiers() {
  // The daemons and clients these products run on Linux (Tunnelblick has no Linux program).
  return {
      {"warp-svc", "com.cloudflare.1dot1dot1dot1.macos"},
      {"wg-quick", "com.wireguard.macos"},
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
                                                                       std::shared_ptr<NotificationManager> notifications) {
  return std::shared_ptr<ConflictingAppDetector>(new ConflictingAppDetector(workspace, watch, std::move(notifications)));
}

ConflictingAppDetector::ConflictingAppDetector(platform::Workspace& workspace, platform::ApplicationWatch& watch,
                                               std::shared_ptr<NotificationManager> notifications)
    : workspace_(workspace), watch_(watch), notifications_(std::move(notifications)) {
  for (const auto& [identifier, name] : table()) conflicts_.emplace(identifier, name);
}

void ConflictingAppDetector::start() {
  platform::assert_main_actor("ConflictingAppDetector.start");
  if (didStart_) return;
  didStart_ = true;
  std::weak_ptr<ConflictingAppDetector> weak = weak_from_this();
  auto rescan = [weak] {
    if (auto self = weak.lock()) self->scan();
  };
  launchObserver_ = watch_.observeLaunches(rescan);
  terminationObserver_ = watch_.observeTerminations(rescan);
  scan();
}

void ConflictingAppDetector::scan() {
  platform::assert_main_actor("ConflictingAppDetector.scan");
  for (const platform::RunningApplication& app : workspace_.running_applications()) {
    if (!app.bundle_identifier) continue;
    const auto entry = conflicts_.find(*app.bundle_identifier);
    if (entry == conflicts_.end()) continue;
    // A task of its own per application, as each notice is posted on a later turn.
    platform::main_loop().post([notifications = notifications_, identifier = entry->first, name = entry->second] {
      notifications->post(Notifications::conflictTitle, Notifications::conflictBody(name),
                          Notifications::conflictKey(identifier));
    });
  }
}

std::vector<std::string> ConflictingAppDetector::currentConflicts() {
  std::vector<std::string> names;
  for (const platform::RunningApplication& app : workspace_.running_applications()) {
    if (!app.bundle_identifier) continue;
    if (const auto entry = conflicts_.find(*app.bundle_identifier); entry != conflicts_.end()) {
      names.push_back(entry->second);
    }
  }
  return names;
}

}  // namespace norvale::app::protection
