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
//   startWireGuard(cfg)   WireGuard through `ip` and `wg`: an interface of this host's own name
//                         (WireGuardNames), its key and peers (the private and preshared keys go
//                         to `wg` in 0600 files of the host's folder, removed right after, never
//                         in an argument or a log line), its addresses and the peers' routes —
//                         a default route through a table of its own with the fwmark rules, so
//                         the tunnel's own packets still leave by the physical network. The
//                         kernel's WireGuard comes first; where the kernel has no driver for it,
//                         wireguard-go makes the interface (a daemon that ends with its link) and
//                         the same `wg` commands configure it. Whatever an earlier host of the
//                         same folder left behind goes first. stopWireGuard() removes the
//                         interface (ending wireguard-go) and those rules; so does the destructor.
//   removeWireGuardLeftovers()  the interface, fwmark rules and table of this host's names,
//                         as a host of this folder ended by SIGKILL or a crash leaves them. The
//                         caller holds the folder's host lock, so no running host owns them.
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
  std::optional<std::filesystem::path> wireguardGo;  // the userspace WireGuard
  static NetworkTools locate(const platform::AppEnvironment& env);
};

// The WireGuard names of the host of one state folder. wireguard-go's control socket
// (/var/run/wireguard/<interface>.sock) is shared by every network namespace, and two hosts
// (two users, two test runs) may share a network: each folder gets its own interface name,
// fwmark and routing table, so no host ever configures or removes another's.
struct WireGuardNames {
  static constexpr std::string_view prefix = "norvale-wg";
  std::string interface;  // the prefix and 5 hex digits of the folder's hash (15 bytes, the limit)
  std::string table;      // the routing table, also the fwmark of the tunnel's own packets
  static WireGuardNames forStateFolder(const std::filesystem::path& folder);
};

// Whether ip's words on a refused "link add … type wireguard" say the kernel has no WireGuard
// (then wireguard-go may stand in), not that the link itself cannot be (a taken name, no right).
bool kernelLacksWireGuard(std::string_view ipError);

// What wireguard-go said went wrong, from its output: its log lines without their level, name and
// time, and never the banner it prints first. Empty when it said nothing else.
std::string wireGuardGoReason(std::string_view output);

class TunnelNetwork {
 public:
  // `stateFolder`: the host's own folder; the key files live there a moment, and the WireGuard
  // names come from it.
  TunnelNetwork(platform::ProcessRunner& runner, NetworkTools tools, std::filesystem::path stateFolder,
                support::SupportLogBuffer* log)
      : runner_(runner),
        tools_(std::move(tools)),
        secretsFolder_(std::move(stateFolder)),
        names_(WireGuardNames::forStateFolder(secretsFolder_)),
        log_(log) {}
  ~TunnelNetwork() { stopWireGuard(); }
  TunnelNetwork(const TunnelNetwork&) = delete;
  TunnelNetwork& operator=(const TunnelNetwork&) = delete;

  const WireGuardNames& wireGuardNames() const { return names_; }

  // None on success, else why not.
  std::optional<std::string> configureTunnel(const std::string& interface);
  std::optional<std::string> steerResolver(const std::string& interface);
  void revertResolver(const std::string& interface);
  std::optional<std::string> startWireGuard(const WireGuardConfig& config);
  void stopWireGuard();
  void removeWireGuardLeftovers();

 private:
  platform::ProcessResult runTool(const std::filesystem::path& tool, const std::vector<std::string>& arguments);
  // Runs the tool with the arguments; on failure the reason (with the tool's own words).
  std::optional<std::string> run(const std::optional<std::filesystem::path>& tool, std::string_view name,
                                 std::vector<std::string> arguments);
  // Makes the interface, the kernel's first; none on success, else which one failed and why.
  std::optional<std::string> makeWireGuardLink();
  std::optional<std::string> configureWireGuard(const WireGuardConfig& config);

  platform::ProcessRunner& runner_;
  NetworkTools tools_;
  std::filesystem::path secretsFolder_;
  WireGuardNames names_;
  support::SupportLogBuffer* log_;
  std::vector<std::string> defaultRouteFamilies_;  // "-4", "-6": rules to remove at the stop
  bool wireGuardUp_ = false;
  std::string_view implementation_;  // of the running WireGuard, for its errors
};

}  // namespace norvale::app::tunnel
