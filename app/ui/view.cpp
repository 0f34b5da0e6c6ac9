/*
 * Builds view nodes, finds and presses buttons in a view's current tree, and renders trees as
 * text. render() asks lines() for a node's lines and ends each with a line feed, while lines()
 * recurses through stacks. press() rebuilds the tree from body() on each call, so it acts on the
 * view's current state rather than on a stored tree.
 */
#include "ui/view.h"

#include <cmath>

#include "platform/runtime.h"

namespace norvale::app::ui {

namespace {

// Pre-order and depth first, so a parent button precedes any buttons below it, and the first
// matching title wins in press().
void collectButtons(const ViewNode& node, std::vector<const ViewNode*>& out) {
  if (node.kind == ViewNode::Kind::button) out.push_back(&node);
  for (const ViewNode& child : node.children) collectButtons(child, out);
}

// Matches on the name's prefix, so every checkmark or exclamationmark variant maps to the same
// glyph.
std::string glyph(const std::string& symbol) {
  if (symbol.starts_with("checkmark")) return "✔";
  if (symbol.starts_with("exclamationmark")) return "⚠";
  return "[" + symbol + "]";
}

std::string progressBar(std::optional<double> value) {
  if (!value) return "(spinner)";
  // Twenty cells of 5% each, with the value clamped to 0..1 first. For example, 0.33 fills
  // lround(6.6) = 7 cells and shows 33%, while 1.4 shows a full bar at 100%.
  constexpr int cells = 20;
  const double clamped = std::fmin(1.0, std::fmax(0.0, *value));
  const int filled = static_cast<int>(std::lround(clamped * cells));
  return "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(cells - filled), '-') +
         "] " + std::to_string(static_cast<int>(std::lround(clamped * 100))) + "%";
}

// The node as lines (without their line feeds).
std::vector<std::string> lines(const ViewNode& node) {
  switch (node.kind) {
    case ViewNode::Kind::vstack: {
      std::vector<std::string> out;
      for (const ViewNode& child : node.children) {
        // Each child's lines are appended in turn; a spacer adds none.
        for (std::string& line : lines(child)) out.push_back(std::move(line));
      }
      return out;
    }
    case ViewNode::Kind::hstack: {
      std::string joined;
      for (const ViewNode& child : node.children) {
        std::string part;
        // A multi-line child is flattened onto the one line with single spaces, and empty children
        // such as spacers are skipped, so they add no extra two-space separator.
        for (const std::string& line : lines(child)) part += (part.empty() ? "" : " ") + line;
        if (part.empty()) continue;
        joined += (joined.empty() ? "" : "  ") + part;
      }
      if (joined.empty()) return {};
      return {joined};
    }
    case ViewNode::Kind::text: {
      std::vector<std::string> out;
      size_t start = 0;
      // Splits on every line feed and keeps empty lines: "a\n" gives "a" and "", and an empty text
      // gives one empty line.
      while (true) {
        const size_t end = node.text.find('\n', start);
        out.push_back(node.text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
      return out;
    }
    case ViewNode::Kind::symbol:
      return {glyph(node.text)};
    case ViewNode::Kind::progress:
      return {progressBar(node.value)};
    case ViewNode::Kind::textArea: {
      std::vector<std::string> out;
      size_t start = 0;
      // The condition holds on the first pass even for empty text, and splitting matches the text
      // case. A trailing line feed therefore gives a final bare "| " line, and an empty text gives
      // one "| " line.
      while (start <= node.text.size()) {
        const size_t end = node.text.find('\n', start);
        const size_t stop = end == std::string::npos ? node.text.size() : end;
        out.push_back("| " + node.text.substr(start, stop - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
      return out;
    }
    case ViewNode::Kind::button: {
      std::string out = "[" + node.text;
      if (!node.enabled) out += " (disabled)";
      else if (node.isDefault) out += " ⏎";
      return {out + "]"};
    }
    case ViewNode::Kind::spacer:
      return {};
  }
  // Reached only for a value outside the enumeration.
  return {};
}

}  // namespace

ViewNode ViewNode::vstack(std::vector<ViewNode> children, double spacing, std::string alignment) {
  ViewNode node;
  node.kind = Kind::vstack;
  node.children = std::move(children);
  node.spacing = spacing;
  node.alignment = std::move(alignment);
  return node;
}

ViewNode ViewNode::hstack(std::vector<ViewNode> children, double spacing) {
  ViewNode node;
  node.kind = Kind::hstack;
  node.children = std::move(children);
  node.spacing = spacing;
  // Horizontal stacks are always centred; only vertical stacks take a chosen alignment.
  node.alignment = "center";
  return node;
}

ViewNode ViewNode::label(std::string text, Font font, std::optional<Color> color) {
  ViewNode node;
  node.kind = Kind::text;
  node.text = std::move(text);
  node.font = font;
  node.color = std::move(color);
  return node;
}

ViewNode ViewNode::symbol(std::string name, std::optional<Color> color, double size) {
  ViewNode node;
  node.kind = Kind::symbol;
  node.text = std::move(name);
  node.color = std::move(color);
  node.symbolSize = size;
  return node;
}

ViewNode ViewNode::progress(std::optional<double> value, std::optional<double> width) {
  ViewNode node;
  node.kind = Kind::progress;
  node.value = value;
  node.width = width;
  return node;
}

ViewNode ViewNode::textArea(std::string text) {
  ViewNode node;
  node.kind = Kind::textArea;
  node.text = std::move(text);
  // Text areas are always monospaced, whatever font they carry.
  node.monospaced = true;
  return node;
}

ViewNode ViewNode::button(std::string title, std::function<void()> action, bool enabled) {
  ViewNode node;
  node.kind = Kind::button;
  node.text = std::move(title);
  node.action = std::move(action);
  node.enabled = enabled;
  return node;
}

ViewNode ViewNode::spacer() {
  ViewNode node;
  node.kind = Kind::spacer;
  return node;
}

std::vector<const ViewNode*> buttons(const ViewNode& root) {
  std::vector<const ViewNode*> out;
  collectButtons(root, out);
  return out;
}

bool press(View& view, std::string_view title) {
  platform::assert_main_actor("View.press");
  // The tree is kept in a local for the whole press, so the button pointers into it stay valid
  // while searching.
  const ViewNode tree = view.body();
  for (const ViewNode* button : buttons(tree)) {
    // Disabled buttons with the title are passed over, so a later enabled one with the same title
    // can still be pressed. An enabled match without an action ends the search with false.
    if (button->text != title || !button->enabled) continue;
    if (!button->action) return false;
    // The action may change the view's state (and so the tree): call a copy.
    const std::function<void()> action = button->action;
    action();
    return true;
  }
  return false;
}

std::string render(const ViewNode& node) {
  std::string out;
  for (const std::string& line : lines(node)) out += line + "\n";
  return out;
}

}  // namespace norvale::app::ui
