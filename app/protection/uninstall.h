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
// this user); no shell command line is ever built. It runs on a queue of its own while the main
// loop waits for it. Everything removed lies under the environment's folders. Right before the
// folder "Norvale" goes, the support log stops writing files (its folder is that one): later
// lines, the uninstall's own included, reach the system log and the log's memory only.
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
  // keychain folders, and everything in the app-group container but the single-instance lock file.
  void removeLocalDataLeft();
  platform::Task<void> runPrivilegedCleanupScript();

  // The argument vector that runs `script`.
  std::vector<std::string> cleanupCommand(const std::filesystem::path& script) const;
  // The product's own folders outside a person's home: the system keychain and trust settings'
  // "/var/lib/norvale" and root's "/root/.local/share/NorvaleV2", under the system root.
  static std::vector<std::filesystem::path> systemFolders(const platform::AppEnvironment& env);

 private:
  explicit Uninstaller(UninstallParts parts);
  void deleteWireGuardKeys();

  UninstallParts parts_;
  platform::SerialQueue queue_{"com.norvale.v2.uninstall"};
};

}  // namespace norvale::app::protection
