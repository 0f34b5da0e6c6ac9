// The system status bar of the toolkit-free user-interface model.
//
//   StatusBar     hands out status items (variable length) and removes them. A test can make
//                 the next items come without a button, as the system sometimes does early in a
//                 session.
//   StatusItem    an item in the menu bar: its button (image, content tint colour, tool-tip),
//                 or none; its menu, which click() opens as the system does (the menu's delegate
//                 runs first).
//   render(item)  deterministic text: the image's description and the tool-tip.
// Used on the main loop only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/image.h"
#include "ui/menu.h"

namespace norvale::app::ui {

struct StatusBarButton {
  std::optional<ImageDescription> image;
  std::optional<Color> contentTintColor;
  std::string toolTip;
};

class StatusItem {
 public:
  explicit StatusItem(bool hasButton, bool variableLength)
      : variableLength(variableLength), button_(hasButton ? std::optional<StatusBarButton>(StatusBarButton{}) : std::nullopt) {}

  const bool variableLength;
  std::shared_ptr<Menu> menu;

  // None when the system gave the item no button.
  StatusBarButton* button() { return button_ ? &*button_ : nullptr; }
  const StatusBarButton* button() const { return button_ ? &*button_ : nullptr; }
  bool isRemoved() const { return removed_; }
  // A person clicks the item: its menu opens (nothing without one). Gives the menu opened.
  std::shared_ptr<Menu> click();

 private:
  friend class StatusBar;
  std::optional<StatusBarButton> button_;
  bool removed_ = false;
};

class StatusBar {
 public:
  std::shared_ptr<StatusItem> statusItem(bool variableLength = true);
  void removeStatusItem(const std::shared_ptr<StatusItem>& item);
  // Items in the bar, oldest first.
  const std::vector<std::shared_ptr<StatusItem>>& items() const { return items_; }
  size_t itemsCreated() const { return created_; }
  // The next `count` items come without a button.
  void withholdButtons(size_t count) { withheld_ = count; }

 private:
  std::vector<std::shared_ptr<StatusItem>> items_;
  size_t created_ = 0;
  size_t withheld_ = 0;
};

// "status item: <image>\ntool-tip: <text>\n", or "status item without a button\n".
std::string render(const StatusItem& item);

}  // namespace norvale::app::ui
