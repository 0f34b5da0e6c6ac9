#include "protection/uninstall.h"

#include <system_error>

#include "v2_constants.h"

namespace norvale::app::protection {

namespace fs = std::filesystem;

std::shared_ptr<Uninstaller> Uninstaller::create(UninstallParts parts) {
  return std::shared_ptr<Uninstaller>(new Uninstaller(std::move(parts)));
}

Uninstaller::Uninstaller(UninstallParts parts) : parts_(std::move(parts)) {}

std::vector<std::string> Uninstaller::cleanupCommand(const fs::path& script) const {
  std::vector<std::string> argv = parts_.elevationHelper;
  argv.emplace_back(shell);
  argv.push_back(script.string());
  for (const fs::path& folder : systemFolders(parts_.env)) argv.push_back(folder.string());
  return argv;
}

std::vector<fs::path> Uninstaller::systemFolders(const platform::AppEnvironment& env) {
  return {env.system_path("/var/lib/norvale"), env.system_path("/root/.local/share/NorvaleV2")};
}

void Uninstaller::deleteWireGuardKeys() {
  for (std::string_view account : {V2Constants::Keychain::wgPrivateKeyTag, V2Constants::Keychain::wgPublicKeyTag}) {
    platform::ItemAttributes query;
    query.item_class = platform::ItemClass::generic_password;
    query.use_data_protection_keychain = true;
    query.service = std::string(V2Constants::Keychain::wgService);
    query.account = std::string(account);
    (void)parts_.keystore->remove(query);  // an absent item is as good as a removed one
  }
}

void Uninstaller::removeLocalDataLeft() {
  std::error_code ec;
  // The preferences' folder and the application's folder around it, once the domains are gone
  // (a folder that still holds anything stays; so below).
  fs::remove(parts_.env.preferences, ec);
  fs::remove(parts_.env.preferences.parent_path(), ec);
  // The account's keychain folders, once the identity and the WireGuard keys have left them with
  // nothing but their lock file (the tunnel host, their only other user, has stopped).
  const platform::KeystoreFolders keychains = platform::KeystoreFolders::standard(parts_.env);
  for (const fs::path& folder : {keychains.data_protection, keychains.login}) {
    bool onlyTheLock = fs::is_directory(folder, ec);
    for (const auto& entry : fs::directory_iterator(folder, ec)) onlyTheLock &= entry.path().filename() == ".lock";
    if (onlyTheLock && !ec) fs::remove_all(folder, ec);
    fs::remove(folder.parent_path(), ec);
  }
  // The app-group container holds what the identity's enrollment throttle and the tunnel host's
  // identity ticks wrote there: all of it goes but the single-instance lock file, which this
  // running instance holds.
  if (!parts_.env.group_container) return;
  for (const auto& entry : fs::directory_iterator(*parts_.env.group_container, ec)) {
    if (entry.path().filename().string() != V2Constants::instanceLockFileName) fs::remove_all(entry.path(), ec);
  }
}

platform::Task<UninstallOutcome> Uninstaller::performUninstall(std::optional<std::string> feedback) {
  platform::assert_main_actor("Uninstaller.performUninstall");
  auto self = shared_from_this();
  support::SupportLogBuffer& log = parts_.log;
  log.info(component, "Uninstall requested");
  const bool deactivated = co_await parts_.systemExtensions->deactivate(deactivationTimeoutSeconds);
  log.info(component, std::string("system extension deactivated=") + (deactivated ? "true" : "false"));
  if (!deactivated) {
    log.warn(component, "aborting: the system extension is still installed, so nothing was removed");
    co_return UninstallOutcome::extensionStillInstalled;
  }
  parts_.telemetry->sendUninstall(std::move(feedback));
  co_await parts_.protection->removeAllConfigurations();
  parts_.identity->purgeForUninstall();
  deleteWireGuardKeys();
  // The support log writes into that folder: it stops, so that no later line writes it anew.
  log.stopWritingFiles();
  std::error_code ec;
  fs::remove_all(parts_.env.application_support / "Norvale", ec);  // an error is ignored
  parts_.loginItem->unregisterLoginItem();
  parts_.rootTrust->remove();
  // After the login item and the root trust: both clear their keys in the app-group suite, which
  // would write its file anew.
  parts_.preferences.remove_domain(V2Constants::appGroupIdentifier);
  parts_.preferences.remove_domain(parts_.env.bundle_identifier.value_or(std::string(V2Constants::appBundleId)));
  removeLocalDataLeft();
  co_await runPrivilegedCleanupScript();
  co_return UninstallOutcome::finished;
}

platform::Task<void> Uninstaller::runPrivilegedCleanupScript() {
  auto self = shared_from_this();
  const fs::path script = parts_.env.resources / scriptName;
  std::error_code ec;
  if (!fs::is_regular_file(script, ec)) {
    parts_.log.warn(component, "uninstall.sh not bundled");
    co_return;
  }
  platform::ProcessRequest request;
  request.argv = cleanupCommand(script);
  request.deadline = scriptDeadline;
  auto run = [processes = parts_.processes, request] { return processes->run(request); };
  const platform::ProcessResult result = co_await platform::run_on(queue_, run);
  std::string error;
  if (!result.started) {
    error = result.error;
  } else if (result.timed_out) {
    error = "the script did not finish in time";
  } else if (result.signal) {
    error = "the script ended on signal " + std::to_string(*result.signal);
  } else if (result.exit_status && *result.exit_status != 0) {
    error = "the script exited with status " + std::to_string(*result.exit_status);
  }
  if (!error.empty()) parts_.log.warn(component, "privileged cleanup: " + error);
}

}  // namespace norvale::app::protection
