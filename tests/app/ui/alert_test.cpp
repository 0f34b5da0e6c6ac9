/*
 * Tests how alerts render as text and how two presenters answer them through tasks on the test
 * platform's main loop. The headless presenter echoes the rendering to a stream and answers
 * dismissed. The scripted presenter answers from its queue and otherwise keeps the alert waiting
 * until the test presses a button by title or dismisses it. Answers only arrive once the loop
 * runs, so each test presents, calls run_until_idle, then checks.
 */
#include "ui/alert.h"

#include <gtest/gtest.h>

#include <sstream>

#include "harness/test_platform.h"

namespace norvale::app::ui {
namespace {

class AlertTest : public ::testing::Test {
 protected:
  // Presents `alert` in a task; the answer lands in `*into` when it comes.
  void present(AlertPresenter& presenter, Alert alert, std::optional<AlertResponse>* into) {
    // The task captures the presenter by reference and writes through the raw pointer, so both
    // must outlive the loop turns that run it; each test keeps them on its stack until it returns.
    platform::spawn([&presenter, alert = std::move(alert), into]() -> platform::Task<void> {
      *into = co_await presenter.present(alert);
    });
  }

  testing::TestPlatform p;
};

// Button 0 is "Use Unprotected DNS" and button 1 is "Cancel"; the scripted test presses by title
// and gets these indices back.
Alert question() {
  Alert a;
  a.style = AlertStyle::warning;
  a.messageText = "Stop Protection?";
  a.informativeText = "This will stop TUN protection.\n\nProtection can be re-enabled from the menu.";
  a.buttons = {"Use Unprotected DNS", "Cancel"};
  return a;
}

TEST_F(AlertTest, Rendering) {
  Alert full = question();
  full.activatesApplication = true;
  full.textField = AlertTextField{"me@example.com", "Email (optional)"};
  // The bare case shows that a default alert renders as informational and that an empty button
  // list renders as a single OK; informative lines get a two-space indent, except blank ones.
  Alert bare;
  bare.messageText = "About Norvale";
  struct Case {
    const char* name;
    Alert alert;
    std::string text;
  };
  const Case cases[] = {
      {"everything", full,
       "[warning alert, activates the application]\n"
       "Stop Protection?\n"
       "  This will stop TUN protection.\n"
       "\n"
       "  Protection can be re-enabled from the menu.\n"
       "text field: \"me@example.com\" (placeholder \"Email (optional)\")\n"
       "buttons: [Use Unprotected DNS] [Cancel]\n"},
      {"a message alone shows one OK", bare, "[informational alert]\nAbout Norvale\nbuttons: [OK]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.alert), c.text);
  }
}

TEST_F(AlertTest, TheHeadlessPresenterNeverConfirms) {
  std::ostringstream echo;
  HeadlessAlertPresenter presenter(&echo);
  std::optional<AlertResponse> answer;
  present(presenter, question(), &answer);
  p.loop.run_until_idle();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, AlertResponse::dismissed());
  EXPECT_FALSE(answer->isButton(0));
  EXPECT_EQ(echo.str(), render(question()) + "answered: dismissed (no display)\n");
}

TEST_F(AlertTest, TheScriptedPresenterAnswersAsTold) {
  ScriptedAlertPresenter presenter;
  presenter.queueAnswer(AlertResponse::pressed(1));
  std::optional<AlertResponse> first;
  std::optional<AlertResponse> second;
  std::optional<AlertResponse> third;
  present(presenter, question(), &first);
  present(presenter, question(), &second);
  Alert withField = question();
  withField.textField = AlertTextField{"typed", ""};
  present(presenter, withField, &third);
  p.loop.run_until_idle();
  EXPECT_EQ(first, AlertResponse::pressed(1)) << "the queued answer";
  EXPECT_FALSE(second) << "no answer queued: it waits for the test";
  ASSERT_EQ(presenter.waiting(), 2u);
  EXPECT_EQ(presenter.presented().size(), 3u);

  // press matches a button title of the oldest waiting alert and returns false when none matches,
  // leaving that alert waiting.
  EXPECT_FALSE(presenter.press("Install")) << "no such button";
  EXPECT_TRUE(presenter.press("Cancel"));
  EXPECT_FALSE(second) << "the answer comes on a later turn of the main loop";
  p.loop.run_until_idle();
  EXPECT_EQ(second, AlertResponse::pressed(1));
  EXPECT_EQ(presenter.oldestWaiting(), withField);
  EXPECT_TRUE(presenter.press("Use Unprotected DNS"));
  p.loop.run_until_idle();
  // The text field's initial text comes back with the pressed index, since nothing was typed.
  EXPECT_EQ(third, AlertResponse::pressed(0, "typed"));
  EXPECT_FALSE(presenter.dismiss()) << "none waits any more";
}

}  // namespace
}  // namespace norvale::app::ui
