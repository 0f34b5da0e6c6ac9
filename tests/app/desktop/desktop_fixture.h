// A test world for the desktop front end: the menu bar's world on virtual time (menubar_fixture.h)
// with the Qt application on the offscreen platform and the front end over the model's desktop.
// settle() does what the running program does between a person's actions: Qt's events, the
// main loop's jobs, then the front end's update.
#pragma once

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <string>

#include "desktop/front_end.h"
#include "menubar/menubar_fixture.h"
#include "qt_test_app.h"

namespace norvale::app::testing {

class DesktopFixture : public MenuBarFixture {
 protected:
  void settle() {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QCoreApplication::processEvents();
      p.loop.run_until_idle();
      front.sync();
    }
  }

  // A Qt menu as text: "---" for a separator, "✓ " for a checked row ("☐ " for a check box
  // without its mark), the text, " [disabled]", " [shortcut]", " (small)" for a smaller font
  // and " ▸" for a submenu, whose rows follow indented by four spaces.
  static std::string describe(const QMenu& menu, int depth = 0) {
    std::string out;
    const std::string indent(static_cast<size_t>(depth) * 4, ' ');
    for (QAction* action : menu.actions()) {
      if (action->isSeparator()) {
        out += indent + "---\n";
        continue;
      }
      std::string line = indent;
      if (action->isCheckable()) line += action->isChecked() ? "\u2713 " : "\u2610 ";
      line += action->text().toStdString();
      if (!action->isEnabled()) line += " [disabled]";
      if (!action->shortcut().isEmpty()) line += " [" + action->shortcut().toString().toStdString() + "]";
      if (action->font().pointSizeF() < menu.font().pointSizeF()) line += " (small)";
      if (action->menu() != nullptr) line += " \u25b8";
      out += line + "\n";
      if (action->menu() != nullptr) out += describe(*action->menu(), depth + 1);
    }
    return out;
  }

  static QAction* actionTitled(const QMenu& menu, const std::string& text) {
    for (QAction* action : menu.actions()) {
      if (action->text().toStdString() == text) return action;
      if (action->menu() != nullptr) {
        if (QAction* inner = actionTitled(*action->menu(), text)) return inner;
      }
    }
    return nullptr;
  }

  QApplication& qt = qtApplication();  // before anything of Qt
  desktop::FrontEnd front{desktop};
};

}  // namespace norvale::app::testing
