// Pixels for the user-interface model's image descriptions and colours.
//
// The bundle's status-bar assets and the system symbols the model uses are drawn here as
// vector shapes: "NorvaleStatusIcon" (a filled shield), "NorvaleStatusIconKey" (the shield with
// a key cut out), "NorvaleStatusIconSlash" (the shield crossed by a slash with a gap around it),
// "NorvaleStatusIconOutline" (the shield's outline), and the symbols "shield.fill", "key.fill",
// "checkmark.circle.fill", "exclamationmark.triangle.fill" and "checkmark.seal.fill". A name not
// among them draws nothing: the model's catalog (bundledCatalog) lists exactly these, so its
// fallbacks never pick one.
//
// renderImage follows the description: the shape, the symbol cut out of it (destination-out,
// placed by the cut-out's own rectangle), then the tint over its opaque pixels (source-atop).
// A template image takes `templateColor`, as the menu bar paints template images in its own
// colour; a system symbol is drawn in its hierarchical colour, else in `templateColor`.
#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPalette>
#include <string_view>

#include "ui/image.h"

namespace norvale::app::desktop {

// What the front end can draw: the system symbols above and the four bundled assets.
ui::AssetCatalog bundledCatalog();

// The colour on this desktop: sRGB as given; system colours by name from `palette`
// ("secondaryLabel" is the text colour at half strength).
QColor toQColor(const ui::Color& color, const QPalette& palette);

// `scale` device pixels per point.
QImage renderImage(const ui::ImageDescription& image, double scale, const QColor& templateColor);
// A symbol alone, `points` high, in `color`.
QImage renderSymbol(std::string_view name, double points, const QColor& color, double scale);
// The image at the sizes tray hosts ask for.
QIcon iconFor(const ui::ImageDescription& image, const QColor& templateColor);

// The colour template images take in the tray: a mid grey that reads on light and dark panels.
QColor trayTemplateColor();

}  // namespace norvale::app::desktop
