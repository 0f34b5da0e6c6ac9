// The device's WireGuard key pair and the WireGuard configuration text.
//
// WireGuardKeyManager keeps one X25519 pair in the keystore as two generic-password items of the
// data-protection keychain, service "com.norvale.wireguard", accounts
// "com.norvale.wireguard.privatekey" and "com.norvale.wireguard.publickey", each holding the
// 44-character base64 text of the 32-byte raw key, added under the shared access group, accessible
// after first unlock on this device only. The identifying query names class, data-protection
// keychain, service and account only, so it finds an item in any of the application's groups.
//
//   ensureKeypair  the stored pair when it is whole and consistent, else a new pair, stored private
//                  key first; none when a store fails. The public key is always derived from the
//                  private one on read: a stored public key that does not match (two connects that
//                  each made a pair and interleaved their stores) counts as missing, and so does a
//                  private key that is not 32 bytes of base64. The whole step is serialised across
//                  the process, so two callers on a keyless device end with one matching pair.
//   purge          deletes both items (the uninstaller deletes the same two the same way).
// buildWireGuardConfig renders the ten lines the tunnel's start option "wgConfig" carries, with no
// final line feed; it validates nothing.
//
// The private key and the configuration text are secrets: nothing here logs them, and neither
// should a caller. Every method may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/keystore.h"
#include "vpn/vpn_api_client.h"

namespace norvale::app::vpn {

class WireGuardKeyManager {
 public:
  struct Keypair {
    std::string privateKey;  // base64 of the 32 raw bytes: a secret
    std::string publicKey;   // base64 of the 32 raw bytes
    bool operator==(const Keypair&) const = default;
  };

  explicit WireGuardKeyManager(std::shared_ptr<platform::Keystore> keystore) : keystore_(std::move(keystore)) {}

  std::optional<Keypair> ensureKeypair();
  void purge();

  // The item's identifying query (class, data-protection keychain, service, account).
  static platform::ItemAttributes keychainQuery(std::string_view account);
  // The item's data as UTF-8 text; none for any failure or data that is not UTF-8.
  std::optional<std::string> readKeychainString(std::string_view account);
  // Replaces the item; true when the add answers success or duplicate item.
  bool storeKeychainString(std::string_view account, std::string_view value);

  // The public key's base64 text of a private key's base64 text; none unless it decodes to 32
  // bytes.
  static std::optional<std::string> publicKeyOf(std::string_view privateKeyBase64);

 private:
  std::shared_ptr<platform::Keystore> keystore_;
};

// The WireGuard configuration text: [Interface] with the private key, address and DNS servers,
// then [Peer] with the server's key, endpoint, allowed IPs and keep-alive; ten lines joined by
// line feeds, values as given.
std::string buildWireGuardConfig(std::string_view privateKey, const VpnConfig& config);

}  // namespace norvale::app::vpn
