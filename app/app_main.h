// The process entry of the application: the single-instance decision first, then the
// application object on the main loop.
//
// Until the launch sequence exists, the application runs without a user interface: it keeps
// the instance lock, logs that it runs, builds its protection controller (application.h), and
// serves the real main loop until SIGTERM, SIGINT or SIGHUP, which it logs before returning. The support log is flushed on every way out, so no
// pending line is lost at a normal exit.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/workspace.h"
#include "support/support_log.h"

namespace norvale::app {

// The entry's order: decide, and on yielding return 0; otherwise run the application (which
// returns when its main loop has ended) while holding the lock, flush the log and return 0.
int appMain(const platform::AppEnvironment& env, platform::Workspace& workspace, support::SupportLogBuffer& log,
            const std::function<void()>& runApplication);

// The program: the production platform (XDG folders, the system log, /proc), then appMain with
// the application. Termination signals must already be blocked (platform/signals.h). `args` are
// the command-line arguments after the program's name: "--simulate-tunnel", or "--tunnel-host"
// with the absolute path of the tunnel host program and optionally "--steer-resolver"
// (application.h); anything else prints the usage and gives 2.
int runProgram(const std::vector<std::string>& args);

}  // namespace norvale::app
