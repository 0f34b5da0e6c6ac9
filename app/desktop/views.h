// Windows of the user-interface model as Qt windows.
//
//   TextLabel     a plain-text label (never rich text: what a view shows may come from logs or
//                 servers) that is always shown whole: it wraps between words, inside a word
//                 wider than its line, and at line breaks; it asks for its one-line width up to a
//                 reading width and for the height its lines take at any width it gets. Its lines
//                 sit as a block at the block alignment, each line at the label's alignment
//                 within the block, so a label can take the whole width of its column.
//   ViewHost      lays out a view model's tree (ui::ViewNode) as widgets: stacks as box layouts
//                 (spacing, padding, alignment, fixed or minimum sizes), texts as TextLabels,
//                 symbols as drawn images, progress bars, a read-only monospaced text area,
//                 buttons and flexible spacers. update() brings the widgets to a new tree,
//                 changing in place what kept its shape, so the text area keeps its scroll
//                 position unless its text changes (then it scrolls to the end, as the model's
//                 text view does) and focus stays where it was. A button press goes back to the
//                 model by its title (ui::press), never to the node's action directly.
//   WindowWidget  the top-level window of a model window: its title, content size and style
//                 (closable, resizable, miniaturisable). Whenever its content changes it grows,
//                 within the screen, to the height its texts need at its width (a window that
//                 is not resizable also shrinks back, never below its content size). Closing it as a person does (the title
//                 bar's button, Escape) closes the model window, whose delegate hears of it;
//                 Return presses the enabled default button.
#pragma once

#include <QLabel>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/view.h"
#include "ui/window.h"

class QBoxLayout;

namespace norvale::app::desktop {

class TextLabel final : public QLabel {
 public:
  explicit TextLabel(QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  // Where the block of lines sits when it is narrower than the label (left, centre or right).
  void setBlockAlignment(Qt::Alignment alignment);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // The text's size laid out in lines of `width` pixels; one line per paragraph when negative.
  QSizeF measure(qreal width) const;
  QSize margins() const;

  Qt::Alignment block_ = Qt::AlignLeft;
};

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
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  std::shared_ptr<ui::Window> window_;
  std::function<void()> onActivated_;
  std::function<void()> onChanged_;
  // The size the window takes for its content now, within the screen.
  void fit();

  ViewHost* host_ = nullptr;
  bool dirty_ = true;
  bool fitting_ = false;
  bool presented_ = false;
};

}  // namespace norvale::app::desktop
