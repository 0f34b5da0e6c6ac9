/*
 * Builds every long-lived object of the application in the constructor, on the main loop, each one
 * made before the objects that take it, and takes them apart in the destructor. The tunnel system
 * and the system-extension service are the Linux tunnel host's when a host program is given and
 * simulation is off, else scripted ones; everything built after them is the same for both. Some
 * objects are made before the objects they reach: the host's start problems go through a weak
 * pointer filled once the protection controller exists, the post-connect check gets its target
 * once the sentinel is made, and the VPN session's factory reads protection_ only when it is
 * called. launch() hands control to the delegate. The destructor detaches the tunnel system's
 * thread, stops telemetry and waits for the report queue before the members are destroyed.
 */
#include "application.h"

#include <future>
#include <iostream>

#include "identity/device_identity.h"
#include "lifecycle_adapters.h"
#include "menubar/menu_bar.h"
#include "menubar/recording_neighbours.h"
#include "menubar/vpn_progress_window.h"
#include "platform/capabilities.h"
#include "platform/host_resolver.h"
#include "vpn/menu_regions.h"
#include "platform/linux_system_extensions.h"
#include "platform/linux_tunnel_system.h"
#include "platform/network_links.h"
#include "platform/platform_uuid.h"
#include "support/environment_report.h"

namespace norvale::app {

using namespace std::chrono_literals;

namespace {

// How often the workspace is looked at for applications that started or ended.
constexpr auto applicationWatchInterval = 5s;

// Reads the link /proc/self/exe. With the error-code overload a failure sets `ec` and returns an
// empty path instead of throwing, so the login item can then be given an empty program path.
std::filesystem::path ownProgram() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

}  // namespace

// The tunnel host is handed this same folder with "--notify-dir" when it is started, so both
// processes watch one place.
std::filesystem::path Application::notificationFolder(const platform::AppEnvironment& env) {
  return env.runtime / "notifications";
}

std::filesystem::path Application::tunnelStateFolder(const platform::AppEnvironment& env) {
  return env.application_support / "Norvale" / "tunnel";
}

// The tunnel comes up disconnected. Once connected, the script reports "initializing" at once and
// "protectedDoH" one second later, as offsets from the connection.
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

// The preference store's complaints go to the support log as warnings under "Preferences". The
// workspace identifies this application by the environment's bundle identifier, or by the built-in
// application identifier when the environment has none.
Application::Application(const platform::AppEnvironment& env, support::SupportLogBuffer& log,
                         ApplicationOptions options)
    : preferences_(env.preferences, [&log](const std::string& line) { log.warn("Preferences", line); }),
      crossProcess_(notificationFolder(env)),
      workspace_(env.bundle_identifier.value_or(std::string(V2Constants::appBundleId)),
                 protection::ConflictingAppDetector::linuxProgramIdentifiers(),
                 std::string(protection::ConflictingAppDetector::ownWireGuardLink)) {
  // The clocks come from the main loop, and every object below is built and later destroyed on
  // that loop's thread.
  platform::assert_main_actor("Application");
  const std::shared_ptr<const platform::Clocks> clocks = platform::main_loop().shared_clocks();
  // A desktop passed in is borrowed and never owned. Otherwise the application makes its own and
  // loads the status bar's bundled assets into it. Either way desktop_ is set from here on, which
  // the update manager's terminate callback and the progress window rely on.
  if (options.desktop != nullptr) {
    desktop_ = options.desktop;
  } else {
    ownDesktop_ = std::make_unique<ui::Desktop>();
    menubar::StatusBarController::addBundledAssets(ownDesktop_->assets);
    desktop_ = ownDesktop_.get();
  }

  // The system's tunnel: the tunnel host's, else the scripted one.
  // The system extension: on Linux, the tunnel host program. Its service activates it when the
  // program is there and removes it by stopping the host and its configurations. The simulation
  // plays a machine where both succeed; without either there is no extension, so activation is
  // never answered and removal finds none installed.
  const bool realTunnel = options.tunnelHost && !options.simulateTunnel;
  // The protection controller, once it is made: the host's reasons reach it on the main loop.
  auto problemsTo = std::make_shared<std::weak_ptr<protection::ProtectionManager>>();
  if (realTunnel) {
    platform::LinuxTunnelSettings settings;
    settings.stateFolder = tunnelStateFolder(env);
    settings.hostProgram = *options.tunnelHost;
    // With steerResolver and a state root "/s", the host is given "--notify-dir
    // <runtime>/notifications --steer-resolver --app-state /s", in that order.
    settings.hostArguments = {"--notify-dir", notificationFolder(env).string()};
    if (options.steerResolver) settings.hostArguments.emplace_back("--steer-resolver");
    if (options.stateRoot) settings.hostArguments.insert(settings.hostArguments.end(), {"--app-state", options.stateRoot->string()});
    // Its reason is otherwise only in its own log: here View Logs and a support report show it.
    settings.hostProblem = [&log](const std::string& problem) { log.error("Tunnel", problem); };
    // Logged once while it lasts, but every start that fails learns its own reason.
    settings.startProblem = [&loop = platform::main_loop(), problemsTo](const std::string& problem) {
      loop.post([problemsTo, problem] {
        if (auto protection = problemsTo->lock()) protection->noteTunnelProblem(problem);
      });
    };
    auto linuxTunnels = platform::LinuxTunnelSystem::create(bus_, std::move(settings));
    systemExtensions_ = std::make_shared<platform::LinuxSystemExtensionService>(*options.tunnelHost, linuxTunnels);
    tunnels_ = std::move(linuxTunnels);
  } else {
    auto scripted = platform::ScriptedTunnelSystem::create(bus_);
    // Through this notifier the scripted system's status changes are announced across processes,
    // as the host's would be.
    scripted->setCrossProcessNotifier(&crossProcess_);
    if (options.simulateTunnel) simulateStoredTunnel(*scripted);
    tunnels_ = std::move(scripted);
    using Callback = platform::ScriptedSystemExtensionService::Callback;
    auto extensions = platform::ScriptedSystemExtensionService::create();
    // In simulation, activation and removal both finish as completed. Otherwise only removal is
    // scripted, failing with extensionNotFound, and activation has no script, so it never gets an
    // answer.
    if (options.simulateTunnel) {
      extensions->scriptActivation({Callback::finish(platform::SystemExtensionResult::completed)});
      extensions->scriptDeactivation({Callback::finish(platform::SystemExtensionResult::completed)});
    } else {
      extensions->scriptDeactivation({Callback::fail(platform::PlatformError{
          std::string(platform::systemExtensionErrorDomain), platform::SystemExtensionErrorCode::extensionNotFound,
          "No such system extension is installed."})});
    }
    systemExtensions_ = std::move(extensions);
  }
  // Each service the caller leaves out falls back to a headless one: scripted notifications, a URL
  // opener that handles nothing, and alerts written to standard error.
  notificationCenter_ = options.notificationCenter;
  if (!notificationCenter_) notificationCenter_ = platform::ScriptedNotificationCenter::create();
  urls_ = options.urls;
  if (!urls_) urls_ = std::make_shared<platform::UnhandledUrlOpener>();
  notifications_ = protection::NotificationManager::create(notificationCenter_, log);
  systemExtensionManager_ = protection::SystemExtensionManager::create(systemExtensions_, urls_, log);
  alerts_ = options.alerts ? options.alerts : std::make_shared<ui::HeadlessAlertPresenter>(&std::cerr);

  // The device's identity and the trust of the local root authority.
  keystore_ = platform::Keystore::in_folders(platform::KeystoreFolders::standard(env));
  trustSettings_ = platform::TrustSettings::in_folders(platform::TrustSettingsFolders::standard(env), clocks);
  advisory_ = std::make_unique<support::TlsInterceptionAdvisory>(preferences_, clocks, log);
  identity::MtlsSessionOptions sessionOptions;
  sessionOptions.connectTo = options.connectTo;
  // The session holds a reference to *advisory_. advisory_ is declared before mtls_, so it is
  // destroyed after the session.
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
  // The trust object takes references to *keystore_ and *trustSettings_. Both are declared
  // earlier, so they outlive it.
  rootTrust_ = std::make_shared<identity::RootCATrust>(env, *keystore_, *trustSettings_, preferences_, log);
  // This one wrapper is handed to the protection controller, the uninstaller, support reports, the
  // menu bar and the delegate.
  auto rootTrust = std::make_shared<RootCATrustControl>(rootTrust_);

  // Updates and telemetry.
  processes_ = std::make_shared<platform::PosixProcessRunner>();
  corePolicy_ = std::make_shared<CorePolicy>(log);
  // The update manager ends the application through the desktop, reached through `this`, so it
  // must not call back once the application is gone.
  updates_ = support::UpdateManager::create(
      {preferences_, *corePolicy_, *alerts_, log, *processes_, env, [this] { desktop_->terminate(); }},
      support::UpdateSettings::defaults(V2Constants::Update::manifestURL(options.deployment)));
  auto updateChecks = std::make_shared<UpdateManagerChecks>(updates_);
  telemetry_ = support::TelemetryManager::create(support::TelemetryDependencies{
      .deployment = options.deployment,
      .preferences = preferences_,
      .clocks = clocks,
      .session = mtls_,
      .certificates = certificates_,
      .deviceIdentity = identity::DeviceIdentity(env, preferences_, [env] { return platform::read_platform_uuid(env); }),
      .log = log,
      .shortVersion = env.short_version,
  });
  auto telemetry = std::make_shared<TelemetryEvents>(telemetry_);

  // The VPN's session, made when the protection controller first asks for it; the post-connect
  // check needs the controller, so the controller gets it once both exist.
  vpnApi_ = std::make_shared<vpn::VpnApiClient>(
      vpn::VpnApiClient::Parts{options.deployment, mtls_, certificates_, preferences_});
  vpnKeys_ = std::make_shared<vpn::WireGuardKeyManager>(keystore_);
  const std::optional<std::filesystem::path> container = env.group_container;
  vpnSession_ = std::make_shared<vpn::SharedVpnSessionCoordinator>([this, container, clocks, &log] {
    return vpn::VpnSessionCoordinator::Parts{
        .protection = protection_,
        .api = vpnApi_,
        .keys = vpnKeys_,
        .certs = certificates_,
        .core = corePolicy_,
        .container = container,
        .clocks = clocks,
        .makePathMonitor = [] { return std::make_shared<SystemNetworkPath>(); },
        .log = log,
    };
  });
  auto postConnectCheck = std::make_shared<LatePostConnectCheck>();

  protection::ProtectionManager::Dependencies deps;
  deps.tunnels = tunnels_;
  deps.notifications = notifications_;
  deps.rootTrust = rootTrust;
  deps.vpnSession = vpnSession_;
  deps.postConnectCheck = postConnectCheck;
  deps.systemExtensions = systemExtensionManager_;
  deps.alerts = alerts_;
  deps.preferences = &preferences_;
  deps.bus = &bus_;
  deps.crossProcess = &crossProcess_;
  deps.log = &log;
  deps.clocks = clocks;
  // Resolver steering is reported only when the real host was started with "--steer-resolver".
  deps.steersResolver = realTunnel && options.steerResolver;
  protection_ = protection::ProtectionManager::create(std::move(deps));
  *problemsTo = protection_;
  auto launchProtection = std::make_shared<ProtectionLaunchAdapter>(protection_);
  sentinel_ = vpn::PostConnectSentinel::create({.protection = protection_,
                                                .session = vpnSession_,
                                                .resolver = std::make_shared<platform::SystemHostResolver>(),
                                                .preferences = preferences_,
                                                .clocks = clocks,
                                                .log = log,
                                                .sentinelHost = options.deployment.vpnSentinelHost});
  postConnectCheck->target = sentinel_;
  vpnRoad_ = vpn::VpnConnectRoad::create({.protection = protection_,
                                          .session = vpnSession_,
                                          .api = vpnApi_,
                                          .keys = vpnKeys_,
                                          .certs = certificates_,
                                          .core = corePolicy_,
                                          .preferences = preferences_,
                                          .clocks = clocks,
                                          .log = log});
  auto vpnConnection = std::make_shared<RoadVpnConnection>(vpnRoad_);

  // Start at login, conflicting applications, uninstall.
  const std::filesystem::path program = options.program.value_or(ownProgram());
  // The autostart entry repeats the options of this run, so a start at login runs the same
  // configuration.
  loginItemService_ = std::make_shared<platform::XdgAutostartLoginItem>(
      env.home, env.bundle_identifier.value_or(std::string(V2Constants::appBundleId)), program,
      options.programArguments);
  loginItem_ = std::make_shared<protection::LoginItemPolicy>(env, loginItemService_, preferences_, notifications_, log);
  // The workspace is polled every five seconds for applications that started or ended.
  applicationWatch_ = platform::PollingApplicationWatch::create(workspace_, applicationWatchInterval);
  // The detector's scans after the watch's notices read the watch's look of the process table.
  conflicts_ = protection::ConflictingAppDetector::create(applicationWatch_->workspace(), *applicationWatch_,
                                                          notifications_, platform::listNetworkLinks);
  auto conflicts = std::make_shared<DetectorConflicts>(conflicts_);
  auto identity = std::make_shared<ClientCertIdentity>(certificates_);
  // Elevated steps of the uninstall go through pkexec; `administrator` records whether this
  // process already runs as root.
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
      .administrator = platform::runsAsRoot(),
  });

  // Support reports: the environment from this system's tools, run on a queue of their own.
  reportQueue_ = std::make_shared<platform::SerialQueue>(std::string(support::DiagnosticsCollector::reportQueueLabel));
  // The report's callbacks hold their own copies of these pointers instead of `this`, so each
  // object stays alive for as long as a callback that needs it.
  const std::shared_ptr<identity::RootCATrust> trustForReport = rootTrust_;
  const std::shared_ptr<identity::ClientCertManager> certificatesForReport = certificates_;
  auto report = std::make_shared<const support::MacEnvironmentReport>(
      support::EnvironmentSources{
          preferences_, clocks, *advisory_, *processes_,
          [trustForReport] { return trustForReport->isTrustedLocally(); },
          [certificatesForReport] { return certificatesForReport->loadIdentity() != nullptr; }},
      support::EnvironmentReportSettings::linuxTools(env, options.deployment));
  auto supportRequests = std::make_shared<support::SupportReportSender>(support::DiagnosticsDependencies{
      .alerts = alerts_,
      .log = &log,
      .preferences = &preferences_,
      .protection = protection_,
      .notifications = notifications_,
      .rootTrust = rootTrust,
      .loginItem = std::make_shared<LoginItemServiceStatus>(loginItemService_),
      .conflicts = conflicts,
      .telemetry = telemetry_,
      .report = std::move(report),
      .reportQueue = reportQueue_,
  });

  // The menu bar's services.
  menubar::MenuBarServices services;
  services.protection = protection_;
  services.notifications = notifications_;
  services.preferences = &preferences_;
  services.bus = &bus_;
  services.log = &log;
  services.clocks = clocks;
  services.urls = urls_;
  services.desktop = desktop_;
  services.alerts = alerts_;
  services.deployment = options.deployment;
  services.shortVersion = env.short_version;
  services.rootTrust = rootTrust;
  services.clientCertificates = std::make_shared<menubar::IdentityClientCertificates>(certificates_);
  services.updates = updateChecks;
  services.supportRequests = std::move(supportRequests);
  services.conflicts = conflicts;

  services.vpnRegions = std::make_shared<vpn::ApiVpnRegions>(vpnApi_, corePolicy_, log);
  services.vpn = vpnConnection;
  // The cancel callback holds the road only weakly; once the road is gone, a cancel does nothing.
  const std::weak_ptr<vpn::VpnConnectRoad> road = vpnRoad_;
  services.vpnProgress = std::make_shared<menubar::VpnProgressWindowController>(protection_, *desktop_, [road] {
    if (auto r = road.lock()) r->cancelVpnConnect();
  });

  delegate_ = AppDelegate::create(AppDelegateParts{
      .preferences = preferences_,
      .bus = bus_,
      .log = log,
      .desktop = *desktop_,
      .alerts = alerts_,
      .notifications = notifications_,
      .rejectionHook = rejectionHook_,
      .launchMenuBar = [services](std::weak_ptr<menubar::AppDelegateActions> delegate) {
        return menubar::MenuBar::launch(services, std::move(delegate));
      },
      .protection = launchProtection,
      .identity = identity,
      .rootTrust = rootTrust,
      .vpn = vpnConnection,
      .telemetry = telemetry,
      .updates = updateChecks,
      .loginItem = loginItem_,
      .conflicts = conflicts_,
      .uninstaller = uninstaller_,
      .shortVersion = env.short_version,
  });
}

// The delegate's launch sequence launches the menu bar through launchMenuBar with the services
// gathered above.
void Application::launch() { delegate_->applicationDidFinishLaunching(); }

Application::~Application() {
  platform::assert_main_actor("~Application");
  // Tasks still waiting on the main loop hold the tunnel system past this application, and with
  // it the bus it posts status changes to: its own thread must post none from now on.
  if (auto linuxTunnels = std::dynamic_pointer_cast<platform::LinuxTunnelSystem>(tunnels_)) linuxTunnels->detach();
  telemetry_->stop();
  // A support report's tools may still run on the queue, reading this application's members:
  // wait until it is idle (its jobs never wait on the main loop).
  std::promise<void> idle;
  // The serial queue runs this job only after every report job queued before it. Waiting on its
  // promise blocks the main loop until the queue is idle, and only then are the members the report
  // jobs read destroyed, in reverse order of declaration.
  reportQueue_->post([&idle] { idle.set_value(); });
  idle.get_future().wait();
}

}  // namespace norvale::app
