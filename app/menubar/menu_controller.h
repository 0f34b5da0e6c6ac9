// MenuController: the status menu, rebuilt from the protection state every time a person opens
// it, and the target of every one of its items.
//
//   menuNeedsUpdate(menu)  the system's call before the menu opens: refreshBeforeMenu(), then
//                          the menu emptied and built again.
//   refreshBeforeMenu()    asks for fresh state: the tunnel's status and the extension's state
//                          (whose reply reaches only the next opening), a conflicting-app scan
//                          when an application delegate is reachable, and the notification
//                          permission while it is not granted.
//   buildMenu(menu)        the 27 rows: header, the setup item while the root is not trusted,
//                          either the temporarily-disabled or the interference group, the
//                          protection toggle with "Retry Protection", the Wi-Fi login page, the
//                          VPN section, support, updates, certificates, logs, About, privacy,
//                          uninstall and quit; a separator only between two groups that show
//                          (never two in a row, as when the toggle's group is left out).
//   buildMenuForLook(menu) the same rows for a look that is no opening (the headless program's
//                          printout): it starts nothing, not even the region fetch.
//   performAction          the 15 actions and the VPN section's four, by selector name; the
//                          four that need the status bar controller do nothing without it.
// The VPN section (menu_vpn_section.cpp): status line, Connect/Disconnect (blocked while
// connecting), "Reconnect VPN on restart" while connected, the Region submenu with flags and
// the check on the stored region, and a background region fetch while the cache is empty.
// Main-actor only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "menubar/cert_status_window.h"
#include "menubar/log_viewer.h"
#include "menubar/services.h"
#include "ui/menu.h"

namespace norvale::app::menubar {

class StatusBarController;

class MenuController : public ui::MenuDelegate,
                       public ui::MenuTarget,
                       public std::enable_shared_from_this<MenuController> {
 public:
  static constexpr std::string_view interferenceNotice =
      "Your network or ISP is intercepting DNS requests.\nTry the Retry option to restore protection.";
  static constexpr std::string_view temporarilyDisabledNotice =
      "DNS protection is temporarily disabled.\n\nThe system will automatically restore\nprotection when "
      "connectivity is detected.";

  MenuController(MenuBarServices services, std::shared_ptr<LogViewerWindowController> logViewer,
                 std::shared_ptr<CertStatusWindowController> certStatus);

  std::weak_ptr<StatusBarController> statusBarController;
  std::weak_ptr<AppDelegateActions> appDelegate;

  void menuNeedsUpdate(ui::Menu& menu) override;
  void refreshBeforeMenu();
  void buildMenu(ui::Menu& menu);
  void buildMenuForLook(ui::Menu& menu);
  std::string statusHeaderTitle() const;
  void performAction(std::string_view selector, ui::MenuItem& sender) override;

  // The VPN section.
  // `fetchWhenEmpty`: start the region fetch while the cache is empty, as every build for a
  // person does.
  void addVpnSection(ui::Menu& menu, bool fetchWhenEmpty = true);
  std::string selectedVpnRegionId() const;

 private:
  std::shared_ptr<ui::MenuItem> item(std::string title, std::string action);
  std::shared_ptr<ui::MenuItem> notice(std::string_view text);
  void fillMenu(ui::Menu& menu, bool fetchRegions);
  bool retryHidden() const;
  std::shared_ptr<AppDelegateActions> reachableAppDelegate() const;
  void trySystemDNSFallback();
  void connectVpn();
  // The progress window shown (or kept) for a connect to `id`: its name and its Retry.
  void showProgressFor(const std::string& id);
  void disconnectVpn();
  void selectVpnRegion(ui::MenuItem& sender);
  void toggleVpnAutoConnect(ui::MenuItem& sender);
  void attachMenu();

  MenuBarServices services_;
  std::shared_ptr<LogViewerWindowController> logViewer_;
  std::shared_ptr<CertStatusWindowController> certStatus_;
};

}  // namespace norvale::app::menubar
