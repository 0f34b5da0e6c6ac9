// The certificate status window "Certificate Status" (420x300): whether the local root
// certificate authority is trusted and whether the device holds an enrolled client
// certificate, with its serial and expiry; "Install Certificate" and "Re-enroll Certificate"
// repair them.
//
//   CertStatusView   reads the stored serial and expiry ("certSerial", "certExpiry") and the
//                    root's trust when it is made, that is at every opening. Rows: "Root CA",
//                    "Client certificate", "Serial" (cut to 20 user-perceived characters and
//                    "…"), "Expires" (only for an internet date-time: the medium date, " · " and
//                    the whole days left, truncated toward zero, good above 30); the banner;
//                    the buttons. Install runs the trust install, re-reads the trust, shows a
//                    banner and relays the new trust to the tunnel extension; Re-enroll disables
//                    itself ("Re-enrolling…") until the enrollment returns, then re-reads the
//                    suite and judges the outcome by whether a serial is stored.
//   CertStatusWindowController  one for the process; openCertStatusWindow() — shared by the
//                    status menu and the launch sequence's notification response — closes the
//                    window it holds and opens a fresh one in front, so one shows at a time.
// Main-actor only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "menubar/services.h"
#include "ui/view.h"
#include "ui/window.h"

namespace norvale::app::menubar {

// The two status colours shared with the VPN progress window.
ui::Color successGreen();
ui::Color warningAmber();

class CertStatusView final : public ui::View, public std::enable_shared_from_this<CertStatusView> {
 public:
  static constexpr size_t serialCharacters = 20;
  static constexpr int goodAboveDays = 30;

  CertStatusView(MenuBarServices services, std::function<void()> onClose);

  const std::optional<std::string>& serial() const { return serial_; }
  const std::optional<std::string>& expiry() const { return expiry_; }
  bool reenrolling() const { return reenrolling_; }
  const std::optional<std::string>& banner() const { return banner_; }
  bool rootTrusted() const { return rootTrusted_; }

  void installCertificate();
  void reenroll();
  void close() {
    if (onClose_) onClose_();
  }

  // Whole days from now to the expiry, truncated toward zero; none when it does not parse.
  std::optional<int64_t> daysLeft() const;
  ui::ViewNode body() override;

 private:
  void change() { objectWillChange.send(); }
  ui::ViewNode row(std::string label, std::optional<bool> good, std::string value) const;

  MenuBarServices services_;
  std::function<void()> onClose_;
  std::optional<std::string> serial_;
  std::optional<std::string> expiry_;
  bool reenrolling_ = false;
  std::optional<std::string> banner_;
  bool rootTrusted_ = false;
};

class CertStatusWindowController final : public ui::WindowDelegate,
                                         public std::enable_shared_from_this<CertStatusWindowController> {
 public:
  explicit CertStatusWindowController(MenuBarServices services) : services_(std::move(services)) {}

  std::shared_ptr<ui::Window> window;

  void openCertStatusWindow();
  void windowWillClose(ui::Window& closing) override;

 private:
  MenuBarServices services_;
};

}  // namespace norvale::app::menubar
