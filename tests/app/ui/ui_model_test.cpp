// The user-interface model: what opening and picking a menu do, windows with their delegate
// and view, status items without buttons, view buttons, the pasteboard and the renderings.
#include <gtest/gtest.h>

#include "harness/test_platform.h"
#include "ui/desktop.h"

namespace norvale::app::testing {
namespace {

// Records what the menu model does to it.
class Recorder final : public ui::MenuDelegate, public ui::MenuTarget, public ui::WindowDelegate {
 public:
  // One line per call, in call order; tests compare the whole vector or only its last entry.
  std::vector<std::string> events;
  std::function<void(ui::Menu&)> onUpdate;
  // Records whether the menu already counts as open, then lets the test's hook rebuild the items;
  // the first test sees 0, so the delegate runs before the menu opens.
  void menuNeedsUpdate(ui::Menu& menu) override {
    events.push_back("update, open " + std::to_string(menu.isOpen()));
    if (onUpdate) onUpdate(menu);
  }
  void performAction(std::string_view selector, ui::MenuItem& sender) override {
    events.push_back(std::string(selector) + " from " + sender.title);
  }
  void windowWillClose(ui::Window& window) override { events.push_back("close " + window.title); }
};

// A view whose two buttons both count presses; "Off" is built with false and renders as disabled,
// so pressing it by title fails and the count stays the same.
class Counter final : public ui::View {
 public:
  int appeared = 0;
  int pressed = 0;
  ui::ViewNode body() override {
    return ui::ViewNode::vstack({ui::ViewNode::label("count " + std::to_string(pressed)),
                                 ui::ViewNode::hstack({ui::ViewNode::button("Off", [this] { ++pressed; }, false),
                                                       ui::ViewNode::button("Add", [this] { ++pressed; })})});
  }
  // Counts appearances, which the window test uses to tell a first showing from a repeat one.
  void onAppear() override { ++appeared; }
};

class UiModelTest : public ::testing::Test {
 protected:
  TestPlatform p;
  ui::Desktop desktop;
  // Shared so that menus and windows can hold it as delegate or target; the fixture's copy keeps
  // it alive for the whole test.
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

TEST_F(UiModelTest, OpeningCallsTheDelegateFirstAndAPickClosesThenSends) {
  auto menu = std::make_shared<ui::Menu>();
  menu->delegate = recorder;
  // The hook rebuilds the menu on every open, so the item "Do" exists only after open() has run.
  recorder->onUpdate = [this](ui::Menu& m) {
    m.removeAllItems();
    auto item = ui::MenuItem::make("Do", "doIt");
    item->target = recorder;
    m.addItem(item);
  };
  menu->open();
  EXPECT_TRUE(menu->isOpen());
  EXPECT_EQ(recorder->events, std::vector<std::string>{"update, open 0"});
  EXPECT_TRUE(menu->perform(menu->itemWithTitle("Do")));
  EXPECT_FALSE(menu->isOpen());
  EXPECT_EQ(recorder->events.back(), "doIt from Do");
}

TEST_F(UiModelTest, PicksThatSendNothing) {
  ui::Menu menu;
  auto make = [&](std::string title, std::string action) {
    auto item = ui::MenuItem::make(std::move(title), std::move(action));
    item->target = recorder;
    menu.addItem(item);
    return item;
  };
  make("No action", "");
  make("Disabled", "a")->enabled = false;
  make("Hidden", "b")->hidden = true;
  auto gone = make("Target gone", "c");
  gone->target = std::make_shared<Recorder>();  // dropped at once
  // Each pick here is refused: no action, disabled, hidden, or a target no longer alive; perform
  // returns false but still closes the menu.
  for (const char* title : {"No action", "Disabled", "Hidden", "Target gone"}) {
    menu.open();
    EXPECT_FALSE(menu.perform(menu.itemWithTitle(title))) << title;
    EXPECT_FALSE(menu.isOpen());
  }
  // A separator that was never added is refused as well.
  EXPECT_FALSE(menu.perform(ui::MenuItem::separator()));
  EXPECT_TRUE(recorder->events.empty());
}

TEST_F(UiModelTest, AnActionMayReplaceTheMenuItCameFrom) {
  auto holder = std::make_shared<std::shared_ptr<ui::Menu>>(std::make_shared<ui::Menu>());
  class Replacer final : public ui::MenuTarget {
   public:
    std::shared_ptr<std::shared_ptr<ui::Menu>> holder;
    std::string seen;
    void performAction(std::string_view, ui::MenuItem& sender) override {
      *holder = std::make_shared<ui::Menu>();  // the old menu and its items go
      seen = sender.title;
    }
  };
  auto replacer = std::make_shared<Replacer>();
  replacer->holder = holder;
  auto item = ui::MenuItem::make("Replace", "replace");
  item->target = replacer;
  (*holder)->addItem(item);
  // After the reset the menu's list is the item's only owner; the local `menu` copy keeps the old
  // menu, and with it the sender, alive while the action swaps the holder's menu out.
  item.reset();
  std::shared_ptr<ui::Menu> menu = *holder;
  EXPECT_TRUE(menu->perform(menu->items().front()));
  EXPECT_EQ(replacer->seen, "Replace");
}

TEST_F(UiModelTest, MenusRenderAsNestedLines) {
  ui::Menu menu;
  auto header = ui::MenuItem::make("Header");
  header->enabled = false;
  menu.addItem(header);
  auto notice = ui::MenuItem::make("line one\n\nline three");
  notice->state = ui::ControlState::on;
  menu.addItem(notice);
  menu.addItem(ui::MenuItem::separator());
  auto hidden = ui::MenuItem::make("Hidden", "x");
  hidden->hidden = true;
  menu.addItem(hidden);
  auto parent = ui::MenuItem::make("Parent");
  parent->submenu = std::make_shared<ui::Menu>();
  auto child = ui::MenuItem::make("Child", "pick:");
  child->representedObject = int64_t{42};
  child->state = ui::ControlState::mixed;
  parent->submenu->addItem(child);
  menu.addItem(parent);
  menu.addItem(ui::MenuItem::make("Quit", "quit", "q"));
  // Hidden items are left out; disabled adds "[disabled]", state on adds a "✓ " prefix and mixed a
  // "- " prefix; later title lines get a two-space indent; submenu items sit four spaces in under
  // a "▸" parent; the represented object shows in braces, the key as "[key ⌘q]" and the action
  // after an arrow.
  EXPECT_EQ(ui::render(menu),
            "Header [disabled]\n"
            "✓ line one\n"
            "\n"
            "  line three\n"
            "---\n"
            "Parent ▸\n"
            "    - Child → pick: {42}\n"
            "Quit [key ⌘q] → quit\n");
  // allItems counts hidden items, separators and submenu children too: Header, the notice, the
  // separator, Hidden, Parent, Child and Quit make 7.
  EXPECT_EQ(menu.allItems().size(), 7u);
}

TEST_F(UiModelTest, StatusItemsMayComeWithoutAButton) {
  // Only the next status item comes without a button; the second one gets a button.
  desktop.statusBar.withholdButtons(1);
  auto bare = desktop.statusBar.statusItem();
  auto item = desktop.statusBar.statusItem();
  EXPECT_EQ(bare->button(), nullptr);
  EXPECT_EQ(ui::render(*bare), "status item without a button\n");
  ASSERT_NE(item->button(), nullptr);
  item->button()->toolTip = "tip";
  EXPECT_EQ(ui::render(*item), "status item: no image\ntool-tip: tip\n");
  desktop.statusBar.removeStatusItem(bare);
  EXPECT_TRUE(bare->isRemoved());
  EXPECT_EQ(desktop.statusBar.items().size(), 1u);
  // itemsCreated still counts the removed item, so it stays at 2 while items() drops to 1.
  EXPECT_EQ(desktop.statusBar.itemsCreated(), 2u);
  EXPECT_EQ(item->click(), nullptr);  // no menu
}

TEST_F(UiModelTest, WindowsAppearOnceTellTheirDelegateAndKeepTheKeyInFront) {
  auto counter = std::make_shared<Counter>();
  // The first two style flags render as "titled, closable" below; the counter is the window's
  // content view.
  auto a = desktop.windows.makeWindow("A", ui::WindowStyle{true, true, false, false}, {200, 100}, counter);
  a->delegate = recorder;
  auto b = desktop.windows.makeWindow("B", ui::WindowStyle{}, {10, 10}, nullptr);
  a->makeKeyAndOrderFront();
  // A second call on a window already in front does not fire onAppear again.
  a->makeKeyAndOrderFront();
  EXPECT_EQ(counter->appeared, 1);
  b->makeKeyAndOrderFront();
  EXPECT_TRUE(b->isKey());
  EXPECT_FALSE(a->isKey());
  EXPECT_EQ(desktop.windows.onScreen().front(), b);
  // Closing the key window hands key status back to the window behind it.
  b->close();
  EXPECT_TRUE(a->isKey());
  EXPECT_EQ(ui::render(*a), "window \"A\" 200x100, titled, closable, key\ncount 0\n[Off (disabled)]  [Add]\n");
  EXPECT_FALSE(a->press("Off"));
  EXPECT_TRUE(a->press("Add"));
  EXPECT_FALSE(a->press("Missing"));
  EXPECT_EQ(counter->pressed, 1);
  a->close();
  // The second close does nothing: the delegate hears "close A" only once.
  a->close();
  EXPECT_EQ(recorder->events, std::vector<std::string>{"close A"});
  EXPECT_TRUE(desktop.windows.onScreen().empty());
  EXPECT_FALSE(desktop.windows.keyWindow());
  // Showing a closed window again counts as a fresh appearance, which brings appeared to 2.
  a->makeKeyAndOrderFront();
  EXPECT_EQ(counter->appeared, 2);
}

TEST_F(UiModelTest, ViewNodesRenderDeterministically) {
  ui::ViewNode def = ui::ViewNode::button("Done", nullptr);
  def.isDefault = true;
  const ui::ViewNode tree = ui::ViewNode::vstack({
      ui::ViewNode::label("Title", ui::Font::title2),
      ui::ViewNode::hstack({ui::ViewNode::label("Label"), ui::ViewNode::spacer(),
                            ui::ViewNode::symbol("checkmark.circle.fill", ui::Color::srgb(30, 158, 87)),
                            ui::ViewNode::label("Value")}),
      ui::ViewNode::hstack({ui::ViewNode::symbol("key.fill", std::nullopt), ui::ViewNode::progress(0.72),
                            ui::ViewNode::progress(std::nullopt)}),
      ui::ViewNode::textArea("one\n\nthree"),
      ui::ViewNode::hstack({def}),
  });
  // Stack children are joined with two spaces and the spacer adds nothing. The checkmark shows as
  // a glyph and key.fill as its name in brackets. Progress 0.72 fills 14 of 20 cells (0.72 × 20 =
  // 14.4), and a missing value shows as a spinner. Every text-area line, the blank one included,
  // gets a "| " prefix, and the default button gets "⏎".
  EXPECT_EQ(ui::render(tree),
            "Title\n"
            "Label  ✔  Value\n"
            "[key.fill]  [##############------] 72%  (spinner)\n"
            "| one\n"
            "| \n"
            "| three\n"
            "[Done ⏎]\n");
}

TEST_F(UiModelTest, ThePasteboardTakesOneStringPerClearing) {
  ui::Pasteboard board;
  EXPECT_TRUE(board.setString("a"));
  // A second set without clearing fails and leaves "a" in place.
  EXPECT_FALSE(board.setString("b"));
  EXPECT_EQ(board.string(), "a");
  board.clearContents();
  EXPECT_EQ(board.string(), std::nullopt);
  EXPECT_TRUE(board.setString("b"));
  // changeCount counts clearings from 0, so the single clearContents gives 1 whatever strings were
  // set.
  EXPECT_EQ(board.changeCount(), 1);
}

TEST_F(UiModelTest, ImagesDescribeThemselves) {
  ui::ImageDescription image;
  image.name = "Shield";
  image.size = {20, 20};
  image.tint = ui::Color::srgb(1, 2, 3);
  EXPECT_EQ(image.describe(), "asset \"Shield\" 20x20, tint rgb(1, 2, 3)");
  EXPECT_EQ(ui::Color::system("secondaryLabel", 0.3).describe(), "secondaryLabel @0.3");
  ui::AssetCatalog catalog = ui::AssetCatalog::withSystemSymbols();
  EXPECT_TRUE(catalog.hasSymbol("shield.fill"));
  catalog.removeSymbol("shield.fill");
  EXPECT_FALSE(catalog.hasSymbol("shield.fill"));
  // The system-symbol catalog holds no named assets.
  EXPECT_FALSE(catalog.hasAsset("Shield"));
}

}  // namespace
}  // namespace norvale::app::testing
