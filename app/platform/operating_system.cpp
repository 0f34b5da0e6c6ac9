#include "platform/operating_system.h"

#include <sys/utsname.h>

namespace norvale::app::platform {

std::string operatingSystemVersionString() {
  struct utsname names {};
  if (::uname(&names) != 0) return "unknown";
  return std::string(names.sysname) + " " + names.release;
}

}  // namespace norvale::app::platform
