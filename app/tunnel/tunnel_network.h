// TunnelNetwork: the tunnel host's changes to the machine's network, made with the system's own
// tools run by path with argument vectors only (never a shell string):
//
//   configureTunnel(if)   the tunnel's addresses 10.0.0.2/32 (and fd00::2/128) on the interface,
//                         up with MTU 1500, and the routes of the tunnel DNS addresses
//                         10.255.255.254 (and fd00::ff:fe) into it. The IPv6 half is optional
//                         (a machine without IPv6 keeps the IPv4 half); its routes leave with
//                         the interface, which goes when the host closes it.
//   steerResolver(if)     asks systemd-resolved (resolvectl) to send every name to the tunnel's
//                         DNS address on that link; revertResolver(if) undoes it. No file of the
//                         system is ever rewritten.
//   startWireGuard(cfg)   the kernel's WireGuard through `ip` and `wg`: an interface
//                         "norvale-wg", its key and peers (the private and preshared keys go
//                         to `wg` in 0600 files of the host's folder, removed right after, never
//                         in an argument or a log line), its addresses and the peers' routes —
//                         a default route through a table of its own with the fwmark rules, so
//                         the tunnel's own packets still leave by the physical network.
//                         stopWireGuard() removes the interface and those rules.
// Tools are looked up in /usr/sbin, /sbin, /usr/bin and /bin of the system root; a step whose
// tool is missing fails with a text that names it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/process_runner.h"
#include "support/support_log.h"
#include "tunnel/wireguard_config.h"

namespace norvale::app::tunnel {

struct NetworkTools {
  std::optional<std::filesystem::path> ip;
  std::optional<std::filesystem::path> wg;
  std::optional<std::filesystem::path> resolvectl;
  static NetworkTools locate(const platform::AppEnvironment& env);
};

class TunnelNetwork {
 public:
  static constexpr std::string_view wireGuardInterface = "norvale-wg";
  static constexpr std::string_view wireGuardTable = "51820";

  TunnelNetwork(platform::ProcessRunner& runner, NetworkTools tools, std::filesystem::path secretsFolder,
                support::SupportLogBuffer* log)
      : runner_(runner), tools_(std::move(tools)), secretsFolder_(std::move(secretsFolder)), log_(log) {}

  // None on success, else why not.
  std::optional<std::string> configureTunnel(const std::string& interface);
  std::optional<std::string> steerResolver(const std::string& interface);
  void revertResolver(const std::string& interface);
  std::optional<std::string> startWireGuard(const WireGuardConfig& config);
  void stopWireGuard();

 private:
  // Runs the tool with the arguments; on failure the reason (with the tool's own words).
  std::optional<std::string> run(const std::optional<std::filesystem::path>& tool, std::string_view name,
                                 std::vector<std::string> arguments);

  platform::ProcessRunner& runner_;
  NetworkTools tools_;
  std::filesystem::path secretsFolder_;
  support::SupportLogBuffer* log_;
  std::vector<std::string> defaultRouteFamilies_;  // "-4", "-6": rules to remove at the stop
  bool wireGuardUp_ = false;
};

}  // namespace norvale::app::tunnel
