// NotificationManager: the application's one gateway to the user-notification center. It asks
// for permission (alert and sound), posts notifications with an optional de-duplication key and
// identifier, removes them by identifier and reports the authorization state for diagnostics.
//
// Main-actor only. The center's completions come on other threads and hop to the main loop,
// holding the manager weakly, before they touch it. A de-duplication key is held from the moment
// its notification is handed to the system, so posts made while it is still on its way are
// dropped, and kept for the rest of the process once the system accepted it: a keyed
// notification shows at most once per run. A refused one gives its key back, to be tried again.
// While permission is denied a post is dropped (not queued) with one warning line, and
// permission is asked again.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/user_notifications.h"
#include "support/support_log.h"

namespace norvale::app::protection {

// The notifications the application posts.
namespace Notifications {
struct Text {
  std::string_view title;
  std::string_view body;
};
inline constexpr Text protectionStopped{"Norvale protection stopped",
                                        "Protection was interrupted. Open the Norvale menu to re-enable it."};
inline constexpr Text captivePortal{
    "Wi-Fi sign-in required",
    "This network needs you to sign in. Open the Norvale menu \u2192 Open Wi-Fi Login Page."};
inline constexpr Text setupReminder{
    "Finish setting up Norvale",
    "Norvale is blocking dangerous sites, but its security certificate isn't installed yet, so blocked sites "
    "can't show you why. Open the Norvale menu to finish setup."};
inline constexpr std::string_view setupReminderIdentifier = "awaitingSetup";
inline constexpr Text loginItemApproval{
    "Allow Norvale to start automatically",
    "Open System Settings \u203a General \u203a Login Items and turn Norvale on, so protection resumes after you "
    "restart."};
inline constexpr std::string_view loginItemApprovalKey = "loginitem-approval";
inline constexpr std::string_view conflictTitle = "Another DNS app is active";
// The body and key of the notification about a conflicting application.
std::string conflictBody(std::string_view displayName);
std::string conflictKey(std::string_view bundleIdentifier);
}  // namespace Notifications

class NotificationManager : public std::enable_shared_from_this<NotificationManager> {
 public:
  static std::shared_ptr<NotificationManager> create(std::shared_ptr<platform::UserNotificationCenter> center,
                                                     support::SupportLogBuffer& log);

  void post(std::string_view title, std::string_view body, std::optional<std::string> dedupeKey = std::nullopt,
            std::optional<std::string> identifier = std::nullopt);
  void post(const Notifications::Text& text, std::optional<std::string> dedupeKey = std::nullopt,
            std::optional<std::string> identifier = std::nullopt) {
    post(text.title, text.body, std::move(dedupeKey), std::move(identifier));
  }
  // Asks unless a request is in flight.
  void requestAuthorization();
  // The same, only while `authorized` is not true.
  void requestAuthorizationIfNeeded();
  // Removes delivered and pending notifications with the identifier.
  void remove(std::string_view identifier);
  // "not-determined", "granted", or "denied" with " (<error>)" when an error was recorded.
  std::string authorizationStatusText() const;

  // The answer of the last completed request; none before the first.
  std::optional<bool> authorized() const { return authorized_; }
  const std::optional<std::string>& lastAuthorizationError() const { return lastAuthorizationError_; }
  const std::set<std::string, std::less<>>& lastSentKeys() const { return lastSentKeys_; }
  bool requestInFlight() const { return requestInFlight_; }

  static constexpr platform::AuthorizationOptions requestedOptions{true, true, false};

 private:
  NotificationManager(std::shared_ptr<platform::UserNotificationCenter> center, support::SupportLogBuffer& log)
      : center_(std::move(center)), log_(log) {}
  void askForAuthorization();

  std::shared_ptr<platform::UserNotificationCenter> center_;
  support::SupportLogBuffer& log_;
  std::optional<bool> authorized_;
  std::optional<std::string> lastAuthorizationError_;
  std::set<std::string, std::less<>> lastSentKeys_;
  bool requestInFlight_ = false;
};

// A text as a quoted literal: between double quotes, with quotes, backslashes and control
// characters escaped ("a \"b\"\n").
std::string quotedDebugForm(std::string_view text);

}  // namespace norvale::app::protection
