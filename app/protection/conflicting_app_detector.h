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
// identifiers, for the /proc workspace. Main-actor only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/application_watch.h"
#include "platform/workspace.h"
#include "protection/notification_manager.h"

namespace norvale::app::protection {

class ConflictingAppDetector : public std::enable_shared_from_this<ConflictingAppDetector> {
 public:
  // Bundle identifier and display name, in the table's order.
  static const std::vector<std::pair<std::string_view, std::string_view>>& table();
  static std::map<std::string, std::string, std::less<>> linuxProgramIdentifiers();

  // The workspace and the watch must outlive the detector.
  static std::shared_ptr<ConflictingAppDetector> create(platform::Workspace& workspace,
                                                        platform::ApplicationWatch& watch,
                                                        std::shared_ptr<NotificationManager> notifications);

  void start();
  void scan();
  std::vector<std::string> currentConflicts();

  const std::map<std::string, std::string, std::less<>>& conflicts() const { return conflicts_; }
  bool didStart() const { return didStart_; }

 private:
  ConflictingAppDetector(platform::Workspace& workspace, platform::ApplicationWatch& watch,
                         std::shared_ptr<NotificationManager> notifications);

  platform::Workspace& workspace_;
  platform::ApplicationWatch& watch_;
  std::shared_ptr<NotificationManager> notifications_;
  std::map<std::string, std::string, std::less<>> conflicts_;
  bool didStart_ = false;
  platform::Subscription launchObserver_;
  platform::Subscription terminationObserver_;
};

}  // namespace norvale::app::protection
