/*
 * Runs the system's ip, wg and resolvectl, and wireguard-go where the kernel lacks WireGuard, to
 * set up and take down the host's networking. That covers the TUN interface's addresses and DNS
 * routes, resolver steering through systemd-resolved, and a WireGuard interface whose name and
 * table both derive from the state folder. Each command goes through run, which returns nullopt on
 * success and otherwise a one-line reason, including for a tool that was not found. startWireGuard
 * records what it made in wireGuardUp_, implementation_ and defaultRouteFamilies_, and
 * stopWireGuard undoes exactly that. removeWireGuardLeftovers clears the same names while no
 * WireGuard of this object is up.
 */
#include "tunnel/tunnel_network.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "platform/files.h"
#include "v2_constants.h"

namespace norvale::app::tunnel {

namespace {

// Searches the four folders in this order and returns the first candidate that is a regular file
// with at least one execute bit. std::filesystem::status follows symlinks, so a link to an
// executable counts. A status error skips the folder.
std::optional<std::filesystem::path> findTool(const platform::AppEnvironment& env, std::string_view name) {
  for (const char* folder : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    const std::filesystem::path candidate = env.system_path(std::filesystem::path(folder) / name);
    std::error_code ec;
    const auto status = std::filesystem::status(candidate, ec);
    const auto exec = std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                      std::filesystem::perms::others_exec;
    const bool executable = (status.permissions() & exec) != std::filesystem::perms::none;
    if (!ec && std::filesystem::is_regular_file(status) && executable) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::string family(std::string_view address) { return address.find(':') != std::string_view::npos ? "-6" : "-4"; }

// Strips only trailing newlines and spaces; a "\r" or a tab at the end stays.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Lowers ASCII A–Z only, so other bytes, UTF-8 included, pass through unchanged.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

constexpr std::string_view kernelWireGuard = "the kernel's WireGuard";
constexpr std::string_view userspaceWireGuard = "wireguard-go";

}  // namespace

// A missing tool stays nullopt, and run later reports it as "<name> not found".
NetworkTools NetworkTools::locate(const platform::AppEnvironment& env) {
  return {findTool(env, "ip"), findTool(env, "wg"), findTool(env, "resolvectl"), findTool(env, "wireguard-go")};
}

// Hashes the lexically normalized path text, so one folder always gets the same interface name and
// table, across runs too.
WireGuardNames WireGuardNames::forStateFolder(const std::filesystem::path& folder) {
  uint32_t hash = 2166136261u;  // FNV-1a: stable across builds and runs, unlike std::hash
  std::filesystem::path normal = folder.lexically_normal();
  // lexically_normal keeps "a/b/" with an empty filename; taking the parent gives "a/b", so both
  // spellings hash alike.
  if (!normal.has_filename() && normal.has_parent_path()) normal = normal.parent_path();  // "a/b/" is "a/b"
  for (const char c : normal.string()) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  // Folds the high bits into the low 20, which gives five hex digits. For example, n = 0x00001
  // gives prefix + "00001" and the decimal table text "1315962881".
  const uint32_t n = (hash ^ (hash >> 20)) & 0xFFFFF;
  static constexpr char hex[] = "0123456789abcdef";
  std::string interface(prefix);
  for (int shift = 16; shift >= 0; shift -= 4) interface += hex[(n >> shift) & 0xF];
  // Tables and marks from 0x4e700000 up, clear of the small ones the system and other tools use.
  return {interface, std::to_string(0x4e700000u | n)};
}

// Compares case-insensitively, so "Error: Unknown device type." matches. Any other ip failure
// counts as a real error, not a missing kernel module.
bool kernelLacksWireGuard(std::string_view ipError) {
  const std::string text = lowered(ipError);
  return text.find("unknown device type") != std::string::npos || text.find("not supported") != std::string::npos;
}

// Keeps each non-empty line of wireguard-go's output without its level tag, "(name) ", date and
// time, and joins the lines with "; ". An empty result means nothing readable was found.
std::string wireGuardGoReason(std::string_view output) {
  std::string reason;
  for (size_t at = 0; at < output.size();) {
    // A last line without a newline gets npos, which is capped at the size; at then passes the
    // size and the loop ends.
    const size_t end = std::min(output.find('\n', at), output.size());
    std::string_view line = output.substr(at, end - at);
    at = end + 1;
    // Its log lines read "ERROR: (name) 2026/01/02 03:04:05 Failed to …".
    for (const std::string_view level : {"ERROR: ", "DEBUG: "}) {
      if (!line.starts_with(level)) continue;
      line.remove_prefix(level.size());
      // When no ") " follows, npos + 2 wraps to 1 and only the "(" is removed.
      if (line.starts_with("(")) line.remove_prefix(std::min(line.size(), line.find(") ") + 2));
      // Then the date ("2026/01/02 ") and the time ("03:04:05 ").
      if (line.size() > 11 && line[4] == '/' && line[10] == ' ') line.remove_prefix(11);
      if (line.size() > 9 && line[2] == ':' && line[8] == ' ') line.remove_prefix(9);
      break;
    }
    // The banner is a box drawn with characters that all begin with the byte 0xE2.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty() || static_cast<unsigned char>(line.front()) == 0xE2) continue;
    reason += (reason.empty() ? "" : "; ") + std::string(line);
  }
  return reason;
}

// Passes the tool path and the arguments as argv directly, with no shell, a 10-second deadline and
// 64 KiB of output at most. Callers that must read the output use this; the others use run.
platform::ProcessResult TunnelNetwork::runTool(const std::filesystem::path& tool,
                                               const std::vector<std::string>& arguments) {
  platform::ProcessRequest request;
  request.argv = {tool.string()};
  request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
  request.deadline = std::chrono::seconds(10);
  request.max_output_bytes = 64 * 1024;
  return runner_.run(request);
}

// Success is only a started process that exited 0. The reason names the tool by the given name,
// not its path, for example "ip link add dev X type wireguard: exit status 2 (Error: Unknown
// device type.)".
std::optional<std::string> TunnelNetwork::run(const std::optional<std::filesystem::path>& tool, std::string_view name,
                                              std::vector<std::string> arguments) {
  if (!tool) return std::string(name) + " not found";
  const platform::ProcessResult result = runTool(*tool, arguments);
  if (result.started && result.exit_status == 0) return std::nullopt;
  std::string command = std::string(name);
  for (const std::string& a : arguments) command += " " + a;
  // A run that was not started gives the runner's error. A timeout comes next, then a recorded
  // exit status; no exit status at all means a signal ended it.
  const std::string why = !result.started      ? result.error
                          : result.timed_out   ? std::string("timed out")
                          : result.exit_status ? "exit status " + std::to_string(*result.exit_status)
                                               : std::string("ended by a signal");
  return command + ": " + why + (result.err.empty() ? "" : " (" + trimmed(result.err) + ")");
}

// Every IPv4 step is required: the first failure is returned and the later steps are skipped. IPv6
// is best effort and never fails the call.
std::optional<std::string> TunnelNetwork::configureTunnel(const std::string& interface) {
  const std::string local4 = std::string(V2Constants::tunnelLocalAddress);
  const std::string local6 = std::string(V2Constants::tunnelLocalAddressV6);
  const std::string dns4 = std::string(V2Constants::tunnelDnsSinkV4);
  const std::string dns6 = std::string(V2Constants::tunnelDnsSinkV6);
  const std::string mtu = std::to_string(V2Constants::tunnelMtu);
  for (auto step : std::vector<std::vector<std::string>>{
           {"link", "set", "dev", interface, "mtu", mtu, "up"},
           {"-4", "address", "add", local4 + "/32", "dev", interface},
           {"-4", "route", "add", dns4 + "/32", "dev", interface, "src", local4},
       }) {
    if (auto error = run(tools_.ip, "ip", std::move(step))) return error;
  }
  for (auto step : std::vector<std::vector<std::string>>{
           {"-6", "address", "add", local6 + "/128", "dev", interface, "nodad"},
           {"-6", "route", "add", dns6 + "/128", "dev", interface, "src", local6},
       }) {
    // Stops at the first IPv6 failure, so the route is not attempted without its address; the
    // tunnel still counts as configured.
    if (auto error = run(tools_.ip, "ip", std::move(step))) {
      if (log_) log_->warn("Tunnel", "the tunnel has no IPv6 DNS address: " + *error);
      break;
    }
  }
  return std::nullopt;
}

// Sets the DNS servers first, then the "~." routing domain. If the domain step fails, the revert
// undoes the servers so the link is not left half-steered.
std::optional<std::string> TunnelNetwork::steerResolver(const std::string& interface) {
  if (auto error = run(tools_.resolvectl, "resolvectl",
                       {"dns", interface, std::string(V2Constants::tunnelDnsSinkV4),
                        std::string(V2Constants::tunnelDnsSinkV6)})) {
    return error;
  }
  if (auto error = run(tools_.resolvectl, "resolvectl", {"domain", interface, "~."})) {
    revertResolver(interface);
    return error;
  }
  // Older versions know no default-route setting; the "~." domain routes every name anyway.
  run(tools_.resolvectl, "resolvectl", {"default-route", interface, "true"});
  return std::nullopt;
}

// A failed revert is only logged; callers get nothing back.
void TunnelNetwork::revertResolver(const std::string& interface) {
  if (auto error = run(tools_.resolvectl, "resolvectl", {"revert", interface}); error && log_) {
    log_->warn("Tunnel", "the resolver steering was not undone: " + *error);
  }
}

// Clears leftovers before making the link; that clearing does nothing if this object's WireGuard
// is already up. A configuration error is prefixed with the implementation's name, as in
// "wireguard-go: …", and then stopWireGuard takes down everything made so far.
std::optional<std::string> TunnelNetwork::startWireGuard(const WireGuardConfig& config) {
  if (!tools_.ip || !tools_.wg) return std::string("WireGuard needs both ip and wg, and ") +
                                       (!tools_.ip ? "ip" : "wg") + " was not found";
  removeWireGuardLeftovers();
  if (auto error = makeWireGuardLink()) return error;
  // Set once the link exists and before configuring, so a failure below still lets stopWireGuard
  // delete the link and any rules already added.
  wireGuardUp_ = true;
  std::optional<std::string> error = configureWireGuard(config);
  if (error) {
    error = std::string(implementation_) + ": " + *error;
    stopWireGuard();
  }
  return error;
}

// Tries the kernel's WireGuard first and sets implementation_ to whichever one made the link. A
// kernel failure that does not look like a missing module is returned as it is, without trying
// wireguard-go.
std::optional<std::string> TunnelNetwork::makeWireGuardLink() {
  const std::optional<std::string> kernel =
      run(tools_.ip, "ip", {"link", "add", "dev", names_.interface, "type", "wireguard"});
  if (!kernel) {
    implementation_ = kernelWireGuard;
    return std::nullopt;
  }
  if (!kernelLacksWireGuard(*kernel)) return std::string(kernelWireGuard) + ": " + *kernel;
  const std::string noKernel = "the kernel has no WireGuard (" + *kernel + ")";
  if (!tools_.wireguardGo) return noKernel + " and wireguard-go was not found";
  // Without a log level it sends its daemon's output nowhere: the run ends when the interface
  // and its control socket are there, not when the daemon ends.
  platform::ProcessRequest request;
  request.argv = {tools_.wireguardGo->string(), names_.interface};
  // Runs with only a fixed PATH in its environment.
  request.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  request.deadline = std::chrono::seconds(10);
  request.max_output_bytes = 64 * 1024;
  const platform::ProcessResult result = runner_.run(request);
  if (result.started && result.exit_status == 0) {
    implementation_ = userspaceWireGuard;
    if (log_) log_->info("Tunnel", noKernel + ": wireguard-go runs " + names_.interface);
    return std::nullopt;
  }
  // Prefers the reason from wireguard-go's own log lines in both streams. When none reads, it
  // falls back to the same wording run uses.
  std::string why = wireGuardGoReason(result.out + "\n" + result.err);
  if (why.empty()) {
    why = !result.started      ? result.error
          : result.timed_out   ? std::string("timed out")
          : result.exit_status ? "exit status " + std::to_string(*result.exit_status)
                               : std::string("ended by a signal");
  }
  // A daemon that made its interface and then failed leaves it: the link goes, the daemon with it.
  run(tools_.ip, "ip", {"link", "delete", "dev", names_.interface});
  // The reason names both failures, for example "the kernel has no WireGuard (…) and wireguard-go
  // failed: …".
  return noKernel + " and " + std::string(userspaceWireGuard) + " failed: " + why;
}

// Issues one "wg set" carrying the fwmark, which is the table number, the private key and each
// peer, then the addresses, the MTU with the link up, and the routes. Each step runs only while no
// error has occurred, so the first error is the one returned.
std::optional<std::string> TunnelNetwork::configureWireGuard(const WireGuardConfig& config) {
  const std::string& wg = names_.interface;
  const std::string& table = names_.table;
  // The keys reach wg as files only this user can read, gone once wg has read them.
  std::vector<std::filesystem::path> secrets;
  const auto secretFile = [&](const std::string& key) {
    // The index comes from the count before the push, so names are unique within one call: the
    // private key is wg-0.key and the first preshared key wg-1.key.
    const std::filesystem::path file = secretsFolder_ / ("wg-" + std::to_string(secrets.size()) + ".key");
    secrets.push_back(file);
    // The path is recorded before writing, so even a partly written file is removed afterwards.
    return platform::write_file_atomically(file, key + "\n", 0600) ? std::optional(file) : std::nullopt;
  };
  std::vector<std::string> set = {"set", wg, "fwmark", table};
  std::optional<std::string> error;
  if (const auto file = secretFile(config.privateKey)) {
    set.insert(set.end(), {"private-key", file->string()});
  } else {
    // After a failed key write, wg is not run, but later keys are still written and then removed
    // with the rest.
    error = "the key file cannot be written";
  }
  for (const WireGuardPeer& peer : config.peers) {
    set.insert(set.end(), {"peer", peer.publicKey});
    if (peer.presharedKey) {
      if (const auto file = secretFile(*peer.presharedKey)) {
        set.insert(set.end(), {"preshared-key", file->string()});
      } else {
        error = "the key file cannot be written";
      }
    }
    if (peer.endpoint) set.insert(set.end(), {"endpoint", *peer.endpoint});
    if (!peer.allowedIps.empty()) {
      std::string ips;
      for (const std::string& a : peer.allowedIps) ips += (ips.empty() ? "" : ",") + a;
      set.insert(set.end(), {"allowed-ips", ips});
    }
    if (peer.persistentKeepalive) {
      set.insert(set.end(), {"persistent-keepalive", std::to_string(*peer.persistentKeepalive)});
    }
  }
  if (!error) error = run(tools_.wg, "wg", set);
  // Removes the key files whether wg ran, failed or was skipped.
  for (const auto& file : secrets) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
  }
  for (const std::string& address : config.addresses) {
    if (!error) error = run(tools_.ip, "ip", {family(address), "address", "add", address, "dev", wg});
  }
  // The MTU is 1420 when the configuration gives none.
  const std::string mtu = std::to_string(config.mtu.value_or(1420));
  if (!error) error = run(tools_.ip, "ip", {"link", "set", "dev", wg, "mtu", mtu, "up"});
  for (const WireGuardPeer& peer : config.peers) {
    for (const std::string& prefix : peer.allowedIps) {
      if (error) break;
      const std::string f = family(prefix);
      // A "/0" prefix goes into the folder's own table, reached through the rules below. Any other
      // prefix is routed on the WireGuard device directly.
      if (prefix.ends_with("/0")) {
        error = run(tools_.ip, "ip", {f, "route", "add", prefix, "dev", wg, "table", table});
        // The family is recorded before its rules are added, so stopWireGuard deletes them even if
        // the second rule fails. A later "/0" of the same family adds only its route.
        const bool firstOfFamily =
            std::find(defaultRouteFamilies_.begin(), defaultRouteFamilies_.end(), f) == defaultRouteFamilies_.end();
        if (!error && firstOfFamily) {
          defaultRouteFamilies_.push_back(f);
          // Packets without the mark, which wg puts on its own encrypted packets, look up the
          // WireGuard table. The next rule first lets main-table routes other than a default route
          // win.
          error = run(tools_.ip, "ip", {f, "rule", "add", "not", "fwmark", table, "table", table});
          // Marked with its own fwmark, so that it is told from anyone else's.
          if (!error) error = run(tools_.ip, "ip", {f, "rule", "add", "not", "fwmark", table, "table", "main",
                                                    "suppress_prefixlength", "0"});
        }
      } else {
        error = run(tools_.ip, "ip", {f, "route", "add", prefix, "dev", wg});
      }
    }
  }
  return error;
}

// Does nothing unless startWireGuard got as far as the link. Deleting the link also takes the
// routes on that device; rule deletions are attempted for each recorded family without logging
// failures.
void TunnelNetwork::stopWireGuard() {
  if (!wireGuardUp_) return;
  wireGuardUp_ = false;
  // Deleting the link also ends wireguard-go, whose interface it is.
  if (auto error = run(tools_.ip, "ip", {"link", "delete", "dev", names_.interface}); error && log_) {
    log_->warn("Tunnel", "the WireGuard interface was not removed: " + *error);
  }
  for (const std::string& f : defaultRouteFamilies_) {
    run(tools_.ip, "ip", {f, "rule", "delete", "table", names_.table});
    run(tools_.ip, "ip", {f, "rule", "delete", "not", "fwmark", names_.table, "table", "main",
                          "suppress_prefixlength", "0"});
  }
  defaultRouteFamilies_.clear();
}

void TunnelNetwork::removeWireGuardLeftovers() {
  // Never runs while this object's WireGuard is up, so it cannot take down a live interface of its
  // own.
  if (!tools_.ip || wireGuardUp_) return;
  // Each step fails when there is nothing to remove; only what was removed is worth a line.
  std::vector<std::string> removed;
  if (!run(tools_.ip, "ip", {"link", "delete", "dev", names_.interface})) removed.push_back(names_.interface);
  // Covers both families, because an ended host's record of the families it used is gone.
  for (const std::string f : {"-4", "-6"}) {
    const std::vector<std::vector<std::string>> rules = {
        {f, "rule", "delete", "table", names_.table},
        {f, "rule", "delete", "not", "fwmark", names_.table, "table", "main", "suppress_prefixlength", "0"},
    };
    for (const auto& rule : rules) {
      // One rule per delete; a handful is more than a host ever adds.
      for (int i = 0; i < 8 && !run(tools_.ip, "ip", rule); ++i) removed.push_back(f + " rule");
    }
    // A table stays once made, also empty after a clean stop, and its flush succeeds then too:
    // only a table that still holds routes is a leftover.
    const platform::ProcessResult routes = runTool(*tools_.ip, {f, "route", "show", "table", names_.table});
    // Output of white space only counts as empty; a failed show also counts as holding no routes.
    const bool holdsRoutes = routes.started && routes.exit_status == 0 &&
                             routes.out.find_first_not_of(" \t\r\n") != std::string::npos;
    // The table is listed only when its flush succeeded.
    if (holdsRoutes && !run(tools_.ip, "ip", {f, "route", "flush", "table", names_.table})) {
      removed.push_back(f + " table " + names_.table);
    }
  }
  // Writes one warning line only when something was actually removed.
  if (!removed.empty() && log_) {
    std::string list;
    for (const std::string& r : removed) list += (list.empty() ? "" : ", ") + r;
    log_->warn("Tunnel", "removed what an ended host left of its WireGuard: " + list);
  }
}

}  // namespace norvale::app::tunnel
