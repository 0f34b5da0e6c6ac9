// The certificate status window: its rows, the serial cut, the expiry rule, the banner, the
// Install and Re-enroll buttons, and one window at a time.
#include <gtest/gtest.h>

#include "menubar/menubar_fixture.h"
#include "platform/dates.h"

namespace norvale::app::testing {
namespace {

using namespace std::chrono_literals;

// SetUp fixes the wall clock before launching the menu bar, so every expiry day count below is
// measured from one known instant.
class CertStatusTest : public MenuBarFixture {
 protected:
  void SetUp() override {
    p.clocks.set_wall(*platform::parseInternetDateTime("2025-06-01T12:00:00Z"));
    launch();
  }
  // Runs the loop until idle so the window's content is built before the view is returned.
  std::shared_ptr<menubar::CertStatusView> open() {
    bar.certStatus->openCertStatusWindow();
    p.loop.run_until_idle();
    return view();
  }
  std::shared_ptr<menubar::CertStatusView> view() {
    // The view is read from the current window on each call, so after a reopen it refers to the
    // new window.
    return std::dynamic_pointer_cast<menubar::CertStatusView>(bar.certStatus->window->contentView);
  }
  std::string text() { return ui::render(view()->body()); }
  // The status symbol of the row with that label, none when it has none or is absent.
  std::optional<std::string> rowSymbol(const std::string& label) {
    const ui::ViewNode body = view()->body();
    for (const ui::ViewNode& row : body.children) {
      // A row matches when it is a horizontal stack whose first child's text equals the label.
      if (row.kind != ui::ViewNode::Kind::hstack || row.children.empty() || row.children[0].text != label) continue;
      for (const ui::ViewNode& part : row.children) {
        if (part.kind == ui::ViewNode::Kind::symbol) {
          // Only successGreen reports green; any other color is reported as amber.
          return part.text + (part.color == menubar::successGreen() ? " green" : " amber");
        }
      }
      // An empty string means the row exists without a symbol, unlike none, which means no such
      // row.
      return "";
    }
    return std::nullopt;
  }
  // Only the given values are written; none leaves the stored value as it was, so values carry
  // over between rows and tests.
  void store(std::optional<std::string> serial, std::optional<std::string> expiry) {
    if (serial) p.suite().set(V2Constants::DefaultsKeys::certSerial, *serial);
    if (expiry) p.suite().set(V2Constants::DefaultsKeys::certExpiry, *expiry);
  }
};

TEST_F(CertStatusTest, NothingStored) {
  open();
  const auto& window = bar.certStatus->window;
  EXPECT_EQ(window->title, "Certificate Status");
  EXPECT_EQ(window->contentSize, (ui::Size{420, 300}));
  EXPECT_EQ(window->style, (ui::WindowStyle{true, true, false, false}));
  // The window is not released when closed, so it outlives a close.
  EXPECT_FALSE(window->isReleasedWhenClosed);
  EXPECT_TRUE(window->isCentered());
  EXPECT_EQ(text(),
            "Certificate Status\n"
            "Root CA  ⚠  Not trusted \u2014 protection is waiting on setup\n"
            "Client certificate  ⚠  Not enrolled\n"
            "[Re-enroll Certificate]  [Install Certificate]  [Done ⏎]\n");
  EXPECT_EQ(rowSymbol("Client certificate"), "exclamationmark.triangle.fill amber");
  // Nothing stored means no Serial row at all.
  EXPECT_EQ(rowSymbol("Serial"), std::nullopt);
}

TEST_F(CertStatusTest, SerialsLongerThanTwentyCharactersAreCut) {
  // Cut to 20 user-perceived characters plus an ellipsis: 32 hex digits keep their first 20, and
  // exactly 20 stay whole. The flag is two code points but counts as one character.
  const std::pair<std::string, std::string> rows[] = {
      {"8f01c3d5e7a9b2c4d6e8f0a1b3c5d7e9", "8f01c3d5e7a9b2c4d6e8\u2026"},
      {"8f01c3d5e7a9b2c4d6e8", "8f01c3d5e7a9b2c4d6e8"},
      // User-perceived characters: 19 letters and a flag are 20, whole; one more letter cuts after the flag.
      {"abcdefghijklmnopqrs\U0001F1E9\U0001F1EA", "abcdefghijklmnopqrs\U0001F1E9\U0001F1EA"},
      {"abcdefghijklmnopqrs\U0001F1E9\U0001F1EAx", "abcdefghijklmnopqrs\U0001F1E9\U0001F1EA\u2026"},
  };
  for (const auto& [serial, shown] : rows) {
    store(serial, std::nullopt);
    open();
    EXPECT_NE(text().find("Serial  " + shown + "\n"), std::string::npos) << text();
    // The Serial row carries no symbol, while a stored serial alone turns the client row green.
    EXPECT_EQ(rowSymbol("Serial"), "");
    EXPECT_EQ(rowSymbol("Client certificate"), "checkmark.circle.fill green");
  }
}

TEST_F(CertStatusTest, ExpiryIsGoodAboveThirtyWholeDays) {
  struct Row {
    std::string expiry;
    std::optional<std::string> shown;  // none: no row
    bool good;
  };
  // Whole days truncate toward zero. Exactly 31 days ahead is good, while 30 days 23 hours counts
  // as 30, not good. 13:00 at +02:00 is 11:00 UTC, giving the same 30. Two days one hour ago gives
  // -2, and 23 hours ago gives 0. A bare date or a word gives no row.
  const Row rows[] = {
      {"2025-07-02T12:00:00Z", "Jul 2, 2025 · 31d", true},
      {"2025-07-02T11:00:00Z", "Jul 2, 2025 · 30d", false},  // 30 days and 23 hours
      {"2025-07-02T13:00:00+02:00", "Jul 2, 2025 · 30d", false},
      {"2025-05-30T11:00:00Z", "May 30, 2025 · -2d", false},
      {"2025-05-31T13:00:00Z", "May 31, 2025 · 0d", false},  // less than a day ago: zero, not -1
      {"2025-07-02", std::nullopt, false},
      {"soon", std::nullopt, false},
  };
  // A serial is stored once, so only the expiry varies between rows.
  store("01", std::nullopt);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expiry);
    store(std::nullopt, row.expiry);
    open();
    if (!row.shown) {
      EXPECT_EQ(rowSymbol("Expires"), std::nullopt);
      continue;
    }
    // Good rows show the check mark, all others the warning sign.
    EXPECT_NE(text().find("Expires  " + std::string(row.good ? "✔" : "⚠") + "  " + *row.shown + "\n"),
              std::string::npos)
        << text();
  }
}

TEST_F(CertStatusTest, InstallReportsTheOutcomeAndRelaysTheTrust) {
  struct Row {
    bool writes;
    bool trusts;
    std::string banner;
    bool buttonStays;
  };
  const Row rows[] = {
      {true, true, "Security certificate installed.", false},
      {true, false, "Certificate installed but not yet trusted.", true},
      {false, false, "Certificate installation was declined or failed.", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.banner);
    // Trust is reset each row because a trusting row leaves the stub trusted.
    rootTrust->trusted = false;
    rootTrust->installWrites = row.writes;
    rootTrust->installTrusts = row.trusts;
    open();
    EXPECT_TRUE(bar.certStatus->window->press("Install Certificate"));
    p.loop.run_until_idle();
    EXPECT_EQ(view()->banner(), row.banner);
    // Only a row whose install also trusted reports the root as trusted and hides the Install
    // button.
    EXPECT_EQ(view()->rootTrusted(), !row.buttonStays);
    EXPECT_EQ(text().find("[Install Certificate]") != std::string::npos, row.buttonStays);
  }
}

TEST_F(CertStatusTest, AnInstalledTrustIsRelayedToAConnectedExtension) {
  // Seeds a connected tunnel and relaunches the bar, so an extension is connected when the install
  // succeeds.
  tunnels->seedConfiguration(ourConfiguration(), platform::TunnelStatus::connected);
  pm.reset();
  makeManager();
  bar = menubar::MenuBar::launch(services(), appDelegate);
  p.loop.run_until_idle();
  open();
  bar.certStatus->window->press("Install Certificate");
  p.loop.run_until_idle();
  const auto messages = tunnels->receivedMessages();
  // The install's trust is relayed to the extension as a setWarningCaTrusted:true message.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "setWarningCaTrusted:true"), messages.end());
}

TEST_F(CertStatusTest, ADeclinedTrustSaysSo) {
  p.suite().set(V2Constants::DefaultsKeys::rootCATrustDeclined, true);
  open();
  // The declined flag changes only the wording. Once the root is trusted the flag no longer shows,
  // and the Install button is gone.
  EXPECT_NE(text().find("Root CA  ⚠  Declined \u2014 protection is waiting on setup"), std::string::npos);
  rootTrust->trusted = true;
  open();
  EXPECT_NE(text().find("Root CA  ✔  Installed & trusted"), std::string::npos);
  EXPECT_EQ(text().find("Install Certificate"), std::string::npos);
}

TEST_F(CertStatusTest, ReenrollDisablesItsButtonUntilTheEnrollmentReturns) {
  // The enrollment is held until finishPending, leaving the window in its re-enrolling state.
  certificates->completesAtOnce = false;
  certificates->nextSerial = "aa01";
  certificates->nextExpiry = "2026-06-01T12:00:00Z";
  open();
  EXPECT_TRUE(bar.certStatus->window->press("Re-enroll Certificate"));
  p.loop.run_until_idle();
  EXPECT_TRUE(view()->reenrolling());
  EXPECT_NE(text().find("[Re-enrolling\u2026 (disabled)]"), std::string::npos);
  // The disabled button does not press and makes no second enrollment call.
  EXPECT_FALSE(bar.certStatus->window->press("Re-enrolling\u2026"));
  EXPECT_EQ(certificates->calls, 1);
  certificates->finishPending();
  p.loop.run_until_idle();
  EXPECT_FALSE(view()->reenrolling());
  EXPECT_EQ(view()->banner(), "Certificate re-enrolled.");
  EXPECT_NE(text().find("Serial  aa01\n"), std::string::npos);
  // An expiry one year past the fixed instant counts 365 days and is good.
  EXPECT_NE(text().find("Expires  ✔  Jun 1, 2026 · 365d"), std::string::npos);

  // A failure on a device without a serial says so.
  p.suite().remove(V2Constants::DefaultsKeys::certSerial);
  // With no stored serial and no next serial, the enrollment fails and the failure banner shows.
  certificates->nextSerial.reset();
  open();
  bar.certStatus->window->press("Re-enroll Certificate");
  p.loop.run_until_idle();
  certificates->finishPending();
  p.loop.run_until_idle();
  EXPECT_EQ(view()->banner(), "Re-enroll failed \u2014 check your connection and try again.");
}

TEST_F(CertStatusTest, DoneStillClosesWhileReenrollingAndTheLateResultGoesNowhere) {
  certificates->completesAtOnce = false;
  certificates->nextSerial = "bb02";
  open();
  bar.certStatus->window->press("Re-enroll Certificate");
  p.loop.run_until_idle();
  EXPECT_TRUE(bar.certStatus->window->press("Done"));
  // Done closes the window even with the enrollment pending, and nothing stays on screen.
  EXPECT_FALSE(bar.certStatus->window);
  EXPECT_TRUE(desktop.windows.onScreen().empty());
  certificates->finishPending();
  p.loop.run_until_idle();  // finishes without a window
  // The late result is still stored in preferences though no window shows it.
  EXPECT_EQ(p.suite().string(V2Constants::DefaultsKeys::certSerial), "bb02");
}

TEST_F(CertStatusTest, OpeningTwiceLeavesOneFreshWindow) {
  store("01", std::nullopt);
  open();
  const auto first = bar.certStatus->window;
  store("02", std::nullopt);
  openMenu();
  pick("Certificate Status...");
  // Opening again replaces the window: the old one is hidden, only one is on screen, and the new
  // one shows the current serial as the key window.
  EXPECT_NE(bar.certStatus->window, first);
  EXPECT_FALSE(first->isVisible());
  EXPECT_EQ(desktop.windows.onScreen().size(), 1u);
  EXPECT_EQ(view()->serial(), "02");
  EXPECT_TRUE(bar.certStatus->window->isKey());
  // The setup item opens the same window.
  rootTrust->trusted = false;
  openMenu();
  pick("Finish Setup: Install Security Certificate\u2026");
  EXPECT_EQ(desktop.windows.onScreen().size(), 1u);
}

}  // namespace
}  // namespace norvale::app::testing
