// Other VPN and DNS-filtering applications can take over the machine's DNS or routes and fight
// with the tunnel. ConflictingAppDetector knows nine of them by bundle identifier (exact,
// case-sensitive), tells the user once per run about each one that runs (a notification keyed
// "conflict-<bundle identifier>", which the notification manager shows once), and lists the
// running ones for the environment report.
//
//   start()             installs the launch and termination observers once, then scans.
//   scan()              a notification for every conflicting application running now; the
//                       observers and the status menu's opening call it.
//   currentConflicts()  display names of the running ones, in the workspace's order (twice for
//                       an application running twice).
// linuxProgramIdentifiers() maps the Linux programs of those products to the same bundle
// identifiers, for the /proc workspace. A WireGuard tunnel on Linux outlives the script that
// brought it up, so a link of kind "wireguard" that is not this application's own VPN link also
// counts as WireGuard running: announced like the program, and listed once after the running
// applications unless a WireGuard program is listed already. WireGuard in user space
// (wireguard-go, on kernels without the module) makes a link of kind "tun" like many others, and
// counts by its program, which runs as long as its tunnel. Main-actor only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/application_watch.h"
#include "platform/network_links.h"
#include "platform/workspace.h"
#include "protection/notification_manager.h"

namespace norvale::app::protection {

class ConflictingAppDetector : public std::enable_shared_from_this<ConflictingAppDetector> {
 public:
  // Bundle identifier and display name, in the table's order.
  static const std::vector<std::pair<std::string_view, std::string_view>>& table();
  static std::map<std::string, std::string, std::less<>> linuxProgramIdentifiers();

  // The network's links, asked at every scan; none: no link is looked at.
  using LinkSource = std::function<std::optional<std::vector<platform::NetworkLink>>()>;
  static constexpr std::string_view wireGuardIdentifier = "com.wireguard.macos";
  // How the WireGuard links the tunnel hosts make for this application's VPN begin (each host
  // adds a suffix of its own).
  static constexpr std::string_view ownWireGuardLink = "norvale-wg";

  // The workspace and the watch must outlive the detector.
  static std::shared_ptr<ConflictingAppDetector> create(platform::Workspace& workspace,
                                                        platform::ApplicationWatch& watch,
                                                        std::shared_ptr<NotificationManager> notifications,
                                                        LinkSource links = {});

  void start();
  void scan();
  std::vector<std::string> currentConflicts();

  const std::map<std::string, std::string, std::less<>>& conflicts() const { return conflicts_; }
  bool didStart() const { return didStart_; }

 private:
  ConflictingAppDetector(platform::Workspace& workspace, platform::ApplicationWatch& watch,
                         std::shared_ptr<NotificationManager> notifications, LinkSource links);
  // The bundle identifiers of the conflicting applications running now, in order.
  std::vector<std::string> runningConflicts();
  bool foreignWireGuardLinkExists() const;

  platform::Workspace& workspace_;
  platform::ApplicationWatch& watch_;
  std::shared_ptr<NotificationManager> notifications_;
  LinkSource links_;
  std::map<std::string, std::string, std::less<>> conflicts_;
  bool didStart_ = false;
  platform::Subscription launchObserver_;
  platform::Subscription terminationObserver_;
};

}  // namespace norvale::app::protection
