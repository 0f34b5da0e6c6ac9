// The VPN block of the status menu and its four actions.
#include <algorithm>

#include "menubar/menu_controller.h"
#include "menubar/status_bar_controller.h"
#include "platform/task.h"

namespace norvale::app::menubar {

namespace {

std::optional<VpnRegion> regionWithId(const std::vector<VpnRegion>& regions, const std::string& id) {
  // The first region with that id is copied out; an id missing from the list gives none.
  auto it = std::find_if(regions.begin(), regions.end(), [&](const VpnRegion& r) { return r.id == id; });
  if (it == regions.end()) return std::nullopt;
  return *it;
}

}  // namespace

std::string MenuController::selectedVpnRegionId() const {
  // The stored region id, or the built-in default while none is stored.
  return services_.suite().string(V2Constants::DefaultsKeys::vpnRegion).value_or(std::string(V2Constants::defaultVpnRegion));
}

void MenuController::addVpnSection(ui::Menu& menu, bool fetchWhenEmpty) {
  // Only the protectedVpn state counts as connected.
  const bool connected = services_.protection->extensionState.get() == ExtensionState::protectedVpn;
  const std::vector<VpnRegion> regions = services_.vpnRegions->regionsForMenu();
  const std::string selected = selectedVpnRegionId();

  std::string line = "VPN: Disconnected";
  if (connected) {
    const auto region = regionWithId(regions, selected);
    // A stored id that the current list lacks still reads connected, just without a name.
    line = region ? "VPN: Connected (" + region->displayName + ")" : "VPN: Connected";
  }
  auto status = item(std::move(line), {});
  status->enabled = false;
  menu.addItem(status);

  auto action = connected ? item("Disconnect VPN", "disconnectVpn") : item("Connect VPN", "connectVpn");
  action->enabled = !services_.protection->isConnecting.get();
  menu.addItem(action);

  if (connected) {
    auto autoConnect = item("Reconnect VPN on restart", "toggleVpnAutoConnect:");
    autoConnect->state =
        services_.suite().flag(V2Constants::DefaultsKeys::vpnAutoConnect) ? ui::ControlState::on : ui::ControlState::off;
    menu.addItem(autoConnect);
  }

  auto regionItem = item("Region", {});
  regionItem->submenu = std::make_shared<ui::Menu>("Region");
  for (const VpnRegion& region : regions) {
    auto choice = item(region.flag + " " + region.displayName, "selectVpnRegion:");
    // The region id rides on the item, so selectVpnRegion gets the choice without parsing the
    // title.
    choice->representedObject = region.id;
    choice->state = region.id == selected ? ui::ControlState::on : ui::ControlState::off;
    regionItem->submenu->addItem(choice);
  }
  menu.addItem(regionItem);

  // This check reads the cache alone, because regionsForMenu falls back to the built-in list and
  // is never empty.
  if (fetchWhenEmpty && services_.vpnRegions->loadRegionsFromCache().empty()) {
    // Fills the cache for the next opening; this one keeps the list it has.
    platform::spawn([regions = services_.vpnRegions]() -> platform::Task<void> { co_await regions->fetchRegions(); });
  }
}

void MenuController::connectVpn() {
  const std::string id = selectedVpnRegionId();
  showProgressFor(id);
  services_.vpn->connectVpn(id);
  attachMenu();
}

void MenuController::showProgressFor(const std::string& id) {
  const auto region = regionWithId(services_.vpnRegions->regionsForMenu(), id);
  // The window names the region by its display name, or by the raw id when the list lacks it.
  services_.protection->vpnConnectRegionName = region ? region->displayName : id;
  std::weak_ptr<VpnConnection> vpn = services_.vpn;
  // Retry holds the id by value and the connection weakly, so it reconnects this same region and
  // does nothing once the connection is gone.
  services_.vpnProgress->showVpnProgressWindow([vpn, id] {
    if (auto connection = vpn.lock()) connection->connectVpn(id);
  });
}

void MenuController::disconnectVpn() {
  services_.vpn->disconnectVpn();
  attachMenu();
}

void MenuController::selectVpnRegion(ui::MenuItem& sender) {
  const auto* id = std::get_if<std::string>(&sender.representedObject);
  if (id == nullptr) return;
  const std::string chosen = *id;  // the sender may go with the menu it belongs to
  services_.suite().set(V2Constants::DefaultsKeys::vpnRegion, chosen);
  // Choosing a region while connected reconnects at once; otherwise the choice is only stored for
  // the next Connect.
  if (services_.protection->extensionState.get() == ExtensionState::protectedVpn) {
    // A window left open names the region it connects to and retries, not the one before.
    if (services_.vpnProgress->isShowing()) showProgressFor(chosen);
    services_.vpn->connectVpn(chosen);
  }
  attachMenu();
}

void MenuController::toggleVpnAutoConnect(ui::MenuItem& sender) {
  const platform::Preferences suite = services_.suite();
  const bool value = !suite.flag(V2Constants::DefaultsKeys::vpnAutoConnect);
  suite.set(V2Constants::DefaultsKeys::vpnAutoConnect, value);
  // The open menu is not rebuilt, so the check mark is flipped on the sender to match the stored
  // value.
  sender.state = value ? ui::ControlState::on : ui::ControlState::off;
}

}  // namespace norvale::app::menubar
