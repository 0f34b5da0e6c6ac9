/*
 * Builds menu items, opens and performs menus on the main loop, flattens and searches their item
 * trees, and renders them as indented text. open() lets the delegate rebuild the menu before
 * marking it open. perform() closes the menu first, then sends the item's action to its target if
 * that target is still alive. allItems(), itemWithTitle() and rendering all walk submenus depth
 * first, with each item before its submenu's items.
 */
#include "ui/menu.h"

#include "platform/runtime.h"

namespace norvale::app::ui {

namespace {

// Appends each item before its submenu's items, giving a depth-first, pre-order list that includes
// hidden items.
void collect(const Menu& menu, std::vector<std::shared_ptr<MenuItem>>& out) {
  for (const auto& item : menu.items()) {
    out.push_back(item);
    if (item->submenu) collect(*item->submenu, out);
  }
}

// Integers print in decimal; a represented object holding nothing gives empty text, which the
// rendering leaves out.
std::string objectText(const RepresentedObject& object) {
  if (const auto* text = std::get_if<std::string>(&object)) return *text;
  if (const auto* number = std::get_if<int64_t>(&object)) return std::to_string(*number);
  return {};
}

void renderInto(const Menu& menu, size_t depth, std::string& out) {
  const std::string indent(depth * 4, ' ');
  for (const auto& item : menu.items()) {
    if (item->hidden) continue;
    if (item->isSeparator) {
      out += indent + "---\n";
      continue;
    }
    const std::string mark = item->state == ControlState::on ? "✓ " : item->state == ControlState::mixed ? "- " : "";
    const size_t firstEnd = item->title.find('\n');
    std::string line = indent + mark + item->title.substr(0, firstEnd);
    if (!item->enabled) line += " [disabled]";
    if (!item->keyEquivalent.empty()) line += " [key ⌘" + item->keyEquivalent + "]";
    if (item->submenu) line += " ▸";
    if (!item->action.empty()) line += " → " + item->action;
    const std::string object = objectText(item->representedObject);
    if (!object.empty()) line += " {" + object + "}";
    // Further lines of a multi-line title, under the first.
    const std::string continuation = indent + std::string(mark.empty() ? 0 : 2, ' ');
    // Each pass takes the text between one line feed and the next, and an empty part adds a bare
    // line feed without indentation. For example, the title "A\n\nB" at depth 0 gives "A", an
    // empty line, then "B".
    for (size_t start = firstEnd; start != std::string::npos;) {
      const size_t end = item->title.find('\n', start + 1);
      const std::string part = item->title.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
      line += "\n" + (part.empty() ? std::string() : continuation + part);
      start = end;
    }
    out += line + "\n";
    if (item->submenu) renderInto(*item->submenu, depth + 1, out);
  }
}

}  // namespace

std::shared_ptr<MenuItem> MenuItem::make(std::string title, std::string action, std::string keyEquivalent) {
  auto item = std::make_shared<MenuItem>();
  item->title = std::move(title);
  item->action = std::move(action);
  item->keyEquivalent = std::move(keyEquivalent);
  return item;
}

std::shared_ptr<MenuItem> MenuItem::separator() {
  auto item = std::make_shared<MenuItem>();
  item->isSeparator = true;
  return item;
}

void Menu::open() {
  platform::assert_main_actor("Menu.open");
  if (auto d = delegate.lock()) d->menuNeedsUpdate(*this);
  open_ = true;
}

bool Menu::perform(std::shared_ptr<MenuItem> item) {
  platform::assert_main_actor("Menu.perform");
  open_ = false;
  // The menu has already closed even when nothing is sent, since a pick always ends the menu.
  if (!item || !item->pickable()) return false;
  auto target = item->target.lock();
  if (!target) return false;
  // Copied so that the selector handed to the target stays valid even if the action changes the
  // item's action string.
  const std::string selector = item->action;
  target->performAction(selector, *item);
  return true;
}

std::shared_ptr<MenuItem> Menu::itemWithTitle(std::string_view wanted) const {
  for (const auto& item : allItems()) {
    // Separators are skipped so that an empty wanted title never matches one.
    if (!item->isSeparator && item->title == wanted) return item;
  }
  return nullptr;
}

std::vector<std::shared_ptr<MenuItem>> Menu::allItems() const {
  std::vector<std::shared_ptr<MenuItem>> out;
  collect(*this, out);
  return out;
}

std::string render(const Menu& menu) {
  std::string out;
  renderInto(menu, 0, out);
  return out;
}

}  // namespace norvale::app::ui
