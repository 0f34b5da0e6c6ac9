#include "application.h"

#include <iostream>

#include "lifecycle_adapters.h"
#include "menubar/menu_bar.h"
#include "menubar/recording_neighbours.h"
#include "platform/url_opener.h"

namespace norvale::app {

using namespace std::chrono_literals;

namespace {

// How often the workspace is looked at for applications that started or ended.
constexpr auto applicationWatchInterval = 5s;

std::filesystem::path ownProgram() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

}  // namespace

std::filesystem::path Application::notificationFolder(const platform::AppEnvironment& env) {
  return env.runtime / "notifications";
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
    : preferences_(env.preferences),
      crossProcess_(notificationFolder(env)),
      workspace_(env.bundle_identifier.value_or(std::string(V2Constants::appBundleId)),
                 protection::ConflictingAppDetector::linuxProgramIdentifiers()) {
  platform::assert_main_actor("Application");
  const std::shared_ptr<const platform::Clocks> clocks = platform::main_loop().shared_clocks();
  tunnels_ = platform::ScriptedTunnelSystem::create(bus_);
  tunnels_->setCrossProcessNotifier(&crossProcess_);
  if (options.simulateTunnel) simulateStoredTunnel(*tunnels_);
  notificationCenter_ = platform::ScriptedNotificationCenter::create();
  systemExtensions_ = platform::ScriptedSystemExtensionService::create();
  if (options.simulateTunnel) {
    systemExtensions_->scriptActivation(
        {platform::ScriptedSystemExtensionService::Callback::finish(platform::SystemExtensionResult::completed)});
  }
  notifications_ = protection::NotificationManager::create(notificationCenter_, log);
  systemExtensionManager_ = protection::SystemExtensionManager::create(
      systemExtensions_, std::make_shared<platform::UnhandledUrlOpener>(), log);
  alerts_ = options.alerts ? options.alerts : std::make_shared<ui::HeadlessAlertPresenter>(&std::cerr);

  // The device's identity and the trust of the local root authority.
  keystore_ = platform::Keystore::in_folders(platform::KeystoreFolders::standard(env));
  trustSettings_ = platform::TrustSettings::in_folders(platform::TrustSettingsFolders::standard(env), clocks);
  advisory_ = std::make_unique<support::TlsInterceptionAdvisory>(preferences_, clocks, log);
  identity::MtlsSessionOptions sessionOptions;
  sessionOptions.connectTo = options.connectTo;
  mtls_ = std::make_shared<identity::MtlsSession>(env, *advisory_, sessionOptions);
  rejectionHook_ = std::make_shared<identity::IdentityRejectionHook>();
  certificates_ = identity::ClientCertManager::create(identity::ClientCertManager::Parts{
      .env = env,
      .deployment = options.deployment,
      .keystore = keystore_,
      .preferences = preferences_,
      .clocks = clocks,
      .session = mtls_,
      .rejectionHook = rejectionHook_,
      .log = log,
  });
  rootTrust_ = std::make_shared<identity::RootCATrust>(env, *keystore_, *trustSettings_, preferences_, log);
  auto rootTrust = std::make_shared<RootCATrustControl>(rootTrust_);

  // Updates.
  processes_ = std::make_shared<platform::PosixProcessRunner>();
  corePolicy_ = std::make_unique<CorePolicy>(log);
  updates_ = support::UpdateManager::create(
      {preferences_, *corePolicy_, *alerts_, log, *processes_, env, [this] { desktop_.terminate(); }},
      support::UpdateSettings::defaults(V2Constants::Update::manifestURL(options.deployment)));
  auto updateChecks = std::make_shared<UpdateManagerChecks>(updates_);

  protection::ProtectionManager::Dependencies deps;
  deps.tunnels = tunnels_;
  deps.notifications = notifications_;
  deps.rootTrust = rootTrust;
  deps.vpnSession = std::make_shared<protection::IdleVpnSession>();
  deps.postConnectCheck = std::make_shared<protection::NoPostConnectCheck>();
  deps.systemExtensions = systemExtensionManager_;
  deps.alerts = alerts_;
  deps.preferences = &preferences_;
  deps.bus = &bus_;
  deps.crossProcess = &crossProcess_;
  deps.log = &log;
  deps.clocks = clocks;
  protection_ = protection::ProtectionManager::create(std::move(deps));
  auto launchProtection = std::make_shared<ProtectionLaunchAdapter>(protection_);

  // Start at login, conflicting applications, uninstall.
  const std::filesystem::path program = options.program.value_or(ownProgram());
  loginItem_ = std::make_shared<protection::LoginItemPolicy>(
      env, std::make_shared<platform::XdgAutostartLoginItem>(
               env.home, env.bundle_identifier.value_or(std::string(V2Constants::appBundleId)), program),
      preferences_, notifications_, log);
  applicationWatch_ = platform::PollingApplicationWatch::create(workspace_, applicationWatchInterval);
  conflicts_ = protection::ConflictingAppDetector::create(workspace_, *applicationWatch_, notifications_);
  auto identity = std::make_shared<ClientCertIdentity>(certificates_);
  auto telemetry = std::make_shared<EventPostingTelemetry>(
      mtls_, options.deployment, env.short_version.value_or(std::string(AppDelegate::defaultVersion)), log);
  uninstaller_ = protection::Uninstaller::create(protection::UninstallParts{
      .env = env,
      .systemExtensions = systemExtensionManager_,
      .protection = launchProtection,
      .identity = identity,
      .keystore = keystore_,
      .preferences = preferences_,
      .loginItem = loginItem_,
      .rootTrust = rootTrust,
      .telemetry = telemetry,
      .processes = processes_,
      .elevationHelper = {"/usr/bin/pkexec"},
      .log = log,
  });

  // The menu bar's services: the real neighbours where they exist, recording stand-ins for the
  // VPN and the support request.
  menubar::MenuBarServices services;
  services.protection = protection_;
  services.notifications = notifications_;
  services.preferences = &preferences_;
  services.bus = &bus_;
  services.log = &log;
  services.clocks = clocks;
  services.urls = std::make_shared<platform::UnhandledUrlOpener>();
  services.desktop = &desktop_;
  services.alerts = alerts_;
  services.deployment = options.deployment;
  services.shortVersion = env.short_version;
  services.rootTrust = rootTrust;
  services.clientCertificates = std::make_shared<menubar::IdentityClientCertificates>(certificates_);
  auto regions = std::make_shared<menubar::RecordingVpnRegions>();
  regions->builtIn = {{std::string(V2Constants::defaultVpnRegion), "US East", "\U0001F1FA\U0001F1F8"}};
  services.vpnRegions = regions;
  services.vpn = std::make_shared<menubar::RecordingVpnConnection>();
  services.vpnProgress = std::make_shared<menubar::RecordingVpnProgressWindow>();
  services.updates = updateChecks;
  services.supportRequests = std::make_shared<menubar::RecordingSupportRequests>();
  services.conflicts = std::make_shared<DetectorConflictScanner>(conflicts_);
  menubar::StatusBarController::addBundledAssets(desktop_.assets);

  delegate_ = AppDelegate::create(AppDelegateParts{
      .preferences = preferences_,
      .bus = bus_,
      .log = log,
      .desktop = desktop_,
      .alerts = alerts_,
      .notifications = notifications_,
      .rejectionHook = rejectionHook_,
      .launchMenuBar = [services](std::weak_ptr<menubar::AppDelegateActions> delegate) {
        return menubar::MenuBar::launch(services, std::move(delegate));
      },
      .protection = launchProtection,
      .identity = identity,
      .rootTrust = rootTrust,
      .vpn = std::make_shared<NoVpnAutoConnect>(),
      .telemetry = telemetry,
      .updates = updateChecks,
      .loginItem = loginItem_,
      .conflicts = conflicts_,
      .uninstaller = uninstaller_,
      .shortVersion = env.short_version,
  });
}

void Application::launch() { delegate_->applicationDidFinishLaunching(); }

Application::~Application() { platform::assert_main_actor("~Application"); }

}  // namespace norvale::app
