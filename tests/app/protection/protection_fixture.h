// The protection controller's test platform: the scripted system frameworks (tunnels, system
// extensions, notifications), a cross-process notifier inside the process, a scripted alert
// presenter, and recording stand-ins for the neighbours the controller calls.
// Everything runs on virtual time: the fakes deliver on their system threads in step with the
// manual main loop, so run_until_idle() and advance() settle every completion.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "harness/test_platform.h"
#include "platform/scripted_tunnel_system.h"
#include "platform/system_extensions.h"
#include "platform/url_opener.h"
#include "platform/user_notifications.h"
#include "protection/neighbours.h"
#include "protection/notification_manager.h"
#include "protection/protection_manager.h"
#include "protection/system_extension_manager.h"
#include "ui/alert.h"

namespace norvale::app::testing {

// Cross-process notifications that stay in this process.
using LocalNotifier = platform::InProcessNotifier;

// Records every URL it is asked to open; takes those in `accepts`.
class RecordingUrlOpener final : public platform::UrlOpener {
 public:
  std::set<std::string> accepts;
  std::vector<std::string> tried;
  bool open(std::string_view url) override {
    tried.emplace_back(url);
    return accepts.contains(std::string(url));
  }
};

class FixedTrust final : public protection::WarningCaTrust {
 public:
  bool trusted = false;
  bool isTrustedLocally() override { return trusted; }
};

// The VPN session as the drop handling sees it, read on a queue of its own as the real driver's.
class RecordingVpnSession final : public protection::VpnSessionLink {
 public:
  platform::SerialQueue queue{"com.norvale.v2.vpnsession"};
  std::string state = "Idle";  // set by the test before the read
  uint64_t generation = 0;
  std::vector<std::pair<uint64_t, bool>> tunnelDowns;

  std::string driverState() override {
    std::string read;
    queue.sync([&] { read = state; });
    return read;
  }
  uint64_t driverGeneration() override {
    uint64_t read = 0;
    queue.sync([&] { read = generation; });
    return read;
  }
  void tunnelDown(uint64_t g, bool expected) override { tunnelDowns.emplace_back(g, expected); }
};

class RecordingCheck final : public protection::PostConnectCheck {
 public:
  int started = 0;
  void startPostConnectCheck() override { ++started; }
};

class ProtectionFixture : public ::testing::Test {
 protected:
  using ConfigId = platform::ScriptedTunnelSystem::ConfigId;

  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  // The application's configuration as an earlier enable stored it.
  static platform::TunnelConfiguration ourConfiguration(bool armed = false) {
    platform::TunnelConfiguration c;
    c.localizedDescription = "Norvale Fraud Protection";
    c.protocolConfiguration = platform::TunnelProtocol{platform::TunnelProtocol::Kind::tunnelProvider,
                                                       "com.norvale.Norvale.network-extension", "Norvale"};
    c.isEnabled = true;
    c.isOnDemandEnabled = armed;
    if (armed) c.onDemandRules = {platform::OnDemandRule{}};
    return c;
  }

  protection::ProtectionManager::Dependencies dependencies() {
    protection::ProtectionManager::Dependencies d;
    d.tunnels = tunnels;
    d.notifications = notifications;
    d.rootTrust = trust;
    d.vpnSession = vpn;
    d.postConnectCheck = check;
    d.systemExtensions = extensions;
    d.alerts = alerts;
    d.preferences = &p.preferences;
    d.bus = &p.bus;
    d.crossProcess = &crossProcess;
    d.log = &p.log;
    d.clocks = p.loop.shared_virtual_clocks();
    return d;
  }

  // Creates the manager and lets its creation (the configuration load included) finish.
  protection::ProtectionManager& makeManager() {
    pm = protection::ProtectionManager::create(dependencies());
    p.loop.run_until_idle();
    return *pm;
  }

  // A stored configuration whose tunnel is up, and the manager following it.
  ConfigId connectedManager() {
    const ConfigId id = tunnels->seedConfiguration(ourConfiguration(), platform::TunnelStatus::connected);
    makeManager();
    return id;
  }

  void setStatus(ConfigId id, int status) {
    tunnels->runStatusScript(id, {{platform::Nanos{0}, status}});
    p.loop.run_until_idle();
  }

  // The log lines since `from`, as "level component: message".
  std::vector<std::string> linesSince(size_t from) {
    std::vector<std::string> out;
    const auto entries = p.log.snapshot(p.log.capacity);
    for (size_t i = from; i < entries.size(); ++i) {
      out.push_back(entries[i].level + " " + entries[i].component + ": " + entries[i].message);
    }
    return out;
  }
  size_t logMark() { return p.log.count(); }

  // Runs `task` as a root task; the flag turns true when it has returned.
  static std::shared_ptr<bool> startTask(platform::Task<void> task) {
    auto done = std::make_shared<bool>(false);
    platform::spawn([t = std::make_shared<platform::Task<void>>(std::move(task)), done]() -> platform::Task<void> {
      co_await std::move(*t);
      *done = true;
    });
    return done;
  }
  // The same for a task with a result, which lands in `result`.
  static std::shared_ptr<bool> startTask(platform::Task<std::optional<std::string>> task,
                                         std::shared_ptr<std::optional<std::string>> result = nullptr) {
    auto done = std::make_shared<bool>(false);
    platform::spawn([t = std::make_shared<platform::Task<std::optional<std::string>>>(std::move(task)), done,
                     result]() -> platform::Task<void> {
      std::optional<std::string> r = co_await std::move(*t);
      if (result) *result = std::move(r);
      *done = true;
    });
    return done;
  }

  // The operations asked of the tunnel system since `from` calls.
  std::vector<platform::ScriptedTunnelSystem::Operation> operationsSince(size_t from) const {
    std::vector<platform::ScriptedTunnelSystem::Operation> out;
    const auto calls = tunnels->calls();
    for (size_t i = from; i < calls.size(); ++i) out.push_back(calls[i].op);
    return out;
  }

  // Counts the in-process "stateChanged" posts.
  int stateChangedPosts() const { return *posts_; }

  // Activation requests from now on finish (after `after`).
  void activationFinishes(platform::Nanos after = platform::Nanos{0}) {
    extensionService->scriptActivation({platform::ScriptedSystemExtensionService::Callback::finish(
        platform::SystemExtensionResult::completed, after)});
  }
  size_t activationRequests() const { return extensionService->submitted().size(); }

  void authorizeNotifications() {
    notifications->requestAuthorization();
    p.loop.run_until_idle();
  }

  TestPlatform p;
  LocalNotifier crossProcess;
  std::shared_ptr<platform::ScriptedTunnelSystem> tunnels = platform::ScriptedTunnelSystem::create(p.bus);
  std::shared_ptr<platform::ScriptedNotificationCenter> center = platform::ScriptedNotificationCenter::create();
  std::shared_ptr<protection::NotificationManager> notifications = protection::NotificationManager::create(center, p.log);
  std::shared_ptr<FixedTrust> trust = std::make_shared<FixedTrust>();
  std::shared_ptr<RecordingVpnSession> vpn = std::make_shared<RecordingVpnSession>();
  std::shared_ptr<RecordingCheck> check = std::make_shared<RecordingCheck>();
  std::shared_ptr<platform::ScriptedSystemExtensionService> extensionService =
      platform::ScriptedSystemExtensionService::create();
  std::shared_ptr<RecordingUrlOpener> opener = std::make_shared<RecordingUrlOpener>();
  std::shared_ptr<protection::SystemExtensionManager> extensions =
      protection::SystemExtensionManager::create(extensionService, opener, p.log);
  std::shared_ptr<ui::ScriptedAlertPresenter> alerts = std::make_shared<ui::ScriptedAlertPresenter>();
  std::shared_ptr<int> posts_ = std::make_shared<int>(0);
  platform::Subscription countPosts_ = p.bus.add_observer("com.norvale.Norvale.stateChanged", nullptr, nullptr,
                                                          [c = posts_](const platform::Notification&) { ++*c; });
  std::shared_ptr<protection::ProtectionManager> pm;
};

}  // namespace norvale::app::testing
