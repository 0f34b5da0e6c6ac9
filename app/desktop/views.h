// Windows of the user-interface model as Qt windows.
//
//   ViewHost      lays out a view model's tree (ui::ViewNode) as widgets: stacks as box layouts
//                 (spacing, padding, alignment, fixed or minimum sizes), texts as plain-text
//                 labels (never rich text: what a view shows may come from logs or servers),
//                 symbols as drawn images, progress bars, a read-only monospaced text area,
//                 buttons and flexible spacers. update() brings the widgets to a new tree,
//                 changing in place what kept its shape, so the text area keeps its scroll
//                 position unless its text changes (then it scrolls to the end, as the model's
//                 text view does) and focus stays where it was. A button press goes back to the
//                 model by its title (ui::press), never to the node's action directly.
//   WindowWidget  the top-level window of a model window: its title, content size and style
//                 (closable, resizable, miniaturisable). Closing it as a person does (the title
//                 bar's button, Escape) closes the model window, whose delegate hears of it;
//                 Return presses the enabled default button.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/view.h"
#include "ui/window.h"

class QBoxLayout;

namespace norvale::app::desktop {

class ViewHost final : public QWidget {
 public:
  explicit ViewHost(std::function<void(const std::string& title)> press, QWidget* parent = nullptr);
  ~ViewHost() override;

  void update(const ui::ViewNode& root);
  // The enabled default button, if the tree has one.
  QWidget* defaultButton() const;

 private:
  struct Built {
    ui::ViewNode::Kind kind;
    QWidget* widget = nullptr;
    std::vector<Built> children;
  };
  Built build(const ui::ViewNode& node, const ui::ViewNode* parent);
  // False when the widget cannot take the node's shape and must be built again.
  bool apply(Built& built, const ui::ViewNode& node, const ui::ViewNode* parent);
  void reconcile(Built& built, const ui::ViewNode& node, const ui::ViewNode* parent, QBoxLayout* layout);

  std::function<void(const std::string&)> press_;
  std::unique_ptr<Built> root_;
};

class WindowWidget final : public QWidget {
 public:
  // `onActivated` runs when a person brings this window to the front, `onChanged` after a person
  // pressed one of its buttons or closed it.
  WindowWidget(std::shared_ptr<ui::Window> window, std::function<void()> onActivated,
               std::function<void()> onChanged);
  ~WindowWidget() override;

  const std::shared_ptr<ui::Window>& model() const { return window_; }
  ViewHost& content() { return *host_; }
  // Builds the content from its view model again; the front end calls it when the view said it
  // will change.
  void refresh();
  bool dirty() const { return dirty_; }
  void markDirty() { dirty_ = true; }
  // Shown for the first time: placed as the model says (centred, or where the system puts it).
  void present();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  std::shared_ptr<ui::Window> window_;
  std::function<void()> onActivated_;
  std::function<void()> onChanged_;
  ViewHost* host_ = nullptr;
  bool dirty_ = true;
  bool presented_ = false;
};

}  // namespace norvale::app::desktop
