#include "application.h"

#include <iostream>

#include "menubar/recording_neighbours.h"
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
  notificationCenter_ = options.notificationCenter;
  if (!notificationCenter_) notificationCenter_ = platform::ScriptedNotificationCenter::create();
  urls_ = options.urls;
  if (!urls_) urls_ = std::make_shared<platform::UnhandledUrlOpener>();
  systemExtensions_ = platform::ScriptedSystemExtensionService::create();
  if (options.simulateTunnel || realTunnel) {
    systemExtensions_->scriptActivation(
        {platform::ScriptedSystemExtensionService::Callback::finish(platform::SystemExtensionResult::completed)});
  }
  notifications_ = protection::NotificationManager::create(notificationCenter_, log);
  systemExtensionManager_ = protection::SystemExtensionManager::create(
      systemExtensions_, urls_, log);
  alerts_ = options.alerts;
  if (!alerts_) alerts_ = std::make_shared<ui::HeadlessAlertPresenter>(&std::cerr);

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
  if (options.desktop != nullptr) launchMenuBar(env, log, *options.desktop);
  // Starting protection at launch needs an extension that answers: the simulation's or the host.
  if (options.simulateTunnel || realTunnel) {
    platform::main_loop().post([weak = std::weak_ptr<protection::ProtectionManager>(protection_)] {
      if (auto manager = weak.lock()) manager->startIfIntendedAtLaunch();
    });
  }
}

void Application::launchMenuBar(const platform::AppEnvironment& env, support::SupportLogBuffer& log,
                                ui::Desktop& desktop) {
  menubar::MenuBarServices services;
  services.protection = protection_;
  services.notifications = notifications_;
  services.preferences = &preferences_;
  services.bus = &bus_;
  services.log = &log;
  services.clocks = platform::main_loop().shared_clocks();
  services.urls = urls_;
  services.desktop = &desktop;
  services.alerts = alerts_;
  services.shortVersion = env.short_version;
  // Until the identity and VPN areas are wired: nothing is trusted, installed, enrolled or sent.
  auto rootTrust = std::make_shared<menubar::RecordingRootTrust>();
  rootTrust->installWrites = false;
  services.rootTrust = rootTrust;
  services.clientCertificates = std::make_shared<menubar::RecordingClientCertificates>(preferences_);
  services.vpnRegions = std::make_shared<menubar::RecordingVpnRegions>();
  services.vpn = std::make_shared<menubar::RecordingVpnConnection>();
  services.vpnProgress = std::make_shared<menubar::RecordingVpnProgressWindow>();
  services.updates = std::make_shared<menubar::RecordingUpdateChecks>();
  services.supportRequests = std::make_shared<menubar::RecordingSupportRequests>();
  services.conflicts = std::make_shared<menubar::RecordingConflictScanner>();
  menuBar_ = menubar::MenuBar::launch(services, {});
}

Application::~Application() { platform::assert_main_actor("~Application"); }

}  // namespace norvale::app
