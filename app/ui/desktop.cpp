/*
 * Renders the desktop as text: each status item, its menu when open, then each on-screen window
 * after a line feed.
 */
#include "ui/desktop.h"

namespace norvale::app::ui {

std::string render(const Desktop& desktop) {
  std::string out;
  for (const auto& item : desktop.statusBar.items()) {
    out += render(*item);
    if (item->menu && item->menu->isOpen()) out += "menu (open):\n" + render(*item->menu);
  }
  for (const auto& window : desktop.windows.onScreen()) out += "\n" + render(*window);
  return out;
}

}  // namespace norvale::app::ui
