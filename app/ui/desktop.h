// What the platform shows a person, as one object the application's interface code is given:
// the status bar, the windows, the general pasteboard, the bundle's assets with the system's
// symbols, and the application's own standing (activated in front, terminated).
//
//   activate(ignoringOtherApps)  brings the application to the front (counted).
//   terminate()                  the application asks to quit; its program ends its main loop.
//   render(desktop)              every status item with its menu when open, then every window on
//                                screen, front first.
// Used on the main loop only.
#pragma once

#include <functional>
#include <string>

#include "ui/image.h"
#include "ui/menu.h"
#include "ui/pasteboard.h"
#include "ui/status_bar.h"
#include "ui/window.h"

namespace norvale::app::ui {

class Desktop {
 public:
  explicit Desktop(AssetCatalog assets = AssetCatalog::withSystemSymbols()) : assets(std::move(assets)) {}
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  StatusBar statusBar;
  WindowServer windows;
  Pasteboard pasteboard;
  AssetCatalog assets;

  void activate(bool ignoringOtherApps) {
    ++activations_;
    if (ignoringOtherApps) ++forcedActivations_;
  }
  int activations() const { return activations_; }
  int forcedActivations() const { return forcedActivations_; }
  void terminate() {
    terminated_ = true;
    if (onTerminate) onTerminate();
  }
  bool terminated() const { return terminated_; }
  // Called by terminate(); the program that owns the main loop sets it.
  std::function<void()> onTerminate;

 private:
  int activations_ = 0;
  int forcedActivations_ = 0;
  bool terminated_ = false;
};

std::string render(const Desktop& desktop);

}  // namespace norvale::app::ui
