// The application with the desktop front end: `norvale-app --gui`. Free of Qt, so the program's
// entry can include it.
//
// runGui makes the Qt application and its main loop (QtMainLoop), the user-interface model's
// desktop with the front end over it, the alert presenter, the tray's notification center and
// the browser's URL opener, then the application with its menu bar on that desktop, and serves
// the loop until "Quit Norvale" or a termination signal (logged, as the headless mode does).
// hasDisplay() tells whether a desktop session is there to show it (DISPLAY, WAYLAND_DISPLAY,
// or a Qt platform named in QT_QPA_PLATFORM).
#pragma once

#include "application.h"
#include "platform/environment.h"
#include "support/support_log.h"

namespace norvale::app::desktop {

bool hasDisplay();
void runGui(const platform::AppEnvironment& env, support::SupportLogBuffer& log, ApplicationOptions options);

}  // namespace norvale::app::desktop
