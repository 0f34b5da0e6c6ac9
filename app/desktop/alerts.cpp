/*
 * Turns a ui::Alert into a self-deleting Qt dialog and hands its answer to an awaiting task. The
 * dialog sends every ending (a button, Escape, the close button or any other done()) through
 * answer(), which calls the callback at most once and then closes the dialog. QtAlertPresenter
 * builds each dialog with a callback that posts the response to the main loop, and tracks the
 * dialog through a QPointer because it deletes itself on close. The calling coroutine waits on a
 * one-shot until that posted job answers it.
 */
#include "desktop/alerts.h"

#include <QApplication>
#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

#include "desktop/menus.h"
#include "platform/runtime.h"

namespace norvale::app::desktop {

namespace {

// Informational, and any style the switch does not list, gets the information icon.
QStyle::StandardPixmap iconFor(ui::AlertStyle style) {
  switch (style) {
    case ui::AlertStyle::warning:
      return QStyle::SP_MessageBoxWarning;
    case ui::AlertStyle::critical:
      return QStyle::SP_MessageBoxCritical;
    case ui::AlertStyle::informational:
      break;
  }
  return QStyle::SP_MessageBoxInformation;
}

QLabel* plainLabel(const std::string& text) {
  auto* label = new QLabel(QString::fromStdString(text));
  label->setTextFormat(Qt::PlainText);  // texts may carry what a server or a log said
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

}  // namespace

AlertDialog::AlertDialog(const ui::Alert& alert, std::function<void(ui::AlertResponse)> onAnswer)
    : answer_(std::move(onAnswer)) {
  setWindowTitle(QApplication::applicationDisplayName());
  setWindowModality(Qt::ApplicationModal);
  // The dialog frees itself once closed, so the presenter refers to it only through a QPointer,
  // which turns null then.
  setAttribute(Qt::WA_DeleteOnClose);

  auto* icon = new QLabel;
  const int side = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
  icon->setPixmap(style()->standardIcon(iconFor(alert.style), nullptr, this).pixmap(side, side));
  icon->setAlignment(Qt::AlignTop);

  auto* texts = new QVBoxLayout;
  QLabel* message = plainLabel(alert.messageText);
  QFont bold = message->font();
  bold.setBold(true);
  message->setFont(bold);
  texts->addWidget(message);
  if (!alert.informativeText.empty()) texts->addWidget(plainLabel(alert.informativeText));
  if (alert.textField) {
    field_ = new QLineEdit(QString::fromStdString(alert.textField->text));
    field_->setPlaceholderText(QString::fromStdString(alert.textField->placeholder));
    field_->setMinimumWidth(280);
    texts->addWidget(field_);
  }

  auto* top = new QHBoxLayout;
  top->addWidget(icon, 0, Qt::AlignTop);
  top->addLayout(texts, 1);

  std::vector<std::string> titles = alert.buttons;
  if (titles.empty()) titles = {"OK"};
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  for (size_t i = 0; i < titles.size(); ++i) {
    auto* button = new QPushButton(actionText(titles[i]));
    // With auto-default off, focus does not move the default to another button, so Return keeps
    // pressing the first.
    button->setAutoDefault(false);
    if (i == 0) button->setDefault(true);
    // Only the first button titled exactly "Cancel" is recorded; reject() uses it for Escape.
    if (titles[i] == "Cancel" && cancelIndex_ < 0) cancelIndex_ = static_cast<int>(i);
    connect(button, &QPushButton::clicked, this, [this, i] {
      answer(ui::AlertResponse::pressed(i, field_ != nullptr ? field_->text().toStdString() : std::string()));
    });
    buttons_.push_back(button);
  }
  // The first button at the right edge, the rest leftwards in order.
  for (auto it = buttons_.rbegin(); it != buttons_.rend(); ++it) row->addWidget(*it);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addSpacing(8);
  layout->addLayout(row);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  if (field_ != nullptr) field_->setFocus();
}

void AlertDialog::answer(ui::AlertResponse response) {
  if (answer_) {
    // The callback is moved out and cleared before it runs, so a done() or reject() reached from
    // inside it, or a second click, finds no callback and only closes the dialog.
    auto once = std::move(answer_);
    answer_ = nullptr;
    once(std::move(response));
  }
  QDialog::done(QDialog::Accepted);
}

void AlertDialog::reject() {
  if (cancelIndex_ >= 0) {
    // Escape clicks the Cancel button, so it answers exactly as a click would: pressed at that
    // index, with the field's text.
    buttons_[static_cast<size_t>(cancelIndex_)]->click();
    return;
  }
  answer(ui::AlertResponse::dismissed());
}

void AlertDialog::done(int result) {
  // However the dialog ends, its task hears once.
  if (answer_) {
    answer(ui::AlertResponse::dismissed());
    return;
  }
  QDialog::done(result);
}

QtAlertPresenter::~QtAlertPresenter() {
  // Dialogs still open when the presenter goes are deleted; for one already gone the QPointer
  // gives null, and deleting null does nothing.
  for (const QPointer<AlertDialog>& dialog : dialogs_) delete dialog.data();
}

platform::Task<ui::AlertResponse> QtAlertPresenter::present(ui::Alert alert) {
  platform::assert_main_actor("QtAlertPresenter.present");
  // Dialogs already closed and deleted show up as null QPointers and are dropped here, so the list
  // does not grow with every alert.
  std::erase_if(dialogs_, [](const QPointer<AlertDialog>& d) { return d.isNull(); });
  platform::OneShot<ui::AlertResponse> answer;
  auto* dialog = new AlertDialog(alert, [answer](ui::AlertResponse response) {
    // Always on a later turn of the main loop, as the model promises.
    platform::main_loop().post([answer, response = std::move(response)] { answer.answer(response); });
  });
  dialogs_.emplace_back(dialog);
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
  // The coroutine resumes only when the posted job answers the one-shot.
  co_return co_await answer;
}

std::vector<AlertDialog*> QtAlertPresenter::showing() const {
  std::vector<AlertDialog*> out;
  for (const QPointer<AlertDialog>& dialog : dialogs_) {
    if (!dialog.isNull() && dialog->isVisible()) out.push_back(dialog.data());
  }
  return out;
}

}  // namespace norvale::app::desktop
