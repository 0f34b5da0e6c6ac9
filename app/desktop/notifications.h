// The user-notification center of the desktop: notifications appear as the tray icon's
// messages.
//
// Permission is granted while the desktop can show tray messages (asked each time, as the front
// end learns whether a tray exists), and denied otherwise. add() shows the title and body at
// once through `show` (called on the main loop; false when there is no tray to show them) and
// completes with no error, or with a "com.norvale.desktop" error when nothing could show it.
// Tray messages vanish on their own and cannot be taken back, so the removals change nothing.
// A click on the tray's message (messageClicked(), from the front end) answers with the
// identifier of the notification shown last, through the response handler, as a click on a
// delivered notification does. Completions come on a system thread, as the platform's do.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/system_thread.h"
#include "platform/user_notifications.h"

namespace norvale::app::desktop {

class TrayNotificationCenter final : public platform::UserNotificationCenter {
 public:
  using Show = std::function<bool(const platform::UserNotificationContent&)>;
  using CanShow = std::function<bool()>;
  using Response = std::function<void(std::string identifier)>;

  static std::shared_ptr<TrayNotificationCenter> create(Show show, CanShow canShow);

  void requestAuthorization(platform::AuthorizationOptions options, AuthorizationCompletion done) override;
  void add(platform::UserNotificationRequest request, AddCompletion done) override;
  void removeDeliveredNotifications(const std::vector<std::string>&) override {}
  void removePendingNotificationRequests(const std::vector<std::string>&) override {}

  static platform::PlatformError noTrayError();

  // Main loop only.
  void setResponseHandler(Response response) { response_ = std::move(response); }
  void messageClicked();

 private:
  TrayNotificationCenter(Show show, CanShow canShow) : show_(std::move(show)), canShow_(std::move(canShow)) {}

  Show show_;
  CanShow canShow_;
  Response response_;
  std::optional<std::string> lastShown_;  // the identifier of the message the tray shows
  platform::SystemThread system_{"desktop.notify"};
};

}  // namespace norvale::app::desktop
