/*
 * Turns colours and image descriptions into one-line text, places a cut-out symbol within a
 * canvas, and builds the catalog of system symbols that the application's interface uses.
 */
#include "ui/image.h"

#include <algorithm>
#include <cstdio>

namespace norvale::app::ui {

namespace {

// Formats with %g, so whole values drop their decimals: 20.0 gives "20" and 0.3 gives "0.3", with
// six significant digits at most.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace

// An unnamed colour prints its three components in decimal, and the opacity is appended only when
// it differs from exactly 1.0, as in " @0.3".
std::string Color::describe() const {
  std::string out = name.empty() ? "rgb(" + std::to_string(red) + ", " + std::to_string(green) + ", " +
                                       std::to_string(blue) + ")"
                                 : name;
  if (opacity != 1.0) out += " @" + number(opacity);
  return out;
}

Rect SymbolCutOut::rectFor(Size symbolSize, Size canvas) const {
  // The width keeps the symbol's aspect ratio at the requested height, and the divisor is at least
  // 1, so a zero-height symbol cannot divide by zero. For example, a 16x12 symbol at height 9 is
  // 12 wide and starts at x 4 in a 20-wide canvas.
  const double width = symbolSize.width / std::max(1.0, symbolSize.height) * height;
  return Rect{(canvas.width - width) / 2, bottom, width, height};
}

std::string ImageDescription::describe() const {
  std::string out = source == Source::asset ? "asset \"" + name + "\"" : "symbol \"" + name + "\"";
  if (!accessibilityDescription.empty()) out += " (" + accessibilityDescription + ")";
  // The size appears when either side is positive, so a 0x0 size is left out.
  if (size.width > 0 || size.height > 0) out += " " + number(size.width) + "x" + number(size.height);
  if (symbolConfiguration) {
    out += ", " + number(symbolConfiguration->pointSize) + "pt " + symbolConfiguration->weight;
    if (symbolConfiguration->hierarchicalColor) out += ", hierarchical " + symbolConfiguration->hierarchicalColor->describe();
  }
  if (isTemplate) out += ", template";
  if (tint) out += ", tint " + tint->describe();
  if (cutOut) out += ", cut out \"" + cutOut->symbol + "\"";
  return out;
}

AssetCatalog AssetCatalog::withSystemSymbols() {
  AssetCatalog catalog;
  for (const char* symbol : {"shield.fill", "key.fill", "checkmark.circle.fill", "exclamationmark.triangle.fill",
                             "checkmark.seal.fill"}) {
    catalog.addSymbol(symbol);
  }
  return catalog;
}

}  // namespace norvale::app::ui
