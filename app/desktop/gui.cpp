#include "desktop/gui.h"

#include <unistd.h>

#include <QApplication>

#include <cstdlib>
#include <string>

#include "desktop/alerts.h"
#include "desktop/front_end.h"
#include "desktop/images.h"
#include "desktop/notifications.h"
#include "desktop/qt_main_loop.h"
#include "desktop/url_opener.h"
#include "platform/signals.h"

namespace norvale::app::desktop {

namespace {

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

bool hasDisplay() { return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM"); }

void runGui(const platform::AppEnvironment& env, support::SupportLogBuffer& log, ApplicationOptions given) {
  static char name[] = "norvale-app";
  static char* argv[] = {name, nullptr};
  int argc = 1;
  QApplication qt(argc, argv);
  QApplication::setApplicationName("Norvale");
  QApplication::setApplicationDisplayName("Norvale");

  QtMainLoop loop;
  ui::Desktop desktop(bundledCatalog());
  FrontEnd front(desktop);
  loop.setAfterJobs([&front] { front.sync(); });
  desktop.onTerminate = [&loop] { loop.stop(); };
  platform::TerminationSignals signals([&](int signal) {
    loop.post([&, signal] {
      log.info("Instance", "stopping on signal " + std::to_string(signal));
      loop.stop();
    });
  });

  // Declared after the Qt application, the loop and the front end, so that the alert presenter's
  // dialogs and the tray's center go before them.
  ApplicationOptions options = std::move(given);
  options.desktop = &desktop;
  options.alerts = std::make_shared<QtAlertPresenter>();
  auto notificationCenter = TrayNotificationCenter::create(
      [&front](const platform::UserNotificationContent& content) { return front.notify(content); },
      [] { return FrontEnd::trayAvailable(); });
  front.setMessageClicked([notificationCenter] { notificationCenter->messageClicked(); });
  options.notificationCenter = notificationCenter;
  options.urls = std::make_shared<DesktopUrlOpener>();

  log.info("Instance", "running with the desktop front end (pid " + std::to_string(getpid()) + ")");
  if (!FrontEnd::trayAvailable()) {
    log.warn("StatusBar", "this desktop has no system tray: the status item cannot show");
  }
  // Destroyed before the front end and the loop, which then ends the tasks still waiting.
  Application application(env, log, options);
  // A click on a notification goes to the application delegate, as the system's would.
  notificationCenter->setResponseHandler(
      [delegate = std::weak_ptr<AppDelegate>(application.delegate().weak_from_this())](std::string identifier) {
        if (auto live = delegate.lock()) live->userNotificationCenterDidReceive(std::move(identifier), [] {});
      });
  application.launch();
  front.sync();
  loop.run();
  notificationCenter->setResponseHandler({});
}

}  // namespace norvale::app::desktop
