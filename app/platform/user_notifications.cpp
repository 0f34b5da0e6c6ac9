/*
 * Scriptable notification center whose completions run through system_.deliver rather than inside
 * the call. Every field is guarded by mu_: setAuthorizationAnswer, failNextAdd and setHoldPending
 * shape later calls, and requestAuthorization and add record what they receive.
 * authorizationRequests, delivered and pending return copies of that record. create() is the only
 * way to build one, and add depends on that through weak_from_this.
 */
#include "platform/user_notifications.h"

#include <algorithm>
#include <utility>

namespace norvale::app::platform {

std::shared_ptr<ScriptedNotificationCenter> ScriptedNotificationCenter::create() {
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<ScriptedNotificationCenter>(new ScriptedNotificationCenter());
}

void ScriptedNotificationCenter::requestAuthorization(AuthorizationOptions options, AuthorizationCompletion done) {
  AuthorizationAnswer answer;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(options);
    // The answer is copied under the lock, so a later setAuthorizationAnswer does not change a
    // request that is already being answered.
    answer = answer_;
  }
  // With never set, done is dropped and is never called.
  if (answer.never) return;
  system_.deliver([answer, done = std::move(done)] { done(answer.granted, answer.error); });
}

void ScriptedNotificationCenter::add(UserNotificationRequest request, AddCompletion done) {
  std::optional<PlatformError> failure;
  {
    std::lock_guard lock(mu_);
    // Failures are used in order, one per add: after two failNextAdd calls, the next two adds fail
    // with those errors and the third succeeds.
    if (!addFailures_.empty()) {
      failure = addFailures_.front();
      addFailures_.erase(addFailures_.begin());
    }
  }
  // The task holds only a weak reference, so a queued delivery does not keep the center alive.
  system_.deliver([weak = weak_from_this(), request = std::move(request), failure, done = std::move(done)] {
    auto self = weak.lock();
    // If the center is gone before delivery, done is never called.
    if (!self) return;
    // holdPending_ is read when the task runs, not when add was called, and a failed add is
    // recorded nowhere.
    if (!failure) {
      std::lock_guard lock(self->mu_);
      (self->holdPending_ ? self->pending_ : self->delivered_).push_back(request);
    }
    // The lock is already released here, so done may call back into the center.
    done(failure);
  });
}

namespace {

void removeIdentifiers(std::vector<UserNotificationRequest>& from, const std::vector<std::string>& identifiers) {
  // Every entry whose identifier is listed is removed, including repeats, and identifiers that
  // match nothing are ignored.
  std::erase_if(from, [&](const UserNotificationRequest& r) {
    return std::find(identifiers.begin(), identifiers.end(), r.identifier) != identifiers.end();
  });
}

}  // namespace

void ScriptedNotificationCenter::removeDeliveredNotifications(const std::vector<std::string>& identifiers) {
  std::lock_guard lock(mu_);
  removeIdentifiers(delivered_, identifiers);
}

void ScriptedNotificationCenter::removePendingNotificationRequests(const std::vector<std::string>& identifiers) {
  std::lock_guard lock(mu_);
  removeIdentifiers(pending_, identifiers);
}

void ScriptedNotificationCenter::setAuthorizationAnswer(AuthorizationAnswer answer) {
  std::lock_guard lock(mu_);
  answer_ = std::move(answer);
}

void ScriptedNotificationCenter::failNextAdd(PlatformError error) {
  std::lock_guard lock(mu_);
  addFailures_.push_back(std::move(error));
}

void ScriptedNotificationCenter::setHoldPending(bool hold) {
  std::lock_guard lock(mu_);
  holdPending_ = hold;
}

std::vector<AuthorizationOptions> ScriptedNotificationCenter::authorizationRequests() const {
  std::lock_guard lock(mu_);
  // Each reader returns a copy, so callers keep a snapshot that later calls cannot change.
  return requests_;
}

std::vector<UserNotificationRequest> ScriptedNotificationCenter::delivered() const {
  std::lock_guard lock(mu_);
  return delivered_;
}

std::vector<UserNotificationRequest> ScriptedNotificationCenter::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

}  // namespace norvale::app::platform
