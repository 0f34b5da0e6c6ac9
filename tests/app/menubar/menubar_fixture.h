// The menu bar's test world: the protection controller's test platform (protection_fixture.h)
// with the user-interface model's desktop, recording neighbours sharing one call journal, and
// the menu bar wired as the application delegate wires it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "menubar/menu_bar.h"
#include "menubar/recording_neighbours.h"
#include "protection/protection_fixture.h"
#include "ui/desktop.h"

namespace norvale::app::testing {

class MenuBarFixture : public ProtectionFixture {
 protected:
  // A main loop turn's worth of work after creating the protection controller; every neighbour
  // recorded in `journal`.
  menubar::MenuBarServices services() {
    if (!pm) makeManager();
    menubar::MenuBarServices s;
    s.protection = pm;
    s.notifications = notifications;
    s.preferences = &p.preferences;
    s.bus = &p.bus;
    s.log = &p.log;
    s.clocks = p.loop.shared_virtual_clocks();
    s.urls = opener;
    s.desktop = &desktop;
    s.alerts = alerts;
    s.locale = "en_US";
    s.timeZone = "UTC";
    s.rootTrust = rootTrust;
    s.clientCertificates = certificates;
    s.vpnRegions = regions;
    s.vpn = vpnConnection;
    s.vpnProgress = progress;
    s.updates = updates;
    s.supportRequests = support;
    s.conflicts = conflicts;
    return s;
  }

  // Launches the menu bar (setup with attempt 0 and the observers) and settles.
  menubar::MenuBar& launch() {
    bar = menubar::MenuBar::launch(services(), appDelegate);
    p.loop.run_until_idle();
    return bar;
  }

  // The published state the tables drive; the suite's intent as given (none: not stored).
  void publish(std::optional<bool> intent, bool connecting, bool isProtected, std::optional<std::string> error,
               menubar::ExtensionState state, std::string status = "Tap to enable DNS protection") {
    if (!pm) makeManager();
    if (intent) p.suite().set(V2Constants::protectionIntentKey, *intent);
    else p.suite().remove(V2Constants::protectionIntentKey);
    pm->isConnecting = connecting;
    pm->isProtected = isProtected;
    pm->errorMessage = std::move(error);
    pm->extensionState = state;
    pm->statusMessage = std::move(status);
  }

  // A machine whose tunnel is up with the extension in `state`: the protection controller and
  // the menu bar are made again over it, so opening the menu keeps that state.
  void connectedTunnel(const std::string& state, bool intent = true) {
    p.suite().set(V2Constants::protectionIntentKey, intent);
    tunnels->setExtensionState(state);
    tunnels->setConnectedStateScript({{platform::Nanos{0}, state}});
    tunnels->seedConfiguration(ourConfiguration(), platform::TunnelStatus::connected);
    pm.reset();
    makeManager();
    launch();
  }

  std::shared_ptr<ui::Menu> statusMenu() { return bar.statusBar->statusBarItem->menu; }
  // Opens the status menu as a person does and settles.
  std::shared_ptr<ui::Menu> openMenu() {
    auto menu = bar.statusBar->statusBarItem->click();
    p.loop.run_until_idle();
    return menu;
  }
  // Picks the item with that title in the open menu and settles; false when nothing was sent.
  bool pick(const std::string& title) {
    auto menu = statusMenu();
    auto item = menu->itemWithTitle(title);
    EXPECT_TRUE(item) << "no item " << title;
    if (!item) return false;
    const bool sent = menu->perform(item);
    p.loop.run_until_idle();
    return sent;
  }
  std::vector<std::string> calls() const { return journal->calls; }

  static menubar::VpnRegion region(std::string id, std::string name, std::string flag = "\U0001F310") {
    return {std::move(id), std::move(name), std::move(flag)};
  }

  static ui::AssetCatalog bundledCatalog() {
    ui::AssetCatalog catalog = ui::AssetCatalog::withSystemSymbols();
    menubar::StatusBarController::addBundledAssets(catalog);
    return catalog;
  }

  ui::Desktop desktop{bundledCatalog()};
  std::shared_ptr<menubar::CallJournal> journal = std::make_shared<menubar::CallJournal>();
  std::shared_ptr<menubar::RecordingRootTrust> rootTrust = std::make_shared<menubar::RecordingRootTrust>(journal);
  std::shared_ptr<menubar::RecordingClientCertificates> certificates =
      std::make_shared<menubar::RecordingClientCertificates>(p.preferences, journal);
  std::shared_ptr<menubar::RecordingVpnRegions> regions = std::make_shared<menubar::RecordingVpnRegions>(journal);
  std::shared_ptr<menubar::RecordingVpnConnection> vpnConnection =
      std::make_shared<menubar::RecordingVpnConnection>(journal);
  std::shared_ptr<menubar::RecordingVpnProgressWindow> progress =
      std::make_shared<menubar::RecordingVpnProgressWindow>(journal);
  std::shared_ptr<menubar::RecordingUpdateChecks> updates = std::make_shared<menubar::RecordingUpdateChecks>(journal);
  std::shared_ptr<menubar::RecordingSupportRequests> support =
      std::make_shared<menubar::RecordingSupportRequests>(journal);
  std::shared_ptr<menubar::RecordingConflictScanner> conflicts =
      std::make_shared<menubar::RecordingConflictScanner>(journal);
  std::shared_ptr<menubar::RecordingAppDelegate> appDelegate = std::make_shared<menubar::RecordingAppDelegate>(journal);
  menubar::MenuBar bar;
};

}  // namespace norvale::app::testing
