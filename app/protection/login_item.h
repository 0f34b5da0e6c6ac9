// Start at login: the application asks the platform to start it when the user logs in, so that
// protection resumes after a restart.
//
//   ensureLoginItem()   the policy of every launch: remove the per-user launch agents of earlier
//                       versions ("com.norvale.*.plist" in the home's "Library/LaunchAgents");
//                       when the system-wide agent "/Library/LaunchAgents/com.norvale.Norvale.plist"
//                       exists, withdraw the login item (the agent starts the application) and
//                       stop; otherwise record an enabled or awaiting-approval item in
//                       "loginItemRegistrationAttempted" (and remind once per run while approval
//                       is pending; an enabled item that would start the application otherwise
//                       than this run is registered again), and register the item only when that
//                       flag was never set — so a user who switched it off later is not overruled.
//   unregisterLoginItem()  for the uninstall: the flag removed and the item withdrawn.
// System paths resolve under the environment's system root and home, so tests stay inside their
// temporary folder. Failures are logged and the launch goes on. Main-actor only.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/environment.h"
#include "platform/login_items.h"
#include "platform/preferences.h"
#include "protection/notification_manager.h"
#include "support/support_log.h"

namespace norvale::app::protection {

class LoginItemPolicy {
 public:
  static constexpr std::string_view component = "LoginItem";
  static constexpr std::string_view attemptedKey = "loginItemRegistrationAttempted";
  static constexpr std::string_view systemAgentPath = "/Library/LaunchAgents/com.norvale.Norvale.plist";
  static constexpr std::string_view staleAgentPrefix = "com.norvale.";
  static constexpr std::string_view staleAgentSuffix = ".plist";

  LoginItemPolicy(platform::AppEnvironment env, std::shared_ptr<platform::LoginItemService> item,
                  platform::PreferencesStore& preferences, std::shared_ptr<NotificationManager> notifications,
                  support::SupportLogBuffer& log);

  void ensureLoginItem();
  void removeStaleLaunchAgents();
  void unregisterLoginItemForLaunchAgent();
  void unregisterLoginItem();

  std::filesystem::path userLaunchAgentsFolder() const;
  std::filesystem::path systemLaunchAgent() const;

 private:
  platform::Preferences suite() const;

  platform::AppEnvironment env_;
  std::shared_ptr<platform::LoginItemService> item_;
  platform::PreferencesStore& preferences_;
  std::shared_ptr<NotificationManager> notifications_;
  support::SupportLogBuffer& log_;
};

}  // namespace norvale::app::protection
