/*
 * Prints a prefixed message to standard error, then aborts.
 */
#include "platform/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace norvale::app::platform {

void fatal(std::string_view message) {
  // %.*s prints exactly size bytes, so it works for a string_view with no terminating NUL.
  std::fprintf(stderr, "norvale-app: fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace norvale::app::platform
