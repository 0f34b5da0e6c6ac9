/*
 * Accepts a URL only when strict parsing finds it valid, with scheme http or https and a non-empty
 * host, then hands it to the desktop's default browser through QDesktopServices.
 */
#include "desktop/url_opener.h"

#include <QDesktopServices>
#include <QUrl>

#include "platform/runtime.h"

namespace norvale::app::desktop {

namespace {

QUrl parsed(std::string_view url) {
  return QUrl(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode);
}

}  // namespace

bool DesktopUrlOpener::isWebUrl(std::string_view url) {
  const QUrl parsedUrl = parsed(url);
  const QString scheme = parsedUrl.scheme();
  return parsedUrl.isValid() && (scheme == "https" || scheme == "http") && !parsedUrl.host().isEmpty();
}

bool DesktopUrlOpener::open(std::string_view url) {
  platform::assert_main_actor("DesktopUrlOpener.open");
  // A refused URL returns false without reaching the desktop.
  if (!isWebUrl(url)) return false;
  return QDesktopServices::openUrl(parsed(url));
}

}  // namespace norvale::app::desktop
