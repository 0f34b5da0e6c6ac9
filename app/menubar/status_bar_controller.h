// StatusBarController: the application's one item in the menu bar. It shows the protection
// state as a 20-point shield whose shape, tint and tool-tip follow what the protection
// controller publishes, keeps the presentation state (DNSStatus) that the status menu reads,
// hangs the status menu on the item and shows the About alert.
//
//   setupStatusItem(attempt)  asks the status bar for an item; with a button it draws the
//                       "initializing" icon and attaches a freshly built menu; without one it
//                       logs "status item has no button (attempt N)" under "StatusBar", gives
//                       the item back and tries again 1 s later — six tries in all.
//   observeStateChanges()  refreshes on every tunnel-status change and every in-process
//                       "com.norvale.Norvale.stateChanged" (both observers hold the controller
//                       weakly and stay for its life), then refreshes once.
//   refreshStatus()     the (DNSStatus, icon) pair from the intent, connecting, protected, the
//                       error message and the extension state; drawing the icon already drawn
//                       touches nothing, not even the tool-tip.
//   renderIcon(icon)    the icon's image with its fallbacks: a missing outline, slashed or key
//                       asset falls back to the tinted shield (the key with its shape cut out),
//                       a missing shield to the system symbol "shield.fill", and without that
//                       the image stays as it was.
// Main-actor only; created once by the application delegate, which sets menuController (and
// points the menu controller back) before the setup.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "menubar/extension_state.h"
#include "menubar/services.h"
#include "ui/image.h"
#include "ui/status_bar.h"

namespace norvale::app::menubar {

class MenuController;

class StatusBarController : public std::enable_shared_from_this<StatusBarController> {
 public:
  enum class StatusIcon {
    protected_,
    protectedVpn,
    protectedDegraded,
    publicDnsFallback,
    disabled,
    unprotected,
    error,
    recovering,
    networkInterference,
    noInternet,
    initializing,
    awaitingSetup,
  };

  static constexpr std::string_view shieldAsset = "NorvaleStatusIcon";
  static constexpr std::string_view keyShieldAsset = "NorvaleStatusIconKey";
  static constexpr std::string_view slashedShieldAsset = "NorvaleStatusIconSlash";
  static constexpr std::string_view outlineShieldAsset = "NorvaleStatusIconOutline";
  static constexpr double iconPoints = 20;
  static constexpr int lastSetupAttempt = 5;  // attempts 0-5: six tries

  explicit StatusBarController(MenuBarServices services) : services_(std::move(services)) {}

  std::shared_ptr<ui::StatusItem> statusBarItem;
  std::shared_ptr<MenuController> menuController;
  std::weak_ptr<AppDelegateActions> appDelegate;
  DNSStatus currentDNSStatus = DNSStatus::unknown;
  std::optional<StatusIcon> renderedIcon;

  void setupStatusItem(int attempt);
  void observeStateChanges();
  void refreshStatus();
  // The pair a refresh would produce now.
  std::pair<DNSStatus, StatusIcon> currentStatus() const;
  void renderIcon(StatusIcon icon);
  void attachMenu();
  void toggleProtection();
  void retryProtection();
  void showAbout();

  static ui::Color tintColor(StatusIcon icon);
  static std::string_view toolTip(StatusIcon icon);
  // The About alert for the bundle's version texts ("2.0" and "1" when missing).
  static ui::Alert aboutAlert(const std::optional<std::string>& shortVersion,
                              const std::optional<std::string>& buildVersion);
  // The bundle's four status-bar assets, for a catalog.
  static void addBundledAssets(ui::AssetCatalog& catalog);

  const MenuBarServices& services() const { return services_; }

 private:
  ui::ImageDescription tinted(std::string_view asset, const ui::Color& tint, bool keyCutOut) const;

  MenuBarServices services_;
  std::vector<platform::Subscription> observers_;
};

}  // namespace norvale::app::menubar
