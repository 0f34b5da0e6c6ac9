// Menus of the toolkit-free user-interface model.
//
//   MenuItem   title (optionally styled: the small system font in a colour), separator or not,
//              enabled, hidden, state (off, on, mixed: the check mark), action as the selector's
//              name with a target held weakly, a represented object, a submenu, a key
//              equivalent and a tool-tip.
//   Menu       an ordered list of items with a delegate held weakly. open() is what the system
//              does when a person opens the menu: the delegate's menuNeedsUpdate first, then the
//              menu shows. perform(item) is a person's pick: the menu closes, then the item's
//              action goes to its target with the item as sender — nothing for a separator, a
//              hidden or disabled item, an item without action, or a target that is gone.
//   render(menu)  deterministic text, one line per visible item (see menu.cpp for the form).
// Menus are used on the main loop only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ui/image.h"

namespace norvale::app::ui {

class Menu;
class MenuItem;

class MenuDelegate {
 public:
  virtual ~MenuDelegate() = default;
  // Called just before the menu opens.
  virtual void menuNeedsUpdate(Menu& menu) = 0;
};

class MenuTarget {
 public:
  virtual ~MenuTarget() = default;
  // The item's action, by selector name ("toggleProtection", "selectVpnRegion:").
  virtual void performAction(std::string_view selector, MenuItem& sender) = 0;
};

enum class ControlState { off, on, mixed };

// A represented object: none, a text or an integer.
using RepresentedObject = std::variant<std::monostate, std::string, int64_t>;

// A styled title: a font by name ("smallSystem") and a colour.
struct TitleAttributes {
  std::string font;
  std::optional<Color> color;
  bool operator==(const TitleAttributes&) const = default;
};

class MenuItem {
 public:
  static std::shared_ptr<MenuItem> make(std::string title, std::string action = {}, std::string keyEquivalent = {});
  static std::shared_ptr<MenuItem> separator();

  std::string title;
  std::optional<TitleAttributes> attributes;  // the attributed title's style, when it has one
  bool isSeparator = false;
  bool enabled = true;
  bool hidden = false;
  ControlState state = ControlState::off;
  std::string action;  // the selector's name; empty: none
  std::weak_ptr<MenuTarget> target;
  RepresentedObject representedObject;
  std::shared_ptr<Menu> submenu;
  std::string keyEquivalent;
  std::string toolTip;

  // A person can pick it: visible, enabled, not a separator, with an action.
  bool pickable() const { return !isSeparator && !hidden && enabled && !action.empty(); }
};

class Menu {
 public:
  explicit Menu(std::string title = {}) : title(std::move(title)) {}

  std::string title;
  bool autoenablesItems = true;
  std::weak_ptr<MenuDelegate> delegate;

  void addItem(std::shared_ptr<MenuItem> item) { items_.push_back(std::move(item)); }
  void removeAllItems() { items_.clear(); }
  const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }

  void open();
  void close() { open_ = false; }
  bool isOpen() const { return open_; }
  // True when the action was sent. The item is kept alive through its action, which may replace
  // or empty this menu.
  bool perform(std::shared_ptr<MenuItem> item);
  // The first item with exactly this title, depth first through submenus (hidden ones too).
  std::shared_ptr<MenuItem> itemWithTitle(std::string_view title) const;
  // Every item, depth first through submenus.
  std::vector<std::shared_ptr<MenuItem>> allItems() const;

 private:
  std::vector<std::shared_ptr<MenuItem>> items_;
  bool open_ = false;
};

// One line per visible item, nested items indented by four spaces:
//   "---" for a separator; otherwise "✓ " for on ("- " for mixed), the title's first line, then
//   " [disabled]", " [key ⌘q]", " ▸" for a submenu, " → action" and " {object}" for a
//   represented object; further lines of a multi-line title follow under the first.
std::string render(const Menu& menu);

}  // namespace norvale::app::ui
