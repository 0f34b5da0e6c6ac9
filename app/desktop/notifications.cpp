/*
 * Implements the platform notification center on two callbacks: canShow_ decides authorization and
 * show_ displays the content. Each result reaches its completion on the center's own system
 * thread, not on the caller's. The identifier from the last successful add() is kept so that a
 * later click can be reported.
 */
#include "desktop/notifications.h"

#include "platform/runtime.h"

namespace norvale::app::desktop {

std::shared_ptr<TrayNotificationCenter> TrayNotificationCenter::create(Show show, CanShow canShow) {
  return std::shared_ptr<TrayNotificationCenter>(new TrayNotificationCenter(std::move(show), std::move(canShow)));
}

platform::PlatformError TrayNotificationCenter::noTrayError() {
  return platform::PlatformError{"com.norvale.desktop", 1, "This desktop has no system tray to show notifications"};
}

void TrayNotificationCenter::requestAuthorization(platform::AuthorizationOptions, AuthorizationCompletion done) {
  platform::assert_main_actor("TrayNotificationCenter.requestAuthorization");
  const bool granted = canShow_ && canShow_();
  system_.deliver([granted, done = std::move(done)] { done(granted, std::nullopt); });
}

void TrayNotificationCenter::add(platform::UserNotificationRequest request, AddCompletion done) {
  platform::assert_main_actor("TrayNotificationCenter.add");
  // A missing show callback, or one that returns false, yields noTrayError() and leaves lastShown_
  // as it was.
  const bool shown = show_ && show_(request.content);
  std::optional<platform::PlatformError> error;
  if (shown) {
    lastShown_ = std::move(request.identifier);
  } else {
    error = noTrayError();
  }
  system_.deliver([error, done = std::move(done)] { done(error); });
}

void TrayNotificationCenter::messageClicked() {
  platform::assert_main_actor("TrayNotificationCenter.messageClicked");
  // Nothing happens before any message has been shown, or while no response handler is set.
  if (lastShown_ && response_) response_(*lastShown_);
}

}  // namespace norvale::app::desktop
