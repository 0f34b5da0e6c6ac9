// The user-notification center: permission to alert, notifications delivered at once, and their
// removal by identifier. Methods are called on the main loop; completions come on a system thread.
//
// ScriptedNotificationCenter is the stand-in until the desktop front end shows real
// notifications: its authorization answer is scriptable (granted, denied, an error, or no answer
// at all), an add can be made to fail, and it keeps what was delivered and what is pending
// (holdPending keeps new notifications pending, as a system in a focus mode does).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform_error.h"
#include "platform/system_thread.h"

namespace norvale::app::platform {

struct AuthorizationOptions {
  bool alert = false;
  bool sound = false;
  bool badge = false;
  bool operator==(const AuthorizationOptions&) const = default;
};

struct UserNotificationContent {
  std::string title;
  std::string body;
  bool defaultSound = false;
  bool operator==(const UserNotificationContent&) const = default;
};

// Without a trigger: delivered at once.
struct UserNotificationRequest {
  std::string identifier;
  UserNotificationContent content;
  bool operator==(const UserNotificationRequest&) const = default;
};

class UserNotificationCenter {
 public:
  using AuthorizationCompletion = std::function<void(bool granted, std::optional<PlatformError> error)>;
  using AddCompletion = std::function<void(std::optional<PlatformError> error)>;

  virtual ~UserNotificationCenter() = default;
  virtual void requestAuthorization(AuthorizationOptions options, AuthorizationCompletion done) = 0;
  virtual void add(UserNotificationRequest request, AddCompletion done) = 0;
  virtual void removeDeliveredNotifications(const std::vector<std::string>& identifiers) = 0;
  virtual void removePendingNotificationRequests(const std::vector<std::string>& identifiers) = 0;
};

class ScriptedNotificationCenter final : public UserNotificationCenter,
                                         public std::enable_shared_from_this<ScriptedNotificationCenter> {
 public:
  struct AuthorizationAnswer {
    bool granted = true;
    std::optional<PlatformError> error;
    bool never = false;  // the request is never answered
  };

  static std::shared_ptr<ScriptedNotificationCenter> create();

  void requestAuthorization(AuthorizationOptions options, AuthorizationCompletion done) override;
  void add(UserNotificationRequest request, AddCompletion done) override;
  void removeDeliveredNotifications(const std::vector<std::string>& identifiers) override;
  void removePendingNotificationRequests(const std::vector<std::string>& identifiers) override;

  // Answers every later request (default: granted, no error).
  void setAuthorizationAnswer(AuthorizationAnswer answer);
  // The next add fails with `error`.
  void failNextAdd(PlatformError error);
  void setHoldPending(bool hold);

  std::vector<AuthorizationOptions> authorizationRequests() const;
  std::vector<UserNotificationRequest> delivered() const;
  std::vector<UserNotificationRequest> pending() const;

 private:
  ScriptedNotificationCenter() = default;

  SystemThread system_{"platform.notify"};
  mutable std::mutex mu_;
  AuthorizationAnswer answer_;
  std::vector<PlatformError> addFailures_;
  bool holdPending_ = false;
  std::vector<AuthorizationOptions> requests_;
  std::vector<UserNotificationRequest> delivered_;
  std::vector<UserNotificationRequest> pending_;
};

}  // namespace norvale::app::platform
