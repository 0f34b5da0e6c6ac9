// Opening a URL with the desktop's handler for its scheme (the System Settings deep links of the
// extension approval). open() is true when a handler took the URL.
//
// The Linux desktop has no handler for the settings links the application opens, and the
// application runs no helper program for them: UnhandledUrlOpener accepts none, until the desktop
// front end provides an opener of its own.
#pragma once

#include <string_view>

namespace norvale::app::platform {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // On the main loop.
  virtual bool open(std::string_view url) = 0;
};

class UnhandledUrlOpener final : public UrlOpener {
 public:
  bool open(std::string_view) override { return false; }
};

}  // namespace norvale::app::platform
