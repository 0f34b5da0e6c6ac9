#include "application.h"

#include "platform/url_opener.h"
#include "v2_constants.h"

namespace norvale::app {

using namespace std::chrono_literals;

std::filesystem::path Application::notificationFolder(const platform::AppEnvironment& env) {
  return env.runtime / "notifications";
}

void Application::simulateEnabledTunnel(platform::ScriptedTunnelSystem& tunnels) {
  platform::TunnelConfiguration configuration;
  configuration.localizedDescription = std::string(V2Constants::tunnelLocalizedDescription);
  configuration.protocolConfiguration =
      platform::TunnelProtocol{platform::TunnelProtocol::Kind::tunnelProvider,
                               std::string(V2Constants::extensionBundleId), "Norvale"};
  configuration.isEnabled = true;
  configuration.isOnDemandEnabled = true;
  configuration.onDemandRules = {platform::OnDemandRule{}};
  tunnels.setConnectedStateScript({{0s, "initializing"}, {1s, "protectedDoH"}});
  tunnels.connectOnDemand(tunnels.seedConfiguration(configuration));
}

Application::Application(const platform::AppEnvironment& env, support::SupportLogBuffer& log,
                         ApplicationOptions options)
    : preferences_(env.preferences), crossProcess_(notificationFolder(env)) {
  platform::assert_main_actor("Application");
  tunnels_ = platform::ScriptedTunnelSystem::create(bus_);
  tunnels_->setCrossProcessNotifier(&crossProcess_);
  if (options.simulateTunnel) simulateEnabledTunnel(*tunnels_);
  notificationCenter_ = platform::ScriptedNotificationCenter::create();
  systemExtensions_ = platform::ScriptedSystemExtensionService::create();
  notifications_ = protection::NotificationManager::create(notificationCenter_, log);
  systemExtensionManager_ = protection::SystemExtensionManager::create(
      systemExtensions_, std::make_shared<platform::UnhandledUrlOpener>(), log);

  protection::ProtectionManager::Dependencies deps;
  deps.tunnels = tunnels_;
  deps.notifications = notifications_;
  deps.rootTrust = std::make_shared<protection::NoWarningCaTrust>();
  deps.vpnSession = std::make_shared<protection::IdleVpnSession>();
  deps.postConnectCheck = std::make_shared<protection::NoPostConnectCheck>();
  deps.preferences = &preferences_;
  deps.bus = &bus_;
  deps.crossProcess = &crossProcess_;
  deps.log = &log;
  deps.clocks = platform::main_loop().shared_clocks();
  protection_ = protection::ProtectionManager::create(std::move(deps));
}

Application::~Application() { platform::assert_main_actor("~Application"); }

}  // namespace norvale::app
