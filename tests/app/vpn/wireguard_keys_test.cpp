/*
 * Tests the WireGuard key manager against an in-memory keystore. It covers deriving a public key
 * from a base64 private key, where and with which attributes the two key items are stored, and
 * when a stored pair is kept or replaced. It also covers store failures, duplicates, purge, and
 * two concurrent callers ending with a single pair. Each fixture test gets one keystore, shared by
 * the manager and by helpers that build their queries with the manager's own keychainQuery, so
 * both address the same items. A last group checks the exact text buildWireGuardConfig produces
 * from VpnConfig values.
 */
#include "vpn/wireguard_keys.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "harness/temp_dir.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "platform/process_runner.h"
#include "platform/security.h"

namespace norvale::app::vpn {
namespace {

using platform::KeystoreOperation;
namespace sec = platform::sec_status;

// The two accounts ensureKeypair reads and replaces; the tests seed and read them through the
// manager's query, so they reach the same items the manager does.
constexpr std::string_view kPrivate = "com.norvale.wireguard.privatekey";
constexpr std::string_view kPublic = "com.norvale.wireguard.publickey";

// RFC 7748's first X25519 test vector, as WireGuard writes keys: Alice's private and public key.
constexpr std::string_view kAlicePrivate = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
// publicKeyOf must turn kAlicePrivate into exactly this text, which makes the two a matching
// stored pair for the keep-or-replace table.
constexpr std::string_view kAlicePublic = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
// Bob's public key: a valid key that is not Alice's.
constexpr std::string_view kBobPublic = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";

// Each test gets a fresh fixture, so no keystore items or recorded calls carry over between tests.
class WireGuardKeysTest : public ::testing::Test {
 protected:
  // Starts from the manager's own query so service, account and keychain selection match what
  // ensureKeypair looks up, then adds the access group the manager itself writes. ASSERT_EQ inside
  // a helper only returns from the helper: a failed add is recorded as fatal, but the calling test
  // keeps running.
  void store(std::string_view account, const platform::Bytes& data) {
    platform::ItemAttributes add = WireGuardKeyManager::keychainQuery(account);
    add.value_data = data;
    add.access_group = "K7Q2XV9LMP.com.norvale.shared";
    ASSERT_EQ(keystore->add(add), sec::success);
  }
  // Text overload: stores the raw bytes of the text, so a row can seed anything, including a
  // trailing line feed.
  void store(std::string_view account, std::string_view text) { store(account, platform::bytes_of(text)); }
  std::optional<std::string> read(std::string_view account) { return keys.readKeychainString(account); }
  // Counts only adds and removes among the recorded calls, since each bool adds 0 or 1; reads do
  // not count, so an unchanged count means a call wrote nothing.
  size_t writes() {
    size_t n = 0;
    for (const auto& call : keystore->calls()) {
      n += call.operation == KeystoreOperation::add || call.operation == KeystoreOperation::remove;
    }
    return n;
  }

  // Declared before keys, and members initialize in declaration order, so the manager receives an
  // already-made keystore.
  std::shared_ptr<platform::Keystore> keystore = platform::Keystore::in_memory(false);
  WireGuardKeyManager keys{keystore};
};

// A 32-byte key in padded base64 is 11 groups of 4 characters, which is 44 characters with one '='
// at the end; the check decodes the text back to confirm the 32 bytes.
void expectKeyText(const std::string& text) {
  EXPECT_EQ(text.size(), 44u);
  const std::optional<platform::Bytes> raw = platform::base64_decode(text);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 32u);
}

TEST_F(WireGuardKeysTest, DerivesPublicKeysAsX25519Does) {
  EXPECT_EQ(WireGuardKeyManager::publicKeyOf(kAlicePrivate), std::string(kAlicePublic));
  // "AAAA" decodes to only 3 bytes, so a well-formed base64 string of the wrong length still gives
  // no key, the same as text that is not base64 or is empty.
  EXPECT_FALSE(WireGuardKeyManager::publicKeyOf("AAAA"));             // 3 bytes
  EXPECT_FALSE(WireGuardKeyManager::publicKeyOf("not base64 at all"));
  EXPECT_FALSE(WireGuardKeyManager::publicKeyOf(""));
}

TEST_F(WireGuardKeysTest, StoredItemsAsTheKeychainKeepsThem) {
  const std::optional<WireGuardKeyManager::Keypair> pair = keys.ensureKeypair();
  ASSERT_TRUE(pair);
  expectKeyText(pair->privateKey);
  expectKeyText(pair->publicKey);
  EXPECT_EQ(WireGuardKeyManager::publicKeyOf(pair->privateKey), pair->publicKey);

  // Asks for attributes and data together, so a single lookup shows both how the item is stored
  // and what it holds.
  platform::ItemAttributes query = WireGuardKeyManager::keychainQuery(kPrivate);
  query.return_attributes = true;
  query.return_data = true;
  const platform::CopyResult found = keystore->copy_matching(query);
  ASSERT_EQ(found.status, sec::success);
  // front() relies on the success status above meaning at least one item came back.
  const platform::ItemAttributes& stored = *found.items.front().attributes;
  EXPECT_EQ(stored.service, "com.norvale.wireguard");
  EXPECT_EQ(stored.account, std::string(kPrivate));
  EXPECT_EQ(stored.access_group, "K7Q2XV9LMP.com.norvale.shared");
  EXPECT_EQ(stored.accessible, platform::Accessibility::after_first_unlock_this_device_only);
  // The item holds the key's base64 text bytes, not the 32 decoded bytes.
  EXPECT_EQ(*found.items.front().data, platform::bytes_of(pair->privateKey));
  EXPECT_EQ(read(kPublic), pair->publicKey);

  // The login keychain is not the place: the query names the data-protection keychain.
  platform::ItemAttributes login = WireGuardKeyManager::keychainQuery(kPrivate);
  // Only the keychain selection changes, so a miss here shows the item is found solely through the
  // data-protection keychain query.
  login.use_data_protection_keychain = false;
  EXPECT_EQ(keystore->copy_matching(login).status, sec::item_not_found);
}

TEST_F(WireGuardKeysTest, WhatIsStoredDecidesBetweenKeepingAndANewPair) {
  // Each row seeds the private and public items, or leaves either absent, and says whether
  // ensureKeypair must return the stored Alice pair unchanged.
  const struct {
    const char* name;
    std::optional<platform::Bytes> privateItem;
    std::optional<platform::Bytes> publicItem;
    bool kept;
  } rows[] = {
      {"both items, a matching pair", platform::bytes_of(kAlicePrivate), platform::bytes_of(kAlicePublic), true},
      {"no items", std::nullopt, std::nullopt, false},
      {"only the private key", platform::bytes_of(kAlicePrivate), std::nullopt, false},
      {"only the public key", std::nullopt, platform::bytes_of(kAlicePublic), false},
      {"a public key of another pair", platform::bytes_of(kAlicePrivate), platform::bytes_of(kBobPublic), false},
      {"a public key that is not UTF-8", platform::bytes_of(kAlicePrivate), platform::Bytes{0xC3, 0x28}, false},
      {"a private key that is not 32 bytes", platform::bytes_of("AAAA"), platform::bytes_of(kAlicePublic), false},
      {"a private key with a line feed", platform::bytes_of(std::string(kAlicePrivate) + "\n"),
       platform::bytes_of(kAlicePublic), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Purge first, so each row starts with no items left by the previous row.
    keys.purge();
    if (row.privateItem) store(kPrivate, *row.privateItem);
    if (row.publicItem) store(kPublic, *row.publicItem);
    // Recording starts after the seeding and `before` is read then, so only ensureKeypair's own
    // adds and removes can change the count.
    keystore->record_calls(true);
    const size_t before = writes();
    const std::optional<WireGuardKeyManager::Keypair> pair = keys.ensureKeypair();
    ASSERT_TRUE(pair);
    if (row.kept) {
      EXPECT_EQ(pair->privateKey, kAlicePrivate);
      EXPECT_EQ(pair->publicKey, kAlicePublic);
      EXPECT_EQ(writes(), before);  // nothing written
    } else {
      // A replaced pair is new: it must differ from Alice's, even in rows where the stored private
      // key alone was valid.
      EXPECT_NE(pair->privateKey, kAlicePrivate);
      EXPECT_EQ(WireGuardKeyManager::publicKeyOf(pair->privateKey), pair->publicKey);
      // Both items are rewritten together, so a stale public item never sits next to a new private
      // key.
      EXPECT_EQ(read(kPrivate), pair->privateKey);  // both items replaced
      EXPECT_EQ(read(kPublic), pair->publicKey);
    }
    keystore->record_calls(false);
  }
}

TEST_F(WireGuardKeysTest, StoreFailuresAndDuplicatesAndPurge) {
  // A duplicate counts as stored.
  keystore->inject(KeystoreOperation::add, sec::duplicate_item);
  EXPECT_TRUE(keys.storeKeychainString(kPublic, "x"));

  // A failed private-key store gives none and stores nothing.
  keys.purge();
  // Every add fails here, so the private key cannot be stored; the call gives no pair and writes
  // no public item.
  keystore->inject(KeystoreOperation::add, sec::io);
  EXPECT_FALSE(keys.ensureKeypair());
  EXPECT_FALSE(read(kPrivate));
  EXPECT_FALSE(read(kPublic));

  // A failed public-key store gives none and leaves the private key, which the next call replaces.
  keystore->inject(KeystoreOperation::add, sec::io, 1, /*after=*/1);
  EXPECT_FALSE(keys.ensureKeypair());
  const std::optional<std::string> orphan = read(kPrivate);
  ASSERT_TRUE(orphan);
  EXPECT_FALSE(read(kPublic));
  // A private item without its public item is not kept, so this call writes a new pair rather than
  // adopting the leftover key.
  const std::optional<WireGuardKeyManager::Keypair> pair = keys.ensureKeypair();
  ASSERT_TRUE(pair);
  EXPECT_NE(pair->privateKey, *orphan);

  // After a purge the next call makes a new pair.
  keys.purge();
  EXPECT_FALSE(read(kPrivate));
  EXPECT_FALSE(read(kPublic));
  const std::optional<WireGuardKeyManager::Keypair> fresh = keys.ensureKeypair();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->privateKey, pair->privateKey);
  // With a matching pair stored, a further call returns it unchanged.
  EXPECT_EQ(keys.ensureKeypair(), fresh);
}

TEST_F(WireGuardKeysTest, ConcurrentCallsOnAKeylessDeviceEndWithOneMatchingPair) {
  // The race is repeated 20 times, giving an interleaving that makes two different pairs more
  // chances to show up.
  for (int round = 0; round < 20; ++round) {
    keys.purge();
    std::optional<WireGuardKeyManager::Keypair> a;
    std::optional<WireGuardKeyManager::Keypair> b;
    // A separate manager over the same keystore, so the two calls share only the keystore.
    WireGuardKeyManager other(keystore);  // a second caller of its own, as the two roads are
    std::thread first([&] { a = keys.ensureKeypair(); });
    std::thread second([&] { b = other.ensureKeypair(); });
    first.join();
    second.join();
    ASSERT_TRUE(a && b);
    // Both callers return one pair, and the stored items equal it and match each other, so neither
    // caller's pair was left half-stored.
    EXPECT_EQ(a, b);  // the second found the first's pair
    EXPECT_EQ(read(kPrivate), a->privateKey);
    EXPECT_EQ(read(kPublic), a->publicKey);
    EXPECT_EQ(WireGuardKeyManager::publicKeyOf(*read(kPrivate)), read(kPublic));
  }
}

// The tool of the WireGuard project, where it is installed, agrees with our derivation.
TEST_F(WireGuardKeysTest, GeneratedPairsAgreeWithWgPubkey) {
  std::string wg;
  // Each executable candidate overwrites wg, so the last one found in this list is used.
  for (const char* path : {"/usr/bin/wg", "/usr/local/bin/wg", "/bin/wg"}) {
    if (::access(path, X_OK) == 0) wg = path;
  }
  if (wg.empty()) GTEST_SKIP() << "wireguard-tools is not installed";
  testing::TempDir dir;
  for (int i = 0; i < 3; ++i) {
    keys.purge();
    const std::optional<WireGuardKeyManager::Keypair> pair = keys.ensureKeypair();
    ASSERT_TRUE(pair);
    const std::filesystem::path keyFile = dir.path() / ("key" + std::to_string(i));
    // The key file gets a trailing line feed and owner-only mode 0600.
    ASSERT_TRUE(platform::write_file_atomically(keyFile, pair->privateKey + "\n", 0600));
    // `wg pubkey` reads the private key on its standard input.
    platform::ProcessRequest request;
    // The shell receives wg as $0 and the key file as $1, so neither path becomes part of the
    // command text; the file is redirected to wg's standard input.
    request.argv = {"/bin/sh", "-c", "\"$0\" pubkey < \"$1\"", wg, keyFile.string()};
    const platform::ProcessResult result = platform::PosixProcessRunner().run(request);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // wg prints the public key followed by a line feed, hence the added "\n".
    EXPECT_EQ(result.out, pair->publicKey + "\n");
  }
}

// ---- the configuration text

TEST(WireGuardConfigText, TenLinesWithTheValuesAsGiven) {
  VpnConfig config;
  config.serverPublicKey = "SPK=";
  config.serverEndpoint = "198.51.100.7:51820";
  config.assignedIp = "10.64.0.2/32";
  config.allowedIps = "0.0.0.0/0, ::/0";
  // Copies the shared config and changes only the DNS list and keepalive, so every case differs
  // from the others in just those two values.
  const auto text = [&](std::vector<std::string> dns, int64_t keepalive) {
    VpnConfig c = config;
    c.dnsServers = std::move(dns);
    c.persistentKeepalive = keepalive;
    return buildWireGuardConfig("PRIV=", c);
  };
  const std::string head = "[Interface]\nPrivateKey = PRIV=\nAddress = 10.64.0.2/32\nDNS = ";
  const std::string peer =
      "\n\n[Peer]\nPublicKey = SPK=\nEndpoint = 198.51.100.7:51820\nAllowedIPs = 0.0.0.0/0, ::/0\nPersistentKeepalive = ";
  // DNS servers are joined with ", ", and an empty list still writes "DNS = " with nothing after
  // it.
  EXPECT_EQ(text({"10.64.0.1"}, 25), head + "10.64.0.1" + peer + "25");
  EXPECT_EQ(text({"10.64.0.1", "fd00::1"}, 25), head + "10.64.0.1, fd00::1" + peer + "25");
  EXPECT_EQ(text({}, 0), head + peer + "0");
  // Keepalive is written as given, including 0 and negative values such as -5.
  EXPECT_EQ(text({"1.1.1.1"}, -5), head + "1.1.1.1" + peer + "-5");

  const std::string one = text({"10.64.0.1"}, 25);
  // Ten lines joined by nine line feeds: the text has no trailing line feed and no carriage
  // returns.
  EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 9);
  EXPECT_EQ(one.find("\n\n"), one.rfind("\n\n"));  // exactly one blank line
  EXPECT_EQ(one.find('\r'), std::string::npos);
  EXPECT_NE(one.back(), '\n');
}

}  // namespace
}  // namespace norvale::app::vpn
