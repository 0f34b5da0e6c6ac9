// UpdateManager: keeps the application up to date from the manifest on the vendor's download
// host.
//
// Checks: startPeriodicChecks() runs the due rule at once and then every hour; a check is due
// when the last completed manifest request (successful or not, "com.norvale.lastUpdateCheck" in
// the standard preferences) is a day old or more, missing, not a date, or in the future.
// checkForUpdates(userInitiated) fetches the manifest (one request at a time), asks the core's
// "update.decision" (or the local rule when the core gives no usable answer) and presents the
// decision: a prompt ("Update Now", "Later", "Skip This Version"; a forced one only "Update
// Now") or, for a check the user asked for, an alert saying why there is nothing to install.
// The manifest and decision are published on the main loop, where the menu reads them.
//
// The update road ("Update Now"): three gates (is_signed not false; an https download_url on the
// allowed host, read with the fetch's own URL parser; a sha256), the download into a new private
// file, a staging folder of its own (0700, "Norvale-Update-<UUID>" in the temporary folder), the
// SHA-256 (streamed) against the manifest's, the signature and notarisation tools' verdicts, a
// second hash, and on the main loop a third hash before the install. The install runs one
// argument vector — the configured elevation helper, then the privileged install step with the
// verified hash and the staged path as arguments — and never a shell: the privileged step copies
// the package into a place of its own, hashes the copy again and only then runs its own installer
// on it. A step that cannot start is a failure. After an install the application is started again
// by a detached helper (argument vector only) and asked to quit.
//
// The signature and notarisation tools are configured paths; a tool that cannot be started
// fails the verification, so where they do not exist (Linux) every install is refused.
//
// All entry points run on the main loop. Work that blocks (hashing, tools, the installer) runs
// on the serial queue "com.norvale.v2.update"; completions hold the manager weakly, and a road
// whose manager is gone ends silently.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_policy.h"
#include "platform/environment.h"
#include "platform/https_client.h"
#include "platform/preferences.h"
#include "platform/process_runner.h"
#include "platform/runtime.h"
#include "platform/task.h"
#include "support/support_log.h"
#include "support/update_manifest.h"
#include "ui/alert.h"
#include "v2_constants.h"

namespace norvale::app::support {

struct UpdateSettings {
  std::string manifestURL;                   // the manifest on the download host
  std::vector<platform::Bytes> trustAnchors;  // DER roots replacing the system's; empty: the system's
  std::vector<platform::ConnectTo> connectTo;  // fixed addresses for hosts (tests: loopback)
  std::filesystem::path pkgutil = "/usr/sbin/pkgutil";
  std::filesystem::path spctl = "/usr/sbin/spctl";
  // The argument vector that runs the privileged step as an administrator; empty: none is
  // configured and no install can start.
  std::vector<std::string> elevationHelper = {"/usr/bin/pkexec"};
  // The privileged install step program; it runs the installer it is set up with
  // (support/update_install_setting.h), never one its caller names.
  std::filesystem::path installStep;
  std::vector<std::string> relaunch;  // the application program to start after an install
  std::chrono::milliseconds relaunchDelay{2000};
  std::chrono::milliseconds toolDeadline{std::chrono::minutes(2)};
  std::chrono::milliseconds installDeadline{std::chrono::hours(1)};

  // The manifest URL given (V2Constants::Update::manifestURL of the deployment), the system's
  // roots, and the programs beside this one.
  static UpdateSettings defaults(std::string manifestURL);
};

struct UpdateDependencies {
  platform::PreferencesStore& preferences;  // the standard domain "com.norvale.Norvale"
  const CorePolicy& policy;
  ui::AlertPresenter& alerts;
  SupportLogBuffer& log;
  platform::ProcessRunner& processes;
  platform::AppEnvironment environment;
  std::function<void()> terminate;  // asks the application to quit
};

class UpdateManager : public std::enable_shared_from_this<UpdateManager> {
 public:
  static constexpr std::string_view component = "Update";
  static constexpr std::chrono::seconds tick{3600};
  static constexpr std::chrono::seconds requestTimeout{30};
  static constexpr std::string_view stagingPrefix = "Norvale-Update-";
  static constexpr std::string_view stagedName = "Norvale.pkg";
  static constexpr std::string_view queueLabel = "com.norvale.v2.update";

  static std::shared_ptr<UpdateManager> create(UpdateDependencies dependencies, UpdateSettings settings);
  ~UpdateManager();
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

  // Main loop.
  void startPeriodicChecks();
  void checkIfDue();
  void checkForUpdates(bool userInitiated);

  // Main loop: what the menu reads.
  const std::optional<VersionInfo>& latestVersionInfo() const;
  std::optional<CorePolicy::UpdateDecision> latestDecision() const;
  bool isCheckingForUpdate() const;

  // The bundle's short version, "2.0.0" when it has none.
  std::string currentAppVersion() const;
  const UpdateHostAllowList& allowList() const { return allowList_; }

  // The update road for `info`, as "Update Now" starts it (main loop).
  void downloadUpdate(const VersionInfo& info);
  // The road's last part: the third hash, the install and the relaunch, for a package staged in
  // `folder` whose verified hash is `verifiedHash` (main loop).
  void installStagedPackage(const std::filesystem::path& package, const std::filesystem::path& folder,
                            const std::string& verifiedHash);

  // ---- pieces of the road, each usable alone ----

  // The file's SHA-256 in lower-case hexadecimal; none when it cannot be read.
  static std::optional<std::string> sha256Hex(const std::filesystem::path& file);
  // A tool's standard output and standard error (each "" unless UTF-8) joined by a line feed,
  // and its exit status; none when it could not be started. Blocks: not on the main loop.
  struct ToolResult {
    std::string output;
    int32_t status = 0;
  };
  static std::optional<ToolResult> runTool(platform::ProcessRunner& runner, const std::filesystem::path& tool,
                                           const std::vector<std::string>& arguments,
                                           std::chrono::milliseconds deadline);
  // The signature, team, assessment and notarisation tests over the two tools' outputs.
  static bool verifyPackageSignature(platform::ProcessRunner& runner, const UpdateSettings& settings,
                                     const std::filesystem::path& package);

  // What the blocking work on the update queue needs: nothing of the manager itself, so that the
  // manager may go while it runs.
  struct StageContext {
    UpdateSettings settings;
    platform::ProcessRunner* runner;
    SupportLogBuffer* log;
    std::filesystem::path temp;
  };

 private:
  UpdateManager(UpdateDependencies dependencies, UpdateSettings settings);

  platform::Preferences defaults() const;
  void handleManifestResponse(const platform::HttpResult& result, bool userInitiated);
  CorePolicy::UpdateDecision decide(const VersionInfo& info);
  void presentDecision(CorePolicy::UpdateDecision decision, const VersionInfo& info, const std::string& running,
                       bool userInitiated);
  void promptUpdate(const VersionInfo& info, bool forced);
  void showAlert(std::string title, std::string text);

  static platform::Task<void> runCheck(std::weak_ptr<UpdateManager> weak, std::shared_ptr<platform::HttpsSession> session,
                                       platform::HttpRequest request, bool userInitiated);
  static platform::Task<void> runPrompt(std::weak_ptr<UpdateManager> weak, ui::AlertPresenter* alerts, ui::Alert alert,
                                        VersionInfo info, bool forced);
  static platform::Task<void> runUpdate(std::weak_ptr<UpdateManager> weak, VersionInfo info);
  static platform::Task<void> runInstall(std::weak_ptr<UpdateManager> weak, std::shared_ptr<platform::SerialQueue> queue,
                                         StageContext ctx, ui::AlertPresenter* alerts, std::filesystem::path package,
                                         std::filesystem::path folder, std::string verifiedHash);

  UpdateDependencies deps_;
  const UpdateSettings settings_;
  const UpdateHostAllowList allowList_;
  const std::shared_ptr<platform::HttpsSession> session_;
  const std::shared_ptr<platform::SerialQueue> queue_;

  // Main loop only.
  std::optional<VersionInfo> latestVersionInfo_;
  std::optional<CorePolicy::UpdateDecision> latestDecision_;
  bool isCheckingForUpdate_ = false;
  platform::TimerHandle checkTimer_;
};

}  // namespace norvale::app::support
