// Web pages open in the desktop's browser. Only http and https URLs are handed on: a URL of
// any other scheme (a file, a settings deep link of another platform, a program's own scheme)
// is refused rather than given to whatever handler the desktop has for it.
#pragma once

#include "platform/url_opener.h"

namespace norvale::app::desktop {

class DesktopUrlOpener final : public platform::UrlOpener {
 public:
  bool open(std::string_view url) override;
  // The URL is one this opener hands on.
  static bool isWebUrl(std::string_view url);
};

}  // namespace norvale::app::desktop
