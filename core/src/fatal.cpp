/*
 * Reports a fatal internal fault on standard error, then aborts.
 */
#include "fatal.h"

#include <cstdio>
#include <cstdlib>

namespace norvale {

void fatal(std::string_view message) {
  std::fprintf(stderr, "norvale: fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  // Flushed before abort so the message is not lost in a buffer.
  std::fflush(stderr);
  std::abort();
}

}  // namespace norvale
