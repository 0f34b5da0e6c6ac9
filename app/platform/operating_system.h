// The operating system's version as one line of text for people and for the vendor's records
// (the platform's process information `operatingSystemVersionString`): here the kernel's name
// and release, "Linux 6.1.0-13-amd64"; "unknown" when the system does not say.
#pragma once

#include <string>

namespace norvale::app::platform {

std::string operatingSystemVersionString();

}  // namespace norvale::app::platform
