/*
 * Builds Qt rows from a model menu recursively: populate() starts fill() with the menu as its own
 * root, fill() wipes the previous rows and submenu widgets and hands each visible item to
 * addItem(), and addItem() recurses into fill() for a submenu. Every pick is routed to the root
 * menu's perform(), not to the submenu holding the item, and each refill replaces the actions
 * whose lambdas hold the item and root pointers.
 */
#include "desktop/menus.h"

#include <QAction>
#include <QKeySequence>

#include <cctype>

namespace norvale::app::desktop {

namespace {

// A one-character upper-case key such as "S" becomes Ctrl+Shift+S; "s", or a longer key such as
// "F5", is only prefixed with Ctrl+.
QKeySequence shortcutFor(const std::string& key) {
  if (key.size() == 1 && std::isupper(static_cast<unsigned char>(key[0]))) {
    return QKeySequence(QString::fromStdString("Ctrl+Shift+" + key));  // an upper-case equivalent needs Shift
  }
  return QKeySequence(QString::fromStdString("Ctrl+" + key));
}

// The item's own flag is checked first; only under automatic enabling does a non-submenu item also
// need an action name and a target that still exists.
bool shownEnabled(const ui::Menu& menu, const ui::MenuItem& item) {
  if (!item.enabled) return false;
  if (!menu.autoenablesItems || item.submenu) return true;
  return !item.action.empty() && !item.target.expired();
}

void fill(QMenu& qmenu, const std::shared_ptr<ui::Menu>& menu, const std::shared_ptr<ui::Menu>& root,
          const std::function<void()>& afterPick);

void addItem(QMenu& qmenu, const ui::Menu& menu, const std::shared_ptr<ui::MenuItem>& item,
             const std::shared_ptr<ui::Menu>& root, const std::function<void()>& afterPick) {
  if (item->isSeparator) {
    qmenu.addSeparator();
    return;
  }
  const QStringList lines = QString::fromStdString(item->title).split(QLatin1Char('\n'));
  QFont font = qmenu.font();
  // The "smallSystem" attribute shrinks the menu font to 85%, so 10 pt becomes 8.5 pt; the extra
  // title lines below take the same font.
  if (item->attributes && item->attributes->font == "smallSystem") font.setPointSizeF(font.pointSizeF() * 0.85);
  const bool enabled = shownEnabled(menu, *item);

  QAction* action = nullptr;
  if (item->submenu) {
    QMenu* sub = qmenu.addMenu(actionText(lines.first().toStdString()));
    fill(*sub, item->submenu, root, afterPick);
    if (!item->submenu->delegate.expired()) {
      // Refilled on every show, after open() has let the delegate change the model, so the rows
      // match the model at that moment.
      QObject::connect(sub, &QMenu::aboutToShow, sub, [sub, model = item->submenu, root, afterPick] {
        model->open();
        fill(*sub, model, root, afterPick);
      });
      QObject::connect(sub, &QMenu::aboutToHide, sub, [model = item->submenu] { model->close(); });
    }
    action = sub->menuAction();
  } else {
    action = qmenu.addAction(actionText(lines.first().toStdString()));
    if (item->state != ui::ControlState::off) {
      action->setCheckable(true);
      action->setChecked(item->state == ui::ControlState::on);
    }
    if (!item->keyEquivalent.empty()) {
      action->setShortcut(shortcutFor(item->keyEquivalent));
      action->setShortcutVisibleInContextMenu(true);
    }
    QObject::connect(action, &QAction::triggered, &qmenu, [root, item, afterPick] {
      root->perform(item);
      if (afterPick) afterPick();
    });
  }
  action->setEnabled(enabled);
  action->setFont(font);
  if (!item->toolTip.empty()) action->setToolTip(QString::fromStdString(item->toolTip));
  // Lines after the first become separate disabled rows right after the item, so they are shown
  // but cannot be picked.
  for (qsizetype i = 1; i < lines.size(); ++i) {
    QAction* more = qmenu.addAction(actionText(lines[i].toStdString()));
    more->setEnabled(false);
    more->setFont(font);
  }
}

void fill(QMenu& qmenu, const std::shared_ptr<ui::Menu>& menu, const std::shared_ptr<ui::Menu>& root,
          const std::function<void()>& afterPick) {
  qmenu.clear();
  // Submenus of the last filling are children of this menu; clear() leaves them.
  for (QMenu* old : qmenu.findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) delete old;
  qmenu.setToolTipsVisible(true);
  if (!menu) return;
  for (const auto& item : menu->items()) {
    if (!item->hidden) addItem(qmenu, *menu, item, root, afterPick);
  }
}

}  // namespace

// Doubling ampersands turns "Save & Quit" into "Save && Quit", which Qt shows with one literal
// ampersand.
QString actionText(const std::string& title) {
  return QString::fromStdString(title).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

void populate(QMenu& qmenu, const std::shared_ptr<ui::Menu>& menu, std::function<void()> afterPick) {
  fill(qmenu, menu, menu, afterPick);
}

}  // namespace norvale::app::desktop
