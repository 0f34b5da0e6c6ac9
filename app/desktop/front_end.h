// The desktop front end: the user-interface model (ui::Desktop) shown with Qt Widgets. It holds
// no logic of its own: everything it shows is read from the model, and everything a person does
// goes back through the model.
//
//   status items  one tray icon each (QSystemTrayIcon) with the button's image (images.h; a
//                 template image in the button's content tint, else in the tray's grey) and
//                 tool-tip. Its menu is filled from the model every time it opens: the model's
//                 click() runs first (the menu's delegate rebuilds it), then menus.h fills the
//                 Qt menu; closing it closes the model's menu. A left click opens the same menu
//                 at the pointer, as a click on the status item does.
//   windows       one WindowWidget (views.h) for each model window on screen, built again when
//                 its view model says it will change; the model's front window is raised when it
//                 changes or the application is activated, but never over an application-modal
//                 alert: the alert stays in front, and the window comes up once it ends; a window
//                 the model closed goes away.
//   pasteboard    the system clipboard takes what the model's general pasteboard is given (the
//                 log viewer's Copy); what it held before the front end started is left alone.
//   notifications notify() shows a tray message on the first tray icon; a click on a tray
//                 message calls the handler given to setMessageClicked.
//
// sync() brings the widgets up to date with the model. The main loop calls it after every batch
// of jobs (QtMainLoop::setAfterJobs); the front end asks for one itself (requestSync(), a job on
// the main loop) after a person's pick, press or close and when a view model will change.
// Main-actor only.
#pragma once

#include <functional>
#include <memory>

#include "platform/user_notifications.h"
#include "ui/desktop.h"

class QMenu;
class QSystemTrayIcon;

namespace norvale::app::desktop {

class WindowWidget;

class FrontEnd {
 public:
  explicit FrontEnd(ui::Desktop& desktop);
  ~FrontEnd();
  FrontEnd(const FrontEnd&) = delete;
  FrontEnd& operator=(const FrontEnd&) = delete;

  void sync();
  void requestSync();

  bool notify(const platform::UserNotificationContent& content);
  void setMessageClicked(std::function<void()> clicked);
  // The desktop has a system tray that shows icons and messages.
  static bool trayAvailable();

  // What shows a model object now; nullptr when nothing does.
  QSystemTrayIcon* trayIcon(const ui::StatusItem& item) const;
  QMenu* trayMenu(const ui::StatusItem& item) const;
  WindowWidget* windowWidget(const ui::Window& window) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace norvale::app::desktop
