// The VPN connection progress window "Norvale VPN" (360x240): a view over the protection
// controller's published VPN state — stage, region name, error text — while the user's connect
// runs. It has no state of its own.
//
//   VpnConnectionProgressView  "Connecting VPN", the region line (when not empty), then by stage:
//                    starting (no stage: a spinner, "Starting…", Cancel); in progress (a 280-point
//                    bar at 0.3 / 0.5 / 0.72 / 0.9, the stage's line, "Step N of 4", Cancel);
//                    success (a green seal, "Connected", Done); failure (an amber warning, the
//                    text the connect failed with — kept after DNS protection resumed and cleared
//                    the error text — else the error text, else "VPN connection failed", Close
//                    and Retry). A text that ends "Reverted to DNS protection." says so only
//                    while the tunnel runs DNS protection again; before, "Returning to DNS
//                    protection…" from the VPN's stop until DNS protection is up or its return
//                    has ended, else "Protection is not running.". It
//                    rebuilds on every change the controller publishes.
//   VpnProgressWindowController  one for the process. showVpnProgressWindow(onRetry) stores the
//                    Retry action every time, then brings the open window to the front or makes
//                    a new one. Cancel cancels the connect and closes; Done and Close close; Retry
//                    runs the stored action and stays. However the window closes, the stage and
//                    the failure's text are cleared (without a stage line), the change announced
//                    and polling restarted. A stage cleared by someone else (the menu's
//                    Disconnect VPN, a cancel) closes the window: with no stage it would read as
//                    a connect starting when none is.
// Main-actor only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "menubar/neighbours.h"
#include "platform/observation.h"
#include "protection/protection_manager.h"
#include "ui/desktop.h"
#include "ui/view.h"
#include "ui/window.h"

namespace norvale::app::menubar {

class VpnConnectionProgressView final : public ui::View {
 public:
  VpnConnectionProgressView(std::shared_ptr<protection::ProtectionManager> pm, std::function<void()> onCancel,
                            std::function<void()> onRetry, std::function<void()> onClose);
  ui::ViewNode body() override;

  // The bar value and step number (1 to 4) of an in-progress stage; none for the others.
  static std::optional<double> barValue(protection::ProtectionManager::VpnStage stage);
  static std::optional<int> stepNumber(protection::ProtectionManager::VpnStage stage);
  // The failure text as shown now.
  static std::string failureShown(const std::string& text, const protection::ProtectionManager& pm);

 private:
  std::shared_ptr<protection::ProtectionManager> pm_;
  std::function<void()> onCancel_;
  std::function<void()> onRetry_;
  std::function<void()> onClose_;
  platform::Subscription changes_;
};

class VpnProgressWindowController final : public VpnProgressWindow,
                                          public ui::WindowDelegate,
                                          public std::enable_shared_from_this<VpnProgressWindowController> {
 public:
  static constexpr std::string_view title = "Norvale VPN";

  // `cancelConnect` is the connect road's cancel.
  VpnProgressWindowController(std::shared_ptr<protection::ProtectionManager> pm, ui::Desktop& desktop,
                              std::function<void()> cancelConnect)
      : pm_(std::move(pm)), desktop_(desktop), cancelConnect_(std::move(cancelConnect)) {}

  std::shared_ptr<ui::Window> window;
  std::function<void()> onRetry = [] {};

  void showVpnProgressWindow(std::function<void()> retry) override;
  bool isShowing() const override { return window != nullptr; }
  void windowWillClose(ui::Window& closing) override;

 private:
  void closeWindow();

  std::shared_ptr<protection::ProtectionManager> pm_;
  ui::Desktop& desktop_;
  std::function<void()> cancelConnect_;
  platform::Subscription stageCleared_;
};

}  // namespace norvale::app::menubar
