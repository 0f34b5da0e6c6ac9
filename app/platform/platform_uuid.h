// The machine's hardware identifier, the stand-in for the platform's "IOPlatformUUID".
//
// On Linux: the firmware's product UUID ("/sys/class/dmi/id/product_uuid", readable by root),
// upper-cased, unless it is a placeholder (all zeros or all ones); else a UUID derived from the
// systemd machine id ("/etc/machine-id") by a keyed hash with this application's own key, as
// the machine id's documentation asks of applications: the id itself must not leave the machine
// and the derived one cannot be traced back to it. None when neither is there. Paths are
// resolved under the environment's system root.
#pragma once

#include <optional>
#include <string>

#include "platform/environment.h"

namespace norvale::app::platform {

std::optional<std::string> read_platform_uuid(const AppEnvironment& env);

}  // namespace norvale::app::platform
