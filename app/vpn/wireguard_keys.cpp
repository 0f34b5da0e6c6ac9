/*
 * Keeps one X25519 key pair for WireGuard in the keystore as two text items, one per key, and
 * renders the tunnel's configuration text. ensureKeypair reads both items through
 * readKeychainString and checks the stored public key against the one publicKeyOf derives from the
 * private key. When they do not match, it generates a pair and writes it with storeKeychainString,
 * private key first. Every item operation builds its query from keychainQuery, so reads, writes
 * and deletes all name the same item. ensureKeypair and purge share one process-wide lock.
 */
#include "vpn/wireguard_keys.h"

#include <mutex>

#include "platform/bytes.h"
#include "platform/security.h"
#include "v2_constants.h"

namespace norvale::app::vpn {

namespace Keys = V2Constants::Keychain;
using platform::ItemAttributes;

namespace {

// The key step reads, generates and writes two items: one step at a time in the process, so that
// interleaved stores cannot leave a private and a public key of different pairs.
std::mutex& keyStepLock() {
  // A function-local static is built once, on first use, and is shared by every
  // WireGuardKeyManager in the process, whatever its keystore.
  static std::mutex lock;
  return lock;
}

}  // namespace

ItemAttributes WireGuardKeyManager::keychainQuery(std::string_view account) {
  ItemAttributes query;
  query.item_class = platform::ItemClass::generic_password;
  query.use_data_protection_keychain = true;
  query.service = std::string(Keys::wgService);
  query.account = std::string(account);
  return query;
}

std::optional<std::string> WireGuardKeyManager::readKeychainString(std::string_view account) {
  ItemAttributes query = keychainQuery(account);
  query.return_data = true;
  query.match_limit = platform::MatchLimit::one;
  platform::CopyResult found = keystore_->copy_matching(query);
  // A failure status, no match, or a match without data all read as absent, which ensureKeypair
  // treats as a missing key.
  if (found.status != platform::sec_status::success || found.items.empty() || !found.items.front().data) {
    return std::nullopt;
  }
  const platform::Bytes& data = *found.items.front().data;
  std::string text(data.begin(), data.end());
  if (!platform::is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool WireGuardKeyManager::storeKeychainString(std::string_view account, std::string_view value) {
  (void)keystore_->remove(keychainQuery(account));
  ItemAttributes add = keychainQuery(account);
  add.value_data = platform::bytes_of(value);
  add.access_group = std::string(Keys::accessGroup);
  add.accessible = platform::Accessibility::after_first_unlock_this_device_only;
  const platform::OSStatus status = keystore_->add(add);
  return status == platform::sec_status::success || status == platform::sec_status::duplicate_item;
}

std::optional<std::string> WireGuardKeyManager::publicKeyOf(std::string_view privateKeyBase64) {
  const std::optional<platform::Bytes> raw = platform::base64_decode(privateKeyBase64);
  if (!raw) return std::nullopt;
  const std::optional<platform::Bytes> publicKey = platform::x25519_public_key(*raw);
  if (!publicKey) return std::nullopt;
  return platform::base64_encode(*publicKey);
}

std::optional<WireGuardKeyManager::Keypair> WireGuardKeyManager::ensureKeypair() {
  std::lock_guard lock(keyStepLock());
  if (std::optional<std::string> privateKey = readKeychainString(Keys::wgPrivateKeyTag)) {
    const std::optional<std::string> derived = publicKeyOf(*privateKey);
    // The public item is read only when the private key yields a public key; otherwise stored
    // stays empty and control falls through to generation.
    const std::optional<std::string> stored = derived ? readKeychainString(Keys::wgPublicKeyTag) : std::nullopt;
    if (stored && stored == derived) return Keypair{std::move(*privateKey), *stored};
    // Unusable, or not the private key of the stored public key: a new pair replaces both.
  }

  std::optional<platform::X25519KeyPair> generated = platform::generate_x25519_key_pair();
  // A failed generation returns none and leaves both stored items as they were.
  if (!generated) return std::nullopt;
  Keypair pair{platform::base64_encode(generated->private_key), platform::base64_encode(generated->public_key)};
  // The private key first: a failed second store leaves it, which the next read then replaces.
  if (!storeKeychainString(Keys::wgPrivateKeyTag, pair.privateKey)) return std::nullopt;
  if (!storeKeychainString(Keys::wgPublicKeyTag, pair.publicKey)) return std::nullopt;
  return pair;
}

void WireGuardKeyManager::purge() {
  // Holding the key step's lock keeps these deletes from landing between ensureKeypair's two
  // stores; ignoring their results makes purging an absent pair no error.
  std::lock_guard lock(keyStepLock());
  (void)keystore_->remove(keychainQuery(Keys::wgPrivateKeyTag));
  (void)keystore_->remove(keychainQuery(Keys::wgPublicKeyTag));
}

std::string buildWireGuardConfig(std::string_view privateKey, const VpnConfig& config) {
  std::string dns;
  for (size_t i = 0; i < config.dnsServers.size(); ++i) {
    if (i > 0) dns += ", ";
    dns += config.dnsServers[i];
  }
  std::string text = "[Interface]\nPrivateKey = ";
  text += privateKey;
  text += "\nAddress = " + config.assignedIp;
  text += "\nDNS = " + dns;
  text += "\n\n[Peer]\nPublicKey = " + config.serverPublicKey;
  text += "\nEndpoint = " + config.serverEndpoint;
  text += "\nAllowedIPs = " + config.allowedIps;
  text += "\nPersistentKeepalive = " + std::to_string(config.persistentKeepalive);
  return text;
}

}  // namespace norvale::app::vpn
