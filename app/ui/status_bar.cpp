/*
 * Implements handing out and removing status items, a person's click on an item, and the item's
 * text rendering. Every mutating call asserts that it runs on the main loop.
 */
#include "ui/status_bar.h"

#include <algorithm>

#include "platform/runtime.h"

namespace norvale::app::ui {

std::shared_ptr<Menu> StatusItem::click() {
  platform::assert_main_actor("StatusItem.click");
  std::shared_ptr<Menu> opened = menu;
  // A removed item's menu does not open, yet the menu is still returned to the caller.
  if (opened && !removed_) opened->open();
  return opened;
}

std::shared_ptr<StatusItem> StatusBar::statusItem(bool variableLength) {
  platform::assert_main_actor("StatusBar.statusItem");
  ++created_;
  // Withheld buttons are used up one item at a time: after withholdButtons(2), the next two items
  // have no button and the third has one.
  const bool hasButton = withheld_ == 0;
  if (!hasButton) --withheld_;
  auto item = std::make_shared<StatusItem>(hasButton, variableLength);
  items_.push_back(item);
  return item;
}

void StatusBar::removeStatusItem(const std::shared_ptr<StatusItem>& item) {
  platform::assert_main_actor("StatusBar.removeStatusItem");
  if (!item) return;
  item->removed_ = true;
  std::erase(items_, item);
}

std::string render(const StatusItem& item) {
  const StatusBarButton* button = item.button();
  if (button == nullptr) return "status item without a button\n";
  std::string out = "status item: " + (button->image ? button->image->describe() : std::string("no image"));
  if (button->contentTintColor) out += ", content tint " + button->contentTintColor->describe();
  out += "\ntool-tip: " + button->toolTip + "\n";
  return out;
}

}  // namespace norvale::app::ui
