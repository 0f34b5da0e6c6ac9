/*
 * Checks how the client-certificate manager uses the keychain: how root rewrites item attributes
 * when a System keychain exists, how certificate serials are formatted as hex, which stored
 * identities are presented and when the cached one is reused, how storing under a label replaces
 * the certificate and what gets logged, and what an uninstall purge removes. The fixture swaps the
 * tests' own client authority into the resources. `issueForMainKey` issues certificates for one
 * stable main key. `lookups` counts keystore searches, so a test can tell a cache hit from a fresh
 * keystore read.
 */
#include "identity/identity_fixture.h"

namespace norvale::app::identity {
namespace {

using platform::ItemAttributes;
using platform::Keychain;
using platform::KeystoreOperation;
namespace Keys = V2Constants::Keychain;
namespace Prefs = V2Constants::DefaultsKeys;

class ClientCertKeychainTest : public testing::IdentityFixture {
 protected:
  void SetUp() override {
    IdentityFixture::SetUp();
    // The base SetUp writes the control plane's client authority. Replacing it lets the
    // certificates these tests issue from testClientCa() count as coming from a resource
    // authority.
    useTestClientCa();
  }
  // A certificate from `ca` for the stored main key (made first when there is none).
  platform::CertificateRef issueForMainKey(const testing::TestAuthority& ca, uint64_t serial) {
    platform::KeyRef key = manager().loadClientPrivateKey(Keys::privateKeyTag);
    // The stored key is reused when present, so a second call, as in the storing test with serials
    // 1 and 2, issues for the same key instead of replacing it.
    if (!key) key = manager().createClientPrivateKey(Keys::privateKeyTag);
    return platform::Certificate::create_with_data(ca.issue(*key->public_key(), {.commonName = "Device", .serial = serial}));
  }
  // When two loads are separated by a rise in this count, the second load went to the keystore
  // rather than the cache.
  size_t lookups() {
    size_t n = 0;
    // The comparison adds 1 for each recorded copy_matching call and 0 for every other operation.
    for (const auto& call : keystore->calls()) n += call.operation == KeystoreOperation::copy_matching;
    return n;
  }
};

TEST_F(ClientCertKeychainTest, RootWithASystemKeychainMovesEveryItemThereAndDropsTheSharingAttributes) {
  ItemAttributes in;
  in.item_class = platform::ItemClass::key;
  in.use_data_protection_keychain = true;
  in.access_group = std::string(Keys::accessGroup);
  in.accessible = platform::Accessibility::after_first_unlock_this_device_only;
  in.private_key_attrs = platform::PrivateKeyAttributes{.is_permanent = true,
                                                        .application_tag = platform::tag_bytes("t"),
                                                        .label = std::nullopt,
                                                        .access_group = std::string(Keys::accessGroup),
                                                        .accessible = platform::Accessibility::when_unlocked};
  // Only the sharing attributes are cleared, at both the item level and in the private-key
  // attributes: the data-protection flag, the access group and the accessibility. The class, tag,
  // permanence and label stay as they were.
  ItemAttributes moved = in;
  moved.use_data_protection_keychain.reset();
  moved.access_group.reset();
  moved.accessible.reset();
  moved.private_key_attrs->access_group.reset();
  moved.private_key_attrs->accessible.reset();
  // Reads search only the System keychain, while writes target it. The second argument of
  // clientKeychainAttributes chooses between the two forms.
  ItemAttributes reading = moved;
  reading.match_search_list = std::vector<Keychain>{Keychain::system};
  ItemAttributes writing = moved;
  writing.use_keychain = Keychain::system;

  // Only the root-with-System-keychain row expects a rewrite. A user process, or root without a
  // System keychain, gets the input back unchanged in both forms.
  const struct {
    const char* name;
    bool root;
    bool systemKeychain;
    ItemAttributes forReading;
    ItemAttributes forWriting;
  } rows[] = {
      {"a user process", false, true, in, in},
      {"root with the System keychain", true, true, reading, writing},
      {"root without a System keychain", true, false, in, in},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row copies the fixture environment, so toggling is_root does not leak into other rows
    // or into the shared manager.
    platform::AppEnvironment env = p.env;
    env.is_root = row.root;
    // Each row builds a separate manager over a fresh in-memory keystore; the flag says whether
    // that keystore has a System keychain.
    const auto m = makeManager(env, platform::Keystore::in_memory(row.systemKeychain));
    EXPECT_EQ(m->clientKeychainAttributes(in, false), row.forReading);
    EXPECT_EQ(m->clientKeychainAttributes(in, true), row.forWriting);
  }

  // Root's key lands in the System keychain, where its own lookup finds it.
  platform::AppEnvironment rootEnv = p.env;
  rootEnv.is_root = true;
  const auto store = platform::Keystore::in_memory(true);
  const auto m = makeManager(rootEnv, store);
  const platform::KeyRef key = m->createClientPrivateKey(Keys::privateKeyTag);
  ASSERT_TRUE(key);
  // The key created as root is found again by root's own load, so the read and write rewrites
  // point to the same place.
  EXPECT_TRUE(m->loadClientPrivateKey(Keys::privateKeyTag)->same_public_key(*key));
  ItemAttributes dataProtection;
  dataProtection.item_class = platform::ItemClass::key;
  dataProtection.use_data_protection_keychain = true;
  // A plain data-protection search of the store finds nothing, which shows the root key was not
  // put there.
  EXPECT_EQ(store->copy_matching(dataProtection).status, platform::sec_status::item_not_found);
}

// Exactly one leading zero byte is dropped: 00 8F 01 becomes "8f01" and 00 00 05 becomes "0005". A
// lone 00 stays "00", bytes with no leading zero are only lower-cased, an empty serial gives "",
// and a missing one stays missing.
TEST_F(ClientCertKeychainTest, SerialsAreLowerCaseHexWithOneLeadingZeroByteDropped) {
  using platform::Bytes;
  const struct {
    std::optional<Bytes> serial;
    std::optional<std::string> hex;
  } rows[] = {
      {Bytes{0x00, 0x8F, 0x01}, "8f01"}, {Bytes{0x00}, "00"},  {Bytes{0x00, 0x00, 0x05}, "0005"},
      {Bytes{0x8F, 0xAB}, "8fab"},       {Bytes{}, ""},        {std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(serialHex(row.serial), row.hex);
  // DER encodes 0x8F01 with a leading zero byte because its top bit is set, so the certificate
  // path gives the same "8f01" as the byte rows.
  EXPECT_EQ(ClientCertManager::certificateSerialHex(*testing::testClientCa().reissued(0x8F01).certificate()), "8f01");
}

TEST_F(ClientCertKeychainTest, OnlyAnIdentityFromAResourceAuthorityIsPresentedAndTheCacheFollowsTheSerial) {
  const testing::TestAuthority rogue("Rogue CA");
  // The rogue authority is not among the resources, so its certificate is stored but must not be
  // presented.
  manager().storeClientCertificate(issueForMainKey(rogue, 7), Keys::certificateLabel);
  // Keystore calls are recorded from here on, so lookups() has something to count.
  keystore->record_calls(true);
  EXPECT_EQ(manager().loadIdentity(), nullptr);
  const size_t afterFirst = lookups();
  EXPECT_EQ(manager().loadIdentity(), nullptr);
  EXPECT_GT(lookups(), afterFirst);  // nothing was cached: looked up again

  // Without any authority among the resources the filter is off.
  removeResource("NorvaleClientCA.crt");
  removeResource("NorvaleRootCA.crt");
  EXPECT_NE(manager().loadIdentity(), nullptr);
  useTestClientCa();

  const platform::CertificateRef good = issueForMainKey(testing::testClientCa(), 8);
  manager().storeClientCertificate(good, Keys::certificateLabel);
  // This drops anything the filter-off load may have cached, so the next load reads the newly
  // stored certificate.
  manager().invalidateCache();
  const platform::IdentityRef identity = manager().loadIdentity();
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->certificate->der(), good->der());
  EXPECT_EQ(manager().leafCertificateDer(), good->der());
  const std::optional<IdentityWithChain> withChain = manager().loadIdentityWithChain();
  ASSERT_TRUE(withChain);
  // The chain holds only the leaf certificate.
  ASSERT_EQ(withChain->chain.size(), 1u);
  EXPECT_EQ(withChain->chain[0]->der(), good->der());

  const size_t cached = lookups();
  // A repeat load returns the same identity object without a new keystore search, which proves it
  // came from the cache.
  EXPECT_EQ(manager().loadIdentity(), identity);
  EXPECT_EQ(lookups(), cached);
  p.suite().set(Prefs::certSerial, "08");  // a new serial bypasses the cache by itself
  // "08" is the hex of serial 8, so the forced reload finds the same certificate, and the higher
  // lookup count proves the keystore was read again.
  EXPECT_EQ(manager().loadIdentity()->certificate->der(), good->der());
  EXPECT_GT(lookups(), cached);
}

// Storing a second certificate under the same label replaces the first. A duplicate_item result
// from add is treated as expected and not logged; a write-permission failure is logged as a
// warning with its status.
TEST_F(ClientCertKeychainTest, StoringReplacesTheLabelsCertificateAndOnlyARealFailureIsLogged) {
  const platform::CertificateRef first = issueForMainKey(testing::testClientCa(), 1);
  const platform::CertificateRef second = issueForMainKey(testing::testClientCa(), 2);
  manager().storeClientCertificate(first, Keys::certificateLabel);
  manager().storeClientCertificate(second, Keys::certificateLabel);
  EXPECT_EQ(manager().leafCertificateDer(), second->der());

  keystore->inject(KeystoreOperation::add, platform::sec_status::duplicate_item);
  manager().storeClientCertificate(second, Keys::certificateLabel);
  // The injected duplicate_item status leaves the log empty.
  EXPECT_TRUE(lines().empty());
  keystore->inject(KeystoreOperation::add, platform::sec_status::write_permission);
  manager().storeClientCertificate(second, Keys::certificateLabel);
  EXPECT_EQ(lines(), std::vector<std::string>{"warning Enroll: storeCertificate status -61"});
}

TEST_F(ClientCertKeychainTest, APurgeRemovesKeysCertificateSerialAndExpiryAndKeepsTheRest) {
  // The test sets up keys under all three tags, plus a certificate, so the purge has every kind of
  // item to remove.
  manager().storeClientCertificate(issueForMainKey(testing::testClientCa(), 3), Keys::certificateLabel);
  ASSERT_TRUE(manager().createClientPrivateKey(Keys::pendingPrivateKeyTag));
  ASSERT_TRUE(manager().createClientPrivateKey(ClientCertManager::backupKeyTag));
  // Serial and expiry are expected to be purged. The rejection flag, rollover version, device id
  // and the file-backed throttle stamp are expected to survive.
  const platform::Preferences s = p.suite();
  s.set(Prefs::certSerial, "03");
  s.set(Prefs::certExpiry, "2045-01-01T00:00:00Z");
  s.set(Prefs::certRejectedByServer, true);
  s.set(Prefs::caRolloverVersion, 2);
  s.set(Prefs::deviceId, "DEVICE");
  manager().throttle().write(5, Prefs::certRecoveryAttemptAt);
  // This asserts the identity existed before the purge, so the null load afterwards is caused by
  // the purge.
  ASSERT_TRUE(manager().loadIdentity());

  manager().purgeForUninstall();
  for (std::string_view tag : {Keys::privateKeyTag, Keys::pendingPrivateKeyTag, ClientCertManager::backupKeyTag}) {
    EXPECT_EQ(manager().loadClientPrivateKey(tag), nullptr) << tag;
  }
  EXPECT_EQ(manager().loadIdentity(), nullptr);
  EXPECT_EQ(s.string(Prefs::certSerial), std::nullopt);
  EXPECT_EQ(s.string(Prefs::certExpiry), std::nullopt);
  // The kept values come back exactly as set, including the throttle stamp written to the throttle
  // file rather than to preferences.
  EXPECT_EQ(s.boolean(Prefs::certRejectedByServer), true);
  EXPECT_EQ(s.integer(Prefs::caRolloverVersion), 2);
  EXPECT_EQ(s.string(Prefs::deviceId), "DEVICE");
  EXPECT_EQ(manager().throttle().throttleStamp(Prefs::certRecoveryAttemptAt), 5);
}

}  // namespace
}  // namespace norvale::app::identity
