// The application's one way to stop on a broken internal invariant: a misuse of the runtime
// (a task dropped unstarted, a main-actor call on another thread, two executors waiting on each
// other). It prints the message to standard error and aborts, so a test sees the misuse as a
// crash at the faulty call instead of a race somewhere later.
#pragma once

#include <string_view>

namespace norvale::app::platform {

[[noreturn]] void fatal(std::string_view message);

}  // namespace norvale::app::platform
