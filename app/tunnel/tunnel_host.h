// The tunnel host: the program (norvale-tunnel) that hosts a core object for the application, as
// the platform's packet-tunnel extension does elsewhere. It reaches the core only through the
// binding (CoreFactory, NativeCoreAdapter).
//
// Run by the application's Linux TunnelSystem with "--state-dir <folder>" and the start options
// as a JSON object on standard input ("warningCaTrusted", "wgConfig"); it needs CAP_NET_ADMIN
// (root, or the file capability) and keeps only that. In order it:
//   1. takes the folder's lock "host.lock" (one host at a time) in its owner-only state folder;
//   2. removes what a host of this folder ended by a signal or a crash left of its WireGuard;
//      opens a TUN interface, gives it the tunnel's addresses and routes the tunnel DNS addresses
//      into it; with "wgConfig", brings up WireGuard, the kernel's or else wireguard-go (or
//      reports "error": the VPN cannot start without ip, wg and one of them); with
//      --steer-resolver, asks systemd-resolved to send every name to the tunnel (never by
//      rewriting system files); where it cannot (no resolvectl), it notes "resolver.unsteered"
//      with the reason and what to do among its events, for the application to ask;
//   3. creates the core (resolvers, pinned roots, the client certificate of the keychain, the
//      identity callbacks through the keychain hooks, its values persisted in "core-values"),
//      hands it every packet read from the interface and writes every reply packet back;
//   4. runs the network-path relay and its captive-portal probe against the core, the identity
//      ticks (hourly, stamping "identity_driver_tick"), and the provider-message socket
//      "host.sock"; writes "host.pid"; posts "com.norvale.Norvale.stateChanged" whenever the state
//      it reports changes;
//   5. on SIGTERM (or SIGINT, SIGHUP) stops the socket, the relay and the reads, shuts the core
//      down, closes the interface (its addresses and routes go with it), undoes the resolver
//      steering and WireGuard, removes its pid file and posts the notification once more.
// Exit status: 0 after a stop, 2 for bad arguments or options, or another host running, 3 when
// the TUN interface cannot be made, 4 when it cannot be configured; 128 + the signal's number
// when such a signal comes while the start options are still being read (nothing has started).
// At a terminal, the program first says on standard error that it reads them there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace norvale::app::tunnel {

struct TunnelHostArguments {
  std::filesystem::path stateDir;
  std::optional<std::filesystem::path> notifyDir;  // default: the user's runtime "notifications"
  std::vector<std::string> resolvers;              // --resolver (repeated); default: the vendor's
  std::optional<std::filesystem::path> caFile;     // PEM roots; default: the bundled root
  std::string interfaceName = "norvale%d";
  bool steerResolver = false;
  // The application's chosen state folder (norvale-app --state): the host's view of the
  // application's folders (keychain, preferences, identity) lies under it, as the application's
  // own does; none: the real system's.
  std::optional<std::filesystem::path> appState;
  bool help = false;  // --help: the usage is asked for, and nothing else is read
};

// "--state-dir DIR" (required), "--notify-dir DIR", "--resolver ADDR[:PORT]" (an IP address, an
// IPv6 one in brackets when a port follows), "--ca-file FILE", "--interface NAME" (a name the
// kernel takes), "--steer-resolver", "--app-state DIR" (absolute), or "--help" (which ends the
// reading); anything else: why not, naming the argument.
std::variant<TunnelHostArguments, std::string> parseTunnelHostArguments(const std::vector<std::string>& args);

// Runs until a termination signal; the exit status. Termination signals must already be blocked.
int runTunnelHost(const TunnelHostArguments& arguments, std::string_view startOptions);

}  // namespace norvale::app::tunnel
