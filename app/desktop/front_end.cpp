/*
 * Mirrors the ui::Desktop model onto Qt widgets, bringing them up to date on each sync() pass:
 * status items become tray icons with menus, on-screen model windows become WindowWidgets, and
 * changes to the model's pasteboard go to the system clipboard. Impl finds its widgets by the
 * addresses of the model objects. It is shared, so queued jobs and Qt connections hold only weak
 * references and do nothing once the front end is gone. The callbacks it gives menus and widgets
 * call requestSync(), which merges every request made before the queued job runs into a single
 * sync().
 */
#include "desktop/front_end.h"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include <algorithm>
#include <optional>
#include <vector>

#include "desktop/images.h"
#include "desktop/menus.h"
#include "desktop/views.h"
#include "platform/runtime.h"

namespace norvale::app::desktop {

namespace {

struct Tray {
  std::weak_ptr<ui::StatusItem> item;
  // The model item's address, kept apart from the weak pointer so that a tray can still be matched
  // against the live list after its item has expired.
  const ui::StatusItem* key = nullptr;
  std::unique_ptr<QMenu> menu;
  std::unique_ptr<QSystemTrayIcon> icon;
  std::shared_ptr<ui::Menu> opened;  // the model menu showing now
  // drawn, image and contentTint record what the icon was last drawn from, so syncTray renders
  // again only the first time or when one of them differs.
  bool drawn = false;
  std::optional<ui::ImageDescription> image;
  std::optional<ui::Color> contentTint;
};

struct Shown {
  std::shared_ptr<ui::Window> window;
  std::unique_ptr<WindowWidget> widget;
  platform::Subscription willChange;
};

}  // namespace

struct FrontEnd::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(ui::Desktop& desktop) : desktop(desktop) {}

  ui::Desktop& desktop;
  std::vector<std::unique_ptr<Tray>> trays;
  std::vector<std::unique_ptr<Shown>> windows;
  const ui::Window* front = nullptr;
  int activations = 0;
  bool raiseOwed = false;  // the front window changed or the application was activated
  std::function<void()> messageClicked;
  // True while a sync job is queued; further requests add nothing until it runs.
  bool syncPosted = false;
  // What the model's pasteboard held when last seen: the system clipboard follows its changes.
  long pasteboardChanges = desktop.pasteboard.changeCount();
  std::optional<std::string> pasteboardText = desktop.pasteboard.string();

  std::function<void()> syncLater() {
    return [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->requestSync();
    };
  }

  void requestSync() {
    if (syncPosted) return;
    syncPosted = true;
    platform::main_loop().post([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        // Cleared before sync() runs, so a request made during this sync queues a new pass instead
        // of being swallowed.
        self->syncPosted = false;
        self->sync();
      }
    });
  }

  Tray* trayFor(const ui::StatusItem* item) const {
    // An expired item never matches, so a new status item that happens to get a dead item's
    // address gets a tray of its own.
    auto it = std::find_if(trays.begin(), trays.end(), [item](const auto& t) { return t->key == item && !t->item.expired(); });
    return it == trays.end() ? nullptr : it->get();
  }

  Shown* shownFor(const ui::Window* window) const {
    auto it = std::find_if(windows.begin(), windows.end(), [window](const auto& s) { return s->window.get() == window; });
    return it == windows.end() ? nullptr : it->get();
  }

  // A click on the status item, or its context menu opening: the model opens its menu (the
  // delegate first), then the Qt menu shows what it holds.
  void openMenu(Tray& tray) {
    auto item = tray.item.lock();
    if (!item) return;
    tray.opened = item->click();
    // Picks in the menu ask for a sync through a weak reference, so a pick made after the front
    // end is gone does nothing.
    populate(*tray.menu, tray.opened, syncLater());
    requestSync();
  }

  std::unique_ptr<Tray> makeTray(const std::shared_ptr<ui::StatusItem>& item) {
    auto tray = std::make_unique<Tray>();
    tray->item = item;
    tray->key = item.get();
    tray->menu = std::make_unique<QMenu>();
    tray->icon = std::make_unique<QSystemTrayIcon>();
    Tray* raw = tray.get();
    std::weak_ptr<Impl> weak = weak_from_this();
    // Each connection has the menu or the icon as its context, so it ends when the tray's Qt
    // objects are destroyed with the tray.
    QObject::connect(raw->menu.get(), &QMenu::aboutToShow, raw->menu.get(), [weak, raw] {
      if (auto self = weak.lock()) self->openMenu(*raw);
    });
    QObject::connect(raw->menu.get(), &QMenu::aboutToHide, raw->menu.get(), [weak, raw] {
      if (raw->opened) raw->opened->close();
      if (auto self = weak.lock()) self->requestSync();
    });
    QObject::connect(raw->icon.get(), &QSystemTrayIcon::activated, raw->menu.get(),
                     [raw](QSystemTrayIcon::ActivationReason reason) {
                       // Trigger is the plain click on the icon; a menu that is already open is
                       // not popped up a second time.
                       if (reason == QSystemTrayIcon::Trigger && !raw->menu->isVisible()) raw->menu->popup(QCursor::pos());
                     });
    QObject::connect(raw->icon.get(), &QSystemTrayIcon::messageClicked, raw->icon.get(), [weak] {
      auto self = weak.lock();
      if (self && self->messageClicked) self->messageClicked();
    });
    raw->icon->setContextMenu(raw->menu.get());
    return tray;
  }

  void syncTray(Tray& tray, const ui::StatusBarButton& button) {
    // Example: a tint that goes from none to a colour makes the icon render again, while a
    // tool-tip change alone only sets the tool-tip below.
    if (!tray.drawn || tray.image != button.image || tray.contentTint != button.contentTintColor) {
      tray.drawn = true;
      tray.image = button.image;
      tray.contentTint = button.contentTintColor;
      const QColor templateColor =
          button.contentTintColor ? toQColor(*button.contentTintColor, QGuiApplication::palette()) : trayTemplateColor();
      ui::ImageDescription image = button.image.value_or(ui::ImageDescription{});
      tray.icon->setIcon(iconFor(image, templateColor));
    }
    const QString tip = QString::fromStdString(button.toolTip);
    if (tray.icon->toolTip() != tip) tray.icon->setToolTip(tip);
    if (!tray.icon->isVisible()) tray.icon->show();
  }

  void syncStatusItems() {
    std::vector<const ui::StatusItem*> live;
    for (const auto& item : desktop.statusBar.items()) {
      const ui::StatusBarButton* button = item->button();
      // Items with no button, and removed ones, are left out of the live list, so their trays are
      // hidden and dropped below.
      if (button == nullptr || item->isRemoved()) continue;
      live.push_back(item.get());
      Tray* tray = trayFor(item.get());
      if (tray == nullptr) {
        trays.push_back(makeTray(item));
        tray = trays.back().get();
      }
      syncTray(*tray, *button);
    }
    std::erase_if(trays, [&](const auto& tray) {
      if (std::find(live.begin(), live.end(), tray->key) != live.end()) return false;
      tray->icon->hide();
      return true;
    });
  }

  // A person brought this widget forward. The model is told, and front is set, so the next
  // syncWindows sees no change and does not raise it again.
  void activated(const ui::Window* window) {
    Shown* shown = shownFor(window);
    if (shown == nullptr || !shown->window->isVisible()) return;
    if (!shown->window->isKey()) shown->window->makeKeyAndOrderFront();
    front = window;  // already in front on the screen
  }

  void syncWindows() {
    const auto& onScreen = desktop.windows.onScreen();
    // Windows the model closed go away; a person closing one has closed the model's already.
    std::erase_if(windows, [&](std::unique_ptr<Shown>& shown) {
      // Only windows the model still shows survive. The rest lose their observer first, so no
      // change notice reaches a widget that is being torn down.
      if (shown->window->isVisible()) return false;
      shown->willChange.reset();
      shown->widget->hide();
      shown->widget.release()->deleteLater();  // it may be inside one of its own handlers
      return true;
    });
    std::weak_ptr<Impl> weak = weak_from_this();
    bool opened = false;  // a window appeared, on top of whatever showed
    for (const auto& window : onScreen) {
      Shown* shown = shownFor(window.get());
      if (shown == nullptr) {
        auto made = std::make_unique<Shown>();
        made->window = window;
        const ui::Window* key = window.get();
        made->widget = std::make_unique<WindowWidget>(
            window,
            [weak, key] {
              if (auto self = weak.lock()) self->activated(key);
            },
            syncLater());
        if (window->contentView) {
          made->willChange = window->contentView->objectWillChange.observe([weak, key] {
            auto self = weak.lock();
            if (!self) return;
            if (Shown* s = self->shownFor(key)) s->widget->markDirty();
            self->requestSync();
          });
        }
        windows.push_back(std::move(made));
        shown = windows.back().get();
      }
      if (shown->widget->dirty()) shown->widget->refresh();
      // A widget that was not visible before present() means a window appeared, which is what
      // raises a modal alert back over it below.
      if (!shown->widget->isVisible()) opened = true;
      shown->widget->present();
    }
    const ui::Window* nowFront = onScreen.empty() ? nullptr : onScreen.front().get();
    // Example: the same front window and the same activation count give asked false; an activation
    // raises the count and asks for a raise even when the front window is unchanged.
    const bool asked = nowFront != nullptr && (nowFront != front || desktop.activations() != activations);
    // A raise that was owed while an alert blocked it is kept until a sync with no modal widget,
    // and dropped only when no window is on screen.
    raiseOwed = nowFront != nullptr && (raiseOwed || asked);
    front = nowFront;
    activations = desktop.activations();
    // An application-modal alert refuses every click on the other windows: one raised over it
    // (no window manager keeps it above) leaves nothing a person can use. It stays in front, and
    // the front window comes up once it ends.
    if (QWidget* alert = QApplication::activeModalWidget()) {
      if (asked || opened) {
        alert->raise();
        alert->activateWindow();
      }
      return;
    }
    if (raiseOwed) {
      raiseOwed = false;
      // nowFront is the first on-screen window, and the loop above made a Shown for every one of
      // those, so this lookup finds it.
      WindowWidget* widget = shownFor(nowFront)->widget.get();
      widget->raise();
      widget->activateWindow();
    }
  }

  void syncPasteboard() {
    const ui::Pasteboard& pasteboard = desktop.pasteboard;
    // Comparing the text as well catches a change that left the count the same.
    if (pasteboard.changeCount() == pasteboardChanges && pasteboard.string() == pasteboardText) return;
    pasteboardChanges = pasteboard.changeCount();
    pasteboardText = pasteboard.string();
    if (pasteboardText) {
      QGuiApplication::clipboard()->setText(QString::fromStdString(*pasteboardText));
    } else {
      QGuiApplication::clipboard()->clear();
    }
  }

  void sync() {
    platform::assert_main_actor("FrontEnd.sync");
    syncStatusItems();
    syncWindows();
    syncPasteboard();
  }
};

FrontEnd::FrontEnd(ui::Desktop& desktop) : impl_(std::make_shared<Impl>(desktop)) {}

FrontEnd::~FrontEnd() {
  // Each observer comes off its view model before Impl and its widgets go, so a later will-change
  // notice calls nothing of this front end.
  for (auto& shown : impl_->windows) shown->willChange.reset();
}

void FrontEnd::sync() { impl_->sync(); }

void FrontEnd::requestSync() { impl_->requestSync(); }

bool FrontEnd::trayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

bool FrontEnd::notify(const platform::UserNotificationContent& content) {
  for (const auto& tray : impl_->trays) {
    // The first visible tray icon on a desktop that shows messages takes the notification; with
    // none, false tells the caller that nothing was shown.
    if (!tray->icon->isVisible() || !QSystemTrayIcon::supportsMessages() || !trayAvailable()) continue;
    tray->icon->showMessage(QString::fromStdString(content.title), QString::fromStdString(content.body),
                            QSystemTrayIcon::Information, 10'000);
    return true;
  }
  return false;
}

void FrontEnd::setMessageClicked(std::function<void()> clicked) { impl_->messageClicked = std::move(clicked); }

QSystemTrayIcon* FrontEnd::trayIcon(const ui::StatusItem& item) const {
  Tray* tray = impl_->trayFor(&item);
  return tray == nullptr ? nullptr : tray->icon.get();
}

QMenu* FrontEnd::trayMenu(const ui::StatusItem& item) const {
  Tray* tray = impl_->trayFor(&item);
  return tray == nullptr ? nullptr : tray->menu.get();
}

WindowWidget* FrontEnd::windowWidget(const ui::Window& window) const {
  Shown* shown = impl_->shownFor(&window);
  return shown == nullptr ? nullptr : shown->widget.get();
}

}  // namespace norvale::app::desktop
