// The front end over the model: the tray's menu built from the model each time it opens, picks
// going back to the model, the status item's icon and tool-tip, and windows following their
// view models.
#include "desktop/front_end.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QScreen>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSystemTrayIcon>

#include "desktop/alerts.h"
#include "desktop/views.h"
#include "desktop_fixture.h"
#include "menubar/vpn_progress_window.h"

namespace norvale::app::testing {
namespace {

using menubar::ExtensionState;

// A small menu model whose rows depend on `state`, and the target of its items.
class SmallMenu final : public ui::MenuDelegate, public ui::MenuTarget, public std::enable_shared_from_this<SmallMenu> {
 public:
  // Chooses which of three layouts menuNeedsUpdate builds: 0, 1, or any other value.
  int state = 0;
  // Counts menuNeedsUpdate calls, so a test can check that the delegate ran once for each opening.
  int updates = 0;
  // One "selector from title" entry per action received, in order.
  std::vector<std::string> performed;

  // Each call rebuilds from nothing: removeAllItems comes first so no row of an earlier opening
  // survives alongside the new ones.
  void menuNeedsUpdate(ui::Menu& menu) override {
    ++updates;
    menu.removeAllItems();
    // Only items with an action get this object as their target. weak_from_this yields a live
    // pointer only because the instance is owned by a shared_ptr, as `small` is.
    auto add = [&](std::string title, std::string action = {}) {
      auto item = ui::MenuItem::make(std::move(title), std::move(action));
      if (!item->action.empty()) item->target = weak_from_this();
      menu.addItem(item);
      return item;
    };
    if (state == 0) {
      add("Account")->enabled = false;
      add("Sign In\u2026", "signIn")->keyEquivalent = "i";
      menu.addItem(ui::MenuItem::separator());
      // The expected text has "&&": the front end doubles the ampersand so Qt shows it instead of
      // taking it as a mnemonic marker.
      add("Logs & Traces", "logs");
      // Hidden items get no row in the expected menu.
      add("Hidden", "hidden")->hidden = true;
      add("Quit", "quit")->keyEquivalent = "q";
    } else if (state == 1) {
      add("Signed in as ann")->enabled = false;
      // ControlState::on becomes a checkable, checked row ("✓ Sync").
      add("Sync", "sync")->state = ui::ControlState::on;
      auto mode = add("Mode");
      // The submenu's choices are listed indented under "Mode ▸", and "Fast" is the checked one.
      mode->submenu = std::make_shared<ui::Menu>("Mode");
      for (const char* name : {"Fast", "Slow"}) {
        auto choice = ui::MenuItem::make(name, "setMode");
        choice->target = weak_from_this();
        choice->state = std::string(name) == "Fast" ? ui::ControlState::on : ui::ControlState::off;
        mode->submenu->addItem(choice);
      }
      // A title with a line break becomes two rows, each disabled and small like the item.
      auto notice = add("Line one\nLine two");
      notice->enabled = false;
      // The "smallSystem" font is what makes these rows " (small)" in the expected text.
      notice->attributes = ui::TitleAttributes{"smallSystem", ui::Color::system("secondaryLabel")};
      add("No action here");  // automatic enabling: nothing to send, so disabled
    } else {
      // A mixed state shows as a checkable row without its mark ("☐ Partial").
      add("Partial", "partial")->state = ui::ControlState::mixed;
      add("Help", "help")->toolTip = "Opens the help";
      add("Export", "export")->keyEquivalent = "E";
    }
  }
  // Records the selector and the title of the item that sent it, so tests can tell which item's
  // row was picked.
  void performAction(std::string_view selector, ui::MenuItem& sender) override {
    performed.push_back(std::string(selector) + " from " + sender.title);
  }
};

class FrontEndTest : public DesktopFixture {
 protected:
  // A status item with the small menu, shown by the front end.
  std::shared_ptr<ui::StatusItem> smallItem() {
    // A new status item from the model's status bar, whose menu gets its rows from `small`.
    // Settling lets the front end create its tray icon and menu.
    auto item = desktop.statusBar.statusItem();
    item->button()->toolTip = "Small";
    item->menu = std::make_shared<ui::Menu>();
    item->menu->delegate = small;
    settle();
    return item;
  }
  // Pops up the item's Qt menu and settles, so the opening reaches the model and the front end
  // syncs the rows the delegate rebuilt.
  QMenu& open(const ui::StatusItem& item) {
    QMenu* menu = front.trayMenu(item);
    EXPECT_NE(menu, nullptr);
    menu->popup(QPoint(10, 10));
    settle();
    return *menu;
  }

  std::shared_ptr<SmallMenu> small = std::make_shared<SmallMenu>();
};

TEST_F(FrontEndTest, TheMenuIsBuiltFromTheModelEachTimeItOpens) {
  const struct {
    int state;
    std::string expected;
  } cases[] = {
      {0,
       "Account [disabled]\n"
       "Sign In\u2026 [Ctrl+I]\n"
       "---\n"
       "Logs && Traces\n"
       "Quit [Ctrl+Q]\n"},
      {1,
       "Signed in as ann [disabled]\n"
       "\u2713 Sync\n"
       "Mode \u25b8\n"
       "    \u2713 Fast\n"
       "    Slow\n"
       "Line one [disabled] (small)\n"
       "Line two [disabled] (small)\n"
       "No action here [disabled]\n"},
      {2,
       "\u2610 Partial\n"
       "Help\n"
       "Export [Ctrl+Shift+E]\n"},
  };
  // One item for all three cases: changing `state` before each opening must be enough for the next
  // opening to show new rows.
  auto item = smallItem();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    small->state = c.state;
    const int updatesBefore = small->updates;
    QMenu& menu = open(*item);
    EXPECT_EQ(small->updates, updatesBefore + 1);  // the delegate ran for this opening
    EXPECT_TRUE(item->menu->isOpen());
    EXPECT_EQ(describe(menu), c.expected);
    // Hiding the Qt menu and settling must report the model's menu as closed.
    menu.hide();
    settle();
    EXPECT_FALSE(item->menu->isOpen());
  }
  QMenu& menu = open(*item);
  EXPECT_EQ(actionTitled(menu, "Help")->toolTip().toStdString(), "Opens the help");
  // QMenu hides action tool-tips by default, so the front end has to switch them on for "Help"'s
  // tool-tip to show.
  EXPECT_TRUE(menu.toolTipsVisible());
}

TEST_F(FrontEndTest, APickReachesTheModelsTargetWithItsItem) {
  auto item = smallItem();
  small->state = 1;
  QMenu& menu = open(*item);
  // "Slow" sits in the "Mode" submenu, so this checks that picks inside submenus reach the model
  // too.
  actionTitled(menu, "Slow")->trigger();  // in the submenu
  settle();
  // The sender is the submenu's own "Slow" item, whose target is set separately at its creation.
  EXPECT_EQ(small->performed, std::vector<std::string>{"setMode from Slow"});
  // A pick also ends the model's menu.
  EXPECT_FALSE(item->menu->isOpen());

  // The rows of an earlier opening still send their own items after the model rebuilt its menu.
  small->state = 0;
  QMenu& again = open(*item);
  QAction* signIn = actionTitled(again, "Sign In\u2026");
  small->state = 2;
  // Runs the delegate again with state 2, replacing the model's items, while the QAction from the
  // earlier opening is still held.
  item->menu->open();  // the model's items are replaced
  signIn->trigger();
  settle();
  // back(), because `performed` already holds the pick from the first half of this test.
  EXPECT_EQ(small->performed.back(), "signIn from Sign In\u2026");
}

TEST_F(FrontEndTest, TheStatusMenuOfTheMenuBarShowsItsStateAndItsItemsDriveTheMenuBar) {
  launch();
  publish(true, false, false, "failed", ExtensionState::error);
  // Makes the status bar take the state just published. The first row then reads "Protection
  // Error".
  bar.statusBar->refreshStatus();
  rootTrust->trusted = true;
  settle();
  QMenu& menu = open(*bar.statusBar->statusBarItem);
  const std::string shown = describe(menu);
  // Only the head and tail of the menu are checked. Streaming `shown` prints the whole menu when
  // the check fails.
  EXPECT_TRUE(shown.starts_with("Protection Error [disabled]\n"
                                "Your network or ISP is intercepting DNS requests. [disabled] (small)\n"
                                "Try the Retry option to restore protection. [disabled] (small)\n"
                                "---\n"
                                "Retry\n"
                                "Use Unprotected DNS\n"
                                "Test Connectivity Again\n"))
      << shown;
  EXPECT_TRUE(shown.ends_with("Uninstall...\nQuit Norvale [Ctrl+Q]\n")) << shown;
  EXPECT_EQ(actionTitled(menu, "Retry")->toolTip().toStdString(), "Retry TUN protection");

  // A pick in the Qt menu must reach the menu bar's controller, which connects to the default
  // region.
  actionTitled(menu, "Connect VPN")->trigger();
  settle();
  EXPECT_EQ(vpnConnection->connects, std::vector<std::string>{std::string(V2Constants::defaultVpnRegion)});
}

TEST_F(FrontEndTest, TheTrayIconFollowsTheStatusItem) {
  launch();
  settle();
  const auto& item = bar.statusBar->statusBarItem;
  QSystemTrayIcon* tray = front.trayIcon(*item);
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->toolTip().toStdString(), item->button()->toolTip);
  // QIcon's cacheKey changes when the icon is replaced, so comparing keys tells whether the tray's
  // icon was set anew.
  const qint64 before = tray->icon().cacheKey();

  publish(true, false, true, std::nullopt, ExtensionState::protectedVpn);
  // Publishing with these values changes the status icon, and with it the tool-tip the tray must
  // follow.
  bar.statusBar->refreshStatus();  // the key shield, another tool-tip
  settle();
  EXPECT_EQ(tray->toolTip().toStdString(), menubar::StatusBarController::toolTip(
                                               menubar::StatusBarController::StatusIcon::protectedVpn));
  EXPECT_NE(tray->icon().cacheKey(), before);

  // Removing the model's status item must remove its tray icon, so trayIcon returns null.
  desktop.statusBar.removeStatusItem(item);
  settle();
  EXPECT_EQ(front.trayIcon(*item), nullptr);
}

TEST_F(FrontEndTest, AClickOnATrayMessageReachesTheHandler) {
  auto item = smallItem();
  int clicked = 0;
  front.setMessageClicked([&] { ++clicked; });
  QSystemTrayIcon* tray = front.trayIcon(*item);
  ASSERT_NE(tray, nullptr);
  // The signal is emitted by hand, and the count is checked without settling, so the handler has
  // to be reached during the emit itself.
  Q_EMIT tray->messageClicked();
  EXPECT_EQ(clicked, 1);
}

// A view model with a line of text, a log and two buttons.
class NoteView final : public ui::View {
 public:
  // Shown by the window's label, and changed by set() to check that the label updates in place.
  std::string text = "first";
  std::string log;
  // A fraction from 0 to 1: 0.3 shows as 300 on a bar running to 1000, and nullopt shows as busy.
  std::optional<double> progress = 0.3;
  int added = 0;
  // A weak pointer, so the view never keeps its window alive. "Close" does nothing once the window
  // is gone.
  std::weak_ptr<ui::Window> window;  // closed by "Close"

  void set(std::string newText, std::string newLog) {
    objectWillChange.send();
    text = std::move(newText);
    log = std::move(newLog);
  }
  ui::ViewNode body() override {
    ui::ViewNode close = ui::ViewNode::button("Close", [this] {
      if (auto shown = window.lock()) shown->close();
    });
    // Being the default button is what lets Return in the window press "Close".
    close.isDefault = true;
    // "Off" is built with false, which the window shows as a disabled button.
    return ui::ViewNode::vstack({ui::ViewNode::label(text), ui::ViewNode::progress(progress, 200.0),
                                 ui::ViewNode::textArea(log),
                                 ui::ViewNode::hstack({ui::ViewNode::spacer(),
                                                       ui::ViewNode::button("Add", [this] { ++added; }),
                                                       ui::ViewNode::button("Off", [] {}, false), close})});
  }
};

class Closing final : public ui::WindowDelegate {
 public:
  std::vector<std::string> closed;
  // Records the title of each window whose close the model reports.
  void windowWillClose(ui::Window& window) override { closed.push_back(window.title); }
};

class WindowTest : public DesktopFixture {
 protected:
  // Opens the "Notes" window in the model and settles, so each test starts with its widget built
  // and active.
  WindowTest() {
    window = desktop.windows.makeWindow("Notes", ui::WindowStyle{true, true, true, false}, ui::Size{400, 300}, view);
    // Gives the view its window, so "Close" can close it.
    view->window = window;
    window->delegate = closing;
    window->makeKeyAndOrderFront();
    settle();
  }
  // Null once the model's window has closed and the front end has dropped its widget.
  desktop::WindowWidget* widget() { return front.windowWidget(*window); }
  // The first push button with the given text, or null if there is none.
  QPushButton* button(const std::string& title) {
    for (QPushButton* b : widget()->findChildren<QPushButton*>()) {
      if (b->text().toStdString() == title) return b;
    }
    return nullptr;
  }

  std::shared_ptr<NoteView> view = std::make_shared<NoteView>();
  std::shared_ptr<Closing> closing = std::make_shared<Closing>();
  std::shared_ptr<ui::Window> window;
};

TEST_F(WindowTest, TheWindowShowsItsViewModelAndFollowsItsChangesInPlace) {
  ASSERT_NE(widget(), nullptr);
  EXPECT_EQ(widget()->windowTitle().toStdString(), "Notes");
  EXPECT_TRUE(widget()->isVisible());
  QLabel* label = widget()->findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text().toStdString(), "first");
  EXPECT_FALSE(button("Off")->isEnabled());

  QProgressBar* bar = widget()->findChild<QProgressBar*>();
  ASSERT_NE(bar, nullptr);
  // The progress fraction is shown in thousandths: 0.3 becomes 300 of 1000, and the bar's width is
  // the 200 passed to ViewNode::progress.
  EXPECT_EQ(bar->maximum(), 1000);
  EXPECT_EQ(bar->value(), 300);
  EXPECT_EQ(bar->width(), 200);

  view->progress = std::nullopt;  // busy, without a value
  view->set("second <b>not bold</b>", "");
  settle();
  // Pointer equality shows the front end updated the label rather than rebuilding the window.
  EXPECT_EQ(widget()->findChild<QLabel*>(), label);  // the same label, changed in place
  EXPECT_EQ(label->text().toStdString(), "second <b>not bold</b>");
  // The label is plain text, so markup in the model's text is shown literally.
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  // A range of 0 to 0 is Qt's busy indicator, used when the progress has no value.
  EXPECT_EQ(bar->maximum(), 0);
}

TEST_F(WindowTest, TheLogKeepsItsScrollUnlessItsTextChanges) {
  std::string lines;
  // 300 lines, more than the text area shows at once, so its scroll bar has a range.
  for (int i = 0; i < 300; ++i) lines += "line " + std::to_string(i) + "\n";
  view->set("first", lines);
  settle();
  QScrollBar* scroll = widget()->findChild<QPlainTextEdit*>()->verticalScrollBar();
  ASSERT_GT(scroll->maximum(), 0);
  EXPECT_EQ(scroll->value(), scroll->maximum());  // a new text shows its end
  scroll->setValue(0);                             // a person scrolls back
  // Only the label changes here, so the log keeps the place the person scrolled to.
  view->set("changed", lines);
  settle();
  EXPECT_EQ(scroll->value(), 0);
  // The log's text changed, so it is shown from its end again.
  view->set("changed", lines + "one more\n");
  settle();
  EXPECT_EQ(scroll->value(), scroll->maximum());
}

TEST_F(WindowTest, ButtonsAndReturnGoThroughTheModel) {
  button("Add")->click();
  settle();
  EXPECT_EQ(view->added, 1);
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(widget(), &enter);  // presses the default button, "Close"
  settle();
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(closing->closed, std::vector<std::string>{"Notes"});
  // A closed window leaves no widget behind.
  EXPECT_EQ(widget(), nullptr);
}

TEST_F(WindowTest, ClosingTheWindowClosesTheModelsWindow) {
  // Closing the Qt widget, like the title bar's close button, must close the model's window and
  // tell its delegate.
  widget()->close();
  settle();
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(closing->closed, std::vector<std::string>{"Notes"});
  EXPECT_TRUE(desktop.windows.onScreen().empty());
  EXPECT_EQ(widget(), nullptr);
}

TEST_F(WindowTest, TheCertificateWindowOpensFromTheMenuAndDoneClosesIt) {
  launch();
  settle();
  // The tray menu of the launched menu bar's own status item, not the small test menu.
  QMenu* menu = front.trayMenu(*bar.statusBar->statusBarItem);
  menu->popup(QPoint(10, 10));
  settle();
  actionTitled(*menu, "Certificate Status...")->trigger();
  settle();
  auto model = desktop.windows.windowTitled("Certificate Status");
  ASSERT_TRUE(model);
  desktop::WindowWidget* shown = front.windowWidget(*model);
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(shown->isVisible());
  std::vector<std::string> texts;
  for (QLabel* label : shown->findChildren<QLabel*>()) texts.push_back(label->text().toStdString());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Root CA"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Not enrolled"), texts.end());
  for (QPushButton* b : shown->findChildren<QPushButton*>()) {
    // Clicks every button titled "Done".
    if (b->text() == "Done") b->click();
  }
  settle();
  EXPECT_FALSE(model->isVisible());
  EXPECT_FALSE(bar.certStatus->window);  // the controller heard of the close
  EXPECT_EQ(front.windowWidget(*model), nullptr);
}

// An alert the application shows over its own window, as "Uninstall…" does (the application
// activated, then the alert), and a window that opens while it shows: the alert stays the
// active window until it ends, then the model's front window comes back to the front.
TEST_F(WindowTest, AnAlertStaysInFrontOfTheApplicationsWindowsUntilItEnds) {
  // The fixture's "Notes" widget is active before the alert appears.
  ASSERT_EQ(QApplication::activeWindow(), widget());
  desktop::QtAlertPresenter presenter;
  std::optional<ui::AlertResponse> answer;
  // The coroutine activates the application and then awaits the alert, as "Uninstall…" does.
  // `answer` is set only when a button ends the alert.
  platform::spawn([&]() -> platform::Task<void> {
    desktop.activate(true);
    ui::Alert confirm;
    confirm.messageText = "Uninstall Norvale?";
    confirm.buttons = {"Uninstall Completely", "Cancel"};
    answer = co_await presenter.present(confirm);
  });
  settle();
  ASSERT_EQ(presenter.showing().size(), 1u);
  desktop::AlertDialog* alert = presenter.showing().front();
  EXPECT_EQ(QApplication::activeWindow(), alert);

  // A second window opened and brought to the front while the alert is showing.
  auto other = desktop.windows.makeWindow("VPN", ui::WindowStyle{true, false, false, false}, ui::Size{300, 200},
                                          std::make_shared<NoteView>());
  desktop.activate(true);
  other->makeKeyAndOrderFront();
  settle();
  ASSERT_NE(front.windowWidget(*other), nullptr);
  EXPECT_TRUE(front.windowWidget(*other)->isVisible());
  // The new window is visible, but the alert keeps the focus.
  EXPECT_EQ(QApplication::activeWindow(), alert);

  alert->buttons()[1]->click();
  settle();
  EXPECT_EQ(answer, ui::AlertResponse::pressed(1));
  // Once the alert ends, the model's front window, the one opened last, becomes active.
  EXPECT_EQ(QApplication::activeWindow(), front.windowWidget(*other));
}

TEST_F(WindowTest, TheLogViewersCopyReachesTheClipboard) {
  QGuiApplication::clipboard()->setText("a person's own text");
  launch();
  settle();
  // Launching must not write the clipboard, so a person's text survives start-up.
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "a person's own text");  // left alone at start
  bar.logViewer->showLogViewerWindow();
  settle();
  desktop::WindowWidget* shown = front.windowWidget(*bar.logViewer->window);
  ASSERT_NE(shown, nullptr);
  for (QPushButton* b : shown->findChildren<QPushButton*>()) {
    if (b->text() == "Copy") b->click();
  }
  settle();
  ASSERT_TRUE(desktop.pasteboard.string());
  // The viewer's "Copy" writes the model's pasteboard, and the front end passes the same text on
  // to Qt's clipboard.
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), *desktop.pasteboard.string());
  EXPECT_NE(desktop.pasteboard.string()->find("extension events"), std::string::npos);
}


// The labels of a window whose text is not shown whole: a rectangle lower than the text needs
// at its width, or reaching outside the window or a stack it sits in.
std::vector<std::string> cutTexts(const QWidget& window) {
  // Each visible label with text gets four checks, and every failure adds a message naming the
  // label by its first 40 characters.
  std::vector<std::string> cut;
  for (const QLabel* label : window.findChildren<QLabel*>()) {
    // Empty labels and labels hidden within this window cannot be cut.
    if (label->text().isEmpty() || !label->isVisibleTo(&window)) continue;
    const std::string name = "\"" + label->text().left(40).toStdString() + "\"";
    // A wrapping label needs the height its text takes at its present width, and any other label
    // needs its size hint's height.
    const int needed = label->hasHeightForWidth() ? label->heightForWidth(label->width()) : label->sizeHint().height();
    if (label->height() < needed) {
      cut.push_back(name + " is " + std::to_string(label->height()) + " high, needs " + std::to_string(needed));
    }
    // Broken anywhere, the text takes no more lines than broken between words: the least it needs.
    const QRect inside = label->contentsRect();
    // The rectangle is 1 << 20 high so the measured height is never cut, and its width is at least
    // 1 so an empty contents rect still gives a measurement.
    const int least = QFontMetrics(label->font())
                          .boundingRect(QRect(0, 0, std::max(inside.width(), 1), 1 << 20), Qt::TextWrapAnywhere, label->text())
                          .height();
    if (label->hasHeightForWidth() && inside.height() < least) {
      cut.push_back(name + " is " + std::to_string(inside.height()) + " high, its lines need at least " +
                    std::to_string(least));
    }
    // A label that does not wrap is cut when it is narrower than its one line needs.
    if (!label->hasHeightForWidth() && label->width() < label->sizeHint().width()) {
      cut.push_back(name + " is " + std::to_string(label->width()) + " wide on one line, needs " +
                    std::to_string(label->sizeHint().width()));
    }
    // Walks from the label up to the window, moving the rectangle into each parent's coordinates,
    // and stops at the first parent that does not contain it.
    QRect shown = label->rect();
    for (const QWidget* inner = label; inner != &window; inner = inner->parentWidget()) {
      shown.translate(inner->pos());
      if (!inner->parentWidget()->rect().contains(shown)) {
        cut.push_back(name + " reaches outside its " + (inner->parentWidget() == &window ? "window" : "stack"));
        break;
      }
    }
  }
  return cut;
}

class TextFitTest : public DesktopFixture {
 protected:
  using Stage = protection::ProtectionManager::VpnStage;

  // In the desktop's usual font, whose lines are taller and wider than the offscreen default's.
  TextFitTest() : font(QApplication::font()) {
    QApplication::setFont(QFont("DejaVu Sans", 10));
    launch();
    // The VPN progress window's controller over the fixture's protection manager and desktop, with
    // a callback that does nothing.
    vpn = std::make_shared<menubar::VpnProgressWindowController>(pm, desktop, [] {});
  }
  ~TextFitTest() override { QApplication::setFont(font); }
  // Settles first, so the widget reflects the model. Null when the model has no window.
  QWidget* shown(const std::shared_ptr<ui::Window>& window) {
    settle();
    return window ? front.windowWidget(*window) : nullptr;
  }
  // Opens the VPN window on the first call only. Later calls change the protection manager's
  // stage, region and error in that open window and settle so it shows them.
  QWidget* vpnWindow(std::optional<Stage> stage, std::string region, std::optional<std::string> error) {
    if (!vpn->window) vpn->showVpnProgressWindow([] {});
    pm->vpnStage = stage;
    pm->vpnConnectRegionName = std::move(region);
    pm->errorMessage = std::move(error);
    return shown(vpn->window);
  }
  // Clicks each button with the title, then returns the window's widget after settling.
  QWidget* press(const std::shared_ptr<ui::Window>& window, const std::string& title) {
    for (QPushButton* b : front.windowWidget(*window)->findChildren<QPushButton*>()) {
      if (b->text().toStdString() == title) b->click();
    }
    return shown(window);
  }

  const QFont font;
  std::shared_ptr<menubar::VpnProgressWindowController> vpn;
  // Owned by the fixture so the dialog outlives its step's lambda and is still on screen when the
  // step is checked.
  std::unique_ptr<desktop::AlertDialog> alert;
};

TEST_F(TextFitTest, EveryTextIsShownWholeWhenItAppearsAndWhenItChanges) {
  std::string longError = "The tunnel host could not start the VPN:";
  while (longError.size() < 290) longError += " the handshake with the region's server timed out again";
  longError.resize(299);
  longError += ".";
  std::string longWord = "The server refused the key ";
  // 160 characters with no space among them, so no line can break this word between words.
  for (int i = 0; i < 160; ++i) longWord += "0123456789abcdef"[(i * 7) % 16];

  // The steps run in order over one VPN window and one certificate window, each step changing the
  // state the previous one left.
  const struct {
    const char* step;
    std::function<QWidget*()> act;
  } steps[] = {
      {"VPN window opens: starting", [&] { return vpnWindow(std::nullopt, "", std::nullopt); }},
      {"generating keys", [&] { return vpnWindow(Stage::generatingKeys, "Ireland", std::nullopt); }},
      {"requesting configuration", [&] { return vpnWindow(Stage::requestingConfig, "Ireland", std::nullopt); }},
      {"starting the tunnel", [&] { return vpnWindow(Stage::startingTunnel, "Ireland", std::nullopt); }},
      {"verifying", [&] { return vpnWindow(Stage::verifyingHandshake, "Ireland", std::nullopt); }},
      {"connected", [&] { return vpnWindow(Stage::connected, "Ireland", std::nullopt); }},
      {"failed without a text", [&] { return vpnWindow(Stage::failed, "", std::nullopt); }},
      {"failed with 300 characters", [&] { return vpnWindow(Stage::failed, "", longError); }},
      {"failed with a word longer than a line", [&] { return vpnWindow(Stage::failed, "", longWord); }},
      {"failed, then starting again", [&] { return vpnWindow(Stage::startingTunnel, "", std::nullopt); }},
      {"certificate window opens",
       [&] {
         bar.certStatus->openCertStatusWindow();
         return shown(bar.certStatus->window);
       }},
      {"certificate re-enrollment fails", [&] { return press(bar.certStatus->window, "Re-enroll Certificate"); }},
      {"certificate installed, not trusted",
       [&] {
         rootTrust->installTrusts = false;
         return press(bar.certStatus->window, "Install Certificate");
       }},
      {"an alert with 300 characters",
       [&] {
         ui::Alert made;
         made.messageText = "VPN connection failed";
         made.informativeText = longError;
         made.buttons = {"OK"};
         // The dialog is built directly rather than through a presenter, with an answer callback
         // that ignores the answer.
         alert = std::make_unique<desktop::AlertDialog>(made, [](ui::AlertResponse) {});
         alert->show();
         settle();
         return alert.get();
       }},
  };
  // The screen's available geometry, which every window must fit inside.
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    QWidget* window = step.act();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(window->isVisible());
    // An empty list means no label is cut. On failure, gtest prints each message naming the label
    // and its size.
    EXPECT_EQ(cutTexts(*window), std::vector<std::string>{});
    EXPECT_TRUE(screen.contains(window->geometry())) << window->width() << "x" << window->height();
  }
}

}  // namespace
}  // namespace norvale::app::testing
