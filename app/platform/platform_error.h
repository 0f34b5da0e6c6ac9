// An error as the platform's frameworks report it: a domain, a code within it and a text for
// people. Stand-ins of system frameworks hand these to completions; the application logs the
// localized description and, where a line asks for it, the full description.
#pragma once

#include <cstdint>
#include <string>

namespace norvale::app::platform {

struct PlatformError {
  std::string domain;
  int64_t code = 0;
  std::string localizedDescription;

  // Error Domain=<domain> Code=<code> "<localizedDescription>"
  std::string description() const {
    return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + localizedDescription + "\"";
  }
  bool operator==(const PlatformError&) const = default;
};

}  // namespace norvale::app::platform
