#include "desktop/views.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

#include "desktop/images.h"
#include "desktop/menus.h"

namespace norvale::app::desktop {

namespace {

using Kind = ui::ViewNode::Kind;

const char* const kTitleProperty = "norvaleTitle";
const char* const kDefaultProperty = "norvaleDefault";

bool isStack(Kind kind) { return kind == Kind::vstack || kind == Kind::hstack; }

// The text styles of the model, relative to the desktop's own font.
QFont fontFor(const ui::ViewNode& node) {
  QFont font = QApplication::font();
  double ratio = 1.0;
  QFont::Weight weight = QFont::Normal;
  switch (node.font) {
    case ui::Font::body:
      break;
    case ui::Font::title2:
      ratio = 1.31;
      break;
    case ui::Font::headline:
      weight = QFont::DemiBold;
      break;
    case ui::Font::subheadline:
      ratio = 0.85;
      break;
    case ui::Font::caption:
    case ui::Font::footnote:
      ratio = 0.8;
      break;
  }
  if (node.weight == "medium") weight = QFont::Medium;
  if (node.weight == "semibold") weight = QFont::DemiBold;
  if (node.bold) weight = QFont::Bold;
  if (font.pointSizeF() > 0) {
    font.setPointSizeF(font.pointSizeF() * ratio);
  } else {
    font.setPixelSize(static_cast<int>(std::lround(font.pixelSize() * ratio)));
  }
  font.setWeight(weight);
  return font;
}

void setTextColor(QWidget& widget, const std::optional<ui::Color>& color) {
  QPalette palette = QGuiApplication::palette();
  if (color) palette.setColor(QPalette::WindowText, toQColor(*color, palette));
  widget.setPalette(palette);
}

// A column's alignment across it.
Qt::Alignment horizontalAlignment(const ui::ViewNode& stack) {
  if (stack.alignment == "leading") return Qt::AlignLeft;
  if (stack.alignment == "trailing") return Qt::AlignRight;
  return Qt::AlignHCenter;
}

// Where a child sits across its stack: symbols, buttons and bars keep their own size at the
// stack's alignment; stacks, text areas and spacers fill it, and so do texts, which place their
// lines at the column's alignment themselves: a text kept to its own width would be given the
// height of its lines at the column's width, and lose the lines it wraps into beyond that.
Qt::Alignment alignmentIn(const ui::ViewNode& child, const ui::ViewNode& stack) {
  if (isStack(child.kind) || child.kind == Kind::textArea || child.kind == Kind::spacer) return {};
  if (stack.kind == Kind::hstack) return Qt::AlignVCenter;
  if (child.kind == Kind::text) return {};
  return horizontalAlignment(stack);
}

// The node can use more height than its content needs: a text area, or a column with a spacer,
// somewhere inside (a spacer in a row only widens it).
bool growsVertically(const ui::ViewNode& node) {
  if (node.kind == Kind::textArea) return true;
  return std::any_of(node.children.begin(), node.children.end(), [&](const ui::ViewNode& child) {
    return (child.kind == Kind::spacer && node.kind == Kind::vstack) || growsVertically(child);
  });
}

// Only what can use more room takes it: spacers, text areas, and in a column the stacks that
// grow; the rest of a stack keeps the height its content needs, as long as one of these is there.
int stretchIn(const ui::ViewNode& child, const ui::ViewNode& stack) {
  if (child.kind == Kind::spacer || child.kind == Kind::textArea) return 1;
  return isStack(child.kind) && stack.kind == Kind::vstack && growsVertically(child) ? 1 : 0;
}

void place(QBoxLayout& layout, QWidget* widget, const ui::ViewNode& child, const ui::ViewNode& stack) {
  layout.setStretchFactor(widget, stretchIn(child, stack));
  layout.setAlignment(widget, alignmentIn(child, stack));
}


// How wide a text may ask to be before it prefers to wrap: about 80 characters, as a label of
// the desktop reads best.
constexpr int kReadingCharacters = 80;

// A label's text as QTextLayout breaks it: line breaks become line separators.
QString layoutText(QString text) {
  text.replace(QLatin1String("\r\n"), QString(QChar::LineSeparator));
  text.replace(QLatin1Char('\r'), QChar::LineSeparator);
  text.replace(QLatin1Char('\n'), QChar::LineSeparator);
  return text;
}

// Lays out the text in lines of `width` pixels (one line per paragraph when negative), between
// words where it can and inside a word wider than a line; the lines stack from y = 0 at x = 0.
// Gives the widest line's width and the lines' height.
QSizeF layOut(QTextLayout& layout, qreal width) {
  QTextOption option;
  option.setWrapMode(width < 0 ? QTextOption::ManualWrap : QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  qreal height = 0;
  qreal widest = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width < 0 ? QWIDGETSIZE_MAX : std::max<qreal>(width, 1));
    line.setPosition(QPointF(0, height));
    height += line.height();
    widest = std::max(widest, line.naturalTextWidth());
  }
  layout.endLayout();
  return {widest, height};
}

// How far a narrower box moves right inside a wider one at a horizontal alignment.
qreal share(Qt::Alignment alignment) {
  if (alignment & Qt::AlignHCenter) return 0.5;
  if (alignment & Qt::AlignRight) return 1.0;
  return 0.0;
}

}  // namespace

TextLabel::TextLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  QSizePolicy policy = sizePolicy();
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

QSize TextLabel::margins() const {
  const QMargins m = contentsMargins();
  return {m.left() + m.right() + 2 * margin(), m.top() + m.bottom() + 2 * margin()};
}

QSizeF TextLabel::measure(qreal width) const {
  if (text().isEmpty()) return {0, 0};
  QTextLayout layout(layoutText(text()), font());
  return layOut(layout, width);
}

int TextLabel::heightForWidth(int width) const {
  const QSize extra = margins();
  return static_cast<int>(std::ceil(measure(std::max(width - extra.width(), 1)).height())) + extra.height();
}

QSize TextLabel::sizeHint() const {
  const QSize extra = margins();
  const int oneLine = static_cast<int>(std::ceil(measure(-1).width()));
  const int width = std::min(oneLine, fontMetrics().averageCharWidth() * kReadingCharacters) + extra.width();
  return {width, heightForWidth(width)};
}

QSize TextLabel::minimumSizeHint() const {
  // Narrower than that it still shows everything, in more lines; a row may squeeze it there.
  const QSize extra = margins();
  const QSizeF oneLine = measure(-1);
  const int width = std::min(static_cast<int>(std::ceil(oneLine.width())), fontMetrics().averageCharWidth() * 12);
  return {width + extra.width(), static_cast<int>(std::ceil(oneLine.height())) + extra.height()};
}

void TextLabel::setBlockAlignment(Qt::Alignment alignment) {
  if (block_ == alignment) return;
  block_ = alignment;
  update();
}

void TextLabel::paintEvent(QPaintEvent*) {
  if (text().isEmpty()) return;
  const int inset = margin();
  const QRect area = contentsRect().adjusted(inset, inset, -inset, -inset);
  QTextLayout layout(layoutText(text()), font());
  const QSizeF size = layOut(layout, area.width());
  const Qt::Alignment lines = QStyle::visualAlignment(layoutDirection(), alignment());
  const Qt::Alignment block = QStyle::visualAlignment(layoutDirection(), block_);
  const qreal left = (area.width() - size.width()) * share(block);
  for (int i = 0; i < layout.lineCount(); ++i) {
    QTextLine line = layout.lineAt(i);
    line.setPosition(QPointF(left + (size.width() - line.naturalTextWidth()) * share(lines), line.y()));
  }
  qreal top = 0;
  if (alignment() & Qt::AlignVCenter) top = (area.height() - size.height()) / 2;
  if (alignment() & Qt::AlignBottom) top = area.height() - size.height();
  QPainter painter(this);
  painter.setPen(palette().color(foregroundRole()));
  layout.draw(&painter, QPointF(area.left(), area.top() + std::max<qreal>(top, 0)));
}

ViewHost::ViewHost(std::function<void(const std::string&)> press, QWidget* parent)
    : QWidget(parent), press_(std::move(press)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
}

ViewHost::~ViewHost() = default;

ViewHost::Built ViewHost::build(const ui::ViewNode& node, const ui::ViewNode* parent) {
  Built built{node.kind, nullptr, {}};
  switch (node.kind) {
    case Kind::vstack:
    case Kind::hstack: {
      built.widget = new QWidget;
      QBoxLayout* layout = node.kind == Kind::vstack ? static_cast<QBoxLayout*>(new QVBoxLayout(built.widget))
                                                     : static_cast<QBoxLayout*>(new QHBoxLayout(built.widget));
      for (const ui::ViewNode& child : node.children) {
        Built made = build(child, &node);
        layout->addWidget(made.widget);
        place(*layout, made.widget, child, node);
        built.children.push_back(std::move(made));
      }
      break;
    }
    case Kind::text:
      built.widget = new TextLabel;
      break;
    case Kind::symbol:
      built.widget = new QLabel;
      break;
    case Kind::progress: {
      auto* bar = new QProgressBar;
      bar->setTextVisible(false);
      built.widget = bar;
      break;
    }
    case Kind::textArea: {
      auto* area = new QPlainTextEdit;
      area->setReadOnly(true);
      area->setLineWrapMode(QPlainTextEdit::NoWrap);
      area->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
      built.widget = area;
      break;
    }
    case Kind::button: {
      auto* button = new QPushButton;
      button->setAutoDefault(false);
      QObject::connect(button, &QPushButton::clicked, this, [this, button] {
        press_(button->property(kTitleProperty).toString().toStdString());
      });
      built.widget = button;
      break;
    }
    case Kind::spacer:
      built.widget = new QWidget;
      break;
  }
  apply(built, node, parent);
  return built;
}

bool ViewHost::apply(Built& built, const ui::ViewNode& node, const ui::ViewNode* parent) {
  if (built.kind != node.kind) return false;
  QWidget& widget = *built.widget;
  switch (node.kind) {
    case Kind::vstack:
    case Kind::hstack: {
      if (built.children.size() != node.children.size()) return false;
      auto* layout = static_cast<QBoxLayout*>(widget.layout());
      // A stack given no spacing takes the desktop's own, as a stack of the platform does.
      layout->setSpacing(node.spacing > 0 ? static_cast<int>(std::lround(node.spacing)) : -1);
      const int padding = static_cast<int>(std::lround(node.padding));
      layout->setContentsMargins(padding, padding, padding, padding);
      if (node.width) {
        widget.setFixedWidth(static_cast<int>(std::lround(*node.width)));
      } else {
        widget.setMinimumWidth(0);
        widget.setMaximumWidth(QWIDGETSIZE_MAX);
      }
      if (node.minSize) {
        widget.setMinimumSize(static_cast<int>(std::lround(node.minSize->width)),
                              static_cast<int>(std::lround(node.minSize->height)));
      }
      // Not capped at its size hint, which counts its texts' lines at its preferred width: at a
      // narrower width they wrap into more lines and need more height (stretchIn keeps a stack
      // that cannot grow from taking more than that).
      widget.setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
      break;
    }
    case Kind::text: {
      auto& label = static_cast<TextLabel&>(widget);
      label.setText(QString::fromStdString(node.text));
      label.setFont(fontFor(node));
      setTextColor(label, node.color);
      label.setAlignment(node.alignment == "center" ? Qt::AlignHCenter : Qt::AlignLeft);
      const bool inColumn = parent != nullptr && parent->kind == Kind::vstack;
      label.setBlockAlignment(inColumn ? horizontalAlignment(*parent) : Qt::AlignLeft);
      break;
    }
    case Kind::symbol: {
      auto& label = static_cast<QLabel&>(widget);
      const double points = node.symbolSize > 0 ? node.symbolSize : QFontMetricsF(fontFor(node)).height() * 0.9;
      const QColor color = node.color ? toQColor(*node.color, QGuiApplication::palette())
                                      : QGuiApplication::palette().color(QPalette::WindowText);
      const double scale = label.devicePixelRatioF();
      QImage image = renderSymbol(node.text, points, color, scale);
      image.setDevicePixelRatio(scale);
      label.setPixmap(QPixmap::fromImage(image));
      label.setAccessibleName(QString::fromStdString(node.text));
      break;
    }
    case Kind::progress: {
      auto& bar = static_cast<QProgressBar&>(widget);
      if (node.value) {
        bar.setRange(0, 1000);
        bar.setValue(static_cast<int>(std::lround(std::clamp(*node.value, 0.0, 1.0) * 1000)));
      } else {
        bar.setRange(0, 0);  // busy
      }
      if (node.width) bar.setFixedWidth(static_cast<int>(std::lround(*node.width)));
      break;
    }
    case Kind::textArea: {
      auto& area = static_cast<QPlainTextEdit&>(widget);
      const QString text = QString::fromStdString(node.text);
      if (area.toPlainText() != text) {
        area.setPlainText(text);
        area.verticalScrollBar()->setValue(area.verticalScrollBar()->maximum());
      }
      break;
    }
    case Kind::button: {
      auto& button = static_cast<QPushButton&>(widget);
      const QString title = QString::fromStdString(node.text);
      button.setProperty(kTitleProperty, title);
      button.setText(actionText(node.text));
      button.setEnabled(node.enabled);
      button.setProperty(kDefaultProperty, node.isDefault);
      button.setDefault(node.isDefault);
      QFont font = QApplication::font();
      font.setBold(node.prominent);
      button.setFont(font);
      break;
    }
    case Kind::spacer: {
      const bool across = parent != nullptr && parent->kind == Kind::hstack;
      widget.setSizePolicy(across ? QSizePolicy::Expanding : QSizePolicy::Minimum,
                           across ? QSizePolicy::Minimum : QSizePolicy::Expanding);
      break;
    }
  }
  return true;
}

void ViewHost::reconcile(Built& built, const ui::ViewNode& node, const ui::ViewNode* parent, QBoxLayout* layout) {
  if (!apply(built, node, parent)) {
    Built fresh = build(node, parent);
    delete layout->replaceWidget(built.widget, fresh.widget);
    built.widget->hide();
    built.widget->deleteLater();
    built = std::move(fresh);
  } else if (isStack(node.kind)) {
    auto* inner = static_cast<QBoxLayout*>(built.widget->layout());
    for (size_t i = 0; i < node.children.size(); ++i) {
      reconcile(built.children[i], node.children[i], &node, inner);
      place(*inner, built.children[i].widget, node.children[i], node);
    }
  }
}

void ViewHost::update(const ui::ViewNode& root) {
  auto* layout = static_cast<QBoxLayout*>(this->layout());
  if (!root_) {
    root_ = std::make_unique<Built>(build(root, nullptr));
    layout->addWidget(root_->widget, 1);
  } else {
    reconcile(*root_, root, nullptr, layout);
    layout->setStretchFactor(root_->widget, 1);
  }
  // Content that cannot use more room stays in the middle of a larger window.
  layout->setAlignment(root_->widget, growsVertically(root) ? Qt::Alignment() : Qt::AlignVCenter);
}

QWidget* ViewHost::defaultButton() const {
  for (QPushButton* button : findChildren<QPushButton*>()) {
    if (button->property(kDefaultProperty).toBool() && button->isEnabled() && button->isVisible()) return button;
  }
  return nullptr;
}

WindowWidget::WindowWidget(std::shared_ptr<ui::Window> window, std::function<void()> onActivated,
                           std::function<void()> onChanged)
    : window_(std::move(window)), onActivated_(std::move(onActivated)), onChanged_(std::move(onChanged)) {
  Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
  if (window_->style.closable) flags |= Qt::WindowCloseButtonHint;
  if (window_->style.miniaturizable) flags |= Qt::WindowMinimizeButtonHint;
  if (window_->style.resizable) flags |= Qt::WindowMaximizeButtonHint;
  setWindowFlags(flags);
  setWindowTitle(QString::fromStdString(window_->title));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  std::weak_ptr<ui::Window> weak = window_;
  host_ = new ViewHost([weak, changed = onChanged_](const std::string& title) {
    if (auto model = weak.lock()) model->press(title);
    if (changed) changed();
  });
  layout->addWidget(host_);
}

WindowWidget::~WindowWidget() = default;

void WindowWidget::refresh() {
  dirty_ = false;
  if (window_->contentView) host_->update(window_->contentView->body());
  fit();
}

void WindowWidget::fit() {
  if (fitting_) return;
  fitting_ = true;
  const QSize want(static_cast<int>(std::lround(window_->contentSize.width)),
                   static_cast<int>(std::lround(window_->contentSize.height)));
  QScreen* shownOn = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
  const QRect room = shownOn != nullptr ? shownOn->availableGeometry() : QRect(0, 0, QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  const QSize frame = presented_ ? frameGeometry().size() - size() : QSize();
  const QSize most = room.size() - frame;
  // The content's height at the width the window has (or will have): texts wrap into more lines
  // as they change, which the plain size hint does not count.
  const bool fixed = !window_->style.resizable;
  int width = fixed || !presented_ ? std::max(want.width(), sizeHint().width()) : this->width();
  width = std::min(width, most.width());
  const int content = hasHeightForWidth() ? heightForWidth(width) : sizeHint().height();
  int height = std::max(fixed || !presented_ ? want.height() : this->height(), content);
  height = std::min(height, most.height());
  if (fixed) {
    setFixedSize(width, height);
  } else if (QSize(width, height) != size()) {
    resize(width, height);
  }
  // A window that grew past the screen's edge comes back onto it.
  if (presented_) {
    QRect placed = frameGeometry();
    placed.moveLeft(std::clamp(placed.left(), room.left(), std::max(room.left(), room.right() + 1 - placed.width())));
    placed.moveTop(std::clamp(placed.top(), room.top(), std::max(room.top(), room.bottom() + 1 - placed.height())));
    if (placed.topLeft() != frameGeometry().topLeft()) move(placed.topLeft());
  }
  fitting_ = false;
}

bool WindowWidget::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  // The layout has taken in a change of its content (a text that wraps into more lines, say):
  // the window follows it.
  if (event->type() == QEvent::LayoutRequest) fit();
  return handled;
}

void WindowWidget::present() {
  if (presented_) return;
  fit();
  presented_ = true;
  if (window_->isCentered()) {
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect frame(QPoint(), size());
      frame.moveCenter(screen->availableGeometry().center());
      move(frame.topLeft());
    }
  }
  show();
}

void WindowWidget::closeEvent(QCloseEvent* event) {
  // A person closed it: the model closes too, telling its delegate.
  if (window_->isVisible()) window_->close();
  event->accept();
  if (onChanged_) onChanged_();
}

void WindowWidget::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    if (auto* button = static_cast<QPushButton*>(host_->defaultButton())) {
      button->click();
      return;
    }
  }
  if (event->key() == Qt::Key_Escape && window_->style.closable) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

void WindowWidget::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange && isActiveWindow() && onActivated_) onActivated_();
  QWidget::changeEvent(event);
}

}  // namespace norvale::app::desktop
