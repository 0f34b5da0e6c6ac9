/*
 * Maps the protection controller's published state to one status-bar shield and its tool-tip, and
 * owns the status item. currentStatus reads the intent, then connecting, then protected (through
 * kConnected, indexed by the extension state), then the error message. refreshStatus stores the
 * DNSStatus and hands the icon to renderIcon, which takes the icon's shape, tint and text from
 * kIcons and picks the best drawing the catalog offers. setupStatusItem needs menuController set
 * first, and observeStateChanges keeps the icon current from the notification bus; all of it runs
 * on the main actor.
 */
#include "menubar/status_bar_controller.h"

#include <array>
#include <chrono>

#include "menubar/menu_controller.h"
#include "platform/task.h"
#include "platform/tunnel_system.h"

namespace norvale::app::menubar {

using namespace std::chrono_literals;

namespace {

using Icon = StatusBarController::StatusIcon;

const ui::Color teal = ui::Color::srgb(45, 212, 196);
const ui::Color amber = ui::Color::srgb(233, 162, 0);
const ui::Color red = ui::Color::srgb(219, 59, 52);
const ui::Color slate = ui::Color::srgb(84, 110, 122);

// The drawing each icon asks for; renderIcon tries the matching bundled asset first and falls back
// to the plain shield.
enum class Shape { shield, keyShield, slashed, outline };

// One row per StatusIcon; tint points at one of the four colours above rather than holding its
// own.
struct IconRow {
  Shape shape;
  const ui::Color* tint;
  std::string_view toolTip;
};

// In StatusIcon order. The dashes in the texts are em dashes.
const std::array<IconRow, 12> kIcons{{
    {Shape::shield, &teal, "DNS protection is active and encrypted"},
    {Shape::keyShield, &teal, "VPN connected \u2014 all traffic is encrypted through Norvale"},
    {Shape::shield, &amber,
     "Protected, but encrypted DNS (DoH) is unavailable \u2014 using Norvale traditional DNS. Your queries are "
     "filtered but not encrypted."},
    {Shape::slashed, &red,
     "Norvale servers are unreachable \u2014 temporarily using public DNS. Your queries are NOT filtered."},
    {Shape::outline, &slate, "Protection is turned off - click to enable"},
    {Shape::slashed, &red, "DNS protection is not active - click to enable"},
    {Shape::slashed, &red, "DNS protection has encountered errors - click to retry"},
    {Shape::shield, &slate, "Connecting..."},
    {Shape::shield, &slate,
     "Protection is paused for this network (sign-in required or restricted Wi-Fi). It will resume "
     "automatically."},
    {Shape::shield, &slate, "Your internet connection is not available. Protection will resume when connected."},
    {Shape::shield, &slate, "Norvale is starting up..."},
    {Shape::shield, &amber,
     "Setup needed \u2014 Norvale is blocking dangerous sites, but the Norvale security certificate isn't trusted "
     "yet, so blocked sites show a connection error instead of a warning page. Open the Norvale menu to finish "
     "setup."},
}};

// The connected rows, indexed by the extension state's case.
const std::array<std::pair<DNSStatus, Icon>, ExtensionState::caseCount> kConnected{{
    {DNSStatus::recovering, Icon::recovering},                 // initializing
    {DNSStatus::protected_, Icon::protected_},                 // disabled (no state reply yet)
    {DNSStatus::protected_, Icon::protected_},                 // protectedDoH
    {DNSStatus::protected_, Icon::protected_},                 // protectedTraditional
    {DNSStatus::protected_, Icon::protectedVpn},               // protectedVpn
    {DNSStatus::protected_, Icon::protectedDegraded},          // degradedDohFallback
    {DNSStatus::compromised, Icon::publicDnsFallback},         // degradedNoNorvale
    {DNSStatus::offline, Icon::noInternet},                    // noInternet
    {DNSStatus::temporarilyDisabled, Icon::networkInterference},  // captivePortal
    {DNSStatus::temporarilyDisabled, Icon::networkInterference},  // inFlight
    {DNSStatus::protected_, Icon::awaitingSetup},              // awaitingSetup
    // error: the extension keeps DNS protection but cannot do what else it was asked (a VPN it
    // cannot run); no interference to report, nothing to fall back from.
    {DNSStatus::protected_, Icon::protected_},
    {DNSStatus::networkInterference, Icon::error},             // vpnConflict
    {DNSStatus::recovering, Icon::recovering},                 // allResolversFailing
}};

// Indexes kIcons by the icon's enum value, so kIcons must hold one row per StatusIcon in
// declaration order; e.g. StatusIcon::error (value 6) reads the red slashed row with the retry
// text.
const IconRow& row(Icon icon) { return kIcons[static_cast<size_t>(icon)]; }

}  // namespace

ui::Color StatusBarController::tintColor(StatusIcon icon) { return *row(icon).tint; }

std::string_view StatusBarController::toolTip(StatusIcon icon) { return row(icon).toolTip; }

void StatusBarController::addBundledAssets(ui::AssetCatalog& catalog) {
  for (std::string_view asset : {shieldAsset, keyShieldAsset, slashedShieldAsset, outlineShieldAsset}) {
    catalog.addAsset(asset);
  }
}

void StatusBarController::setupStatusItem(int attempt) {
  platform::assert_main_actor("StatusBarController.setupStatusItem");
  ui::StatusBar& bar = services_.desktop->statusBar;
  // A fresh item for each try; one without a button can show neither icon nor menu, so it is given
  // back below.
  statusBarItem = bar.statusItem(true);
  if (statusBarItem->button() != nullptr) {
    // Drawn before any refresh so the item is never blank; renderIcon records it in renderedIcon.
    renderIcon(StatusIcon::initializing);
    // The menu needs its controller as delegate and builder, so a setup before it is set stops the
    // process.
    if (!menuController) platform::fatal("the status item was set up before its menu controller");
    auto menu = std::make_shared<ui::Menu>();
    menu->delegate = menuController;
    menuController->buildMenu(*menu);
    statusBarItem->menu = menu;
    return;
  }
  // attempt counts from 0, so the first try logs "attempt 1".
  services_.log->error("StatusBar", "status item has no button (attempt " + std::to_string(attempt + 1) + ")");
  bar.removeStatusItem(statusBarItem);
  // With the pointer cleared, renderIcon and attachMenu return early while no item exists.
  statusBarItem.reset();
  // After attempt 5, the sixth try, it gives up and leaves no status item.
  if (attempt >= lastSetupAttempt) return;
  // The retry holds the controller weakly, so a controller destroyed during the wait ends the
  // retries.
  platform::main_loop().post_after(1s, [weak = weak_from_this(), attempt] {
    if (auto self = weak.lock()) self->setupStatusItem(attempt + 1);
  });
}

void StatusBarController::observeStateChanges() {
  platform::assert_main_actor("StatusBarController.observeStateChanges");
  auto refresh = [weak = weak_from_this()](const platform::Notification&) {
    if (auto self = weak.lock()) self->refreshStatus();
  };
  platform::NotificationBus& bus = *services_.bus;
  // Both observers deliver on the main loop, as refreshStatus asserts; their subscriptions stay in
  // observers_ for the controller's life.
  observers_.push_back(bus.add_observer(std::string(platform::vpnStatusDidChangeNotification), nullptr,
                                        &platform::main_loop(), refresh));
  observers_.push_back(bus.add_observer(std::string(V2Constants::stateChangedDarwinNotification), nullptr,
                                        &platform::main_loop(), refresh));
  refreshStatus();
}

std::pair<DNSStatus, StatusBarController::StatusIcon> StatusBarController::currentStatus() const {
  // Order matters: intent off wins over everything, then connecting, then a protected tunnel, then
  // an error message; intent on with none of these reads as recovering.
  if (!services_.protectionIntent()) return {DNSStatus::unprotected, StatusIcon::disabled};
  const protection::ProtectionManager& pm = *services_.protection;
  if (pm.isConnecting.get()) return {DNSStatus::recovering, StatusIcon::recovering};
  // kConnected must follow ExtensionState's case order; e.g. degradedNoNorvale gives (compromised,
  // publicDnsFallback), protectedVpn gives (protected_, protectedVpn).
  if (pm.isProtected.get()) return kConnected[static_cast<size_t>(static_cast<ExtensionState::Value>(pm.extensionState.get()))];
  if (pm.errorMessage.get()) return {DNSStatus::networkInterference, StatusIcon::error};
  return {DNSStatus::recovering, StatusIcon::recovering};
}

void StatusBarController::refreshStatus() {
  platform::assert_main_actor("StatusBarController.refreshStatus");
  const auto [status, icon] = currentStatus();
  // Stored even when the icon is unchanged, since the status menu reads currentDNSStatus.
  currentDNSStatus = status;
  renderIcon(icon);
}

ui::ImageDescription StatusBarController::tinted(std::string_view asset, const ui::Color& tint, bool keyCutOut) const {
  ui::ImageDescription image;
  image.source = ui::ImageDescription::Source::asset;
  image.name = std::string(asset);
  image.size = {iconPoints, iconPoints};
  image.tint = tint;
  if (keyCutOut && services_.desktop->assets.hasSymbol("key.fill")) {
    ui::SymbolCutOut cut;
    cut.symbol = "key.fill";
    // With iconPoints at 20 the key is drawn at 14.4 points, bold, about 13.3 points tall and
    // about 3.9 points above the bottom.
    cut.configuration = ui::SymbolConfiguration{0.72 * iconPoints, "bold", std::nullopt};
    cut.height = iconPoints * 2 / 3;
    cut.bottom = iconPoints * 7 / 36;
    image.cutOut = cut;
  }
  return image;
}

void StatusBarController::renderIcon(StatusIcon icon) {
  platform::assert_main_actor("StatusBarController.renderIcon");
  // With no item or button nothing is drawn and renderedIcon stays as it was, so a later call
  // still draws.
  if (!statusBarItem) return;
  ui::StatusBarButton* button = statusBarItem->button();
  if (button == nullptr) return;
  // renderedIcon is set before drawing, so an icon whose image could not be built is not tried
  // again until another icon is drawn in between.
  if (renderedIcon == icon) return;
  renderedIcon = icon;
  const ui::AssetCatalog& assets = services_.desktop->assets;
  const IconRow& r = row(icon);
  bool keyCutOut = false;
  bool done = false;
  switch (r.shape) {
    // The outline is a template with no tint of its own; a missing outline asset falls through to
    // the shield.
    case Shape::outline:
      if (assets.hasAsset(outlineShieldAsset)) {
        ui::ImageDescription image;
        image.name = std::string(outlineShieldAsset);
        image.isTemplate = true;
        image.size = {iconPoints, iconPoints};
        button->image = image;
        button->contentTintColor.reset();
        done = true;
      }
      break;
    case Shape::slashed:
      if (assets.hasAsset(slashedShieldAsset)) {
        button->image = tinted(slashedShieldAsset, *r.tint, false);
        button->contentTintColor.reset();
        done = true;
      }
      break;
    case Shape::keyShield:
      if (assets.hasAsset(keyShieldAsset)) {
        button->image = tinted(keyShieldAsset, *r.tint, false);
        button->contentTintColor.reset();
        done = true;
      } else {
        // Without the key asset the plain shield is drawn with the key cut out instead.
        keyCutOut = true;
      }
      break;
    case Shape::shield:
      break;
  }
  if (!done) {
    if (assets.hasAsset(shieldAsset)) {
      button->image = tinted(shieldAsset, *r.tint, keyCutOut);
      button->contentTintColor.reset();
    } else if (assets.hasSymbol("shield.fill")) {
      ui::ImageDescription symbol;
      symbol.source = ui::ImageDescription::Source::systemSymbol;
      symbol.name = "shield.fill";
      symbol.accessibilityDescription = "Norvale";
      symbol.symbolConfiguration = ui::SymbolConfiguration{iconPoints, "medium", *r.tint};
      button->image = symbol;
    }
  }
  // Set even when no image could be drawn.
  button->toolTip = std::string(r.toolTip);
}

void StatusBarController::attachMenu() {
  platform::assert_main_actor("StatusBarController.attachMenu");
  // Each call builds a fresh menu from the menu controller; without one the item keeps no menu.
  if (!statusBarItem) return;
  if (!menuController) {
    statusBarItem->menu.reset();
    return;
  }
  auto menu = std::make_shared<ui::Menu>();
  menu->delegate = menuController;
  menuController->buildMenu(*menu);
  statusBarItem->menu = menu;
}

void StatusBarController::toggleProtection() { services_.protection->toggleProtection(); }

void StatusBarController::retryProtection() {
  // Cleared before enabling again, so the old message no longer selects the error icon in
  // currentStatus.
  services_.protection->errorMessage = std::nullopt;
  services_.protection->enableProtection();
}

ui::Alert StatusBarController::aboutAlert(const std::optional<std::string>& shortVersion,
                                          const std::optional<std::string>& buildVersion) {
  ui::Alert alert;
  alert.style = ui::AlertStyle::informational;
  alert.messageText = "About Norvale";
  // E.g. short version "2.3" with no build version reads "Norvale v2.3 (Build 1)".
  alert.informativeText = "Norvale v" + shortVersion.value_or("2.0") + " (Build " + buildVersion.value_or("1") +
                          ")\n\nDNS Protection and Security Application\n\nNorvale protects your network "
                          "connections using a secure TUN-based DNS proxy.\n\n\u00a9 2025 Norvale";
  alert.buttons = {"OK"};
  return alert;
}

void StatusBarController::showAbout() {
  platform::assert_main_actor("StatusBarController.showAbout");
  std::shared_ptr<ui::AlertPresenter> alerts = services_.alerts;
  ui::Alert alert = aboutAlert(services_.shortVersion, services_.buildVersion);
  // The task captures the presenter and the alert by value, so it does not depend on the
  // controller; showAbout returns without waiting for the alert.
  platform::spawn([alerts, alert]() -> platform::Task<void> { co_await alerts->present(alert); });
}

}  // namespace norvale::app::menubar
