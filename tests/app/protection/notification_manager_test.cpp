/*
 * Tests NotificationManager against a scripted notification center and the test platform's log.
 * Keyed posts are shown once: a key is held from the moment of posting and given back only when
 * the center refuses the add. While authorization is denied, posts are dropped with a warning and
 * permission is asked again, with no second request while one is in flight. The status text
 * follows each authorization answer, remove clears delivered and pending entries by identifier,
 * and completions arriving after the manager is gone do nothing. Each step drains the virtual loop
 * with run_until_idle so that asynchronous completions land before the checks.
 */
#include "protection/notification_manager.h"

#include <gtest/gtest.h>

#include "harness/test_platform.h"
#include "platform/user_notifications.h"

namespace norvale::app::protection {
namespace {

using platform::PlatformError;
using platform::ScriptedNotificationCenter;

// Reused as the authorization failure; the expected log lines are built from its description() so
// they match whatever text that call produces.
const PlatformError kNotAllowed{"UNErrorDomain", 1, "Notifications are not allowed for this application"};

class NotificationManagerTest : public ::testing::Test {
 protected:
  // Scripts the center's next answer, asks, then drains the loop so the answer is applied before
  // the test reads authorization state. Each call can add the manager's log line for that answer.
  void answerAuthorization(ScriptedNotificationCenter::AuthorizationAnswer answer) {
    center->setAuthorizationAnswer(std::move(answer));
    manager->requestAuthorization();
    p.loop.run_until_idle();
  }
  // Flattens up to 100 log entries into "level component: message" strings, in log order, so tests
  // can compare whole vectors.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& e : p.log.snapshot(100)) out.push_back(e.level + " " + e.component + ": " + e.message);
    return out;
  }

  // Declared first because members are initialized in declaration order and the manager below
  // takes p.log.
  testing::TestPlatform p;
  std::shared_ptr<ScriptedNotificationCenter> center = ScriptedNotificationCenter::create();
  // Built from the center above, so the center must be declared before it.
  std::shared_ptr<NotificationManager> manager = NotificationManager::create(center, p.log);
};

TEST_F(NotificationManagerTest, AKeyedNotificationIsShownOnceTheSystemAcceptedItAndRetriedAfterAFailedAdd) {
  // Only the next add fails, so this first post logs an error and does not mark the key as sent,
  // which leaves lastSentKeys empty.
  center->failNextAdd(PlatformError{"UNErrorDomain", 9, "The notification could not be added"});
  manager->post(Notifications::loginItemApproval, std::string(Notifications::loginItemApprovalKey));
  p.loop.run_until_idle();
  EXPECT_TRUE(center->delivered().empty());
  EXPECT_TRUE(manager->lastSentKeys().empty());
  EXPECT_EQ(lines(), std::vector<std::string>{"error Notify: post failed for \"Allow Norvale to start automatically\": "
                                              "The notification could not be added"});

  // Before any answer about permission, notifications go to the system anyway.
  manager->post(Notifications::loginItemApproval, std::string(Notifications::loginItemApprovalKey));
  p.loop.run_until_idle();
  // The key is now held, so this identical post is dropped without reaching the center or the log.
  manager->post(Notifications::loginItemApproval, std::string(Notifications::loginItemApprovalKey));
  p.loop.run_until_idle();
  ASSERT_EQ(center->delivered().size(), 1u);
  EXPECT_EQ(center->delivered()[0].content,
            (platform::UserNotificationContent{std::string(Notifications::loginItemApproval.title),
                                               std::string(Notifications::loginItemApproval.body), true}));
  // The single line is still the earlier add failure.
  EXPECT_EQ(lines().size(), 1u) << "the second post logs nothing";

  // Posts made while the first is still on its way (two programs found in one scan) show nothing
  // more: the key is held from the moment of posting.
  const std::string key = Notifications::conflictKey("com.example.dnsapp");
  // All four posts are made before the loop runs; only the first reaches the center because the
  // rest find the key already held.
  for (int i = 0; i < 4; ++i) manager->post(Notifications::conflictTitle, Notifications::conflictBody("DNS App"), key);
  p.loop.run_until_idle();
  ASSERT_EQ(center->delivered().size(), 2u);
  EXPECT_EQ(center->delivered()[1].content.body,
            "DNS App is running. Norvale stays on, but you may see conflicts \u2014 consider disabling one.");
  // A refused post gives its key back, also to a post made while it was on its way.
  const std::string other = Notifications::conflictKey("com.example.otherapp");
  center->failNextAdd(PlatformError{"UNErrorDomain", 9, "The notification could not be added"});
  // Both posts are made before the failure comes back. The second is dropped as a duplicate, and
  // the failure then releases the key, so neither is shown.
  manager->post(Notifications::conflictTitle, Notifications::conflictBody("Other App"), other);
  manager->post(Notifications::conflictTitle, Notifications::conflictBody("Other App"), other);
  p.loop.run_until_idle();
  EXPECT_EQ(center->delivered().size(), 2u);
  EXPECT_FALSE(manager->lastSentKeys().contains(other));
  // With the key given back, this post is delivered and the count goes from 2 to 3.
  manager->post(Notifications::conflictTitle, Notifications::conflictBody("Other App"), other);
  p.loop.run_until_idle();
  EXPECT_EQ(center->delivered().size(), 3u);
}

TEST_F(NotificationManagerTest, WhileDeniedAPostIsDroppedWithOneWarningAndPermissionIsAskedAgainOnce) {
  // Denied with an error, which is logged at error level with the description in brackets.
  answerAuthorization({false, kNotAllowed, false});
  ASSERT_EQ(manager->authorized(), false);
  center->setAuthorizationAnswer({true, std::nullopt, true});  // the next request stays unanswered
  manager->post(Notifications::protectionStopped);
  manager->post(Notifications::protectionStopped);  // a request is in flight: none more
  // Neither this request nor the one below adds anything, because the re-ask triggered by the
  // first post is still unanswered. That leaves two requests in total.
  manager->requestAuthorization();
  manager->requestAuthorizationIfNeeded();
  p.loop.run_until_idle();
  EXPECT_TRUE(center->delivered().empty());
  EXPECT_EQ(center->authorizationRequests().size(), 2u);
  // Checks the options of the re-ask, the second request, not the first one.
  EXPECT_EQ(center->authorizationRequests()[1], (platform::AuthorizationOptions{true, true, false}));
  EXPECT_TRUE(manager->requestInFlight());
  const std::string warning = "warning Notify: suppressed \"Norvale protection stopped\" \u2014 not authorized (" +
                              kNotAllowed.description() + ")";
  const std::vector<std::string> want = {
      "error Notify: authorization failed (granted=false): Notifications are not allowed for this application [" +
          kNotAllowed.description() + "]",
      warning, warning};
  EXPECT_EQ(lines(), want);
}

TEST_F(NotificationManagerTest, AuthorizationStatusTextsAndLines) {
  // Before any answer has arrived.
  EXPECT_EQ(manager->authorizationStatusText(), "not-determined");
  answerAuthorization({true, std::nullopt, false});
  EXPECT_EQ(manager->authorizationStatusText(), "granted");
  answerAuthorization({false, std::nullopt, false});
  EXPECT_EQ(manager->authorizationStatusText(), "denied");
  answerAuthorization({false, kNotAllowed, false});
  // When the denial carries an error, its description is added in parentheses.
  EXPECT_EQ(manager->authorizationStatusText(), "denied (" + kNotAllowed.description() + ")");
  answerAuthorization({true, std::nullopt, false});  // an answer without an error clears the error
  EXPECT_EQ(manager->lastAuthorizationError(), std::nullopt);
  // The first two answers log at info level. A denial carrying an error logs at error level
  // instead, as the previous test shows.
  EXPECT_EQ(lines()[0], "info Notify: authorization granted");
  EXPECT_EQ(lines()[1], "info Notify: authorization denied by the user");
  // Each scripted answer completes its request, so nothing is left pending.
  EXPECT_FALSE(manager->requestInFlight());
}

TEST_F(NotificationManagerTest, RemoveTakesDeliveredAndPendingNotificationsWithTheIdentifier) {
  // Uses a fixed identifier. The post below has none.
  manager->post(Notifications::setupReminder, std::nullopt, std::string(Notifications::setupReminderIdentifier));
  manager->post(Notifications::protectionStopped);
  p.loop.run_until_idle();
  // From here on, adds stay in the center's pending list instead of being delivered.
  center->setHoldPending(true);
  manager->post(Notifications::setupReminder, std::nullopt, std::string(Notifications::setupReminderIdentifier));
  p.loop.run_until_idle();
  ASSERT_EQ(center->delivered().size(), 2u);
  ASSERT_EQ(center->pending().size(), 1u);
  // A given identifier is used as it stands.
  EXPECT_EQ(center->delivered()[0].identifier, "awaitingSetup");
  // Without an identifier, the request gets a fresh UUID.
  EXPECT_EQ(center->delivered()[1].identifier.size(), 36u);
  // The canonical text form of a version-4 UUID is 36 characters long and has '4' at index 14.
  EXPECT_EQ(center->delivered()[1].identifier[14], '4');

  // Runs with no loop drain and still clears both the pending and the delivered entry with that
  // identifier.
  manager->remove("awaitingSetup");
  EXPECT_TRUE(center->pending().empty());
  ASSERT_EQ(center->delivered().size(), 1u);
  // Only the post without an identifier is left.
  EXPECT_EQ(center->delivered()[0].content.title, "Norvale protection stopped");
}

TEST_F(NotificationManagerTest, ACompletionThatFindsTheManagerGoneDoesNothing) {
  manager->post(Notifications::loginItemApproval, std::string(Notifications::loginItemApprovalKey));
  manager->requestAuthorization();
  // The manager is destroyed while its post and its authorization request are still queued on the
  // loop.
  manager.reset();
  p.loop.run_until_idle();
  // The center still records the add, but the completions find the manager gone and log nothing.
  EXPECT_EQ(center->delivered().size(), 1u);
  EXPECT_TRUE(lines().empty());
}

TEST(QuotedDebugFormTest, QuotesAndEscapes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Wi-Fi sign-in required", "\"Wi-Fi sign-in required\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
      {std::string_view("nul\0", 4), "\"nul\\0\""},
      {"bell\x07", "\"bell\\u{7}\""},
      {"caf\u00e9 \u2014 ok", "\"caf\u00e9 \u2014 ok\""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(quotedDebugForm(text), want) << text;
}

}  // namespace
}  // namespace norvale::app::protection
