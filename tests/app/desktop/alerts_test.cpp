// Alerts as modal message boxes: the model's buttons in order with the first as the default, the
// note field's text in the answer, and the ways a person can end one.
#include "desktop/alerts.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

#include "harness/test_platform.h"
#include "qt_test_app.h"

namespace norvale::app::testing {
namespace {

// Each test spawns a coroutine that awaits the presenter and then drives the dialog the presenter
// shows, and `answer` stays empty until that coroutine resumes.
class AlertsTest : public ::testing::Test {
 protected:
  // Spawns the presenting task, settles so the presenter has its dialog up, and expects exactly
  // one dialog showing. It returns null when there is none, so the caller's ASSERT_NE stops the
  // test instead of dereferencing.
  desktop::AlertDialog* present(ui::Alert alert) {
    // The alert is moved into the coroutine's capture so it outlives this call, and `answer` is
    // written only once the co_await finishes.
    platform::spawn([this, alert = std::move(alert)]() -> platform::Task<void> {
      answer = co_await presenter.present(alert);
    });
    settle();
    const auto showing = presenter.showing();
    EXPECT_EQ(showing.size(), 1u);
    return showing.empty() ? nullptr : showing.front();
  }
  // Two passes, each running deferred deletions, then Qt's posted events, then the platform loop's
  // ready jobs. Work one side queues for the other during the first pass then runs in the second.
  void settle() {
    for (int i = 0; i < 2; ++i) {
      // processEvents does not deliver DeferredDelete events, so widgets released with deleteLater
      // are deleted here explicitly.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QCoreApplication::processEvents();
      p.loop.run_until_idle();
    }
  }
  // The dialog's button texts, in the order buttons() returns them.
  static std::vector<std::string> titles(const desktop::AlertDialog& dialog) {
    std::vector<std::string> out;
    for (QPushButton* button : dialog.buttons()) out.push_back(button->text().toStdString());
    return out;
  }

  // Declared first so the QApplication exists before the platform and the presenter are
  // constructed, since members are initialized in declaration order.
  QApplication& qt = qtApplication();
  TestPlatform p;
  desktop::QtAlertPresenter presenter;
  std::optional<ui::AlertResponse> answer;
};

// Three buttons and a note field with empty text and a placeholder: enough to check order, the
// default button and the field's text in the answer.
ui::Alert sendLogs() {
  ui::Alert alert;
  alert.style = ui::AlertStyle::informational;
  alert.messageText = "Send Support Logs?";
  alert.informativeText = "The logs help us find the problem.";
  alert.buttons = {"Send", "Don't Send", "Cancel"};
  alert.textField = ui::AlertTextField{"", "Email (optional)"};
  return alert;
}

TEST_F(AlertsTest, TheButtonPressedAnswersWithTheNotesText) {
  desktop::AlertDialog* dialog = present(sendLogs());
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isModal());
  EXPECT_EQ(titles(*dialog), (std::vector<std::string>{"Send", "Don't Send", "Cancel"}));
  // The model's first button is the dialog's default.
  EXPECT_TRUE(dialog->buttons()[0]->isDefault());
  // The first at the right edge, the others leftwards in order.
  EXPECT_GT(dialog->buttons()[0]->x(), dialog->buttons()[1]->x());
  EXPECT_GT(dialog->buttons()[1]->x(), dialog->buttons()[2]->x());
  EXPECT_EQ(dialog->field()->placeholderText().toStdString(), "Email (optional)");
  // Nothing is answered until a button ends the dialog.
  EXPECT_FALSE(answer);

  dialog->field()->setText("ann@example.com");
  dialog->buttons()[1]->click();
  EXPECT_FALSE(answer);  // on a later turn of the main loop
  settle();
  // Index 1 is "Don't Send", the button clicked, and the answer carries the text typed into the
  // field.
  EXPECT_EQ(answer, ui::AlertResponse::pressed(1, "ann@example.com"));
  EXPECT_TRUE(presenter.showing().empty());
}

TEST_F(AlertsTest, EscapeAndClosingAnswerCancelOrDismissed) {
  ui::Alert okOnly;
  okOnly.messageText = "About Norvale";
  ui::Alert confirm;
  confirm.messageText = "Stop Protection?";
  confirm.buttons = {"Use Unprotected DNS", "Cancel"};
  // Each case gives an alert, how it is ended and the answer expected. Only `confirm` has a
  // "Cancel" button for Escape to press.
  const struct {
    const char* name;
    ui::Alert alert;
    bool escape;  // else the title bar's close button
    ui::AlertResponse expected;
  } cases[] = {
      {"escape presses Cancel", confirm, true, ui::AlertResponse::pressed(1)},
      {"escape without Cancel dismisses", okOnly, true, ui::AlertResponse::dismissed()},
      {"closing dismisses", okOnly, false, ui::AlertResponse::dismissed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so each case checks only its own answer.
    answer.reset();
    desktop::AlertDialog* dialog = present(c.alert);
    ASSERT_NE(dialog, nullptr);
    if (c.escape) {
      QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QCoreApplication::sendEvent(dialog, &escape);
    } else {
      // Closes the dialog the way the title bar's close button does, without pressing any button.
      dialog->close();
    }
    settle();
    EXPECT_EQ(answer, c.expected);
    EXPECT_TRUE(presenter.showing().empty());
  }
}

TEST_F(AlertsTest, AnAlertWithoutButtonsShowsOk) {
  ui::Alert bare;
  bare.messageText = "Done";
  desktop::AlertDialog* dialog = present(bare);
  ASSERT_NE(dialog, nullptr);
  // A model with no buttons still gets a single "OK".
  EXPECT_EQ(titles(*dialog), std::vector<std::string>{"OK"});
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(dialog, &enter);  // the default button
  settle();
  // Index 0 is that "OK" button, pressed by Return because it is the default.
  EXPECT_EQ(answer, ui::AlertResponse::pressed(0));
}

}  // namespace
}  // namespace norvale::app::testing
