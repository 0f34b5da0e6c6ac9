// Alerts of the toolkit-free user-interface model: what the application asks a person in a
// modal alert, and who shows it and hands back the answer.
//
//   Alert           style, message text, informative text, buttons in order (the first is the
//                   default), an optional editable text field, and whether the application is
//                   brought to the front first, ignoring other applications.
//   AlertResponse   the button pressed (its index in the alert's list) or "dismissed" — closed
//                   without any button; with the text field's text when the alert has one.
//   AlertPresenter  present(alert) shows the alert application-modally; the awaiting task resumes
//                   on the main loop with the answer, always on a later turn, and the main loop
//                   keeps serving other work while the alert shows (as a modal session does).
//   HeadlessAlertPresenter  for a program without a display: every alert is answered
//                   "dismissed", never with a button, so nothing that waits for a person's
//                   confirmation (installing, uninstalling, uploading) goes ahead without one.
//   ScriptedAlertPresenter  for tests: records every alert and answers them in order from a
//                   queue of answers, or waits until the test answers as a person would.
//   render(alert)   the alert as deterministic text, for terminals, logs and tests.
// Presenters are used on the main loop only.
#pragma once

#include <cstddef>
#include <deque>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/task.h"

namespace norvale::app::ui {

enum class AlertStyle { informational, warning, critical };
std::string_view styleName(AlertStyle style);

// An editable line of text below the informative text.
struct AlertTextField {
  std::string text;         // initial text
  std::string placeholder;  // shown while the field is empty
  bool operator==(const AlertTextField&) const = default;
};

struct Alert {
  AlertStyle style = AlertStyle::informational;
  std::string messageText;
  std::string informativeText;
  std::vector<std::string> buttons;  // in order; an alert without any shows one "OK"
  std::optional<AlertTextField> textField;
  bool activatesApplication = false;  // brought to the front first, ignoring other applications
  bool operator==(const Alert&) const = default;
};

struct AlertResponse {
  std::optional<size_t> button;  // index into Alert::buttons; none: dismissed
  std::string text;              // the text field's text when the alert has one

  static AlertResponse pressed(size_t index, std::string text = {}) { return {index, std::move(text)}; }
  static AlertResponse dismissed() { return {}; }
  bool isButton(size_t index) const { return button == index; }
  bool operator==(const AlertResponse&) const = default;
};

class AlertPresenter {
 public:
  virtual ~AlertPresenter() = default;
  virtual platform::Task<AlertResponse> present(Alert alert) = 0;
};

class HeadlessAlertPresenter final : public AlertPresenter {
 public:
  // `echo` (may be null, must outlive the presenter) receives each alert's rendering.
  explicit HeadlessAlertPresenter(std::ostream* echo = nullptr) : echo_(echo) {}
  platform::Task<AlertResponse> present(Alert alert) override;

 private:
  std::ostream* echo_;
};

class ScriptedAlertPresenter final : public AlertPresenter {
 public:
  platform::Task<AlertResponse> present(Alert alert) override;

  // Answers for alerts presented from now on, used in order; an alert finding none waits.
  void queueAnswer(AlertResponse response);
  // Every alert presented, oldest first.
  const std::vector<Alert>& presented() const { return presented_; }
  // Alerts waiting for an answer, oldest first.
  size_t waiting() const { return waiting_.size(); }
  const Alert& oldestWaiting() const;
  // Answers the oldest waiting alert; false when none waits.
  bool answer(AlertResponse response);
  // Presses the oldest waiting alert's button of that title; false when none waits or it has no
  // such button.
  bool press(std::string_view title);
  bool dismiss() { return answer(AlertResponse::dismissed()); }

 private:
  struct Waiting {
    Alert alert;
    platform::OneShot<AlertResponse> answer;
  };
  std::vector<Alert> presented_;
  std::deque<AlertResponse> queued_;
  std::deque<Waiting> waiting_;
};

// Deterministic text of an alert:
//   [warning alert, activates the application]
//   <message text>
//   <informative text, line by line>
//   text field: "<text>" (placeholder "<placeholder>")
//   buttons: [First] [Second]
// The informative text and the text field lines appear only when the alert has them; each line
// of the informative text is indented by two spaces.
std::string render(const Alert& alert);

}  // namespace norvale::app::ui
