/*
 * Exercises the key lifecycle behind the core identity hooks. Generating a keypair replaces any
 * pending key. The pending key signs the certification request. Installing a certificate promotes
 * the pending key to the main tag and records the new serial and expiry, while clearing the
 * rejection flag and the cool-down. A failed promotion leaves the earlier identity in place, and
 * deleting removes it. `verifies` checks signatures independently with OpenSSL. `keysTagged`
 * searches the in-memory keystore directly by tag, bypassing the manager's cache.
 */
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "identity/certification_request.h"
#include "identity/core_identity_hooks.h"
#include "identity/identity_fixture.h"

namespace norvale::app::identity {
namespace {

namespace Keys = V2Constants::Keychain;
namespace Prefs = V2Constants::DefaultsKeys;
using platform::Bytes;
using platform::KeyRef;
using platform::KeystoreOperation;

// Checks a signature with OpenSSL against a SubjectPublicKeyInfo.
bool verifies(const Bytes& spki, bool pss, const Bytes& message, const Bytes& signature) {
  const unsigned char* p = spki.data();
  // d2i_PUBKEY parses a DER SubjectPublicKeyInfo, advancing the local cursor rather than the
  // vector, and returns null when the bytes do not parse.
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // The chained ok flag short-circuits, so a failed parse or init skips the later steps. pctx is
  // owned by ctx and is freed with it.
  bool ok = key != nullptr && ctx != nullptr && EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, key) == 1;
  // PSS padding is set only on request; otherwise RSA verification uses the default PKCS#1 v1.5
  // padding.
  if (ok && pss) ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1;
  ok = ok && EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
  // Both frees run on every path, and OpenSSL ignores null here, so a failed parse leaks nothing.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// The key's PKCS#1 public key bytes are wrapped as a SubjectPublicKeyInfo, the form
// generateKeypair returns and verifies parses.
Bytes spkiOf(const platform::Key& key) { return pkcs1ToSubjectPublicKeyInfo(key.public_key_bytes()); }

class ClientCertLifecycleTest : public testing::IdentityFixture {
 protected:
  void SetUp() override {
    IdentityFixture::SetUp();
    useTestClientCa();
  }
  platform::CertificateRef certificateFor(const KeyRef& key, uint64_t serial) {
    return platform::Certificate::create_with_data(
        testing::testClientCa().issue(*key->public_key(), {.commonName = "Device", .serial = serial}));
  }
  // The identity of key A, installed as the application's enrollment leaves it.
  void holdIdentityA() {
    addKey(testing::deviceKey(0), Keys::privateKeyTag);
    // The serial is written as "a1", the hex of 0xA1, so the stored serial matches the installed
    // certificate.
    manager().storeClientCertificate(certificateFor(testing::deviceKey(0), 0xA1), Keys::certificateLabel);
    p.suite().set(Prefs::certSerial, "a1");
    // An ASSERT failure inside this helper returns only from the helper, so the calling test keeps
    // running on a broken setup.
    ASSERT_TRUE(manager().loadIdentity());
  }
  std::vector<KeyRef> keysTagged(std::string_view tag) {
    platform::ItemAttributes q;
    q.item_class = platform::ItemClass::key;
    q.application_tag = platform::tag_bytes(tag);
    q.use_data_protection_keychain = true;
    // The test asks for references to every match in the data-protection keychain, so leftover
    // duplicates under a tag would show up.
    q.return_ref = true;
    q.match_limit = platform::MatchLimit::all;
    std::vector<KeyRef> out;
    for (const auto& item : keystore->copy_matching(q).items) out.push_back(std::get<KeyRef>(*item.ref));
    return out;
  }
  bool onlyKeyTagged(std::string_view tag, const KeyRef& key) {
    const std::vector<KeyRef> keys = keysTagged(tag);
    // This is true only when exactly one key carries the tag and it has the expected public key.
    return keys.size() == 1 && keys[0]->same_public_key(*key);
  }
};

TEST_F(ClientCertLifecycleTest, GeneratingTwiceLeavesOnlyTheSecondPendingKeyWhichSignsTheCoreRequest) {
  // This builds the manager so that certs is set before the hooks take it.
  manager();
  CoreIdentityHooks hooks(certs);
  const Bytes first = hooks.generateKeypair();
  const Bytes second = hooks.generateKeypair();
  // The returned bytes are checked against a fixed length and fixed leading bytes; below, they
  // must also equal spkiOf of the pending key.
  const Bytes prefix = {0x30, 0x82, 0x01, 0x22, 0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                        0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00, 0x03, 0x82, 0x01, 0x0F, 0x00};
  ASSERT_EQ(second.size(), 294u);
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), second.begin()));
  EXPECT_NE(first, second);
  const std::vector<KeyRef> pending = keysTagged(Keys::pendingPrivateKeyTag);
  // The first pending key was replaced, leaving only the one whose public key the second call
  // returned.
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(spkiOf(*pending[0]), second);
  EXPECT_TRUE(keysTagged(Keys::privateKeyTag).empty());  // the main key is not touched

  const Bytes info = platform::bytes_of("CertificationRequestInfo");
  // A PKCS#1 v1.5 SHA-256 signature from the hooks verifies under the second key, showing the
  // pending key does the signing.
  EXPECT_TRUE(verifies(second, false, info, hooks.signTls(info, SigScheme::pkcs1Sha256)));
  // No identity yet: nothing signs for the handshake; other schemes never do.
  EXPECT_TRUE(hooks.signTls(Bytes(32, 0), SigScheme::rsaPssSha256).empty());
  EXPECT_TRUE(hooks.signTls(info, SigScheme::ecdsaP256Sha256).empty());
}

TEST_F(ClientCertLifecycleTest, SigningWithoutAPendingKeyIsRefusedAndSaysSo) {
  // The helper installs a main key and certificate but no pending key, so signing a request has
  // nothing to sign with.
  holdIdentityA();
  EXPECT_EQ(manager().lifecycleSignCsr(platform::bytes_of("info")), std::nullopt);
  EXPECT_EQ(lines(), std::vector<std::string>{"error Enroll: no pending keypair to sign the CSR with"});
}

TEST_F(ClientCertLifecycleTest, InstallingPromotesThePendingKeyAndRecordsTheNewCertificate) {
  holdIdentityA();
  addKey(testing::deviceKey(1), Keys::pendingPrivateKeyTag);
  const platform::Preferences s = p.suite();
  // The rejection flag, the old expiry and the cool-down (9e9 seconds) are state that installing
  // must replace or clear.
  s.set(Prefs::certRejectedByServer, true);
  s.set(Prefs::certExpiry, "2026-01-01T00:00:00Z");
  manager().throttle().write(9e9, Prefs::enrollmentCooldownUntil);
  CoreIdentityHooks hooks(certs);

  const platform::CertificateRef leaf = certificateFor(testing::deviceKey(1), 0xB2);
  ASSERT_TRUE(hooks.installIdentity(leaf->der()));
  // The pending key 1 now holds the main tag alone: key A is gone and no backup copy is left.
  EXPECT_TRUE(onlyKeyTagged(Keys::privateKeyTag, testing::deviceKey(1)));
  EXPECT_TRUE(keysTagged(Keys::pendingPrivateKeyTag).empty());
  EXPECT_TRUE(keysTagged(ClientCertManager::backupKeyTag).empty());
  EXPECT_EQ(manager().leafCertificateDer(), leaf->der());
  // "b2" is the hex of the new certificate's serial 0xB2.
  EXPECT_EQ(s.string(Prefs::certSerial), "b2");
  EXPECT_EQ(s.string(Prefs::certExpiry), "2045-01-01T00:00:00Z");  // the leaf's notAfter
  EXPECT_EQ(s.boolean(Prefs::certRejectedByServer), std::nullopt);
  // A cleared cool-down reads back as a zero stamp.
  EXPECT_EQ(manager().throttle().throttleStamp(Prefs::enrollmentCooldownUntil), 0);
  const Bytes probe(32, 0);
  // With an identity installed, the handshake's PSS scheme now signs, and it signs with the
  // promoted key 1.
  EXPECT_TRUE(verifies(spkiOf(*testing::deviceKey(1)), true, probe, hooks.signTls(probe, SigScheme::rsaPssSha256)));

  // Without a pending key the main key stays and a certificate of it is installed.
  const platform::CertificateRef renewed = certificateFor(testing::deviceKey(1), 0xB3);
  ASSERT_TRUE(hooks.installIdentity(renewed->der()));
  // Without a pending key, the main key stays key 1 and only the certificate changes.
  EXPECT_TRUE(onlyKeyTagged(Keys::privateKeyTag, testing::deviceKey(1)));
  EXPECT_EQ(manager().leafCertificateDer(), renewed->der());
  // Bytes that do not parse as a certificate make the install fail.
  EXPECT_FALSE(hooks.installIdentity(platform::bytes_of("not a certificate")));

  EXPECT_TRUE(hooks.deleteIdentity());
  EXPECT_EQ(manager().loadIdentity(), nullptr);
  // Deleting removes both the presented identity and the main key.
  EXPECT_TRUE(keysTagged(Keys::privateKeyTag).empty());
}

// `failures` sets how many keychain updates are made to fail, and `after` sets how many succeed
// first. In the second row, moving the main key aside succeeds and the next move fails, so the
// main key must be moved back.
TEST_F(ClientCertLifecycleTest, AFailedPromotionKeepsTheIdentityItWasToReplace) {
  const struct {
    const char* name;
    int failures;  // of the keychain updates
    int after;     // that go through first
  } rows[] = {
      {"moving the main key aside fails", 1, 0},
      {"moving the pending key to the main tag fails", 2, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh keystore, and a reset manager that manager() rebuilds over it, give each row a clean
    // start.
    keystore = platform::Keystore::in_memory(false);
    certs.reset();
    holdIdentityA();
    addKey(testing::deviceKey(1), Keys::pendingPrivateKeyTag);
    const platform::Bytes held = manager().leafCertificateDer();
    const size_t linesBefore = lines().size();
    // Key-update calls are made to fail with auth_failed, according to the row's counts.
    keystore->inject(KeystoreOperation::update, platform::sec_status::auth_failed, row.failures, row.after);

    EXPECT_FALSE(manager().lifecycleInstall(certificateFor(testing::deviceKey(1), 0xB2)->der()));
    // In both rows, key A still holds the main tag, key 1 is still pending, and no backup key
    // remains.
    EXPECT_TRUE(onlyKeyTagged(Keys::privateKeyTag, testing::deviceKey(0)));
    EXPECT_TRUE(onlyKeyTagged(Keys::pendingPrivateKeyTag, testing::deviceKey(1)));
    EXPECT_TRUE(keysTagged(ClientCertManager::backupKeyTag).empty());
    // After clearing the cache, the held certificate and the "a1" serial come back, so nothing
    // about the new certificate was recorded.
    manager().invalidateCache();
    EXPECT_EQ(manager().leafCertificateDer(), held);
    EXPECT_EQ(p.suite().string(Prefs::certSerial), "a1");
    // Exactly one error line is added, and it carries the status of the failed update.
    ASSERT_EQ(lines().size(), linesBefore + 1);
    EXPECT_EQ(lines().back(), "error Enroll: pending key promotion failed, status -25293");
  }
}

}  // namespace
}  // namespace norvale::app::identity
