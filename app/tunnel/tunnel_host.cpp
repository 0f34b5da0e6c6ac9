#include "tunnel/tunnel_host.h"

#include <arpa/inet.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "core_binding.h"
#include "identity/core_identity_hooks.h"
#include "identity/pem.h"
#include "platform/bytes.h"
#include "platform/capabilities.h"
#include "platform/cross_process_notifier.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/linux_tunnel_system.h"
#include "platform/operating_system.h"
#include "platform/path_monitor.h"
#include "platform/preferences.h"
#include "platform/provider_socket.h"
#include "platform/runtime.h"
#include "platform/secure_folder.h"
#include "platform/signals.h"
#include "platform/spawned_process.h"
#include "platform/system_log.h"
#include "platform/tun_device.h"
#include "platform/url.h"
#include "protection/path_relay.h"
#include "support/support_log.h"
#include "support/tls_interception_advisory.h"
#include "tunnel/core_values.h"
#include "tunnel/host_delegate.h"
#include "tunnel/host_identity.h"
#include "tunnel/host_messages.h"
#include "tunnel/tunnel_network.h"
#include "tunnel/wireguard_config.h"
#include "v2_constants.h"

#ifndef NORVALE_APP_VERSION
#define NORVALE_APP_VERSION "0.0.0"
#endif

namespace norvale::app::tunnel {

using namespace std::chrono_literals;

namespace {

bool isIp(std::string_view text, int family) {
  unsigned char bytes[16];
  return text.size() < INET6_ADDRSTRLEN && inet_pton(family, std::string(text).c_str(), bytes) == 1;
}

// What keeps a --resolver text from being one of the core's resolvers, or nothing: an IP address
// with an optional port ("192.0.2.53", "192.0.2.53:853", "2001:db8::53", "[2001:db8::53]",
// "[2001:db8::53]:853"). The core resolves no names, and ignores what it cannot read.
std::optional<std::string> resolverProblem(std::string_view text) {
  std::string_view port;
  bool hasPort = false;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || !isIp(text.substr(1, close - 1), AF_INET6)) {
      return std::string("not an IP address (with an optional port); names are not resolved");
    }
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') {
      return std::string("not an IP address (with an optional port); names are not resolved");
    }
    hasPort = !rest.empty();
    if (hasPort) port = rest.substr(1);
  } else if (isIp(text, AF_INET) || isIp(text, AF_INET6)) {
    return std::nullopt;
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || !isIp(text.substr(0, colon), AF_INET)) {
      return std::string("not an IP address (with an optional port); names are not resolved");
    }
    hasPort = true;
    port = text.substr(colon + 1);
  }
  if (!hasPort) return std::nullopt;
  if (port.empty()) return std::string("no port after the ':'");
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9' || value > 65535) return "port " + std::string(port) + " is not one from 1 to 65535";
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return "port " + std::string(port) + " is not one from 1 to 65535";
  return std::nullopt;
}

// What keeps a name from naming a network interface, or nothing: the kernel takes at most 15
// bytes, no '/', ':' or white space, not "." or "..", and one "%d" at most, for a number it picks.
std::optional<std::string> interfaceNameProblem(std::string_view name) {
  if (name.size() > 15) return std::to_string(name.size()) + " bytes, more than 15";
  if (name == "." || name == "..") return std::string("not a name an interface may have");
  for (char c : name) {
    if (c == '/' || c == ':' || std::isspace(static_cast<unsigned char>(c))) {
      char shown[16];
      if (c == ' ' || c == '/' || c == ':') {
        std::snprintf(shown, sizeof shown, "'%c'", c);
      } else {
        std::snprintf(shown, sizeof shown, "'\\x%02X'", static_cast<unsigned char>(c));
      }
      return std::string(shown) + " is not allowed in an interface name";
    }
  }
  const size_t percent = name.find('%');
  if (percent != std::string_view::npos &&
      (name.substr(percent, 2) != "%d" || name.find('%', percent + 1) != std::string_view::npos)) {
    return std::string("'%' is allowed only in one \"%d\", for a number the system picks");
  }
  return std::nullopt;
}

}  // namespace

std::variant<TunnelHostArguments, std::string> parseTunnelHostArguments(const std::vector<std::string>& args) {
  TunnelHostArguments out;
  bool haveState = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size() || args[i + 1].empty()) return std::nullopt;
      return args[++i];
    };
    if (a == "--steer-resolver") {
      out.steerResolver = true;
      continue;
    }
    if (a == "--help") {
      out.help = true;
      return out;
    }
    // An argument that is no option is unknown, whether a value follows or not.
    bool known = false;
    for (std::string_view option :
         {"--state-dir", "--notify-dir", "--resolver", "--ca-file", "--interface", "--app-state"}) {
      known = known || a == option;
    }
    if (!known) return "unknown argument " + a;
    const std::optional<std::string> v = value();
    if (!v) return a + " needs a value";
    if (a == "--state-dir") {
      out.stateDir = *v;
      haveState = true;
    } else if (a == "--notify-dir") {
      out.notifyDir = *v;
    } else if (a == "--resolver") {
      if (const auto why = resolverProblem(*v)) return "--resolver " + *v + ": " + *why;
      out.resolvers.push_back(*v);
    } else if (a == "--ca-file") {
      out.caFile = *v;
    } else if (a == "--interface") {
      if (const auto why = interfaceNameProblem(*v)) return "--interface " + *v + ": " + *why;
      out.interfaceName = *v;
    } else if (a == "--app-state") {
      out.appState = *v;
      if (!out.appState->is_absolute()) return std::string("--app-state must be an absolute path");
    } else {
      return "unknown argument " + a;
    }
  }
  if (!haveState) return std::string("--state-dir is required");
  if (!out.stateDir.is_absolute()) return std::string("--state-dir must be an absolute path");
  return out;
}

namespace {

// Lines that matter go to the support log and to standard error (the host's log file).
class HostLog {
 public:
  explicit HostLog(support::SupportLogBuffer& log) : log_(log) {}
  void info(const std::string& m) { say("info", m); }
  void warn(const std::string& m) { say("warning", m); }
  void error(const std::string& m) { say("error", m); }

 private:
  void say(std::string_view level, const std::string& m) {
    log_.log(level, "Tunnel", m);
    std::lock_guard lock(mu_);
    std::cerr << "norvale-tunnel: " << level << ": " << m << std::endl;
  }
  support::SupportLogBuffer& log_;
  std::mutex mu_;
};

std::vector<platform::Bytes> pinnedRoots(const TunnelHostArguments& arguments, const platform::AppEnvironment& env) {
  if (!arguments.caFile) return identity::bundledRootCADer(env);
  const std::optional<std::string> text = platform::read_file(*arguments.caFile, 1 << 20);
  return text ? identity::pemToDer(*text) : std::vector<platform::Bytes>{};
}

std::optional<platform::LockedFile> takeHostLock(const std::filesystem::path& folder) {
  // The application looks at the lock for a moment now and then: a few tries ride over that.
  for (int attempt = 0; attempt < 20; ++attempt) {
    platform::LockedFile::Attempt a = platform::LockedFile::try_lock(platform::TunnelHostFiles::lock(folder), 0600);
    if (a.outcome == platform::LockedFile::Outcome::acquired) return std::move(a.file);
    if (a.outcome == platform::LockedFile::Outcome::unavailable) return std::nullopt;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

}  // namespace

int runTunnelHost(const TunnelHostArguments& arguments, std::string_view startOptions) {
  // The system's own programs (ip, wg, resolvectl) are always the real ones; what the application
  // keeps lies under its chosen state folder when it has one.
  const platform::AppEnvironment system =
      platform::AppEnvironment::production(std::string(V2Constants::appGroupIdentifier));
  platform::AppEnvironment env =
      arguments.appState
          ? platform::AppEnvironment::production_under(*arguments.appState, std::string(V2Constants::appGroupIdentifier))
          : system;
  env.bundle_identifier = std::string(V2Constants::extensionBundleId);
  env.short_version = NORVALE_APP_VERSION;
  const std::shared_ptr<const platform::Clocks> clocks = platform::system_clocks();
  const DeploymentSettings deployment;

  // Capabilities first: nothing below needs more than CAP_NET_ADMIN.
  const std::optional<std::string> capabilityProblem = platform::keepOnlyNetAdmin();

  if (!platform::SecureFolder(arguments.stateDir).open(true).session) {
    std::cerr << "norvale-tunnel: the state folder " << arguments.stateDir << " is missing, unsafe or not ours\n";
    return 2;
  }
  auto systemLog = std::make_shared<platform::SyslogSystemLog>(std::string(V2Constants::extensionBundleId), "tunnel");
  support::SupportLogBuffer supportLog(arguments.stateDir / "log", clocks, systemLog);
  HostLog log(supportLog);
  if (capabilityProblem) log.warn("capabilities left as they were: " + *capabilityProblem);

  std::optional<platform::LockedFile> lock = takeHostLock(arguments.stateDir);
  if (!lock) {
    log.error("another tunnel host runs in " + arguments.stateDir.string());
    return 2;
  }
  const std::optional<platform::TunnelOptions> options =
      startOptions.empty() ? platform::TunnelOptions{} : platform::decodeTunnelOptions(startOptions);
  if (!options) {
    log.error("the start options do not read");
    return 2;
  }
  bool warningCaTrusted = false;
  std::optional<std::string> wgConfig;
  if (const auto it = options->find(V2Constants::warningCaTrustedOptionKey); it != options->end()) {
    if (const bool* b = std::get_if<bool>(&it->second)) warningCaTrusted = *b;
  }
  if (const auto it = options->find(V2Constants::wgConfigOptionKey); it != options->end()) {
    if (const std::string* s = std::get_if<std::string>(&it->second)) wgConfig = *s;
  }

  // ---- the network: first whatever a host of this folder ended by a signal or a crash left
  // (its WireGuard routes would swallow the traffic of this one), then the tunnel interface
  platform::PosixProcessRunner runner;
  TunnelNetwork network(runner, NetworkTools::locate(system), arguments.stateDir, &supportLog);
  network.removeWireGuardLeftovers();
  std::string tunError;
  std::unique_ptr<platform::TunDevice> tun = platform::TunDevice::open(arguments.interfaceName, tunError);
  if (!tun) {
    log.error(tunError);
    return 3;
  }
  if (const auto error = network.configureTunnel(tun->name())) {
    log.error("the tunnel cannot be configured: " + *error);
    return 4;
  }
  log.info("tunnel " + tun->name() + " up, DNS at " + std::string(V2Constants::tunnelDnsSinkV4));

  VpnCondition vpn;
  std::optional<std::string> vpnProblem;
  if (wgConfig) {
    vpn.requested = true;
    const std::optional<WireGuardConfig> config = parseWireGuardConfig(*wgConfig);
    vpnProblem = config ? network.startWireGuard(*config)
                        : std::optional<std::string>("the WireGuard configuration does not read");
    vpn.up = !vpnProblem;
    if (vpnProblem) log.error("the VPN cannot start: " + *vpnProblem);
  }
  bool steered = false;
  std::optional<std::string> unsteered;
  if (arguments.steerResolver) {
    const auto error = network.steerResolver(tun->name());
    steered = !error;
    if (error) {
      // DNS sent to the tunnel is still filtered, but nothing on the machine sends it there.
      const std::string sink(V2Constants::tunnelDnsSinkV4);
      unsteered = "the system's resolver was not steered to the tunnel (" + *error + "): only names sent to " + sink +
                  " are filtered, so this machine is not protected until its resolver is systemd-resolved or "
                  "points at " + sink;
      log.warn(*unsteered);
    }
  }

  // ---- identity: the keychain of the application's user
  platform::FilePreferencesStore preferences(
      env.preferences, [&supportLog](const std::string& line) { supportLog.warn("Preferences", line); });
  support::TlsInterceptionAdvisory advisory(preferences, clocks, supportLog);
  const HostKeychain keychain = openHostKeychain(env, deployment, preferences, clocks, supportLog);

  // ---- the core
  const std::optional<platform::Url> api = platform::Url::parse(deployment.apiOrigin);
  CoreConfig config;
  config.anycastServers = arguments.resolvers;
  if (config.anycastServers.empty()) {
    config.anycastServers.assign(deployment.anycastServers.begin(), deployment.anycastServers.end());
  }
  config.discoveryDomain = deployment.discoveryDomain;
  config.clientCertDer = keychain.certificate;
  config.persistDir = (arguments.stateDir / "core").string();
  if (!platform::is_valid_utf8(config.persistDir)) {
    log.error("the core keeps no identity files: the path of its folder is not UTF-8: " +
              platform::utf8_lossy(config.persistDir));
    config.persistDir.clear();
  }
  config.platform = CorePlatform::macos;
  config.caCertsDer = pinnedRoots(arguments, env);
  config.deviceId = keychain.deviceId;
  config.appVersion = NORVALE_APP_VERSION;
  config.osVersion = platform::operatingSystemVersionString();
  config.apiHost = api ? api->host() : "";
  config.warningCaTrusted = warningCaTrusted;
  if (config.caCertsDer.empty()) log.warn("no pinned root: the encrypted resolvers cannot be used");

  platform::FolderNotifier notifier(arguments.notifyDir.value_or(env.runtime / "notifications"));
  std::mutex stateMu;
  std::string postedState;
  std::shared_ptr<HostShellDelegate> delegate;
  // The core's threads tell the relay of a fall to fail-open while the main thread may be taking
  // it down: both sides reach it only under relayMu, and it is destroyed outside that lock (its
  // queue may still be calling the core, whose threads may be waiting for relayMu).
  std::mutex relayMu;
  std::unique_ptr<protection::PathRelay> relay;
  // Posts the cross-process notification when the name the host reports changed.
  const auto announce = [&] {
    const std::string name(extensionStateName(delegate->lastState(), vpn));
    {
      std::lock_guard guard(stateMu);
      if (name == postedState) return;
      postedState = name;
    }
    notifier.post(V2Constants::stateChangedDarwinNotification);
  };

  platform::TunDevice* device = tun.get();
  delegate = std::make_shared<HostShellDelegate>(HostShellDelegate::Parts{
      .packetSink = [device](const Bytes& packet) { device->write(packet); },
      .values = std::make_shared<CoreValueStore>(arguments.stateDir / "core-values"),
      .hooks = std::make_shared<identity::CoreIdentityHooks>(keychain.manager),
      .stateChanged =
          [&] {
            announce();
            if (delegate->lastState() != ProtectionState::failOpen) return;
            std::lock_guard guard(relayMu);
            if (relay) relay->noteFailOpen();  // only queues the news: never waits under the lock
          },
      .log = &supportLog,
  });
  if (vpnProblem) delegate->note("vpn.unavailable", "the VPN cannot start: " + *vpnProblem, ShellBootClock::nowMs());
  // The application asks for this once per start: its own log and the person's report say it.
  if (unsteered) delegate->note("resolver.unsteered", *unsteered, ShellBootClock::nowMs());

  const std::shared_ptr<CoreBinding> core = CoreFactory::makeCore(config, delegate);
  const HostMessages messages(HostMessages::Parts{core, delegate, vpn, &supportLog});
  core->setMode(vpn.up ? CoreMode::fullVpnActive : CoreMode::dnsOnly);
  core->setProtectionEnabled(true);

  // ---- the network path, the packets, the identity ticks, the socket
  std::set<std::string> ownAddresses;
  for (const std::string_view a : V2Constants::ownTunAddresses.items) ownAddresses.emplace(a);
  {
    auto made = std::make_unique<protection::PathRelay>(protection::PathRelay::Parts{
        .core = core,
        .ownTunAddresses = ownAddresses,
        .monitor = std::make_shared<platform::SystemPathMonitor>(),
        .advisory = &advisory,
        .probe = {.probeURL = deployment.portalProbeURL, .vendorDomain = deployment.vendorDomain},
        .clocks = clocks,
    });
    std::lock_guard guard(relayMu);
    relay = std::move(made);
  }
  relay->start();  // only this thread ever replaces or destroys it

  std::thread pump([device, core] {
    while (const std::optional<std::vector<uint8_t>> packet = device->read()) core->submitPacket(*packet);
  });

  // Adopts the application's certificate, then ticks (an enrolled device only).
  std::optional<HostIdentity> hostIdentity(std::in_place, HostIdentity::Parts{
      .core = core,
      .deviceId = keychain.deviceId,
      .certificate = keychain.certificate,
      .apiHost = config.apiHost,
      .tickStamp = V2Constants::coreIdentityTickStampURL(env),
      .lookup = {},
      .clocks = clocks,
  });

  // The pid file before the socket: whoever sees the socket answer can also stop the host.
  const std::filesystem::path pidFile = platform::TunnelHostFiles::pid(arguments.stateDir);
  platform::write_file_atomically(pidFile, std::to_string(platform::currentProcessId()) + "\n", 0600);
  platform::ProviderSocketServer server;
  const std::filesystem::path socketPath = platform::TunnelHostFiles::socket(arguments.stateDir);
  if (const auto error = server.start(socketPath, [&](const Bytes& m) { return messages.handle(m); })) {
    log.error("the provider-message socket cannot be opened: " + *error);
  }
  announce();
  log.info("protecting: state " + messages.stateName());

  // ---- until asked to stop
  platform::RealMainLoop loop;
  platform::TerminationSignals signals([&](int signal) {
    loop.post([&, signal] {
      log.info("stopping on signal " + std::to_string(signal));
      loop.stop();
    });
  });
  loop.run();

  server.stop();
  std::unique_ptr<protection::PathRelay> stoppingRelay;
  {
    std::lock_guard guard(relayMu);
    stoppingRelay = std::move(relay);
  }
  stoppingRelay.reset();
  hostIdentity->stopTicks();
  device->cancel();
  pump.join();
  core->shutdown();  // ends the waits of an identity tick in progress before its queue is joined
  hostIdentity.reset();
  if (steered) network.revertResolver(tun->name());
  tun.reset();  // the interface goes, and its routes with it
  network.stopWireGuard();
  std::error_code ec;
  std::filesystem::remove(pidFile, ec);
  {
    std::lock_guard guard(stateMu);
    postedState.clear();
  }
  notifier.post(V2Constants::stateChangedDarwinNotification);
  log.info("stopped");
  supportLog.flush();
  return 0;
}

}  // namespace norvale::app::tunnel
