// The front end's smaller parts: the status item's pixels, the tray's notification center and
// which URLs go to the browser.
#include <gtest/gtest.h>

#include <atomic>

#include "desktop/images.h"
#include "desktop/notifications.h"
#include "desktop/url_opener.h"
#include "harness/test_platform.h"
#include "menubar/status_bar_controller.h"
#include "qt_test_app.h"

namespace norvale::app::testing {
namespace {

using StatusBar = menubar::StatusBarController;

// A pixel at a point of the 20-point image rendered at 4 pixels per point.
QColor at(const QImage& image, double x, double y) { return image.pixelColor(static_cast<int>(x * 4), static_cast<int>(y * 4)); }

// A 20-by-20-point description of a bundled asset with a tint; callers fill in further fields such
// as cutOut.
ui::ImageDescription tintedAsset(std::string_view name, const ui::Color& tint) {
  ui::ImageDescription image;
  image.name = std::string(name);
  image.size = {20, 20};
  image.tint = tint;
  return image;
}

class ImagesTest : public ::testing::Test {
 protected:
  // The QApplication is made before any member initializer or rendering asks for Qt.
  ImagesTest() { qtApplication(); }
  const ui::Color teal = ui::Color::srgb(45, 212, 196);
  // Passed to every render as the colour for template images; at the points tested, the shield and
  // symbol colours come from the tint and configuration instead.
  const QColor grey = desktop::trayTemplateColor();
};

TEST_F(ImagesTest, TheShieldTakesItsTintAndTheKeyIsCutOutOfIt) {
  // At 4 pixels per point the 20-point image becomes 80 by 80 pixels, and point (10, 10) reads
  // pixel (40, 40).
  const QImage shield = desktop::renderImage(tintedAsset(StatusBar::shieldAsset, teal), 4, grey);
  EXPECT_EQ(shield.size(), QSize(80, 80));
  EXPECT_EQ(at(shield, 10, 10), QColor(45, 212, 196));
  EXPECT_EQ(at(shield, 10, 12).alpha(), 255);
  // Point (0.5, 0.5) reads pixel (2, 2), in the corner outside the shield's outline.
  EXPECT_EQ(at(shield, 0.5, 0.5).alpha(), 0);  // outside the shield

  // The fallback for a missing key asset: the shield with the key symbol cut out where the
  // model places it (the shaft runs down the middle, below the head).
  ui::ImageDescription keyed = tintedAsset(StatusBar::shieldAsset, teal);
  ui::SymbolCutOut cut;
  cut.symbol = "key.fill";
  // The key symbol is 20 * 2 / 3, about 13.3 points tall, and its bottom sits 20 * 7 / 36, about
  // 3.9 points, above the image's bottom.
  cut.height = 20.0 * 2 / 3;
  cut.bottom = 20.0 * 7 / 36;
  keyed.cutOut = cut;
  const QImage withKey = desktop::renderImage(keyed, 4, grey);
  // Point (10, 14) reads pixel (40, 56), on the shaft below the key's head, where the cut leaves
  // no alpha.
  EXPECT_EQ(at(withKey, 10, 14).alpha(), 0);                     // the key's shaft
  // Four points left of the shaft, at pixel (24, 48), the tint is still solid.
  EXPECT_EQ(at(withKey, 6, 12), QColor(45, 212, 196));           // the shield beside it

  // The bundled key shield has its own cut-out.
  const QImage bundled = desktop::renderImage(tintedAsset(StatusBar::keyShieldAsset, teal), 4, grey);
  EXPECT_EQ(at(bundled, 10, 14).alpha(), 0);
  EXPECT_EQ(at(bundled, 6, 12), QColor(45, 212, 196));
}

TEST_F(ImagesTest, TemplatesTakeTheTrayColourAndSymbolsTheirHierarchicalColour) {
  ui::ImageDescription outline;
  outline.name = std::string(StatusBar::outlineShieldAsset);
  outline.size = {20, 20};
  outline.isTemplate = true;
  const QImage drawn = desktop::renderImage(outline, 4, grey);
  EXPECT_EQ(at(drawn, 10, 10).alpha(), 0);  // an outline: hollow inside
  // Point (10, 0.8) reads pixel (40, 3), on the outline's top edge.
  EXPECT_EQ(at(drawn, 10, 0.8), grey);      // its top edge in the tray's colour

  ui::ImageDescription symbol;
  symbol.source = ui::ImageDescription::Source::systemSymbol;
  symbol.name = "shield.fill";
  symbol.size = {20, 20};
  symbol.symbolConfiguration = ui::SymbolConfiguration{20, "medium", ui::Color::srgb(219, 59, 52)};
  // The symbol's centre must show exactly the colour given in its configuration, not the tray
  // colour.
  EXPECT_EQ(at(desktop::renderImage(symbol, 4, grey), 10, 10), QColor(219, 59, 52));

  // A name the front end cannot draw shows nothing rather than something else.
  symbol.name = "questionmark.app";
  // An unknown symbol name renders as a fully transparent image.
  const QImage unknown = desktop::renderImage(symbol, 4, grey);
  EXPECT_EQ(at(unknown, 10, 10).alpha(), 0);
}

TEST_F(ImagesTest, TheCatalogHoldsWhatTheFrontEndDraws) {
  const ui::AssetCatalog catalog = desktop::bundledCatalog();
  for (std::string_view asset : {StatusBar::shieldAsset, StatusBar::keyShieldAsset, StatusBar::slashedShieldAsset,
                                 StatusBar::outlineShieldAsset}) {
    EXPECT_TRUE(catalog.hasAsset(asset)) << asset;
    ui::ImageDescription image;
    image.name = std::string(asset);
    image.size = {20, 20};
    const QImage drawn = desktop::renderImage(image, 4, grey);
    // Pixel (40, 4) is point (10, 1), so each asset must have something drawn near the middle of
    // its top.
    EXPECT_GT(drawn.pixelColor(40, 4).alpha(), 0) << asset;  // every shield has its top edge
  }
  for (const char* name : {"shield.fill", "key.fill", "checkmark.circle.fill", "exclamationmark.triangle.fill",
                           "checkmark.seal.fill"}) {
    EXPECT_TRUE(catalog.hasSymbol(name)) << name;
    const QImage drawn = desktop::renderSymbol(name, 20, Qt::black, 2);
    // Each symbol must have something drawn at mid-width and nine tenths of its height, near its
    // bottom.
    EXPECT_GT(drawn.pixelColor(drawn.width() / 2, drawn.height() * 9 / 10).alpha(), 0) << name;
  }
}

TEST(TrayNotificationCenterTest, ShowsThroughTheTrayAndCompletesOnASystemThread) {
  TestPlatform p;
  bool trayThere = true;
  std::vector<platform::UserNotificationContent> shown;
  auto center = desktop::TrayNotificationCenter::create(
      [&](const platform::UserNotificationContent& content) {
        shown.push_back(content);
        return trayThere;
      },
      [&] { return trayThere; });

  // Completions run off the main actor, so the counter the loop polls is atomic.
  std::atomic<int> done{0};
  std::optional<platform::PlatformError> failure;
  bool onMain = true;
  auto record = [&](std::optional<platform::PlatformError> error) {
    failure = error;
    onMain = platform::is_main_actor();
    ++done;
  };
  center->add({"id", {"Norvale protection stopped", "Open the menu.", true}}, record);
  // The test platform's loop is pumped until the completion arrives; run_until returns false if it
  // never does.
  ASSERT_TRUE(p.loop.run_until([&] { return done == 1; }));
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Norvale protection stopped");
  EXPECT_FALSE(failure);
  EXPECT_FALSE(onMain);

  // With no tray, showing returns false and the completion carries noTrayError.
  trayThere = false;
  center->add({"id2", {"Title", "Body", false}}, record);
  ASSERT_TRUE(p.loop.run_until([&] { return done == 2; }));
  EXPECT_EQ(failure, desktop::TrayNotificationCenter::noTrayError());

  std::optional<bool> granted;
  // trayThere is still false, so the request is answered with no grant.
  center->requestAuthorization({true, true, false}, [&](bool g, std::optional<platform::PlatformError>) { granted = g; });
  ASSERT_TRUE(p.loop.run_until([&] { return granted.has_value(); }));
  EXPECT_FALSE(*granted);
}

TEST(TrayNotificationCenterTest, AClickOnTheTrayMessageAnswersTheNotificationShownLast) {
  TestPlatform p;
  bool trayThere = true;
  auto center = desktop::TrayNotificationCenter::create([&](const platform::UserNotificationContent&) { return trayThere; },
                                                        [&] { return trayThere; });
  std::vector<std::string> answered;
  center->setResponseHandler([&](std::string identifier) { answered.push_back(std::move(identifier)); });
  // A click before anything was shown answers nothing.
  center->messageClicked();  // nothing shown yet
  EXPECT_TRUE(answered.empty());

  std::atomic<int> done{0};
  auto count = [&](std::optional<platform::PlatformError>) { ++done; };
  center->add({"awaitingSetup", {"Finish setup", "", false}}, count);
  center->add({"protectionStopped", {"Stopped", "", false}}, count);
  trayThere = false;
  // The show fails here, so the last notification actually shown stays "protectionStopped", and
  // the click answers that one.
  center->add({"notShown", {"Lost", "", false}}, count);  // the tray shows the one before still
  ASSERT_TRUE(p.loop.run_until([&] { return done == 3; }));
  center->messageClicked();
  EXPECT_EQ(answered, std::vector<std::string>{"protectionStopped"});
}

TEST(DesktopUrlOpenerTest, OnlyWebPagesGoToTheBrowser) {
  qtApplication();
  const struct {
    const char* url;
    bool web;
  } cases[] = {
      {"https://norvale.example/privacy", true},
      {"http://captive.norvale.example/generate_204", true},
      {"HTTPS://norvale.example/", true},
      {"file:///etc/passwd", false},
      {"x-apple.systempreferences:com.apple.LoginItems-Settings.extension", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"ssh://host/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::DesktopUrlOpener::isWebUrl(c.url), c.web) << c.url;
}

}  // namespace
}  // namespace norvale::app::testing
