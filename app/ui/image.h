// Colours and images of the toolkit-free user-interface model.
//
//   Color             an sRGB colour (8-bit components, an opacity) or a system colour by name
//                     ("secondaryLabel"), which the desktop front end maps to its palette.
//   ImageDescription  what an image is made of, not its pixels: a named asset of the
//                     application or a system symbol, its size in points, whether it is a
//                     template image (drawn in the menu bar's own colour from its alpha), a tint
//                     laid over its opaque pixels (source-atop), a key shape cut out of it
//                     (destination-out), and a symbol's configuration. The front end draws it;
//                     tests and the terminal read describe().
//   AssetCatalog      the assets the bundle holds and the system symbols the platform offers;
//                     tests remove entries to exercise fallbacks.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace norvale::app::ui {

struct Color {
  std::string name;  // a system colour; empty for an sRGB value
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  double opacity = 1.0;

  static Color srgb(uint8_t r, uint8_t g, uint8_t b, double opacity = 1.0) { return Color{{}, r, g, b, opacity}; }
  static Color system(std::string_view name, double opacity = 1.0) {
    return Color{std::string(name), 0, 0, 0, opacity};
  }
  Color withOpacity(double o) const {
    Color c = *this;
    c.opacity = o;
    return c;
  }
  // "rgb(45, 212, 196)" or the system name, with " @0.3" when not opaque.
  std::string describe() const;
  bool operator==(const Color&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  double x = 0;  // from the left edge
  double y = 0;  // from the bottom edge
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

struct SymbolConfiguration {
  double pointSize = 0;
  std::string weight;                     // "regular", "medium", "bold"
  std::optional<Color> hierarchicalColor;  // the symbol's layers in shades of this colour
  bool operator==(const SymbolConfiguration&) const = default;
};

// A system symbol cut out of the image: drawn `height` points high, as wide as the symbol's
// aspect ratio makes it, centred horizontally, its lower edge `bottom` points above the image's.
struct SymbolCutOut {
  std::string symbol;
  SymbolConfiguration configuration;
  double height = 0;
  double bottom = 0;
  // Where the symbol goes in an image of `canvas`, given the symbol's own size.
  Rect rectFor(Size symbolSize, Size canvas) const;
  bool operator==(const SymbolCutOut&) const = default;
};

struct ImageDescription {
  enum class Source { asset, systemSymbol };
  Source source = Source::asset;
  std::string name;
  std::string accessibilityDescription;
  Size size;
  bool isTemplate = false;
  std::optional<Color> tint;  // fills the opaque pixels (source-atop)
  std::optional<SymbolCutOut> cutOut;
  std::optional<SymbolConfiguration> symbolConfiguration;

  // One line: 'asset "NorvaleStatusIcon" 20x20, tint rgb(45, 212, 196), cut out "key.fill"'.
  std::string describe() const;
  bool operator==(const ImageDescription&) const = default;
};

class AssetCatalog {
 public:
  bool hasAsset(std::string_view name) const { return assets_.contains(name); }
  bool hasSymbol(std::string_view name) const { return symbols_.contains(name); }
  void addAsset(std::string_view name) { assets_.emplace(name); }
  void addSymbol(std::string_view name) { symbols_.emplace(name); }
  void removeAsset(std::string_view name) { assets_.erase(std::string(name)); }
  void removeSymbol(std::string_view name) { symbols_.erase(std::string(name)); }

  // The system symbols the application's windows and status item use.
  static AssetCatalog withSystemSymbols();

 private:
  std::set<std::string, std::less<>> assets_;
  std::set<std::string, std::less<>> symbols_;
};

}  // namespace norvale::app::ui
