// Everything the menu bar's controllers are given by the composition root: the protection
// controller and its notification manager, the platform (preferences, the in-process
// notification centre, the support log, clocks, URL opening), the user-interface model (the
// desktop and the alert presenter), the bundle's version texts, the settings of the vendor's
// hosts, how dates are shown, and the neighbours of neighbours.h.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "menubar/neighbours.h"
#include "platform/clocks.h"
#include "platform/observation.h"
#include "platform/preferences.h"
#include "platform/url_opener.h"
#include "protection/notification_manager.h"
#include "protection/protection_manager.h"
#include "support/support_log.h"
#include "ui/alert.h"
#include "ui/desktop.h"
#include "v2_constants.h"

namespace norvale::app::menubar {

struct MenuBarServices {
  std::shared_ptr<protection::ProtectionManager> protection;
  std::shared_ptr<protection::NotificationManager> notifications;
  platform::PreferencesStore* preferences = nullptr;
  platform::NotificationBus* bus = nullptr;
  support::SupportLogBuffer* log = nullptr;
  std::shared_ptr<const platform::Clocks> clocks;
  std::shared_ptr<platform::UrlOpener> urls;
  ui::Desktop* desktop = nullptr;
  std::shared_ptr<ui::AlertPresenter> alerts;
  DeploymentSettings deployment;

  std::optional<std::string> shortVersion;  // the bundle's "CFBundleShortVersionString"
  std::optional<std::string> buildVersion;  // the bundle's "CFBundleVersion"
  std::string locale;    // dates as this locale writes them; empty: the process's
  std::string timeZone;  // and in this zone; empty: the process's

  std::shared_ptr<RootCertificateTrust> rootTrust;
  std::shared_ptr<ClientCertificates> clientCertificates;
  std::shared_ptr<VpnRegions> vpnRegions;
  std::shared_ptr<VpnConnection> vpn;
  std::shared_ptr<VpnProgressWindow> vpnProgress;
  std::shared_ptr<UpdateChecks> updates;
  std::shared_ptr<SupportRequests> supportRequests;
  std::shared_ptr<ConflictScanner> conflicts;

  // The app-group suite, opened anew for each access.
  platform::Preferences suite() const { return preferences->open(V2Constants::appGroupIdentifier); }
  // "v2.protectionIntent"; false when the suite cannot be opened.
  bool protectionIntent() const { return suite().flag(V2Constants::protectionIntentKey); }
};

}  // namespace norvale::app::menubar
