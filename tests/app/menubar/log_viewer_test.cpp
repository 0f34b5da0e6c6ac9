// The log viewer: its window, the text with the extension-events separator, the entry count,
// Copy, reopening, and the text view that scrolls only for a new text.
#include <gtest/gtest.h>

#include "menubar/menubar_fixture.h"

namespace norvale::app::testing {
namespace {

// The text the viewer places between the log and the extension's events; expected texts below are
// built by concatenating with it, so it must match the viewer's separator character for character.
const std::string separator = "\n\n\u2014 extension events \u2014\n";

class LogViewerTest : public MenuBarFixture {
 protected:
  // Every test here starts with the menu bar already launched and the loop settled, so the
  // fixture's log already holds the launch lines.
  void SetUp() override { launch(); }
  // Shows the window through the menu bar's own controller and runs the loop until idle, so the
  // queued events request has answered before the view is returned.
  std::shared_ptr<menubar::LogViewerView> open() {
    bar.logViewer->showLogViewerWindow();
    p.loop.run_until_idle();
    return view();
  }
  // Reads the current window's content view; it needs a window to exist, and it yields null when
  // the content view is not a LogViewerView.
  std::shared_ptr<menubar::LogViewerView> view() {
    return std::dynamic_pointer_cast<menubar::LogViewerView>(bar.logViewer->window->contentView);
  }
};

TEST_F(LogViewerTest, TheWindowIsTheResizableNorvaleLogs) {
  open();
  const auto& window = bar.logViewer->window;
  ASSERT_TRUE(window);
  EXPECT_EQ(window->title, "Norvale Logs");
  EXPECT_EQ(window->contentSize, (ui::Size{760, 520}));
  EXPECT_EQ(window->style, (ui::WindowStyle{true, true, true, false}));
  EXPECT_FALSE(window->isReleasedWhenClosed);
  EXPECT_TRUE(window->isCentered());
  EXPECT_TRUE(window->isKey());
  EXPECT_EQ(desktop.forcedActivations(), 1);
  const ui::ViewNode body = view()->body();
  const auto buttons = ui::buttons(body);
  ASSERT_EQ(buttons.size(), 3u);
  EXPECT_EQ(buttons[0]->text, "Refresh");
  EXPECT_EQ(buttons[1]->text, "Copy");
  EXPECT_EQ(buttons[2]->text, "Close");
  EXPECT_TRUE(buttons[2]->isDefault);
}

TEST_F(LogViewerTest, AnEmptyLogWithoutExtensionShowsTheSeparatorAndThePlaceholder) {
  // The fixture's log has lines from the launch; a log viewer over an empty log needs its own.
  support::SupportLogBuffer empty{p.dir / "empty", p.loop.shared_virtual_clocks(), p.systemLog};
  // Only the log is swapped, so this controller reads the empty buffer while every other service
  // stays the fixture's.
  menubar::MenuBarServices s = services();
  s.log = &empty;
  auto controller = std::make_shared<menubar::LogViewerWindowController>(s);
  controller->showLogViewerWindow();
  p.loop.run_until_idle();
  auto shown = std::dynamic_pointer_cast<menubar::LogViewerView>(controller->window->contentView);
  EXPECT_EQ(shown->count(), 0u);
  EXPECT_EQ(shown->text(), separator + "(no events \u2014 extension not running?)");
  EXPECT_NE(ui::render(*controller->window).find("0 entries  [Refresh]  [Copy]  [Close ⏎]"), std::string::npos);
  controller->window->close();
}

TEST_F(LogViewerTest, TwoThousandFiveHundredLinesShowTheLastTwoThousand) {
  support::SupportLogBuffer log{p.dir / "many", p.loop.shared_virtual_clocks(), p.systemLog};
  // 2500 lines go in; the viewer keeps the last 2000, so the oldest line shown is 2500 - 2000 + 1
  // = 501.
  for (int i = 1; i <= 2500; ++i) log.info("Test", "line " + std::to_string(i));
  menubar::MenuBarServices s = services();
  s.log = &log;
  auto controller = std::make_shared<menubar::LogViewerWindowController>(s);
  controller->showLogViewerWindow();
  p.loop.run_until_idle();
  auto shown = std::dynamic_pointer_cast<menubar::LogViewerView>(controller->window->contentView);
  EXPECT_EQ(shown->count(), 2000u);
  // The expected prefix takes the first 21 characters of the buffer's own rendering of one line,
  // so it matches the buffer's format exactly.
  EXPECT_TRUE(shown->text().starts_with(log.renderedText(1).substr(0, 21) + "[info] Test: line 501\n"));
  EXPECT_NE(ui::render(*controller->window).find("2000 entries"), std::string::npos);
  controller->window->close();
}

TEST_F(LogViewerTest, EventsOfARunningExtensionFollowTheSeparator) {
  // Seeds a connected tunnel, then makes the protection controller and the menu bar again so both
  // start over that tunnel.
  const ConfigId id = tunnels->seedConfiguration(ourConfiguration(), platform::TunnelStatus::connected);
  (void)id;
  pm.reset();
  makeManager();
  bar = menubar::MenuBar::launch(services(), appDelegate);
  p.loop.run_until_idle();
  const std::string events = "12:00 doh up\n12:01 cache warm";
  tunnels->setEvents(platform::Bytes(events.begin(), events.end()));
  auto shown = open();
  // The log part follows the same last-2000 rule, and the extension's bytes follow the separator
  // verbatim.
  EXPECT_EQ(shown->text(), p.log.renderedText(2000) + separator + events);
  EXPECT_TRUE(shown->textView().atEnd());
}

TEST_F(LogViewerTest, CopyBeforeTheEventsArriveTakesTheLogAndTheSeparator) {
  bar.logViewer->showLogViewerWindow();  // the events request waits for the next turn
  // Copy runs before the loop turns, so the events have not arrived yet and the pasteboard gets
  // the log and separator only.
  view()->copy();
  EXPECT_EQ(desktop.pasteboard.string(), p.log.renderedText(2000) + separator);
  p.loop.run_until_idle();
  EXPECT_TRUE(bar.logViewer->window->press("Copy"));
  EXPECT_EQ(desktop.pasteboard.string(), view()->text());
  // Two copies in total, one pasteboard change each.
  EXPECT_EQ(desktop.pasteboard.changeCount(), 2);
}

TEST_F(LogViewerTest, TheMenuItemBringsAnOpenWindowForwardUnchanged) {
  auto shown = open();
  const std::string text = shown->text();
  p.log.info("Test", "written after the opening");
  // Another window goes in front, so the pick below must bring the log window forward and make it
  // key again.
  bar.certStatus->openCertStatusWindow();  // another window in front
  openMenu();
  pick("View Logs...");
  // The same view object comes back, and its text is not reloaded until Refresh is pressed.
  EXPECT_EQ(view(), shown);
  EXPECT_EQ(shown->text(), text);
  EXPECT_TRUE(bar.logViewer->window->isKey());
  // Refresh picks the new line up; closing and reopening starts afresh.
  EXPECT_TRUE(bar.logViewer->window->press("Refresh"));
  p.loop.run_until_idle();
  EXPECT_NE(shown->text().find("written after the opening"), std::string::npos);
  EXPECT_TRUE(bar.logViewer->window->press("Close"));
  // Close drops the controller's window, so the next open builds a new view.
  EXPECT_FALSE(bar.logViewer->window);
  EXPECT_NE(open(), shown);
}

TEST_F(LogViewerTest, TheTextViewScrollsOnlyForANewText) {
  // Drives the text view alone, without a window: scrollsToEnd counts the scrolls it has made to
  // the end.
  menubar::LogTextView text;
  text.update("a\nb");
  EXPECT_TRUE(text.atEnd());
  EXPECT_EQ(text.scrollsToEnd(), 1u);
  text.scrollToTop();
  // The text is identical, so the view keeps its position at the top and the scroll count stays at
  // 1.
  text.update("a\nb");
  EXPECT_FALSE(text.atEnd());
  EXPECT_EQ(text.scrollsToEnd(), 1u);
  // A different text scrolls to the end again.
  text.update("a\nb\nc");
  EXPECT_TRUE(text.atEnd());
  EXPECT_EQ(text.string(), "a\nb\nc");
}

}  // namespace
}  // namespace norvale::app::testing
