// The complete uninstall, started from the status menu after a person confirmed it.
//
// performUninstall() first asks the system to remove the tunnel extension (90 s). Only when the
// system confirms it does the rest run, every step once whatever the earlier ones did: the
// uninstall event (in the background), every tunnel configuration, the client identity, the two
// WireGuard keychain items, the folder "Norvale" of the application-support folder, the login
// item, the root-certificate trust, the preference domains (the app-group suite and the bundle's;
// after the two before them, whose flags they would otherwise write anew), then what is left of
// the local data (the emptied preferences and keychain folders, and the app-group container but
// for the single-instance lock file), and last the clean-up script. Without that confirmation nothing is removed.
//
// The clean-up script is "uninstall.sh" of the application's own resource folder (never a path
// from preferences or elsewhere). It removes what the application and its tunnel host keep
// outside the person's home, the product's own system-level folders under the environment's
// system root (systemFolders), which it is given as arguments and refuses any other folder. It
// runs as an argument vector, "/bin/sh", the script's path, then those folders, one argument
// each, behind the configured elevation helper that asks for administrator rights (none: run as
// this user); no shell command line is ever built. A process that runs as root already runs it
// directly, with no helper. It runs on a queue of its own while the main loop waits for it.
// When it cannot run (no helper installed, a refusal, a failure) and any of those folders is
// still there, systemPartLeft() says what stays, why and how to remove it, for the person: the
// support log has stopped writing files by then. Everything removed lies under the
// environment's folders. Right before the folder "Norvale" goes, the support log stops writing
// files (its folder is that one): later lines, the uninstall's own included, reach the system log
// and the log's memory only. The runtime folder (the cross-process notices) goes with the rest of
// the local data.
//
// From its first step the uninstall's stop is the application's own: the protection controller
// is told before the extension's removal, which stops the tunnel (no "protection stopped" notice,
// no re-engaging), and told again when the system keeps the extension.
// Main-actor only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.h"
#include "platform/keystore.h"
#include "platform/preferences.h"
#include "platform/process_runner.h"
#include "platform/runtime.h"
#include "platform/task.h"
#include "protection/lifecycle_neighbours.h"
#include "protection/login_item.h"
#include "protection/system_extension_manager.h"
#include "support/support_log.h"

namespace norvale::app::protection {

enum class UninstallOutcome { finished, extensionStillInstalled };

struct UninstallParts {
  platform::AppEnvironment env;  // folders, resources and the bundle identifier
  std::shared_ptr<SystemExtensionManager> systemExtensions;
  std::shared_ptr<LaunchProtection> protection;
  std::shared_ptr<ClientIdentity> identity;
  std::shared_ptr<platform::Keystore> keystore;
  platform::PreferencesStore& preferences;
  std::shared_ptr<LoginItemPolicy> loginItem;
  std::shared_ptr<LocalRootTrust> rootTrust;
  std::shared_ptr<Telemetry> telemetry;
  std::shared_ptr<platform::ProcessRunner> processes;
  // The argument vector put before "/bin/sh <script>" to run it as an administrator.
  std::vector<std::string> elevationHelper;
  support::SupportLogBuffer& log;
  // This process runs as root (effective user id 0): the script runs directly, without the helper.
  bool administrator = false;
};

// What the clean-up script left, for the person to remove.
struct SystemPartLeft {
  std::string reason;                          // why the script did not remove it
  std::vector<std::filesystem::path> folders;  // still there (or not to be looked into)
  // The alert's text: what stays, why, and the command that removes it.
  std::string explanation() const;
};

class Uninstaller : public std::enable_shared_from_this<Uninstaller> {
 public:
  static constexpr std::string_view component = "Uninstall";
  static constexpr double deactivationTimeoutSeconds = 90;
  static constexpr std::string_view scriptName = "uninstall.sh";
  static constexpr std::string_view shell = "/bin/sh";
  static constexpr std::chrono::minutes scriptDeadline{10};

  static std::shared_ptr<Uninstaller> create(UninstallParts parts);

  platform::Task<UninstallOutcome> performUninstall(std::optional<std::string> feedback);
  // What the steps before leave of the application's local data: the emptied preferences and
  // keychain folders, everything in the app-group container but the single-instance lock file, and
  // the runtime folder.
  void removeLocalDataLeft();
  platform::Task<void> runPrivilegedCleanupScript();
  // Set when the last clean-up script could not remove the system folders.
  const std::optional<SystemPartLeft>& systemPartLeft() const { return systemPartLeft_; }

  static constexpr std::string_view systemPartLeftTitle = "Some of Norvale Is Still on This Computer";

  // The argument vector that runs `script`.
  std::vector<std::string> cleanupCommand(const std::filesystem::path& script) const;
  // The product's own folders outside a person's home: the system keychain and trust settings'
  // "/var/lib/norvale" and root's "/root/.local/share/NorvaleV2", under the system root.
  static std::vector<std::filesystem::path> systemFolders(const platform::AppEnvironment& env);

 private:
  explicit Uninstaller(UninstallParts parts);
  void deleteWireGuardKeys();
  // Notes the system folders that are still there, when any is.
  void noteSystemPartLeft(const std::string& reason);

  UninstallParts parts_;
  std::optional<SystemPartLeft> systemPartLeft_;
  platform::SerialQueue queue_{"com.norvale.v2.uninstall"};
};

}  // namespace norvale::app::protection
