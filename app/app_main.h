// The process entry of the application: the single-instance decision first, then the
// application object on the main loop.
//
// By default the application runs without a user interface: it keeps the instance lock, logs
// that it runs, builds the whole application (application.h), runs its launch sequence with
// alerts answered "dismissed", prints its status item with its menu to standard output whenever
// that changes (menu_printer.h), and serves the real main loop until SIGTERM, SIGINT or SIGHUP
// (logged) or a quit from the menu. With "--gui" the desktop front end runs it instead (desktop/gui.h):
// the status item, its menu, windows, alerts and notifications on the desktop, until "Quit
// Norvale" or a termination signal. The support log is flushed on every way out, so no pending
// line is lost at a normal exit.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "application.h"
#include "platform/environment.h"
#include "platform/workspace.h"
#include "support/support_log.h"

namespace norvale::app {

// The entry's order: decide, and on yielding say so on standard error (naming the other
// instance's process id when it was found) and return 0; otherwise run the application (which
// returns when its main loop has ended) while holding the lock, flush the log and return 0.
int appMain(const platform::AppEnvironment& env, platform::Workspace& workspace, support::SupportLogBuffer& log,
            const std::function<void()>& runApplication);

// Runs the application with a user interface on a desktop, until it quits.
using GuiRunner = std::function<void(const platform::AppEnvironment&, support::SupportLogBuffer&, ApplicationOptions)>;

// The program: the production platform (XDG folders, the system log, /proc), then appMain with
// the application. Termination signals must already be blocked (platform/signals.h). `args` are
// the command-line arguments after the program's name: "--state FOLDER" puts every folder the
// application writes under FOLDER (the resources stay beside the program); "--api-origin URL" is
// the vendor's API host; "--connect-to HOST:PORT:ADDRESS:PORT" reaches that host at a fixed
// address; "--simulate-tunnel", or "--tunnel-host" with the absolute path of the tunnel host
// program and optionally "--steer-resolver" (application.h); and "--gui" (with `gui`, when a
// desktop session is there: `hasDisplay`). These options are also what start at login gives the
// program again. A wrong argument (unknown, a value missing or empty, an origin that is not
// https://, a --connect-to rule that does not read, "--simulate-tunnel" with "--tunnel-host",
// "--steer-resolver" without "--tunnel-host") is named with what is wrong, then the usage, on
// standard error and gives 2; a tunnel host program that is not an absolute path to an
// executable file is named with what is wrong and gives 2; "--gui" without a
// desktop session says so and gives 1; so does a state folder (or, without "--state", one of the
// user's folders the application keeps its state in) that cannot be created or written, named
// with the reason, before anything is started.
int runProgram(const std::vector<std::string>& args, const GuiRunner& gui = {},
               const std::function<bool()>& hasDisplay = {});

}  // namespace norvale::app
