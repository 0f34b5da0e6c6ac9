#include "menubar/recording_neighbours.h"

#include "v2_constants.h"

namespace norvale::app::menubar {

namespace {
void note(const std::shared_ptr<CallJournal>& journal, std::string call) {
  // A null journal makes every note a no-op.
  if (journal) journal->note(std::move(call));
}
}  // namespace

bool RecordingRootTrust::install() {
  ++installs;
  note(journal_, "installRootTrust");
  // Trust becomes true only when the install both writes and trusts; the return value tells only
  // whether it wrote.
  if (installWrites && installTrusts) trusted = true;
  return installWrites;
}

platform::Task<void> IdentityClientCertificates::forceReenroll() {
  // The copy keeps the manager alive across the suspension below.
  const std::shared_ptr<identity::ClientCertManager> manager = manager_;  // alive until it ends
  co_await manager->forceReenroll();
}

platform::Task<void> RecordingClientCertificates::forceReenroll() {
  ++calls;
  note(journal_, "forceReenroll");
  if (!completesAtOnce) {
    platform::OneShot<bool> done;
    pending_.push_back(done);
    // Each waiting call parks on its own OneShot until finishPending answers it, and only then
    // writes its outcome.
    co_await done;
  }
  applyOutcome();
}

size_t RecordingClientCertificates::finishPending() {
  const size_t count = pending_.size();
  for (const auto& done : pending_) done.answer(true);
  pending_.clear();
  // Returns how many waits were released: two parked calls give 2, and a second call straight
  // after gives 0.
  return count;
}

void RecordingClientCertificates::applyOutcome() {
  if (!nextSerial) return;
  const platform::Preferences suite = preferences_.open(V2Constants::appGroupIdentifier);
  suite.set(V2Constants::DefaultsKeys::certSerial, *nextSerial);
  suite.set(V2Constants::DefaultsKeys::certExpiry, nextExpiry);
}

platform::Task<void> RecordingVpnRegions::fetchRegions() {
  ++fetches;
  note(journal_, "fetchRegions");
  // An empty result leaves the cache as it was.
  if (!fetchResult.empty()) cache = fetchResult;
  co_return;
}

void RecordingVpnConnection::connectVpn(const std::string& regionId) {
  connects.push_back(regionId);
  note(journal_, "connectVpn " + regionId);
}

void RecordingVpnConnection::disconnectVpn() {
  ++disconnects;
  note(journal_, "disconnectVpn");
}

void RecordingVpnProgressWindow::showVpnProgressWindow(std::function<void()> retry) {
  ++shows;
  onRetry = std::move(retry);
  note(journal_, "showVpnProgressWindow");
}

void RecordingUpdateChecks::checkForUpdates(bool userInitiated) {
  checks.push_back(userInitiated);
  note(journal_, userInitiated ? "checkForUpdates userInitiated" : "checkForUpdates background");
}

void RecordingSupportRequests::confirmAndSendSupportLogs() {
  ++requests;
  note(journal_, "confirmAndSendSupportLogs");
}

void RecordingConflictScanner::scan() {
  ++scans;
  note(journal_, "scanConflicts");
}

void RecordingAppDelegate::confirmCompleteUninstall() {
  ++uninstallConfirmations;
  note(journal_, "confirmCompleteUninstall");
}

}  // namespace norvale::app::menubar
