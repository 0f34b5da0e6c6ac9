// The menu bar as the application delegate sets it up at launch: the two window controllers,
// the status bar controller with its application delegate, the menu controller pointing back
// at it, then the status item's setup (attempt 0) and its state observers.
#pragma once

#include <memory>

#include "menubar/cert_status_window.h"
#include "menubar/log_viewer.h"
#include "menubar/menu_controller.h"
#include "menubar/services.h"
#include "menubar/status_bar_controller.h"

namespace norvale::app::menubar {

struct MenuBar {
  std::shared_ptr<LogViewerWindowController> logViewer;
  std::shared_ptr<CertStatusWindowController> certStatus;
  std::shared_ptr<StatusBarController> statusBar;
  std::shared_ptr<MenuController> menu;

  // On the main loop.
  static MenuBar launch(const MenuBarServices& services, std::weak_ptr<AppDelegateActions> appDelegate);
};

inline MenuBar MenuBar::launch(const MenuBarServices& services, std::weak_ptr<AppDelegateActions> appDelegate) {
  MenuBar bar;
  bar.logViewer = std::make_shared<LogViewerWindowController>(services);
  bar.certStatus = std::make_shared<CertStatusWindowController>(services);
  bar.statusBar = std::make_shared<StatusBarController>(services);
  bar.statusBar->appDelegate = std::move(appDelegate);
  bar.menu = std::make_shared<MenuController>(services, bar.logViewer, bar.certStatus);
  bar.statusBar->menuController = bar.menu;
  bar.menu->statusBarController = bar.statusBar;
  bar.statusBar->setupStatusItem(0);
  bar.statusBar->observeStateChanges();
  return bar;
}

}  // namespace norvale::app::menubar
