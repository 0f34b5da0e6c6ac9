/*
 * Draws the status bar's images from QPainter paths rather than image files. Each symbol or
 * bundled asset is a path in a box one unit high, fitted onto the target rectangle. renderImage
 * fills that path, punches out any cut-out symbol, then recolours the result for a tint or a
 * template. iconFor renders it at several pixel sizes for the tray, and toQColor resolves the
 * model's colours, taking the named ones from the palette's window-text colour.
 */
#include "desktop/images.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QPixmap>
#include <QTransform>

#include <cmath>
#include <numbers>

#include "menubar/status_bar_controller.h"

namespace norvale::app::desktop {

namespace {

using StatusBar = menubar::StatusBarController;

// Shapes are drawn in a box one unit high (and as wide as their aspect), then mapped onto the
// rectangle they are given.
QPainterPath shieldPath() {
  QPainterPath path;
  path.moveTo(0.5, 0.04);
  path.lineTo(0.87, 0.18);
  path.lineTo(0.87, 0.47);
  path.cubicTo(0.87, 0.72, 0.71, 0.88, 0.5, 0.97);
  path.cubicTo(0.29, 0.88, 0.13, 0.72, 0.13, 0.47);
  path.lineTo(0.13, 0.18);
  path.closeSubpath();
  return path;
}

QPainterPath stroked(const QPainterPath& line, double width) {
  QPainterPathStroker stroker;
  stroker.setWidth(width);
  stroker.setCapStyle(Qt::RoundCap);
  stroker.setJoinStyle(Qt::RoundJoin);
  return stroker.createStroke(line);
}

QPainterPath checkStroke(double width) {
  QPainterPath check;
  check.moveTo(0.29, 0.52);
  check.lineTo(0.44, 0.67);
  check.lineTo(0.72, 0.37);
  return stroked(check, width);
}

QPainterPath rectPath(double x0, double y0, double x1, double y1) {
  QPainterPath path;
  path.addRect(QRectF(x0, y0, x1 - x0, y1 - y0));
  return path;
}

QPainterPath circlePath(double cx, double cy, double r) {
  QPainterPath path;
  path.addEllipse(QPointF(cx, cy), r, r);
  return path;
}

constexpr double kKeyAspect = 0.55;  // width over height

QPainterPath keyPath() {
  QPainterPath key = circlePath(0.275, 0.25, 0.25);
  key = key.united(rectPath(0.215, 0.44, 0.335, 0.97));
  key = key.united(rectPath(0.3, 0.72, 0.46, 0.79));
  key = key.united(rectPath(0.3, 0.86, 0.42, 0.93));
  return key.subtracted(circlePath(0.275, 0.19, 0.08));
}

QPainterPath sealPath() {
  QPolygonF star;
  constexpr int points = 12;
  for (int i = 0; i < points * 2; ++i) {
    const double radius = i % 2 == 0 ? 0.5 : 0.42;
    // Angles step by pi/12 starting straight up, so the 24 vertices alternate between radius 0.5
    // and 0.42 and give 12 points.
    const double angle = std::numbers::pi * i / points - std::numbers::pi / 2;
    star << QPointF(0.5 + radius * std::cos(angle), 0.5 + radius * std::sin(angle));
  }
  QPainterPath seal;
  seal.addPolygon(star);
  seal.closeSubpath();
  // The check is cut out rather than painted, so it shows whatever lies behind the seal.
  return seal.subtracted(checkStroke(0.09));
}

QPainterPath trianglePath() {
  QPainterPath triangle;
  triangle.moveTo(0.5, 0.06);
  triangle.lineTo(0.97, 0.91);
  triangle.lineTo(0.03, 0.91);
  triangle.closeSubpath();
  triangle = stroked(triangle, 0.06).united(triangle);  // rounded corners
  // The bar and the dot are cut out of the filled triangle to form the exclamation mark.
  return triangle.subtracted(rectPath(0.455, 0.33, 0.545, 0.65)).subtracted(circlePath(0.5, 0.77, 0.055));
}

// A symbol's width over its height.
double aspectOf(std::string_view symbol) { return symbol == "key.fill" ? kKeyAspect : 1.0; }

// The symbol in its own unit box; empty for a name this front end does not know.
QPainterPath unitSymbol(std::string_view name) {
  if (name == "shield.fill") return shieldPath();
  if (name == "key.fill") return keyPath();
  if (name == "checkmark.circle.fill") return circlePath(0.5, 0.5, 0.48).subtracted(checkStroke(0.1));
  if (name == "exclamationmark.triangle.fill") return trianglePath();
  if (name == "checkmark.seal.fill") return sealPath();
  // An empty path fills nothing, so an unknown name yields a transparent image of the requested
  // size.
  return {};
}

QPainterPath unitAsset(std::string_view name) {
  const QPainterPath shield = shieldPath();
  if (name == StatusBar::shieldAsset) return shield;
  if (name == StatusBar::keyShieldAsset) {
    // The key, 0.6 of the shield's height, centred a little above the middle.
    QTransform place;
    // The key's box is 0.55 wide, and 0.33 wide at scale 0.6, so a shift of 0.5 - 0.165 = 0.335
    // centres it horizontally; it spans 0.2 to 0.8 vertically.
    place.translate(0.5 - 0.3 * kKeyAspect, 0.2);
    place.scale(0.6, 0.6);
    return shield.subtracted(place.map(keyPath()));
  }
  if (name == StatusBar::slashedShieldAsset) {
    QPainterPath slash;
    slash.moveTo(0.1, 0.06);
    slash.lineTo(0.9, 0.94);
    // The 0.2 stroke clears a channel through the shield and the 0.08 stroke draws the slash
    // inside it, leaving a gap of 0.06 on each side.
    return shield.subtracted(stroked(slash, 0.2)).united(stroked(slash, 0.08));
  }
  // Stroking the outline gives a band 0.08 wide centred on the shield's edge, with nothing filled
  // inside it.
  if (name == StatusBar::outlineShieldAsset) return stroked(shield, 0.08);
  return {};
}

// Maps a path drawn in a box `aspect` wide and one high onto the middle of `rect`.
QPainterPath fitted(const QPainterPath& unit, double aspect, const QRectF& rect) {
  // Example: a 20 by 20 rect and the key's aspect of 0.55 give a scale of min(36.4, 20) = 20, a
  // shape 11 wide, shifted 4.5 to the right to centre it.
  const double scale = std::min(rect.width() / aspect, rect.height());
  QTransform map;
  map.translate(rect.x() + (rect.width() - aspect * scale) / 2, rect.y() + (rect.height() - scale) / 2);
  map.scale(scale, scale);
  return map.map(unit);
}

QImage blank(double width, double height, double scale) {
  // Sizes round up: 20 points at scale 0.8 give 16 pixels, and 18 points at scale 1.25 give 23
  // (22.5 rounded up).
  QImage image(QSize(static_cast<int>(std::ceil(width * scale)), static_cast<int>(std::ceil(height * scale))),
               QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  return image;
}

}  // namespace

ui::AssetCatalog bundledCatalog() {
  ui::AssetCatalog catalog = ui::AssetCatalog::withSystemSymbols();
  StatusBar::addBundledAssets(catalog);
  return catalog;
}

QColor toQColor(const ui::Color& color, const QPalette& palette) {
  QColor out;
  if (color.name.empty()) {
    out = QColor(color.red, color.green, color.blue);
  } else {
    out = palette.color(QPalette::WindowText);
    // Named colours start from the palette's text colour; secondaryLabel cuts its alpha to half
    // and tertiaryLabel to 0.26 of it.
    if (color.name == "secondaryLabel") out.setAlphaF(out.alphaF() * 0.5f);
    if (color.name == "tertiaryLabel") out.setAlphaF(out.alphaF() * 0.26f);
  }
  // Opacity is clamped to 0..1 and multiplied in last: secondaryLabel on opaque text at opacity
  // 0.5 ends at alpha 0.25.
  out.setAlphaF(out.alphaF() * static_cast<float>(std::clamp(color.opacity, 0.0, 1.0)));
  return out;
}

QImage renderImage(const ui::ImageDescription& image, double scale, const QColor& templateColor) {
  // A size of zero or less falls back to 20 points.
  const double width = image.size.width > 0 ? image.size.width : 20;
  const double height = image.size.height > 0 ? image.size.height : 20;
  QImage out = blank(width, height, scale);
  QPainter painter(&out);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(scale, scale);
  const QRectF box(0, 0, width, height);
  if (image.source == ui::ImageDescription::Source::asset) {
    // Assets are filled in black; only the template or tint pass below gives them a colour.
    painter.fillPath(fitted(unitAsset(image.name), 1.0, box), Qt::black);
  } else {
    QColor color = templateColor;
    if (image.symbolConfiguration && image.symbolConfiguration->hierarchicalColor) {
      color = toQColor(*image.symbolConfiguration->hierarchicalColor, QGuiApplication::palette());
    }
    painter.fillPath(fitted(unitSymbol(image.name), aspectOf(image.name), box), color);
  }
  if (image.cutOut) {
    // Example: in an image 20 points high, a rect with y 2 and height 8 lands at Qt y 20 - 2 - 8 =
    // 10.
    const ui::Rect r = image.cutOut->rectFor(ui::Size{aspectOf(image.cutOut->symbol), 1.0}, ui::Size{width, height});
    const QRectF where(r.x, height - r.y - r.height, r.width, r.height);  // the model counts from the bottom
    // DestinationOut erases what is already drawn wherever the cut-out symbol covers it.
    painter.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    painter.fillPath(fitted(unitSymbol(image.cutOut->symbol), aspectOf(image.cutOut->symbol), where), Qt::black);
  }
  if (image.tint || image.isTemplate) {
    // SourceAtop paints only where pixels already have alpha, so the shape is recoloured and its
    // cut-outs stay clear.
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    painter.fillRect(box, image.tint ? toQColor(*image.tint, QGuiApplication::palette()) : templateColor);
  }
  return out;
}

QImage renderSymbol(std::string_view name, double points, const QColor& color, double scale) {
  const double aspect = aspectOf(name);
  QImage out = blank(points * aspect, points, scale);
  QPainter painter(&out);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(scale, scale);
  painter.fillPath(fitted(unitSymbol(name), aspect, QRectF(0, 0, points * aspect, points)), color);
  return out;
}

QIcon iconFor(const ui::ImageDescription& image, const QColor& templateColor) {
  // Each size gives a scale of pixels over points: 32 pixels over the default 20 points is 1.6,
  // which makes an image 32 pixels high.
  const double points = image.size.height > 0 ? image.size.height : 20;
  QIcon icon;
  for (int pixels : {16, 22, 24, 32, 48, 64}) {
    icon.addPixmap(QPixmap::fromImage(renderImage(image, pixels / points, templateColor)));
  }
  return icon;
}

// The grey that template images take when the tray button has no content tint.
QColor trayTemplateColor() { return QColor(138, 138, 138); }

}  // namespace norvale::app::desktop
