/*
 * Carries out the start-at-login policy over the platform login-item service, the app-group
 * preferences suite and the support log. ensureLoginItem clears old per-user agents, steps aside
 * for a system-wide agent, then acts on the item's reported status. The attempted flag in the
 * suite is what stops a second registration at a later launch, and unregisterLoginItem clears it
 * again. suite() opens the store anew on every call instead of holding a handle.
 */
#include "protection/login_item.h"

#include <system_error>
#include <vector>

#include "platform/runtime.h"
#include "v2_constants.h"

namespace norvale::app::protection {

namespace fs = std::filesystem;
using platform::LoginItemStatus;

LoginItemPolicy::LoginItemPolicy(platform::AppEnvironment env, std::shared_ptr<platform::LoginItemService> item,
                                 platform::PreferencesStore& preferences,
                                 std::shared_ptr<NotificationManager> notifications, support::SupportLogBuffer& log)
    : env_(std::move(env)),
      item_(std::move(item)),
      preferences_(preferences),
      notifications_(std::move(notifications)),
      log_(log) {}

platform::Preferences LoginItemPolicy::suite() const { return preferences_.open(V2Constants::appGroupIdentifier); }

fs::path LoginItemPolicy::userLaunchAgentsFolder() const { return env_.home / "Library/LaunchAgents"; }

fs::path LoginItemPolicy::systemLaunchAgent() const { return env_.system_path(fs::path(systemAgentPath)); }

void LoginItemPolicy::ensureLoginItem() {
  platform::assert_main_actor("LoginItemPolicy.ensureLoginItem");
  // Runs before the system-agent check, so old per-user agents are removed even on machines where
  // the system agent takes over.
  removeStaleLaunchAgents();
  std::error_code ec;
  // With an error code, exists returns false on failure, so an unreadable path counts as no system
  // agent and the login item is managed instead.
  if (fs::exists(systemLaunchAgent(), ec)) {
    unregisterLoginItemForLaunchAgent();
    return;
  }
  const LoginItemStatus status = item_->status();
  const platform::Preferences prefs = suite();
  switch (status) {
    // The flag is set here too, so an item that is never approved and later reads notRegistered is
    // not registered again.
    case LoginItemStatus::requiresApproval:
      prefs.set(attemptedKey, true);
      log_.warn(component, "start at login needs approval in System Settings > General > Login Items");
      notifications_->post(Notifications::loginItemApproval, std::string(Notifications::loginItemApprovalKey));
      return;
    case LoginItemStatus::enabled:
      prefs.set(attemptedKey, true);
      // An item the user left on starts the application as this run was started.
      if (!item_->isCurrent()) {
        if (auto error = item_->registerItem()) {
          log_.warn(component, "update failed: " + error->localizedDescription);
        } else {
          log_.info(component, "start at login updated to start the application as it runs now");
        }
      }
      return;
    case LoginItemStatus::notRegistered:
    case LoginItemStatus::notFound:
      break;
  }
  // Example: first launch, status notRegistered, flag unset, so the flag is set and the item
  // registered; a later launch after the user switched it off sees notRegistered with the flag set
  // and returns here.
  if (prefs.flag(attemptedKey)) {
    log_.info(component, "start at login is off and was registered before \u2014 leaving the user's choice alone");
    return;
  }
  // Before the attempt, so that a failed registration is not retried at later launches.
  prefs.set(attemptedKey, true);
  if (auto error = item_->registerItem()) {
    log_.warn(component, "register failed: " + error->localizedDescription);
  } else {
    log_.info(component, "registered to start at login");
  }
}

void LoginItemPolicy::removeStaleLaunchAgents() {
  const fs::path folder = userLaunchAgentsFolder();
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<std::string> names;
  // Names are gathered first and removed after the walk, so deletions do not disturb the iterator;
  // a read error ends the walk without throwing, and the names found so far are still removed.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Matched on the name alone: "com.norvale.helper.plist" matches,
    // "com.norvale.helper.plist.bak" does not.
    if (name.starts_with(staleAgentPrefix) && name.ends_with(staleAgentSuffix)) names.push_back(name);
  }
  for (const std::string& name : names) {
    std::error_code removeError;
    // Only the entry itself: a link is removed, never what it points to.
    if (fs::remove(folder / name, removeError)) {
      log_.info(component, "removed stale v1 LaunchAgent " + name);
    } else {
      // remove returns false without an error when the entry has already gone, hence the fallback
      // text.
      const std::string reason = removeError ? removeError.message() : "No such file or directory";
      log_.warn(component, "could not remove " + name + ": " + reason);
    }
  }
}

void LoginItemPolicy::unregisterLoginItemForLaunchAgent() {
  const LoginItemStatus status = item_->status();
  // notRegistered and notFound leave nothing to withdraw; the attempted flag is not touched here.
  if (status != LoginItemStatus::enabled && status != LoginItemStatus::requiresApproval) return;
  if (auto error = item_->unregisterItem()) {
    log_.warn(component, "could not unregister the login item behind the LaunchAgent: " + error->localizedDescription);
  } else {
    log_.info(component, "unregistered the SMAppService login item \u2014 the installed LaunchAgent starts the app");
  }
}

void LoginItemPolicy::unregisterLoginItem() {
  // Cleared whatever the unregister result, so the next ensureLoginItem behaves as on a first
  // launch and registers again.
  suite().remove(attemptedKey);
  if (auto error = item_->unregisterItem()) {
    log_.warn(component, "unregister failed: " + error->localizedDescription);
  } else {
    log_.info(component, "unregistered from start at login");
  }
}

}  // namespace norvale::app::protection
