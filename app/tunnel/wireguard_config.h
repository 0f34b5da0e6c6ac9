// The WireGuard configuration text of the start option "wgConfig", read strictly: its values go
// to `ip` and `wg` as arguments, so each must have the form its key allows (a value that could
// pass for an option — one starting with "-" — never does).
//
//   [Interface]  PrivateKey (base64 of 32 bytes), Address (comma-separated addresses with an
//                optional prefix length), DNS (addresses), MTU (576–65535)
//   [Peer]       PublicKey, PresharedKey (base64 of 32 bytes), Endpoint (host:port or
//                [v6]:port), AllowedIPs (comma-separated prefixes), PersistentKeepalive (0–65535)
// Blank lines and lines starting with "#" are skipped; keys compare without case; a section or
// key it does not know, a repeated key, or an interface without a private key, an address or a
// peer gives nothing. The private key is never part of an error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvale::app::tunnel {

struct WireGuardPeer {
  std::string publicKey;
  std::optional<std::string> presharedKey;
  std::optional<std::string> endpoint;
  std::vector<std::string> allowedIps;
  std::optional<int> persistentKeepalive;
  bool operator==(const WireGuardPeer&) const = default;
};

struct WireGuardConfig {
  std::string privateKey;
  std::vector<std::string> addresses;
  std::vector<std::string> dns;
  std::optional<int> mtu;
  std::vector<WireGuardPeer> peers;
  bool operator==(const WireGuardConfig&) const = default;
};

std::optional<WireGuardConfig> parseWireGuardConfig(std::string_view text);

// An address with an optional "/prefix" (0–32 for IPv4, 0–128 for IPv6).
bool isAddressWithPrefix(std::string_view text, bool prefixRequired);

}  // namespace norvale::app::tunnel
