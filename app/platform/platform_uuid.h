// The machine's hardware identifier, the stand-in for the platform's "IOPlatformUUID".
//
// On Linux: a UUID derived from the systemd machine id ("/etc/machine-id", readable by every
// user) by a keyed hash with this application's own key, as the machine id's documentation asks
// of applications: the id itself must not leave the machine and the derived one cannot be traced
// back to it. The firmware's product UUID is not used: Linux lets only root read it, so a
// machine would have one id for root and another for its users. None without a machine id.
// Paths are resolved under the environment's observed system.
#pragma once

#include <optional>
#include <string>

#include "platform/environment.h"

namespace norvale::app::platform {

std::optional<std::string> read_platform_uuid(const AppEnvironment& env);

}  // namespace norvale::app::platform
