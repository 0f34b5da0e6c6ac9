#include "app_main.h"

#include <unistd.h>

#include <memory>
#include <string>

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
void runHeadless(support::SupportLogBuffer& log) {
  platform::RealMainLoop loop;
  platform::TerminationSignals signals([&](int signal) {
    loop.post([&, signal] {
      log.info("Instance", "stopping on signal " + std::to_string(signal));
      loop.stop();
    });
  });
  log.info("Instance", "running without a user interface (pid " + std::to_string(getpid()) + ")");
  loop.run();
}

}  // namespace

int runProgram() {
  platform::AppEnvironment env = platform::AppEnvironment::production(std::string(V2Constants::appGroupIdentifier));
  env.bundle_identifier = std::string(V2Constants::appBundleId);
  env.short_version = NORVALE_APP_VERSION;
  auto systemLog = std::make_shared<platform::SyslogSystemLog>(std::string(V2Constants::appBundleId), "support");
  support::SupportLogBuffer log(env.application_support / "Norvale", platform::system_clocks(), systemLog);
  platform::ProcWorkspace workspace(*env.bundle_identifier);
  return appMain(env, workspace, log, [&] { runHeadless(log); });
}

}  // namespace norvale::app
