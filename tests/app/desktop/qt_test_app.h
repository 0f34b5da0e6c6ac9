// The Qt application of the desktop front end's tests: one for the test program, made on first
// use on the main thread, on the platform the test's environment names (CMake sets
// QT_QPA_PLATFORM=offscreen, so no display is needed).
#pragma once

#include <QApplication>

namespace norvale::app::testing {

inline QApplication& qtApplication() {
  static int argc = 1;
  static char name[] = "app_desktop_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);  // kept until the process ends
  return *app;
}

}  // namespace norvale::app::testing
