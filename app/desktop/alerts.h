// Alerts of the user-interface model as modal message boxes.
//
//   AlertDialog       the style's icon, the message in bold, the informative text, the note
//                     field (with its placeholder) when the alert has one, and the buttons in the
//                     model's order from the right edge leftwards: the first, the default, sits
//                     at the right and answers Return. A button titled "Cancel" answers Escape;
//                     without one, Escape and the title bar's close button dismiss the alert
//                     (no button), which no caller takes for a confirmation.
//   QtAlertPresenter  present() shows a dialog application-modally without a nested event loop:
//                     the main loop keeps serving while it shows, and the answer (the button's
//                     index and the field's text) reaches the awaiting task on a later turn.
// Main-actor only.
#pragma once

#include <QDialog>
#include <QPointer>
#include <functional>
#include <vector>

#include "ui/alert.h"

class QLineEdit;
class QPushButton;

namespace norvale::app::desktop {

class AlertDialog final : public QDialog {
 public:
  AlertDialog(const ui::Alert& alert, std::function<void(ui::AlertResponse)> answer);

  // In the model's order.
  const std::vector<QPushButton*>& buttons() const { return buttons_; }
  QLineEdit* field() const { return field_; }

 protected:
  void reject() override;
  void done(int result) override;

 private:
  void answer(ui::AlertResponse response);

  std::function<void(ui::AlertResponse)> answer_;
  std::vector<QPushButton*> buttons_;
  QLineEdit* field_ = nullptr;
  int cancelIndex_ = -1;
};

class QtAlertPresenter final : public ui::AlertPresenter {
 public:
  ~QtAlertPresenter() override;
  platform::Task<ui::AlertResponse> present(ui::Alert alert) override;

  // The alerts showing, oldest first.
  std::vector<AlertDialog*> showing() const;

 private:
  std::vector<QPointer<AlertDialog>> dialogs_;
};

}  // namespace norvale::app::desktop
