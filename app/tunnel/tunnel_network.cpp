#include "tunnel/tunnel_network.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "platform/files.h"
#include "v2_constants.h"

namespace norvale::app::tunnel {

namespace {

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

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

NetworkTools NetworkTools::locate(const platform::AppEnvironment& env) {
  return {findTool(env, "ip"), findTool(env, "wg"), findTool(env, "resolvectl")};
}

std::optional<std::string> TunnelNetwork::run(const std::optional<std::filesystem::path>& tool, std::string_view name,
                                              std::vector<std::string> arguments) {
  if (!tool) return std::string(name) + " not found";
  platform::ProcessRequest request;
  request.argv = {tool->string()};
  request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
  request.deadline = std::chrono::seconds(10);
  request.max_output_bytes = 64 * 1024;
  const platform::ProcessResult result = runner_.run(request);
  if (result.started && result.exit_status == 0) return std::nullopt;
  std::string command = std::string(name);
  for (const std::string& a : arguments) command += " " + a;
  const std::string why = !result.started      ? result.error
                          : result.timed_out   ? std::string("timed out")
                          : result.exit_status ? "exit status " + std::to_string(*result.exit_status)
                                               : std::string("ended by a signal");
  return command + ": " + why + (result.err.empty() ? "" : " (" + trimmed(result.err) + ")");
}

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
    if (auto error = run(tools_.ip, "ip", std::move(step))) {
      if (log_) log_->warn("Tunnel", "the tunnel has no IPv6 DNS address: " + *error);
      break;
    }
  }
  return std::nullopt;
}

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

void TunnelNetwork::revertResolver(const std::string& interface) {
  if (auto error = run(tools_.resolvectl, "resolvectl", {"revert", interface}); error && log_) {
    log_->warn("Tunnel", "the resolver steering was not undone: " + *error);
  }
}

std::optional<std::string> TunnelNetwork::startWireGuard(const WireGuardConfig& config) {
  if (!tools_.ip || !tools_.wg) return std::string("the kernel's WireGuard needs both ip and wg, and ") +
                                       (!tools_.ip ? "ip" : "wg") + " was not found";
  const std::string wg(wireGuardInterface);
  if (auto error = run(tools_.ip, "ip", {"link", "add", "dev", wg, "type", "wireguard"})) return error;
  wireGuardUp_ = true;

  // The keys reach wg as files only this user can read, gone once wg has read them.
  std::vector<std::filesystem::path> secrets;
  const auto secretFile = [&](const std::string& key) {
    const std::filesystem::path file = secretsFolder_ / ("wg-" + std::to_string(secrets.size()) + ".key");
    secrets.push_back(file);
    return platform::write_file_atomically(file, key + "\n", 0600) ? std::optional(file) : std::nullopt;
  };
  std::vector<std::string> set = {"set", wg, "fwmark", std::string(wireGuardTable)};
  std::optional<std::string> error;
  if (const auto file = secretFile(config.privateKey)) {
    set.insert(set.end(), {"private-key", file->string()});
  } else {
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
  for (const auto& file : secrets) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
  }
  for (const std::string& address : config.addresses) {
    if (!error) error = run(tools_.ip, "ip", {family(address), "address", "add", address, "dev", wg});
  }
  const std::string mtu = std::to_string(config.mtu.value_or(1420));
  if (!error) error = run(tools_.ip, "ip", {"link", "set", "dev", wg, "mtu", mtu, "up"});
  for (const WireGuardPeer& peer : config.peers) {
    for (const std::string& prefix : peer.allowedIps) {
      if (error) break;
      const std::string f = family(prefix);
      if (prefix.ends_with("/0")) {
        error = run(tools_.ip, "ip", {f, "route", "add", prefix, "dev", wg, "table", std::string(wireGuardTable)});
        const bool firstOfFamily =
            std::find(defaultRouteFamilies_.begin(), defaultRouteFamilies_.end(), f) == defaultRouteFamilies_.end();
        if (!error && firstOfFamily) {
          defaultRouteFamilies_.push_back(f);
          error = run(tools_.ip, "ip", {f, "rule", "add", "not", "fwmark", std::string(wireGuardTable), "table",
                                        std::string(wireGuardTable)});
          if (!error) error = run(tools_.ip, "ip", {f, "rule", "add", "table", "main", "suppress_prefixlength", "0"});
        }
      } else {
        error = run(tools_.ip, "ip", {f, "route", "add", prefix, "dev", wg});
      }
    }
  }
  if (error) stopWireGuard();
  return error;
}

void TunnelNetwork::stopWireGuard() {
  if (!wireGuardUp_) return;
  wireGuardUp_ = false;
  run(tools_.ip, "ip", {"link", "delete", "dev", std::string(wireGuardInterface)});
  for (const std::string& f : defaultRouteFamilies_) {
    run(tools_.ip, "ip", {f, "rule", "delete", "table", std::string(wireGuardTable)});
    run(tools_.ip, "ip", {f, "rule", "delete", "table", "main", "suppress_prefixlength", "0"});
  }
  defaultRouteFamilies_.clear();
}

}  // namespace norvale::app::tunnel
