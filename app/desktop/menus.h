// A menu of the user-interface model as a Qt menu.
//
// populate() empties the Qt menu and fills it from the model's items as they are now: visible
// items in order, separators, titles (a title's further lines as further rows, not pickable),
// the small font of a styled title, enabled flags (with the model's automatic enabling, an item
// without action and without submenu shows disabled), the check mark of an item that is on (an
// item that is mixed shows an empty check box), key equivalents as Ctrl shortcuts, tool-tips and
// submenus. A submenu with a delegate of its own is opened on the model before it shows, as a
// root menu is. Picking a row sends the model's perform() on the root menu with that item;
// `afterPick` then runs (the front end brings the screen up to date). The Qt rows keep the model
// items they show alive until the next populate().
#pragma once

#include <QMenu>
#include <functional>
#include <memory>
#include <string>

#include "ui/menu.h"

namespace norvale::app::desktop {

void populate(QMenu& qmenu, const std::shared_ptr<ui::Menu>& menu, std::function<void()> afterPick);

// A model title as the text of a Qt action or button: "&" stands for itself, not for a mnemonic.
QString actionText(const std::string& title);

}  // namespace norvale::app::desktop
