#include "app_main.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "application.h"
#include "platform/runtime.h"
#include "platform/signals.h"
#include "platform/system_log.h"
#include "single_instance.h"
#include "v2_constants.h"

namespace norvale::app {

int appMain(const platform::AppEnvironment& env, platform::Workspace& workspace, support::SupportLogBuffer& log,
            const std::function<void()>& runApplication) {
  InstanceDecision decision = decideSingleInstance(env, workspace, log);
  if (decision.yield) return 0;
  runApplication();
  log.flush();
  return 0;
}

namespace {

// The application without a user interface: the real main loop until a termination signal.
void runHeadless(const platform::AppEnvironment& env, support::SupportLogBuffer& log, ApplicationOptions options) {
  platform::RealMainLoop loop;
  platform::TerminationSignals signals([&](int signal) {
    loop.post([&, signal] {
      log.info("Instance", "stopping on signal " + std::to_string(signal));
      loop.stop();
    });
  });
  log.info("Instance", "running without a user interface (pid " + std::to_string(getpid()) + ")");
  // Destroyed before the loop, which then ends the tasks still waiting on its objects.
  Application application(env, log, options);
  loop.run();
}

}  // namespace

int runProgram(const std::vector<std::string>& args, const GuiRunner& gui, const std::function<bool()>& hasDisplay) {
  ApplicationOptions options;
  bool withGui = false;
  const std::string usage = std::string("usage: norvale-app ") + (gui ? "[--gui] " : "") +
                            "[--simulate-tunnel | --tunnel-host /path/to/norvale-tunnel [--steer-resolver]]\n";
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--simulate-tunnel") {
      options.simulateTunnel = true;
    } else if (args[i] == "--gui" && gui) {
      withGui = true;
    } else if (args[i] == "--tunnel-host" && i + 1 < args.size() && std::filesystem::path(args[i + 1]).is_absolute()) {
      options.tunnelHost = args[++i];
    } else if (args[i] == "--steer-resolver") {
      options.steerResolver = true;
    } else {
      std::cerr << usage;
      return 2;
    }
  }
  if (withGui && hasDisplay && !hasDisplay()) {
    std::cerr << "norvale-app: --gui needs a desktop session (DISPLAY or WAYLAND_DISPLAY is not set); "
                 "without --gui it runs without a user interface\n";
    return 1;
  }
  platform::AppEnvironment env = platform::AppEnvironment::production(std::string(V2Constants::appGroupIdentifier));
  env.bundle_identifier = std::string(V2Constants::appBundleId);
  env.short_version = NORVALE_APP_VERSION;
  auto systemLog = std::make_shared<platform::SyslogSystemLog>(std::string(V2Constants::appBundleId), "support");
  support::SupportLogBuffer log(env.application_support / "Norvale", platform::system_clocks(), systemLog);
  platform::ProcWorkspace workspace(*env.bundle_identifier);
  return appMain(env, workspace, log, [&] {
    if (withGui) {
      gui(env, log, options);
    } else {
      runHeadless(env, log, options);
    }
  });
}

}  // namespace norvale::app
