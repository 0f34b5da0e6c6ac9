/*
 * Runs the updater: a manifest check on the main loop stores the check time, takes a decision from
 * the core policy or the local rule and presents it; "Update Now" starts a road of coroutines that
 * downloads, stages, verifies and installs the package. Each coroutine holds the manager only
 * weakly and checks it is alive after an await before touching it. Blocking work runs on the
 * serial queue with a StageContext copy instead of the manager. The package is hashed three times:
 * against the manifest after staging, after the signature tools to fix the verified hash, and
 * against that before installing.
 */
#include "support/update_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include <nlohmann/json.hpp>

#include "platform/bytes.h"
#include "platform/security.h"
#include "support/version_compare.h"

namespace norvale::app::support {

namespace fs = std::filesystem;
using Decision = CorePolicy::UpdateDecision;
using platform::HttpRequest;
using platform::HttpResult;
using platform::Task;

namespace {

// Title shared by every failure alert on the update road, from the download through the install.
constexpr std::string_view failedTitle = "Update Failed";

// Builds an alert that brings the application forward; with the default single "OK", response
// index 0 is that button, as with the first button of any list passed in.
ui::Alert informational(std::string title, std::string text, std::vector<std::string> buttons = {"OK"}) {
  ui::Alert alert;
  alert.style = ui::AlertStyle::informational;
  alert.messageText = std::move(title);
  alert.informativeText = std::move(text);
  alert.buttons = std::move(buttons);
  alert.activatesApplication = true;
  return alert;
}

// Substring test after ascii_lower on both sides, used on tool output whose capitalisation is not
// relied on.
bool containsIgnoringCase(std::string_view text, std::string_view part) {
  return platform::ascii_lower(text).find(platform::ascii_lower(part)) != std::string::npos;
}

// Bytes below 0x20 and DEL count; bytes from 0x80 up (parts of UTF-8 sequences) do not, because c
// is unsigned.
bool hasControlCharacter(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The last line with text in it, or "unknown".
std::string lastLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  // Trailing line feeds, carriage returns and spaces were trimmed first, so "a\nerror: denied\r\n"
  // becomes "a\nerror: denied" and the result is "error: denied"; text of only whitespace gives
  // "unknown".
  const size_t start = text.find_last_of('\n');
  std::string line(start == std::string_view::npos ? text : text.substr(start + 1));
  return line.empty() ? "unknown" : line;
}

// The error code swallows any failure, so cleanup never throws or replaces the failure already
// being reported.
void removeQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Removes the staging folder together with the package inside it.
void removeAllQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Builds the one session that both the manifest check (runCheck) and the package download
// (runUpdate) use.
std::shared_ptr<platform::HttpsSession> makeSession(const UpdateSettings& settings) {
  platform::HttpsSessionConfig config;
  if (!settings.trustAnchors.empty()) {
    // A trust-anchor setting replaces the system's roots; one that does not parse trusts nothing.
    std::vector<platform::CertificateRef> anchors;
    for (const platform::Bytes& der : settings.trustAnchors) {
      // An entry that does not parse as DER is skipped, not reported; the entries that do parse
      // still count.
      if (platform::CertificateRef cert = platform::Certificate::create_with_data(der)) anchors.push_back(cert);
    }
    config.trust = platform::ServerTrust::only(std::move(anchors));
  }
  config.connect_to = settings.connectTo;
  // 1 << 20 is 1,048,576 bytes.
  config.max_body_bytes = 1 << 20;  // a manifest is a few hundred bytes
  config.label = "norvale-update";
  return platform::HttpsSession::create(std::move(config));
}

// Result of stage(): when failure is set the other fields are not to be used; on success package
// lies in folder and hash is the second hash, the one runInstall checks against.
struct Staged {
  std::optional<std::string> failure;  // the alert's text
  fs::path package;
  fs::path folder;
  std::string hash;  // of the package after verification, lower case
};

// The temporary folder as a canonical path without control characters; none otherwise.
std::optional<fs::path> stagingRoot(const fs::path& temp) {
  std::error_code ec;
  // canonical resolves links and "..", and fails when the folder does not exist, so isStagedPath
  // later compares against the real folder.
  const fs::path root = fs::canonical(temp, ec);
  if (ec || hasControlCharacter(root.string())) return std::nullopt;
  return root;
}

// On the update queue: staging folder, move, first hash, signature, second hash.
Staged stage(const UpdateManager::StageContext& ctx, const fs::path& download, const std::string& expected) {
  // Each failure below deletes the downloaded file wherever it is at that point and sets the alert
  // text.
  Staged out;
  const std::optional<fs::path> root = stagingRoot(ctx.temp);
  if (!root) {
    removeQuietly(download);
    out.failure = "Could not stage the installer.";
    return out;
  }
  // A fresh UUID gives every attempt its own name, "<temp>/Norvale-Update-<UUID>".
  out.folder = *root / (std::string(UpdateManager::stagingPrefix) + platform::new_uuid_string());
  // Mode 0700, further narrowed by the umask, keeps other users out of the folder while the checks
  // below run.
  if (::mkdir(out.folder.c_str(), 0700) != 0) {  // no intermediate folders, never an existing one
    removeQuietly(download);
    out.failure = "Could not stage the installer.";
    return out;
  }
  out.package = out.folder / UpdateManager::stagedName;
  std::error_code ec;
  // The download was written into the same temporary folder, so rename moves it without copying;
  // across file systems it fails instead of copying.
  fs::rename(download, out.package, ec);
  if (ec) {
    removeQuietly(download);
    out.failure = "Could not stage the installer.";
    return out;
  }
  const std::optional<std::string> first = UpdateManager::sha256Hex(out.package);
  // sha256Hex is lower case while the manifest's hex may not be, so only the expected side is
  // lowered; an unreadable file fails like a mismatch.
  if (!first || *first != platform::ascii_lower(expected)) {
    ctx.log->error(UpdateManager::component, "sha256 mismatch on downloaded update; deleting");
    removeQuietly(out.package);
    out.failure = "The downloaded update failed its integrity check.";
    return out;
  }
  // The signature tools only run on bytes whose hash already matched the manifest.
  if (!UpdateManager::verifyPackageSignature(*ctx.runner, ctx.settings, out.package)) {
    ctx.log->error(UpdateManager::component, "downloaded .pkg failed signature/notarization verification; deleting");
    removeQuietly(out.package);
    out.failure = "The downloaded installer failed code-signing verification.";
    return out;
  }
  // Taken after the tools have run and not compared here: it becomes the verified hash that the
  // third hash in runInstall must equal.
  const std::optional<std::string> second = UpdateManager::sha256Hex(out.package);
  if (!second) {
    removeAllQuietly(out.folder);
    out.failure = "The staged installer could not be read.";
    return out;
  }
  out.hash = *second;
  return out;
}

// The package is the one this attempt staged: "Norvale.pkg" in a "Norvale-Update-…" folder
// directly in the (canonical) temporary folder, with no link, ".." or control character.
bool isStagedPath(const fs::path& package, const fs::path& folder, const fs::path& temp) {
  const std::optional<fs::path> root = stagingRoot(temp);
  std::error_code ec;
  const fs::path real = fs::canonical(package, ec);
  // real == package requires package itself to be canonical already, so a path through a link or
  // with ".." fails; the folder must sit directly in the canonical temporary folder.
  return root && !ec && real == package && package.parent_path() == folder && folder.parent_path() == *root &&
         package.filename() == UpdateManager::stagedName &&
         folder.filename().string().starts_with(UpdateManager::stagingPrefix) && !hasControlCharacter(package.string());
}

// Wraps the presenter's await in its own task so that alerts can be spawned without anyone
// awaiting them; the response is dropped.
Task<void> present(ui::AlertPresenter* alerts, ui::Alert alert) { co_await alerts->present(std::move(alert)); }

}  // namespace

UpdateSettings UpdateSettings::defaults(std::string manifestURL) {
  UpdateSettings settings;
  settings.manifestURL = std::move(manifestURL);
  std::error_code ec;
  // When /proc/self/exe cannot be read, installStep and relaunch keep their empty defaults, and an
  // empty relaunch means no restart after an install.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    settings.installStep = self.parent_path() / "norvale-update-install";
    settings.relaunch = {self.string()};
  }
  return settings;
}

// Construction goes through create so that the manager is always owned by a shared_ptr;
// weak_from_this, used by the timer and every spawned task, depends on it.
std::shared_ptr<UpdateManager> UpdateManager::create(UpdateDependencies dependencies, UpdateSettings settings) {
  return std::shared_ptr<UpdateManager>(new UpdateManager(std::move(dependencies), std::move(settings)));
}

// allowList_ and session_ read settings_, which is declared before them and so is already moved
// in; reordering the members would make them read a moved-from value.
UpdateManager::UpdateManager(UpdateDependencies dependencies, UpdateSettings settings)
    : deps_(std::move(dependencies)),
      settings_(std::move(settings)),
      allowList_(settings_.manifestURL),
      session_(makeSession(settings_)),
      queue_(std::make_shared<platform::SerialQueue>(std::string(queueLabel), platform::main_loop().shared_clocks())) {}

// Stops further hourly ticks; a tick that is already queued holds only a weak pointer.
UpdateManager::~UpdateManager() { checkTimer_.cancel(); }

platform::Preferences UpdateManager::defaults() const { return deps_.preferences.open(V2Constants::appBundleId); }

std::string UpdateManager::currentAppVersion() const { return deps_.environment.short_version.value_or("2.0.0"); }

const std::optional<VersionInfo>& UpdateManager::latestVersionInfo() const {
  platform::assert_main_actor("UpdateManager.latestVersionInfo");
  return latestVersionInfo_;
}

std::optional<CorePolicy::UpdateDecision> UpdateManager::latestDecision() const {
  platform::assert_main_actor("UpdateManager.latestDecision");
  return latestDecision_;
}

bool UpdateManager::isCheckingForUpdate() const {
  platform::assert_main_actor("UpdateManager.isCheckingForUpdate");
  return isCheckingForUpdate_;
}

// ---- checks ----

void UpdateManager::startPeriodicChecks() {
  platform::assert_main_actor("UpdateManager.startPeriodicChecks");
  // While the timer exists, a second call returns at once, so the immediate check runs only once.
  if (checkTimer_) return;
  checkIfDue();
  // The timer captures only a weak pointer, so it does not keep the manager alive.
  checkTimer_ = platform::main_loop().post_every(tick, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->checkIfDue();
  });
  deps_.log.info(component, "periodic update checks scheduled (hourly tick, 24h interval)");
}

void UpdateManager::checkIfDue() {
  platform::assert_main_actor("UpdateManager.checkIfDue");
  const std::optional<platform::PrefValue> stored = defaults().object(V2Constants::Update::lastCheckKey);
  // A missing value or one of another type counts as due.
  if (const platform::Date* last = stored ? stored->as<platform::Date>() : nullptr) {
    const double elapsed =
        std::chrono::duration<double>(platform::main_loop().clocks().wall_now() - *last).count();
    // A negative elapsed time (a stamp in the future) also falls through to a check; with an
    // interval of 86,400 s, a check 3,600 s ago is skipped and one 90,000 s ago is redone.
    if (elapsed >= 0 && elapsed < V2Constants::Update::checkIntervalSeconds) return;
  }
  checkForUpdates(false);
}

void UpdateManager::checkForUpdates(bool userInitiated) {
  platform::assert_main_actor("UpdateManager.checkForUpdates");
  // Only one manifest request runs at a time; a repeated automatic check is dropped silently,
  // while a user's repeated check gets a notice.
  if (isCheckingForUpdate_) {
    if (userInitiated) showAlert("Checking for Updates", "An update check is already in progress. Please wait...");
    return;
  }
  isCheckingForUpdate_ = true;
  std::optional<platform::Url> url = platform::Url::parse(settings_.manifestURL);
  // A URL that does not parse clears the flag and ends silently, even for a user's check, and no
  // check time is stored, so the next tick tries again.
  if (!url) {
    isCheckingForUpdate_ = false;
    return;
  }
  HttpRequest request(std::move(*url));
  request.timeout = requestTimeout;
  // runCheck is static and holds the session by shared_ptr, so the request outlives the manager if
  // need be; its result is handled only while the manager lives.
  platform::spawn(runCheck(weak_from_this(), session_, std::move(request), userInitiated));
}

Task<void> UpdateManager::runCheck(std::weak_ptr<UpdateManager> weak, std::shared_ptr<platform::HttpsSession> session,
                                   HttpRequest request, bool userInitiated) {
  const HttpResult result = co_await session->send(std::move(request));
  if (auto self = weak.lock()) self->handleManifestResponse(result, userInitiated);
}

void UpdateManager::handleManifestResponse(const HttpResult& result, bool userInitiated) {
  // Every completed request counts as the day's check, whatever came back.
  defaults().set(V2Constants::Update::lastCheckKey, platform::main_loop().clocks().wall_now());
  isCheckingForUpdate_ = false;

  std::optional<VersionInfo> info;
  // Only a 200 with a non-empty body is decoded; another status or a body that does not decode is
  // treated like an unreachable server.
  if (result.ok() && result.response().status == 200 && !result.response().body.empty()) {
    info = VersionInfo::decode(result.response().body);
  }
  if (!info) {
    if (userInitiated) {
      // A transport error shows its own description; a completed request that gave no usable
      // manifest shows the generic text.
      showAlert("Update Check Failed",
                result.ok() ? "Could not reach the update server." : result.error().localized_description);
    }
    return;
  }
  // Published before the decision, so the menu sees the manifest even when it is refused.
  latestVersionInfo_ = info;
  const Decision decision = decide(*info);
  latestDecision_ = decision;
  // The log names both gate inputs so the failed gate can be told apart; the user only sees "up to
  // date", and only for a check they asked for.
  if (decision == Decision::manifestRefused) {
    deps_.log.error(component, "manifest refused before presentation (sha256_present=" +
                                   std::string(info->hasSha256() ? "true" : "false") + " host_allowed=" +
                                   (allowList_.hostAllowed(info->downloadURL) ? "true" : "false") +
                                   " host=" + urlHost(info->downloadURL) + ")");
  }
  presentDecision(decision, *info, currentAppVersion(), userInitiated);
}

CorePolicy::UpdateDecision UpdateManager::decide(const VersionInfo& info) {
  const std::string running = currentAppVersion();
  // Absent skipped and minimum versions become "", so the core and the local rule both see empty
  // strings.
  const std::string skipped = defaults().string(V2Constants::Update::skippedVersionKey).value_or("");
  const std::string minimum = info.minimumVersion.value_or("");
  const bool shaPresent = info.hasSha256();
  const bool hostAllowed = allowList_.hostAllowed(info.downloadURL);
  const nlohmann::json request = {
      {"current", running},         {"manifest_version", info.version}, {"minimum_version", minimum},
      {"skipped_version", skipped}, {"patch_suppressed", false},        {"sha256_present", shaPresent},
      {"host_allowed", hostAllowed},
  };
  // The core's answer wins only as a string "decision" that maps to a known case; no answer, a
  // missing field or an unknown value falls back to the local rule.
  if (const std::optional<nlohmann::json> answer = deps_.policy.call("update.decision", request)) {
    const auto it = answer->find("decision");
    if (it != answer->end() && it->is_string()) {
      if (const std::optional<Decision> core = fromRawValue<Decision>(it->get<std::string>())) return *core;
    }
  }
  // The local rule, first match wins.
  if (!shaPresent || !hostAllowed) return Decision::manifestRefused;
  // Once a forced update applies, only the newer-version test separates forced from
  // forcedUnavailable; a skipped version does not apply here.
  if (VersionCompare::isForcedUpdate(running, minimum)) {
    return VersionCompare::isNewer(info.version, running) ? Decision::forced : Decision::forcedUnavailable;
  }
  if (VersionCompare::isNewer(info.version, running)) {
    // The stored skipped version must equal the manifest version exactly, so a newer release after
    // a skipped one is offered again.
    return !skipped.empty() && skipped == info.version ? Decision::skipped : Decision::available;
  }
  return Decision::upToDate;
}

void UpdateManager::presentDecision(Decision decision, const VersionInfo& info, const std::string& running,
                                    bool userInitiated) {
  platform::assert_main_actor("UpdateManager.presentDecision");
  switch (decision) {
    case Decision::available:
    case Decision::forced:
      promptUpdate(info, decision == Decision::forced);
      return;
    case Decision::forcedUnavailable:
      deps_.log.warn(component, "forced floor " + info.minimumVersion.value_or("") + " unmet and manifest " +
                                    info.version + " is not newer than " + running);
      if (userInitiated) {
        showAlert("Update Required", "Norvale " + running + " is below the minimum supported version, " +
                                         "but no newer build is available yet. Please try again later.");
      }
      return;
    // Refused and skipped manifests are shown to the user as up to date; an automatic check shows
    // nothing.
    case Decision::upToDate:
    case Decision::skipped:
    case Decision::patchSuppressed:
    case Decision::manifestRefused:
      if (userInitiated) showAlert("You're Up to Date", "Norvale " + running + " is the latest version.");
      return;
  }
}

// Button order is read by index in runPrompt: 0 is "Update Now" and 2 is "Skip This Version"; a
// forced prompt has only index 0.
void UpdateManager::promptUpdate(const VersionInfo& info, bool forced) {
  platform::assert_main_actor("UpdateManager.promptUpdate");
  std::vector<std::string> buttons = {"Update Now"};
  if (!forced) {
    buttons.push_back("Later");
    buttons.push_back("Skip This Version");
  }
  ui::Alert alert = informational(forced ? "Required Update Available" : "Update Available",
                                  "Norvale " + info.version + " is available (you have " + currentAppVersion() +
                                      ").\n\n" + info.releaseNotes.value_or(""),
                                  std::move(buttons));
  platform::spawn(runPrompt(weak_from_this(), &deps_.alerts, std::move(alert), info, forced));
}

Task<void> UpdateManager::runPrompt(std::weak_ptr<UpdateManager> weak, ui::AlertPresenter* alerts, ui::Alert alert,
                                    VersionInfo info, bool forced) {
  const ui::AlertResponse response = co_await alerts->present(std::move(alert));
  const std::shared_ptr<UpdateManager> self = weak.lock();
  if (!self) co_return;
  // Index 2 is honoured only for a prompt that is not forced, which has that button.
  if (response.isButton(0)) {
    self->downloadUpdate(info);
  } else if (!forced && response.isButton(2)) {
    // Stored as a plain string that decide compares exactly on later checks.
    self->defaults().set(V2Constants::Update::skippedVersionKey, info.version);
  }
  // "Later", or closed without a choice: nothing.
}

// The alert's response is not awaited; the call returns at once.
void UpdateManager::showAlert(std::string title, std::string text) {
  platform::spawn(present(&deps_.alerts, informational(std::move(title), std::move(text))));
}

// ---- the update road ----

void UpdateManager::downloadUpdate(const VersionInfo& info) {
  platform::assert_main_actor("UpdateManager.downloadUpdate");
  platform::spawn(runUpdate(weak_from_this(), info));
}

Task<void> UpdateManager::runUpdate(std::weak_ptr<UpdateManager> weak, VersionInfo info) {
  // Everything needed after the first suspension is copied out of the manager in the block below,
  // so the strong reference ends before the download and the manager may go meanwhile.
  std::optional<HttpRequest> request;
  std::shared_ptr<platform::HttpsSession> session;
  std::shared_ptr<platform::SerialQueue> queue;
  std::optional<StageContext> ctx;
  ui::AlertPresenter* alerts = nullptr;
  {
    const std::shared_ptr<UpdateManager> self = weak.lock();
    if (!self) co_return;
    auto refuse = [&](const std::string& line, std::string text) {
      self->deps_.log.error(component, line);
      self->showAlert(std::string(failedTitle), std::move(text));
    };
    // The test is equality with false, so the gate rejects only a manifest that says false.
    if (info.isSigned == false) {
      refuse("rejecting update: manifest is_signed=false", "This update is not marked as signed and was rejected.");
      co_return;
    }
    // The gate and the download read the URL with one parser: the host checked is the host fetched.
    std::optional<platform::Url> location = self->allowList_.downloadLocation(info.downloadURL);
    if (!location) {
      refuse("rejecting download_url " + info.downloadURL + " (not https/allow-listed)",
             "The update download location was rejected.");
      co_return;
    }
    if (!info.hasSha256()) {
      refuse("rejecting update: manifest has no sha256", "The update manifest is missing an integrity hash.");
      co_return;
    }
    request.emplace(std::move(*location));
    // A fresh name in the temporary folder, the same folder stage() creates its staging folder in.
    request->download_to = self->deps_.environment.temp / ("Norvale-Download-" + platform::new_uuid_string());
    session = self->session_;
    queue = self->queue_;
    // The runner and log pointers refer to the objects the dependencies reference, not to the
    // manager, so blocking work can use them after the manager is gone.
    ctx = StageContext{self->settings_, &self->deps_.processes, &self->deps_.log, self->deps_.environment.temp};
    alerts = &self->deps_.alerts;
  }
  // Failures are shown only while the manager lives, through the presenter pointer copied above.
  auto failIfAlive = [&](std::string text) {
    if (!weak.expired()) platform::spawn(present(alerts, informational(std::string(failedTitle), std::move(text))));
  };

  const fs::path download = *request->download_to;
  const HttpResult downloaded = co_await session->send(std::move(*request));
  if (!downloaded.ok()) {
    const std::string& text = downloaded.error().localized_description;
    failIfAlive(text.empty() ? "Download failed." : text);
    co_return;
  }
  // With the manager gone nothing will stage the downloaded file, so it is deleted here.
  if (weak.expired()) {
    removeQuietly(download);
    co_return;
  }
  // Jobs are named before they are awaited: g++ 12 destroys a lambda's captures twice when the
  // lambda is a temporary inside a co_await expression.
  auto staging = [ctx = *ctx, download, expected = *info.sha256] { return stage(ctx, download, expected); };
  // stage blocks on hashing and the tools, so it runs on the serial queue; the manifest's sha256
  // is present because the gate above required it.
  const Staged staged = co_await platform::run_on(*queue, std::move(staging));
  if (staged.failure) {
    failIfAlive(*staged.failure);
    co_return;
  }

  // The staged paths and the second hash go straight to the install part; installStagedPackage
  // enters the same part from the main loop.
  co_await runInstall(std::move(weak), std::move(queue), std::move(*ctx), alerts, staged.package, staged.folder,
                      staged.hash);
}

void UpdateManager::installStagedPackage(const fs::path& package, const fs::path& folder,
                                         const std::string& verifiedHash) {
  platform::assert_main_actor("UpdateManager.installStagedPackage");
  // Built from the manager's own settings, runner, log and temporary folder, like the context
  // runUpdate copies.
  StageContext ctx{settings_, &deps_.processes, &deps_.log, deps_.environment.temp};
  platform::spawn(runInstall(weak_from_this(), queue_, std::move(ctx), &deps_.alerts, package, folder, verifiedHash));
}

Task<void> UpdateManager::runInstall(std::weak_ptr<UpdateManager> weak, std::shared_ptr<platform::SerialQueue> queue,
                                     StageContext ctx, ui::AlertPresenter* alerts, fs::path package, fs::path folder,
                                     std::string verifiedHash) {
  auto failIfAlive = [&](std::string text) {
    if (!weak.expired()) platform::spawn(present(alerts, informational(std::string(failedTitle), std::move(text))));
  };
  // A third hash right before the install: the package is still the one verified.
  auto hashing = [package] { return sha256Hex(package); };
  // The third hash is compared with the hash passed in, not with the manifest, so a file changed
  // after staging is caught here.
  const std::optional<std::string> third = co_await platform::run_on(*queue, std::move(hashing));
  if (weak.expired()) co_return;
  if (!third || *third != platform::ascii_lower(verifiedHash)) {
    ctx.log->error(component, "staged installer changed after verification \u2014 refusing to install");
    removeAllQuietly(folder);
    failIfAlive("The downloaded update changed after it was checked. It was not installed.");
    co_return;
  }
  const UpdateSettings& settings = ctx.settings;
  std::optional<std::string> refusal;
  if (!isStagedPath(package, folder, ctx.temp)) refusal = "the staged package's path is not safe to hand over";
  // Both tests run before either refusal takes effect; when both fail, the missing-helper message
  // is shown because it is assigned last.
  if (settings.elevationHelper.empty()) refusal = "no elevation helper is configured";
  if (refusal) {
    removeAllQuietly(folder);
    failIfAlive("Installation failed: " + *refusal);
    co_return;
  }
  // One argument vector: the elevation helper, then the privileged step, which hashes its own
  // copy of the package again before the installer reads it.
  platform::ProcessRequest install;
  // With the default helper the vector reads: /usr/bin/pkexec <step> --sha256 <hex> --target /
  // <package>.
  install.argv = settings.elevationHelper;
  for (const std::string& arg : {settings.installStep.string(), std::string("--sha256"), *third,
                                 std::string("--target"), std::string("/"), package.string()}) {
    install.argv.push_back(arg);
  }
  install.deadline = settings.installDeadline;
  // The request is copied into the job, and the runner comes from ctx, so the install goes on even
  // when the manager goes.
  auto installing = [runner = ctx.runner, install] { return runner->run(install); };
  const platform::ProcessResult ran = co_await platform::run_on(*queue, std::move(installing));
  const std::shared_ptr<UpdateManager> self = weak.lock();
  if (!self) co_return;
  // A step that never started has no exit status; its error text is shown then, otherwise the last
  // line of its standard error.
  if (!ran.started || ran.exit_status != 0) {
    // Failing to start is a failure too: nothing was installed.
    removeAllQuietly(folder);
    self->showAlert(std::string(failedTitle), "Installation failed: " + (ran.started ? lastLine(ran.err) : ran.error));
    co_return;
  }
  // Installed: a detached helper starts the application again once this one has gone.
  if (!settings.relaunch.empty()) platform::spawn_detached(settings.relaunch, settings.relaunchDelay);
  // terminate is optional; without it the application keeps running after the install.
  if (self->deps_.terminate) self->deps_.terminate();
}

// ---- pieces ----

std::optional<std::string> UpdateManager::sha256Hex(const fs::path& file) {
  // None when the file cannot be read; hex_encode gives the lower-case form that the comparisons
  // above use.
  const std::optional<platform::Bytes> digest = platform::sha256_of_file(file);
  if (!digest) return std::nullopt;
  return platform::hex_encode(*digest);
}

std::optional<UpdateManager::ToolResult> UpdateManager::runTool(platform::ProcessRunner& runner, const fs::path& tool,
                                                                const std::vector<std::string>& arguments,
                                                                std::chrono::milliseconds deadline) {
  platform::ProcessRequest request;
  request.argv.push_back(tool.string());
  request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
  request.deadline = deadline;
  const platform::ProcessResult ran = runner.run(request);
  if (!ran.started) return std::nullopt;
  ToolResult result;
  // A stream that is not valid UTF-8 is replaced by "" as a whole, so its text takes no part in
  // the checks below.
  result.output = (platform::is_valid_utf8(ran.out) ? ran.out : std::string()) + "\n" +
                  (platform::is_valid_utf8(ran.err) ? ran.err : std::string());
  // A started tool without an exit status reports -1, which fails every caller's status != 0 test.
  result.status = ran.exit_status ? *ran.exit_status : -1;
  return result;
}

bool UpdateManager::verifyPackageSignature(platform::ProcessRunner& runner, const UpdateSettings& settings,
                                           const fs::path& package) {
  const std::optional<ToolResult> pkgutil =
      runTool(runner, settings.pkgutil, {"--check-signature", package.string()}, settings.toolDeadline);
  // Every test must pass in order: pkgutil exits 0, names a Developer ID Installer certificate,
  // the team id and "Status: signed"; then spctl exits 0 and says accepted.
  if (!pkgutil || pkgutil->status != 0) return false;
  const std::string& signature = pkgutil->output;
  if (signature.find("Developer ID Installer") == std::string::npos) return false;
  // The team id is matched with its parentheses, so the same characters inside a longer word do
  // not count.
  if (signature.find("(" + std::string(V2Constants::teamId) + ")") == std::string::npos) return false;
  if (!containsIgnoringCase(signature, "Status: signed")) return false;
  const std::optional<ToolResult> spctl = runTool(
      runner, settings.spctl, {"--assess", "--type", "install", "--verbose=4", package.string()}, settings.toolDeadline);
  if (!spctl || spctl->status != 0) return false;
  if (!containsIgnoringCase(spctl->output, "accepted")) return false;
  // Notarisation counts when spctl names a notarized Developer ID source, or when pkgutil reports
  // "Notarization: trusted".
  return spctl->output.find("Notarized Developer ID") != std::string::npos ||
         containsIgnoringCase(signature, "Notarization: trusted");
}

}  // namespace norvale::app::support
