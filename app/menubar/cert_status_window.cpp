/*
 * Builds the certificate status window. The view takes a snapshot of the stored serial, expiry and
 * root trust when it is made, shows rows, a banner and buttons, and repairs trust or enrollment
 * through the menu-bar services. Each state change calls change() before it writes fields. Actions
 * capture the view weakly, so pending work for a closed window finds nothing and stops. The
 * controller holds the one open window.
 */
#include "menubar/cert_status_window.h"

#include "platform/dates.h"
#include "platform/text.h"

namespace norvale::app::menubar {

ui::Color successGreen() { return ui::Color::srgb(30, 158, 87); }
ui::Color warningAmber() { return ui::Color::srgb(233, 162, 0); }

CertStatusView::CertStatusView(MenuBarServices services, std::function<void()> onClose)
    : services_(std::move(services)), onClose_(std::move(onClose)) {
  const platform::Preferences suite = services_.suite();
  serial_ = suite.string(V2Constants::DefaultsKeys::certSerial);
  expiry_ = suite.string(V2Constants::DefaultsKeys::certExpiry);
  rootTrusted_ = services_.rootTrust->isTrustedLocally();
}

std::optional<int64_t> CertStatusView::daysLeft() const {
  if (!expiry_) return std::nullopt;
  const auto date = platform::parseInternetDateTime(*expiry_);
  if (!date) return std::nullopt;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*date - services_.clocks->wall_now());
  // Example: 45.9 days ahead gives 45. Half a day past expiry gives -43,200 s, which truncates to
  // 0 rather than -1; 1.5 days past gives -1.
  return seconds.count() / 86'400;  // C++ division truncates toward zero
}

void CertStatusView::installCertificate() {
  platform::assert_main_actor("CertStatusView.installCertificate");
  const bool installed = services_.rootTrust->install();
  // Trust is read again instead of taken from install's result, because install can succeed while
  // the platform still does not trust the root. The banner then reads installed but not yet
  // trusted.
  const bool trusted = services_.rootTrust->isTrustedLocally();
  change();
  rootTrusted_ = trusted;
  banner_ = trusted     ? "Security certificate installed."
            : installed ? "Certificate installed but not yet trusted."
                        : "Certificate installation was declined or failed.";
  std::weak_ptr<protection::ProtectionManager> manager = services_.protection;
  // The relay runs on a spawned task and holds the protection manager only weakly, so a manager
  // that has already been released is skipped, not kept alive.
  platform::spawn([manager, trusted]() -> platform::Task<void> {
    if (auto pm = manager.lock()) pm->relayWarningCaTrust(trusted);
    co_return;
  });
}

void CertStatusView::reenroll() {
  platform::assert_main_actor("CertStatusView.reenroll");
  change();
  reenrolling_ = true;
  banner_.reset();
  std::weak_ptr<CertStatusView> weak = weak_from_this();
  std::shared_ptr<ClientCertificates> certificates = services_.clientCertificates;
  // The certificates service is held strongly through the await, while the view is held weakly; if
  // the window closed in the meantime, the result is dropped.
  platform::spawn([weak, certificates]() -> platform::Task<void> {
    co_await certificates->forceReenroll();
    auto view = weak.lock();
    if (!view) co_return;
    const platform::Preferences suite = view->services_.suite();
    view->change();
    view->serial_ = suite.string(V2Constants::DefaultsKeys::certSerial);
    view->expiry_ = suite.string(V2Constants::DefaultsKeys::certExpiry);
    view->reenrolling_ = false;
    view->banner_ = view->serial_ ? "Certificate re-enrolled."
                                  : "Re-enroll failed \u2014 check your connection and try again.";
  });
}

ui::ViewNode CertStatusView::row(std::string label, std::optional<bool> good, std::string value) const {
  std::vector<ui::ViewNode> parts;
  parts.push_back(ui::ViewNode::label(std::move(label), ui::Font::body, ui::Color::system("secondaryLabel")));
  parts.push_back(ui::ViewNode::spacer());
  // With no verdict there is no symbol; true shows a green check and false an amber triangle.
  if (good) {
    parts.push_back(*good ? ui::ViewNode::symbol("checkmark.circle.fill", successGreen())
                          : ui::ViewNode::symbol("exclamationmark.triangle.fill", warningAmber()));
  }
  ui::ViewNode text = ui::ViewNode::label(std::move(value));
  text.weight = "medium";
  parts.push_back(std::move(text));
  return ui::ViewNode::hstack(std::move(parts), 8);
}

ui::ViewNode CertStatusView::body() {
  std::vector<ui::ViewNode> items;
  ui::ViewNode title = ui::ViewNode::label("Certificate Status", ui::Font::title2);
  title.bold = true;
  items.push_back(std::move(title));

  std::string rootValue = "Installed & trusted";
  if (!rootTrusted_) {
    // The declined flag only chooses the wording; both texts mean the root is not trusted.
    rootValue = services_.suite().flag(V2Constants::DefaultsKeys::rootCATrustDeclined)
                    ? "Declined \u2014 protection is waiting on setup"
                    : "Not trusted \u2014 protection is waiting on setup";
  }
  items.push_back(row("Root CA", rootTrusted_, std::move(rootValue)));
  items.push_back(row("Client certificate", serial_.has_value(), serial_ ? "Enrolled" : "Not enrolled"));
  if (serial_) items.push_back(row("Serial", std::nullopt, platform::truncated(*serial_, serialCharacters, "\u2026")));
  if (const auto days = daysLeft()) {
    const auto date = platform::parseInternetDateTime(*expiry_);
    // Good only above 30: 31 days left shows green, 30 shows amber.
    items.push_back(row("Expires", *days > goodAboveDays,
                        platform::formatMediumDate(*date, services_.locale, services_.timeZone) + " \u00b7 " +
                            std::to_string(*days) + "d"));
  }
  if (banner_) items.push_back(ui::ViewNode::label(*banner_, ui::Font::footnote, ui::Color::system("secondaryLabel")));

  std::weak_ptr<CertStatusView> weak = weak_from_this();
  // Wraps a member function in a closure that locks the weak view first, so the buttons neither
  // keep the view alive nor call into one that is destroyed.
  auto act = [weak](void (CertStatusView::*method)()) {
    return [weak, method] {
      if (auto view = weak.lock()) (view.get()->*method)();
    };
  };
  std::vector<ui::ViewNode> buttons;
  // The third argument enables the button, so it stays disabled while a re-enroll is in flight.
  buttons.push_back(ui::ViewNode::button(reenrolling_ ? "Re-enrolling\u2026" : "Re-enroll Certificate",
                                         act(&CertStatusView::reenroll), !reenrolling_));
  if (!rootTrusted_) buttons.push_back(ui::ViewNode::button("Install Certificate", act(&CertStatusView::installCertificate)));
  buttons.push_back(ui::ViewNode::spacer());
  ui::ViewNode done = ui::ViewNode::button("Done", act(&CertStatusView::close));
  done.isDefault = true;
  buttons.push_back(std::move(done));
  ui::ViewNode buttonRow = ui::ViewNode::hstack(std::move(buttons));
  buttonRow.padding = 4;  // above the row
  items.push_back(std::move(buttonRow));

  ui::ViewNode stack = ui::ViewNode::vstack(std::move(items), 12, "leading");
  stack.padding = 24;
  stack.width = 420;
  return stack;
}

void CertStatusWindowController::openCertStatusWindow() {
  platform::assert_main_actor("CertStatusWindowController.openCertStatusWindow");
  // Closing first lets windowWillClose clear the held window before the new one takes its place.
  if (window) window->close();
  std::weak_ptr<CertStatusWindowController> weak = weak_from_this();
  // The close callback reaches the controller weakly and closes whatever window the controller
  // holds at that moment.
  auto view = std::make_shared<CertStatusView>(services_, [weak] {
    if (auto controller = weak.lock()) {
      if (controller->window) controller->window->close();
    }
  });
  auto opened = services_.desktop->windows.makeWindow("Certificate Status", ui::WindowStyle{true, true, false, false},
                                                      ui::Size{420, 300}, view);
  // The shared pointer owns the window, so closing must not release it.
  opened->isReleasedWhenClosed = false;
  opened->delegate = weak;
  opened->center();
  window = opened;
  services_.desktop->activate(true);
  opened->makeKeyAndOrderFront();
}

void CertStatusWindowController::windowWillClose(ui::Window& closing) {
  // Only the held window clears it; closing any other window leaves the current one in place.
  if (window.get() == &closing) window.reset();
}

}  // namespace norvale::app::menubar
