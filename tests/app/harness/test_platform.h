// The platform of one application test, built fresh for it: virtual time with a manual main
// loop, every folder inside a temporary folder, in-memory preferences, a recording system log,
// the support log writing into the temporary folder, the notification bus and a fake workspace.
// Declare it first in a fixture, so that it outlives the objects under test.
#pragma once

#include <memory>
#include <string>

#include "harness/fake_workspace.h"
#include "harness/temp_dir.h"
#include "platform/environment.h"
#include "platform/observation.h"
#include "platform/preferences.h"
#include "platform/runtime.h"
#include "platform/system_log.h"
#include "support/support_log.h"
#include "v2_constants.h"

namespace norvale::app::testing {

struct TestPlatform {
  TempDir dir;
  platform::ManualMainLoop loop;
  platform::VirtualClocks& clocks = loop.virtual_clocks();
  platform::AppEnvironment env = makeEnvironment(dir);
  DeploymentSettings deployment;
  platform::MemoryPreferencesStore preferences;
  platform::NotificationBus bus;
  FakeWorkspace workspace;
  std::shared_ptr<platform::RecordingSystemLog> systemLog = std::make_shared<platform::RecordingSystemLog>();
  support::SupportLogBuffer log{env.application_support / "Norvale", loop.shared_virtual_clocks(), systemLog};

  // The app-group suite, opened anew as the application's code does.
  platform::Preferences suite() { return preferences.open(V2Constants::appGroupIdentifier); }

  static platform::AppEnvironment makeEnvironment(const TempDir& dir) {
    auto env = platform::AppEnvironment::under_root(dir.path(), std::string(V2Constants::appGroupIdentifier));
    env.bundle_identifier = std::string(V2Constants::appBundleId);
    env.short_version = "2.0.0";
    return env;
  }
};

}  // namespace norvale::app::testing
