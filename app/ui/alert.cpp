/*
 * Shows alerts without a display and answers them, for runs with no screen and for tests. render
 * turns an alert into plain text. The headless presenter prints that text when given a stream and
 * answers every alert dismissed. The scripted presenter records each alert and answers it from
 * queued responses, or keeps it waiting for answer or press.
 */
#include "ui/alert.h"

#include <algorithm>
#include <ostream>
#include <utility>

namespace norvale::app::ui {

namespace {

// The buttons as shown: an alert given none shows one "OK".
std::vector<std::string> shownButtons(const Alert& alert) {
  if (alert.buttons.empty()) return {"OK"};
  return alert.buttons;
}

// Answers `answer` with `response` on a later turn of the main loop.
void answerLater(const platform::OneShot<AlertResponse>& answer, AlertResponse response) {
  // Posting rather than answering at once means present's caller resumes on a later main-loop
  // turn, even when the answer is already known.
  platform::main_loop().post([answer, response = std::move(response)] { answer.answer(response); });
}

}  // namespace

std::string_view styleName(AlertStyle style) {
  switch (style) {
    case AlertStyle::informational:
      return "informational";
    case AlertStyle::warning:
      return "warning";
    case AlertStyle::critical:
      return "critical";
  }
  // Reached only for a value outside the enum's named cases.
  return "informational";
}

std::string render(const Alert& alert) {
  std::string out = "[" + std::string(styleName(alert.style)) + " alert";
  if (alert.activatesApplication) out += ", activates the application";
  out += "]\n" + alert.messageText + "\n";
  if (!alert.informativeText.empty()) {
    size_t start = 0;
    // The <= test gives a trailing newline its own empty line: "a\n" renders as "  a" then an
    // empty line; empty lines get no indent.
    while (start <= alert.informativeText.size()) {
      size_t end = alert.informativeText.find('\n', start);
      if (end == std::string::npos) end = alert.informativeText.size();
      const std::string_view line = std::string_view(alert.informativeText).substr(start, end - start);
      out += line.empty() ? std::string() : "  " + std::string(line);
      out += "\n";
      start = end + 1;
    }
  }
  if (alert.textField) {
    out += "text field: \"" + alert.textField->text + "\"";
    if (!alert.textField->placeholder.empty()) out += " (placeholder \"" + alert.textField->placeholder + "\")";
    out += "\n";
  }
  out += "buttons:";
  for (const std::string& title : shownButtons(alert)) out += " [" + title + "]";
  out += "\n";
  return out;
}

platform::Task<AlertResponse> HeadlessAlertPresenter::present(Alert alert) {
  platform::assert_main_actor("HeadlessAlertPresenter.present");
  if (echo_ != nullptr) *echo_ << render(alert) << "answered: dismissed (no display)\n" << std::flush;
  platform::OneShot<AlertResponse> answer;
  answerLater(answer, AlertResponse::dismissed());
  co_return co_await answer;
}

platform::Task<AlertResponse> ScriptedAlertPresenter::present(Alert alert) {
  platform::assert_main_actor("ScriptedAlertPresenter.present");
  // Every alert is recorded, answered or not.
  presented_.push_back(alert);
  platform::OneShot<AlertResponse> answer;
  // Queued answers go to the next alerts presented, in order, whatever those alerts ask.
  if (!queued_.empty()) {
    answerLater(answer, std::move(queued_.front()));
    queued_.pop_front();
  } else {
    waiting_.push_back(Waiting{std::move(alert), answer});
  }
  co_return co_await answer;
}

void ScriptedAlertPresenter::queueAnswer(AlertResponse response) { queued_.push_back(std::move(response)); }

const Alert& ScriptedAlertPresenter::oldestWaiting() const {
  if (waiting_.empty()) platform::fatal("no alert is waiting for an answer");
  return waiting_.front().alert;
}

bool ScriptedAlertPresenter::answer(AlertResponse response) {
  // Answers the oldest waiting alert first; false when none waits.
  if (waiting_.empty()) return false;
  Waiting oldest = std::move(waiting_.front());
  waiting_.pop_front();
  answerLater(oldest.answer, std::move(response));
  return true;
}

bool ScriptedAlertPresenter::press(std::string_view title) {
  if (waiting_.empty()) return false;
  const std::vector<std::string> buttons = shownButtons(waiting_.front().alert);
  // Titles come from shownButtons, so "OK" works for an alert given no buttons; with two equal
  // titles the first index wins.
  auto it = std::find(buttons.begin(), buttons.end(), title);
  if (it == buttons.end()) return false;
  // The response carries the field's text as given, empty when the alert has no field.
  std::string text = waiting_.front().alert.textField ? waiting_.front().alert.textField->text : std::string();
  return answer(AlertResponse::pressed(static_cast<size_t>(it - buttons.begin()), std::move(text)));
}

}  // namespace norvale::app::ui
