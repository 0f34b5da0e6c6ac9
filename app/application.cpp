#include "application.h"

#include <iostream>

#include "platform/linux_tunnel_system.h"
#include "platform/url_opener.h"
#include "v2_constants.h"

namespace norvale::app {

using namespace std::chrono_literals;

std::filesystem::path Application::notificationFolder(const platform::AppEnvironment& env) {
  return env.runtime / "notifications";
}

std::filesystem::path Application::tunnelStateFolder(const platform::AppEnvironment& env) {
  return env.application_support / "Norvale" / "tunnel";
}

void Application::simulateStoredTunnel(platform::ScriptedTunnelSystem& tunnels) {
  platform::TunnelConfiguration configuration;
  configuration.localizedDescription = std::string(V2Constants::tunnelLocalizedDescription);
  configuration.protocolConfiguration =
      platform::TunnelProtocol{platform::TunnelProtocol::Kind::tunnelProvider,
                               std::string(V2Constants::extensionBundleId), "Norvale"};
  configuration.isEnabled = true;
  tunnels.setConnectedStateScript({{0s, "initializing"}, {1s, "protectedDoH"}});
  tunnels.seedConfiguration(configuration, platform::TunnelStatus::disconnected);
}

Application::Application(const platform::AppEnvironment& env, support::SupportLogBuffer& log,
                         ApplicationOptions options)
    : preferences_(env.preferences), crossProcess_(notificationFolder(env)) {
  platform::assert_main_actor("Application");
  const bool realTunnel = options.tunnelHost && !options.simulateTunnel;
  if (realTunnel) {
    platform::LinuxTunnelSettings settings;
    settings.stateFolder = tunnelStateFolder(env);
    settings.hostProgram = *options.tunnelHost;
    settings.hostArguments = {"--notify-dir", notificationFolder(env).string()};
    if (options.steerResolver) settings.hostArguments.emplace_back("--steer-resolver");
    tunnels_ = platform::LinuxTunnelSystem::create(bus_, std::move(settings));
  } else {
    auto scripted = platform::ScriptedTunnelSystem::create(bus_);
    scripted->setCrossProcessNotifier(&crossProcess_);
    if (options.simulateTunnel) simulateStoredTunnel(*scripted);
    tunnels_ = std::move(scripted);
  }
  notificationCenter_ = platform::ScriptedNotificationCenter::create();
  systemExtensions_ = platform::ScriptedSystemExtensionService::create();
  if (options.simulateTunnel || realTunnel) {
    systemExtensions_->scriptActivation(
        {platform::ScriptedSystemExtensionService::Callback::finish(platform::SystemExtensionResult::completed)});
  }
  notifications_ = protection::NotificationManager::create(notificationCenter_, log);
  systemExtensionManager_ = protection::SystemExtensionManager::create(
      systemExtensions_, std::make_shared<platform::UnhandledUrlOpener>(), log);
  alerts_ = std::make_shared<ui::HeadlessAlertPresenter>(&std::cerr);

  protection::ProtectionManager::Dependencies deps;
  deps.tunnels = tunnels_;
  deps.notifications = notifications_;
  deps.rootTrust = std::make_shared<protection::NoWarningCaTrust>();
  deps.vpnSession = std::make_shared<protection::IdleVpnSession>();
  deps.postConnectCheck = std::make_shared<protection::NoPostConnectCheck>();
  deps.systemExtensions = systemExtensionManager_;
  deps.alerts = alerts_;
  deps.preferences = &preferences_;
  deps.bus = &bus_;
  deps.crossProcess = &crossProcess_;
  deps.log = &log;
  deps.clocks = platform::main_loop().shared_clocks();
  protection_ = protection::ProtectionManager::create(std::move(deps));
  // Starting protection at launch needs an extension that answers: the simulation's or the host.
  if (options.simulateTunnel || realTunnel) {
    platform::main_loop().post([weak = std::weak_ptr<protection::ProtectionManager>(protection_)] {
      if (auto manager = weak.lock()) manager->startIfIntendedAtLaunch();
    });
  }
}

Application::~Application() { platform::assert_main_actor("~Application"); }

}  // namespace norvale::app
