// The content of windows in the toolkit-free user-interface model: a small declarative tree
// that a view model rebuilds from its state, the desktop front end lays out, and render() turns
// into deterministic text.
//
//   ViewNode  one of: a vertical or horizontal stack (spacing, padding, alignment, a fixed or
//             minimum width), a text (font, bold or a weight, colour, multi-line alignment), a
//             system symbol (size, colour), a progress bar (a value of 1.0, or none while
//             indeterminate), a read-only text area (monospaced), a button (title, enabled,
//             default for Return, prominent, its action), a flexible spacer.
//   View      a view model: body() builds the tree from the current state; onAppear() runs each
//             time its window shows it; objectWillChange tells the front end to rebuild.
//   press(view, title)  a person presses the enabled button with that title in the current
//             tree; false when there is none.
// Used on the main loop only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/observation.h"
#include "ui/image.h"

namespace norvale::app::ui {

enum class Font { body, title2, headline, subheadline, caption, footnote };

struct ViewNode {
  enum class Kind { vstack, hstack, text, symbol, progress, textArea, button, spacer };
  Kind kind = Kind::vstack;

  std::vector<ViewNode> children;  // stacks
  double spacing = 0;              // stacks
  double padding = 0;              // stacks, on every side
  std::string alignment;           // stacks: "leading", "center"; text: "center" for multi-line
  std::optional<double> width;     // stacks and progress bars: a fixed width in points
  std::optional<Size> minSize;     // stacks

  std::string text;  // text, symbol name, button title, text-area content
  Font font = Font::body;
  bool bold = false;
  std::string weight;           // "medium"; empty: the font's own
  std::optional<Color> color;   // text and symbol colour; none: the primary label colour
  double symbolSize = 0;        // symbols: points; none: the text's size
  bool monospaced = false;      // text areas

  std::optional<double> value;  // progress: of 1.0; none: indeterminate (a spinner)

  bool enabled = true;     // buttons
  bool isDefault = false;  // buttons: Return presses it
  bool prominent = false;  // buttons
  std::function<void()> action;

  static ViewNode vstack(std::vector<ViewNode> children, double spacing = 0, std::string alignment = "center");
  static ViewNode hstack(std::vector<ViewNode> children, double spacing = 0);
  static ViewNode label(std::string text, Font font = Font::body, std::optional<Color> color = std::nullopt);
  static ViewNode symbol(std::string name, std::optional<Color> color, double size = 0);
  static ViewNode progress(std::optional<double> value, std::optional<double> width = std::nullopt);
  static ViewNode textArea(std::string text);
  static ViewNode button(std::string title, std::function<void()> action, bool enabled = true);
  static ViewNode spacer();
};

class View {
 public:
  virtual ~View() = default;
  virtual ViewNode body() = 0;
  virtual void onAppear() {}
  platform::ObjectWillChange objectWillChange;
};

// The buttons of a tree, in order.
std::vector<const ViewNode*> buttons(const ViewNode& root);
bool press(View& view, std::string_view title);

// Stacks of a vertical stack give one line each (blank lines between children are not added);
// a horizontal stack joins its children on one line with two spaces; a text shows as written;
// a symbol as a glyph ("✔" for check marks, "⚠" for warnings, else "[name]"); a progress bar as
// "[######--------------] 30%" or "(spinner)"; a text area as its lines, each after "| "; a
// button as "[Title]", "[Title ⏎]" when it is the default, "[Title (disabled)]" when disabled.
std::string render(const ViewNode& node);

}  // namespace norvale::app::ui
