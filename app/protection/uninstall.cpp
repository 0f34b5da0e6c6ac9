#include "protection/uninstall.h"

#include <system_error>

#include "v2_constants.h"

namespace norvale::app::protection {

namespace fs = std::filesystem;

std::shared_ptr<Uninstaller> Uninstaller::create(UninstallParts parts) {
  return std::shared_ptr<Uninstaller>(new Uninstaller(std::move(parts)));
}

Uninstaller::Uninstaller(UninstallParts parts) : parts_(std::move(parts)) {}

namespace {

// A path as a POSIX shell reads it back whole: as it is when it holds only plain characters, else
// between single quotes.
std::string shellWord(const std::string& text) {
  const bool plain = !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                              "0123456789/._-+:,@%") == std::string::npos;
  if (plain) return text;
  std::string word = "'";
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

}  // namespace

std::string SystemPartLeft::explanation() const {
  std::string text = "Norvale was removed from your account, but its system folders could not be removed (" +
                     reason + "). These stay on this computer:\n";
  std::string command = "rm -rf --";
  for (const fs::path& folder : folders) {
    text += "\n" + folder.string();
    command += " " + shellWord(folder.string());
  }
  return text + "\n\nTo remove them, run as root:\n\n" + command;
}

std::vector<std::string> Uninstaller::cleanupCommand(const fs::path& script) const {
  std::vector<std::string> argv = parts_.administrator ? std::vector<std::string>{} : parts_.elevationHelper;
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
  // The runtime folder holds the cross-process notices' files (the tunnel host has stopped; a late
  // notice makes no folder again).
  fs::remove_all(parts_.env.runtime, ec);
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
  // The extension's removal may stop the tunnel itself (on Linux it stops the tunnel host): that
  // stop is already the uninstall's.
  parts_.protection->beginRemoval();
  const bool deactivated = co_await parts_.systemExtensions->deactivate(deactivationTimeoutSeconds);
  log.info(component, std::string("system extension deactivated=") + (deactivated ? "true" : "false"));
  if (!deactivated) {
    log.warn(component, "aborting: the system extension is still installed, so nothing was removed");
    parts_.protection->endRemoval();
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
  systemPartLeft_.reset();
  const fs::path script = parts_.env.resources / scriptName;
  std::error_code ec;
  if (!fs::is_regular_file(script, ec)) {
    parts_.log.warn(component, "uninstall.sh not bundled");
    noteSystemPartLeft("its clean-up script is missing");
    co_return;
  }
  platform::ProcessRequest request;
  request.argv = cleanupCommand(script);
  request.deadline = scriptDeadline;
  // Without root, the helper that asks for it must be there (a fresh Debian has no pkexec).
  bool helperMissing = false;
  if (request.argv.front() != shell) {
    constexpr fs::perms anyExec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    const fs::file_status helper = fs::status(request.argv.front(), ec);
    helperMissing = !fs::is_regular_file(helper) || (helper.permissions() & anyExec) == fs::perms::none;
  }
  std::string error;
  if (helperMissing) {
    error = fs::path(request.argv.front()).filename().string() + " is not installed and Norvale does not run as root";
    parts_.log.warn(component, "privileged cleanup: " + error);
    noteSystemPartLeft(error);
    co_return;
  }
  auto run = [processes = parts_.processes, request] { return processes->run(request); };
  const platform::ProcessResult result = co_await platform::run_on(queue_, run);
  if (!result.started) {
    error = result.error;
  } else if (result.timed_out) {
    error = "the script did not finish in time";
  } else if (result.signal) {
    error = "the script ended on signal " + std::to_string(*result.signal);
  } else if (result.exit_status && *result.exit_status != 0) {
    error = "the script exited with status " + std::to_string(*result.exit_status);
  }
  if (error.empty()) co_return;
  parts_.log.warn(component, "privileged cleanup: " + error);
  noteSystemPartLeft(error);
}

void Uninstaller::noteSystemPartLeft(const std::string& reason) {
  SystemPartLeft left{reason, {}};
  for (const fs::path& folder : systemFolders(parts_.env)) {
    std::error_code ec;
    // A folder that cannot be looked into (another user's home) may be there.
    if (fs::symlink_status(folder, ec).type() != fs::file_type::not_found) left.folders.push_back(folder);
  }
  if (!left.folders.empty()) systemPartLeft_ = std::move(left);
}

}  // namespace norvale::app::protection
