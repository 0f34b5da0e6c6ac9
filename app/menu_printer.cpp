/*
 * Prints the headless program's status text. A state-change notification schedules a print on the
 * main loop, and a flag merges repeated schedules into one. print then builds the text again and
 * writes it only when it differs from the last text written.
 */
#include "menu_printer.h"

#include <ostream>

#include "platform/runtime.h"
#include "ui/desktop.h"

namespace norvale::app {

MenuPrinter::MenuPrinter(Application& application, std::ostream& out) : application_(application), out_(out) {
  subscription_ = application.bus().add_observer(std::string(V2Constants::stateChangedDarwinNotification), nullptr,
                                                 &platform::main_loop(),
                                                 [this](const platform::Notification&) { schedule(); });
}

void MenuPrinter::schedule() {
  if (scheduled_) return;
  scheduled_ = true;
  // The weak pointer to alive_ lets a queued print find that the printer is gone and skip it.
  platform::main_loop().post([this, alive = std::weak_ptr<int>(alive_)] {
    if (!alive.expired()) print();
  });
}

void MenuPrinter::print() {
  // Cleared before the comparison, so a later change schedules a new print even when this one
  // writes nothing.
  scheduled_ = false;
  std::string now = text();
  if (now == last_) return;
  last_ = std::move(now);
  out_ << "\n" << last_ << std::flush;
}

std::string MenuPrinter::text() const {
  const ui::Desktop& desktop = application_.desktop();
  const auto& menuBar = application_.delegate().menuBar;
  std::string out;
  for (const auto& item : desktop.statusBar.items()) {
    out += ui::render(*item);
    if (item->menu && menuBar) {
      ui::Menu menu;
      menuBar->menu->buildMenuForLook(menu);
      out += "menu:\n" + ui::render(menu);
    }
  }
  for (const auto& window : desktop.windows.onScreen()) out += "\n" + ui::render(*window);
  return out;
}

}  // namespace norvale::app
