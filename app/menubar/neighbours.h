// What the menu bar needs of components other areas build, as small interfaces the composition
// root fills in. Each is called on the main loop. Recording stand-ins (recording_neighbours.h)
// serve tests and the demo program until the real ones are wired.
//
//   RootCertificateTrust  trust of the root certificate authority shipped among the resources:
//                         whether this machine trusts it, and installing that trust (may wait
//                         for a person's answer to a system prompt). identity::RootCATrust is
//                         the real one (IdentityRootTrust adapts it).
//   ClientCertificates    the client-certificate manager's forced re-enrollment; its outcome is
//                         judged by the serial stored afterwards ("certSerial").
//   VpnRegions            the VPN API client's regions: the menu's list (the cache, else the
//                         built-in list; never empty), the cache alone, and a background fetch
//                         that fills the cache.
//   VpnConnection         the VPN connect road on the protection controller: connect a region,
//                         disconnect.
//   VpnProgressWindow     the VPN connection progress window: show it with the action its Retry
//                         button runs.
//   UpdateChecks          the update manager: the manifest version and decision of the last
//                         check whose manifest decoded, and a check.
//   SupportRequests       the support request: confirm with the person, collect, upload.
//   ConflictScanner       the conflicting-application detector's scan.
//   AppDelegateActions    the application delegate's actions the menu reaches (the complete
//                         uninstall's confirmation).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/task.h"

namespace norvale::app::menubar {

class RootCertificateTrust {
 public:
  virtual ~RootCertificateTrust() = default;
  virtual bool isTrustedLocally() = 0;
  // True when the trust was written (it may still not evaluate as trusted).
  virtual bool install() = 0;
};

class ClientCertificates {
 public:
  virtual ~ClientCertificates() = default;
  // Runs an enrollment at once; the result is not read by the menu bar.
  virtual platform::Task<void> forceReenroll() = 0;
};

struct VpnRegion {
  std::string id;
  std::string displayName;
  std::string flag;  // the region's flag emoji, or the globe for an id the client does not know
  bool operator==(const VpnRegion&) const = default;
};

class VpnRegions {
 public:
  virtual ~VpnRegions() = default;
  virtual std::vector<VpnRegion> regionsForMenu() = 0;
  virtual std::vector<VpnRegion> loadRegionsFromCache() = 0;
  // Fetches the list and, when it is not empty, stores it in the cache; the result is dropped.
  virtual platform::Task<void> fetchRegions() = 0;
};

class VpnConnection {
 public:
  virtual ~VpnConnection() = default;
  virtual void connectVpn(const std::string& regionId) = 0;
  virtual void disconnectVpn() = 0;
};

class VpnProgressWindow {
 public:
  virtual ~VpnProgressWindow() = default;
  virtual void showVpnProgressWindow(std::function<void()> onRetry) = 0;
  // The window is open.
  virtual bool isShowing() const = 0;
};

class UpdateChecks {
 public:
  virtual ~UpdateChecks() = default;
  struct Latest {
    std::string version;   // the manifest's "version"
    std::string decision;  // the core's decision by its raw name ("available", "forced", …)
  };
  // None until a check's manifest decoded.
  virtual std::optional<Latest> latest() = 0;
  virtual void checkForUpdates(bool userInitiated) = 0;
};

class SupportRequests {
 public:
  virtual ~SupportRequests() = default;
  virtual void confirmAndSendSupportLogs() = 0;
};

class ConflictScanner {
 public:
  virtual ~ConflictScanner() = default;
  virtual void scan() = 0;
};

class AppDelegateActions {
 public:
  virtual ~AppDelegateActions() = default;
  virtual void confirmCompleteUninstall() = 0;
};

}  // namespace norvale::app::menubar
