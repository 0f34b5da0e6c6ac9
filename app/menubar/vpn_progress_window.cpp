/*
 * Shows a VPN connect's progress in one reused window built from the protection manager's
 * published stage. VpnConnectionProgressView rebuilds on each manager change and picks one of four
 * layouts from vpnStage, and its Cancel, Retry and Close actions reach VpnProgressWindowController
 * through weak pointers. The controller closes the window soon after the stage is cleared; on
 * close it clears the stage and failure text, announces the change and restarts state polling.
 */
#include "menubar/vpn_progress_window.h"

#include "menubar/cert_status_window.h"

namespace norvale::app::menubar {

using Stage = protection::ProtectionManager::VpnStage;
using ui::Font;
using ui::ViewNode;

namespace {
// The four stages with a bar value, generatingKeys through verifyingHandshake.
constexpr int kInProgressStages = 4;
const ui::Color kSecondary = ui::Color::system("secondaryLabelColor");
// The leading space belongs to the suffix, so the stripped failure keeps its own full stop.
constexpr std::string_view kReverted = " Reverted to DNS protection.";

// The tunnel runs DNS protection again, whatever its extension reports of it.
bool dnsProtectionRuns(const protection::ProtectionManager& pm) {
  // Protected and settled: not connecting, not still initializing and not running the VPN.
  const ExtensionState state = pm.extensionState.get();
  return pm.isProtected.get() && !pm.isConnecting.get() && state != ExtensionState::initializing &&
         state != ExtensionState::protectedVpn;
}
}  // namespace

std::string VpnConnectionProgressView::failureShown(const std::string& text, const protection::ProtectionManager& pm) {
  // The failure texts say where the connect left the person; that holds only once it is so.
  if (!text.ends_with(kReverted) || dnsProtectionRuns(pm)) return text;
  const std::string failure = text.substr(0, text.size() - kReverted.size());
  // On its way back from the VPN's stop to DNS protection's start: no moment in between (the
  // tunnel down, DNS protection not yet asked for) reads as protection not running.
  const bool intended = pm.returningToDns.get() || pm.isConnecting.get() ||
                        (pm.isProtected.get() && pm.extensionState.get() == ExtensionState::initializing);
  // E.g. "Handshake timed out. Reverted to DNS protection." during the return reads "Handshake
  // timed out. Returning to DNS protection…", and afterwards without protection "Handshake timed
  // out. Protection is not running."
  return failure + (intended ? " Returning to DNS protection\u2026" : " Protection is not running.");
}

VpnConnectionProgressView::VpnConnectionProgressView(std::shared_ptr<protection::ProtectionManager> pm,
                                                     std::function<void()> onCancel, std::function<void()> onRetry,
                                                     std::function<void()> onClose)
    : pm_(std::move(pm)), onCancel_(std::move(onCancel)), onRetry_(std::move(onRetry)), onClose_(std::move(onClose)) {
  // Forwards each manager change to the view's own objectWillChange so body is rebuilt; the
  // subscription is kept in changes_.
  changes_ = pm_->objectWillChange.observe([this] { objectWillChange.send(); });
}

std::optional<double> VpnConnectionProgressView::barValue(Stage stage) {
  switch (stage) {
    case Stage::generatingKeys:
      return 0.3;
    case Stage::requestingConfig:
      return 0.5;
    case Stage::startingTunnel:
      return 0.72;
    case Stage::verifyingHandshake:
      return 0.9;
    case Stage::connected:
    case Stage::failed:
      break;
  }
  return std::nullopt;
}

std::optional<int> VpnConnectionProgressView::stepNumber(Stage stage) {
  if (!barValue(stage)) return std::nullopt;
  // E.g. startingTunnel gives 3, shown as "Step 3 of 4"; connected and failed have no bar and so
  // no step.
  return static_cast<int>(stage) + 1;  // the in-progress stages come first, in order
}

ViewNode VpnConnectionProgressView::body() {
  std::vector<ViewNode> items;
  ViewNode heading = ViewNode::label("Connecting VPN", Font::title2);
  heading.bold = true;
  items.push_back(std::move(heading));
  const std::string region = pm_->vpnConnectRegionName.get();
  if (!region.empty()) items.push_back(ViewNode::label(region, Font::subheadline, kSecondary));

  const std::optional<Stage> stage = pm_->vpnStage.get();
  // No stage yet: an indeterminate bar with Cancel.
  if (!stage) {
    items.push_back(ViewNode::progress(std::nullopt));
    items.push_back(ViewNode::label("Starting\u2026", Font::subheadline, kSecondary));
    items.push_back(ViewNode::button("Cancel", onCancel_));
  } else if (*stage == Stage::connected) {
    items.push_back(ViewNode::symbol("checkmark.seal.fill", successGreen(), 44));
    items.push_back(ViewNode::label("Connected", Font::headline));
    ViewNode done = ViewNode::button("Done", onClose_);
    done.prominent = true;
    items.push_back(std::move(done));
  } else if (*stage == Stage::failed) {
    items.push_back(ViewNode::symbol("exclamationmark.triangle.fill", warningAmber(), 44));
    // The connect's own failure text outlives the errorMessage that resuming DNS protection clears.
    const std::optional<std::string> failure = pm_->vpnFailureText.get() ? pm_->vpnFailureText.get()
                                                                          : pm_->errorMessage.get();
    // With neither text set, a generic failure line is shown.
    ViewNode text = ViewNode::label(failure ? failureShown(*failure, *pm_) : std::string("VPN connection failed"),
                                    Font::footnote, kSecondary);
    text.alignment = "center";
    items.push_back(std::move(text));
    ViewNode retry = ViewNode::button("Retry", onRetry_);
    retry.prominent = true;
    items.push_back(ViewNode::hstack({ViewNode::button("Close", onClose_), std::move(retry)}, 12));
  } else {
    items.push_back(ViewNode::progress(barValue(*stage), 280));
    items.push_back(ViewNode::label(std::string(protection::ProtectionManager::vpnStageLabel(*stage)), Font::subheadline));
    items.push_back(ViewNode::label("Step " + std::to_string(*stepNumber(*stage)) + " of " +
                                        std::to_string(kInProgressStages),
                                    Font::caption, kSecondary));
    items.push_back(ViewNode::button("Cancel", onCancel_));
  }
  ViewNode root = ViewNode::vstack(std::move(items), 18);
  root.padding = 28;
  root.width = 360;
  return root;
}

void VpnProgressWindowController::showVpnProgressWindow(std::function<void()> retry) {
  platform::assert_main_actor("VpnProgressWindowController.showVpnProgressWindow");
  // Replaced on every show, and the Retry action reads it when clicked, so the latest show's retry
  // is the one that runs.
  onRetry = std::move(retry);
  if (!window) {
    // The actions reach the controller when they run; the view holds none of it.
    std::weak_ptr<VpnProgressWindowController> weak = weak_from_this();
    auto view = std::make_shared<VpnConnectionProgressView>(
        pm_,
        [weak] {
          if (auto c = weak.lock()) {
            c->cancelConnect_();
            c->closeWindow();
          }
        },
        [weak] {
          if (auto c = weak.lock()) c->onRetry();
        },
        [weak] {
          if (auto c = weak.lock()) c->closeWindow();
        });
    window = desktop_.windows.makeWindow(std::string(title), ui::WindowStyle{true, true, false, false},
                                         ui::Size{360, 240}, view);
    // The window survives its closing, so windowWillClose still sees it and resets the pointer
    // itself.
    window->isReleasedWhenClosed = false;
    window->delegate = weak;
    window->center();
    // Closed after the change, not inside it: closing clears the stage again.
    stageCleared_ = pm_->vpnStage.observe([weak](const std::optional<Stage>& next) {
      auto c = weak.lock();
      // Goes on only when the incoming value is none and the stage read now is not, that is, a
      // stage being cleared.
      if (next || !c || !c->pm_->vpnStage.get()) return;
      platform::main_loop().post([weak] {
        auto self = weak.lock();
        // Checked again on the next turn of the main loop, so a stage set anew before then keeps
        // the window open.
        if (self && !self->pm_->vpnStage.get()) self->closeWindow();
      });
    });
  }
  desktop_.activate(true);
  window->makeKeyAndOrderFront();
}

void VpnProgressWindowController::closeWindow() {
  if (window) window->close();
}

void VpnProgressWindowController::windowWillClose(ui::Window& closing) {
  // Closings of other windows are ignored.
  if (window.get() != &closing) return;
  // Dropped first so that clearing the stage below schedules no further close.
  stageCleared_.reset();
  // Cleared with the failure text so the next show starts at "Starting…" rather than the last
  // outcome.
  pm_->vpnStage = std::nullopt;
  pm_->vpnFailureText = std::nullopt;
  pm_->postStateChanged();
  pm_->startStatePolling();
  // The next show builds a new window and a new stage observer.
  window.reset();
}

}  // namespace norvale::app::menubar
