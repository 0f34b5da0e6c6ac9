// The VPN connection progress window: each stage's screen as the protection controller publishes
// it, and the window's buttons, reopening and closing.
#include <gtest/gtest.h>

#include "menubar/menubar_fixture.h"
#include "menubar/vpn_progress_window.h"

namespace norvale::app::testing {
namespace {

using namespace std::chrono_literals;
using Stage = protection::ProtectionManager::VpnStage;

// Each test makes the protection manager first and then the controller over the fixture's pm and
// desktop. The counters record calls to the cancel callback given at construction and calls to the
// retry closures given to showVpnProgressWindow.
class VpnProgressWindowTest : public MenuBarFixture {
 protected:
  void SetUp() override {
    makeManager();
    controller = std::make_shared<menubar::VpnProgressWindowController>(pm, desktop, [this] { ++cancels; });
  }
  // Renders the content view's body as it is now. It dereferences controller->window, so call it
  // only while a window exists.
  std::string text() { return ui::render(controller->window->contentView->body()); }
  // Counts objectWillChange notifications raised while act runs. The subscription lives only
  // inside this call, so later notifications are not counted. Three field assignments may raise
  // one to three notifications, which is why callers only check for more than zero.
  size_t changes(const std::function<void()>& act) {
    size_t n = 0;
    const platform::Subscription s = controller->window->contentView->objectWillChange.observe([&] { ++n; });
    act();
    return n;
  }

  std::shared_ptr<menubar::VpnProgressWindowController> controller;
  int cancels = 0;
  int retries = 0;
};

TEST_F(VpnProgressWindowTest, EachStageHasItsScreen) {
  controller->showVpnProgressWindow([this] { ++retries; });
  const auto& window = controller->window;
  // The first show opens a fixed-size, centred key window that is kept rather than released on
  // close, and it forces one activation.
  EXPECT_EQ(window->title, "Norvale VPN");
  EXPECT_EQ(window->contentSize, (ui::Size{360, 240}));
  EXPECT_EQ(window->style, (ui::WindowStyle{true, true, false, false}));
  EXPECT_FALSE(window->isReleasedWhenClosed);
  EXPECT_TRUE(window->isCentered() && window->isKey());
  EXPECT_EQ(desktop.forcedActivations(), 1);

  // An absent stage gives the starting screen, an empty region drops the region line, and an error
  // message replaces the generic failure text. The bar has 20 cells, so 72% of 20 is 14.4 and is
  // drawn as 14 filled cells.
  const struct {
    std::optional<Stage> stage;
    std::string region;
    std::optional<std::string> error;
    std::string screen;
  } rows[] = {
      {std::nullopt, "", std::nullopt, "Connecting VPN\n(spinner)\nStarting\u2026\n[Cancel]\n"},
      {Stage::generatingKeys, "Ireland", std::nullopt,
       "Connecting VPN\nIreland\n[######--------------] 30%\nGenerating secure keys\u2026\nStep 1 of 4\n[Cancel]\n"},
      {Stage::requestingConfig, "Ireland", std::nullopt,
       "Connecting VPN\nIreland\n[##########----------] 50%\nRequesting VPN configuration\u2026\nStep 2 of 4\n[Cancel]\n"},
      {Stage::startingTunnel, "", std::nullopt,
       "Connecting VPN\n[##############------] 72%\nStarting secure tunnel\u2026\nStep 3 of 4\n[Cancel]\n"},
      {Stage::verifyingHandshake, "", std::nullopt,
       "Connecting VPN\n[##################--] 90%\nVerifying connection\u2026\nStep 4 of 4\n[Cancel]\n"},
      {Stage::connected, "Ireland", std::nullopt, "Connecting VPN\nIreland\n\u2714\nConnected\n[Done]\n"},
      {Stage::failed, "", std::nullopt, "Connecting VPN\n\u26A0\nVPN connection failed\n[Close]  [Retry]\n"},
      {Stage::failed, "", "VPN configuration error: No such region",
       "Connecting VPN\n\u26A0\nVPN configuration error: No such region\n[Close]  [Retry]\n"},
  };
  // Every row sets all three fields, so no row depends on what the row before it left.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.screen);
    // The view follows the controller's published fields as they change.
    EXPECT_GT(changes([&] {
                pm->vpnStage = row.stage;
                pm->vpnConnectRegionName = row.region;
                pm->errorMessage = row.error;
              }),
              0u);
    EXPECT_EQ(text(), row.screen);
  }
  // The loop ends on the failure row with an error message, so this body is that screen.
  const ui::ViewNode failure = window->contentView->body();
  EXPECT_EQ(failure.children[1].color, menubar::warningAmber());
  EXPECT_EQ(failure.children[2].alignment, "center");
}

TEST_F(VpnProgressWindowTest, ButtonsReopeningAndClosing) {
  // Cancel on the starting screen cancels, then closes; closing clears the stage.
  controller->showVpnProgressWindow([this] { ++retries; });
  // ASSERT stops the test if no Cancel button was found, because the lines after it assume the
  // press ran.
  ASSERT_TRUE(controller->window->press("Cancel"));
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(controller->window);
  EXPECT_TRUE(desktop.windows.onScreen().empty());

  // Reopening an open window keeps it and its view, replaces Retry and brings it to the front.
  controller->showVpnProgressWindow([this] { ++retries; });
  const std::shared_ptr<ui::Window> window = controller->window;
  const std::shared_ptr<ui::View> view = window->contentView;
  int newer = 0;
  controller->showVpnProgressWindow([&] { ++newer; });
  EXPECT_EQ(controller->window, window);
  EXPECT_EQ(window->contentView, view);
  // There is one activation for each of the three shows in this test, including the one that
  // reused the open window.
  EXPECT_EQ(desktop.forcedActivations(), 3);
  pm->setVpnStage(Stage::failed);
  // Retry is offered only on the failed screen, so the stage is set first. The press reaches only
  // the closure from the latest show.
  ASSERT_TRUE(window->press("Retry"));
  EXPECT_EQ(retries, 0);
  EXPECT_EQ(newer, 1);
  EXPECT_TRUE(window->isVisible()) << "Retry keeps the window";

  // Done on success closes, clears the stage (no stage line), announces it and stops the polling.
  pm->setVpnStage(Stage::verifyingHandshake);
  pm->setVpnStage(Stage::connected);
  pm->setVpnStage(Stage::verifyingHandshake);
  EXPECT_TRUE(pm->statePollingTimer.pending());
  pm->vpnStage = Stage::connected;
  // Taking the log mark and the post count just before the press isolates what Done itself logs
  // and posts.
  const size_t mark = logMark();
  const int posts = stateChangedPosts();
  ASSERT_TRUE(window->press("Done"));
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(pm->vpnStage.get(), std::nullopt);
  EXPECT_TRUE(linesSince(mark).empty());
  EXPECT_EQ(stateChangedPosts(), posts + 1);
  EXPECT_FALSE(pm->statePollingTimer.pending());
  EXPECT_EQ(cancels, 1) << "Done disconnects nothing";

  // The title bar's close does the same, and the next opening makes a new window.
  controller->showVpnProgressWindow([] {});
  pm->vpnStage = Stage::failed;
  controller->window->close();
  EXPECT_EQ(pm->vpnStage.get(), std::nullopt);
  EXPECT_FALSE(controller->window);
}

}  // namespace
}  // namespace norvale::app::testing
