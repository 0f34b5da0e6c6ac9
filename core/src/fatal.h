// The one way a broken internal invariant stops the process.
#pragma once

#include <string_view>

namespace norvale {

// Prints the message to standard error and aborts.
[[noreturn]] void fatal(std::string_view message);

}  // namespace norvale
