// Recording stand-ins for the menu bar's neighbours (neighbours.h): each records its calls, in
// one shared journal when given one ("connectVpn us-east-1"), and answers from fields a test or
// the demo program sets. IdentityRootTrust adapts the real root-certificate trust,
// IdentityClientCertificates the real client-certificate manager.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identity/client_cert_manager.h"
#include "identity/root_ca_trust.h"
#include "menubar/neighbours.h"
#include "platform/preferences.h"

namespace norvale::app::menubar {

// Calls in the order they were made, as short texts.
struct CallJournal {
  std::vector<std::string> calls;
  void note(std::string call) { calls.push_back(std::move(call)); }
};

class IdentityRootTrust final : public RootCertificateTrust {
 public:
  explicit IdentityRootTrust(identity::RootCATrust& trust) : trust_(trust) {}
  bool isTrustedLocally() override { return trust_.isTrustedLocally(); }
  bool install() override { return trust_.install(); }

 private:
  identity::RootCATrust& trust_;
};

class IdentityClientCertificates final : public ClientCertificates {
 public:
  explicit IdentityClientCertificates(std::shared_ptr<identity::ClientCertManager> manager)
      : manager_(std::move(manager)) {}
  // The manager's forced re-enrollment; its result is not needed here.
  platform::Task<void> forceReenroll() override;

 private:
  std::shared_ptr<identity::ClientCertManager> manager_;
};

class RecordingRootTrust final : public RootCertificateTrust {
 public:
  explicit RecordingRootTrust(std::shared_ptr<CallJournal> journal = nullptr) : journal_(std::move(journal)) {}
  bool trusted = false;
  bool installWrites = true;    // install() reports that it wrote the trust
  bool installTrusts = true;    // after a written install the root evaluates as trusted
  int installs = 0;
  bool isTrustedLocally() override { return trusted; }
  bool install() override;

 private:
  std::shared_ptr<CallJournal> journal_;
};

// Re-enrollment that completes when the test (or the demo) says so; on success it stores the
// serial and expiry in the suite as the real manager does.
class RecordingClientCertificates final : public ClientCertificates {
 public:
  RecordingClientCertificates(platform::PreferencesStore& preferences, std::shared_ptr<CallJournal> journal = nullptr)
      : preferences_(preferences), journal_(std::move(journal)) {}
  std::optional<std::string> nextSerial;  // stored by the next success; none: the enrollment fails
  std::string nextExpiry;
  bool completesAtOnce = true;             // otherwise it waits for finishPending()
  int calls = 0;
  platform::Task<void> forceReenroll() override;
  // Completes every re-enrollment that waits; gives how many there were.
  size_t finishPending();

 private:
  void applyOutcome();
  platform::PreferencesStore& preferences_;
  std::shared_ptr<CallJournal> journal_;
  std::vector<platform::OneShot<bool>> pending_;
};

class RecordingVpnRegions final : public VpnRegions {
 public:
  explicit RecordingVpnRegions(std::shared_ptr<CallJournal> journal = nullptr) : journal_(std::move(journal)) {}
  std::vector<VpnRegion> builtIn;  // the menu's list while the cache is empty
  std::vector<VpnRegion> cache;
  std::vector<VpnRegion> fetchResult;  // stored in the cache by a fetch when not empty
  int fetches = 0;
  std::vector<VpnRegion> regionsForMenu() override { return cache.empty() ? builtIn : cache; }
  std::vector<VpnRegion> loadRegionsFromCache() override { return cache; }
  platform::Task<void> fetchRegions() override;

 private:
  std::shared_ptr<CallJournal> journal_;
};

class RecordingVpnConnection final : public VpnConnection {
 public:
  explicit RecordingVpnConnection(std::shared_ptr<CallJournal> journal = nullptr) : journal_(std::move(journal)) {}
  std::vector<std::string> connects;
  int disconnects = 0;
  void connectVpn(const std::string& regionId) override;
  void disconnectVpn() override;

 private:
  std::shared_ptr<CallJournal> journal_;
};

class RecordingVpnProgressWindow final : public VpnProgressWindow {
 public:
  explicit RecordingVpnProgressWindow(std::shared_ptr<CallJournal> journal = nullptr) : journal_(std::move(journal)) {}
  int shows = 0;
  std::function<void()> onRetry;  // the last one given
  void showVpnProgressWindow(std::function<void()> retry) override;
  bool showing = false;  // what isShowing answers
  bool isShowing() const override { return showing; }

 private:
  std::shared_ptr<CallJournal> journal_;
};

class RecordingUpdateChecks final : public UpdateChecks {
 public:
  explicit RecordingUpdateChecks(std::shared_ptr<CallJournal> journal = nullptr) : journal_(std::move(journal)) {}
  std::optional<Latest> latestCheck;
  std::vector<bool> checks;  // the userInitiated argument of each check
  std::optional<Latest> latest() override { return latestCheck; }
  void checkForUpdates(bool userInitiated) override;

 private:
  std::shared_ptr<CallJournal> journal_;
};

class RecordingSupportRequests final : public SupportRequests {
 public:
  explicit RecordingSupportRequests(std::shared_ptr<CallJournal> journal = nullptr) : journal_(std::move(journal)) {}
  int requests = 0;
  void confirmAndSendSupportLogs() override;

 private:
  std::shared_ptr<CallJournal> journal_;
};

class RecordingConflictScanner final : public ConflictScanner {
 public:
  explicit RecordingConflictScanner(std::shared_ptr<CallJournal> journal = nullptr) : journal_(std::move(journal)) {}
  int scans = 0;
  void scan() override;

 private:
  std::shared_ptr<CallJournal> journal_;
};

class RecordingAppDelegate final : public AppDelegateActions {
 public:
  explicit RecordingAppDelegate(std::shared_ptr<CallJournal> journal = nullptr) : journal_(std::move(journal)) {}
  int uninstallConfirmations = 0;
  void confirmCompleteUninstall() override;

 private:
  std::shared_ptr<CallJournal> journal_;
};

}  // namespace norvale::app::menubar
