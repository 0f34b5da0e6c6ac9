/*
 * Tests a keystore that offers keychain-style items (keys, certificates, identities, generic
 * passwords) with keychain status codes. Each test runs against two backends: one in memory and
 * one in folders of item files. A parameterized fixture builds a fresh store per test, and small
 * helpers build the attribute sets for each add or query. The tests check lookup, update and
 * delete rules, system-keychain routing, injected failures and call recording, and that no freed
 * block holds a piece of a private key under the address sanitizer. They also check the strict
 * item text decoder, and the file backend's folder modes, its persistence across store instances
 * and its refusal of unsafe folders.
 */
#include "platform/keystore.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#if defined(__SANITIZE_ADDRESS__)
// Set when GCC builds with the address sanitizer; the clang check below sets it through
// __has_feature instead.
#define NORVALE_TEST_WATCHES_FREES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NORVALE_TEST_WATCHES_FREES 1
#endif
#endif
#ifdef NORVALE_TEST_WATCHES_FREES
// The sanitizer runtime's allocator hooks (not every compiler ships their header).
extern "C" {
// Declared by hand because the header may be missing; the watch treats a nonzero return as the
// hooks being installed.
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
// Gives the full size of a live heap block, so a freed block can be scanned to its end.
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

#include "harness/temp_dir.h"
#include "harness/test_authority.h"

namespace norvale::app::platform {
namespace {

using testing::TempDir;
using testing::TestAuthority;
using testing::modeOf;

// Stored with every key and certificate the helpers add; the identity test shows a lookup naming
// it matches while another group does not.
constexpr std::string_view kGroup = "K7Q2XV9LMP.com.norvale.shared";
constexpr std::string_view kTag = "com.norvale.client.privatekey";
// The tag under which a key waits before an update moves it to kTag.
constexpr std::string_view kPendingTag = "com.norvale.client.privatekey.pending";

// One small key for the tests that only store keys (making one costs time).
KeyRef sharedKey() {
  // Function-local static: generated on first call and then reused by every test and both
  // backends, so several tests store the very same key.
  static const KeyRef key = Key::generate_rsa(1024);
  return key;
}

const TestAuthority& authority() {
  // Built once and shared; issues the client certificates used by the identity test.
  static const TestAuthority ca("Norvale Client CA");
  return ca;
}

// Verifies a SHA-256 signature through OpenSSL; true only when both init and verify return 1, so
// any error or mismatch yields false, and the context is freed on both paths.
bool verifies(const Key& key, std::span<const uint8_t> message, const Bytes& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.native()) == 1 &&
                  EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The attribute sets the client identity uses (data-protection keychain, shared group).
ItemAttributes keyQuery(std::string_view tag) {
  // Matches by class, RSA type and tag in the data-protection keychain and asks for references;
  // with no match limit set, a lookup returns one item.
  ItemAttributes q;
  q.item_class = ItemClass::key;
  q.key_type = KeyType::rsa;
  q.application_tag = tag_bytes(tag);
  q.use_data_protection_keychain = true;
  q.return_ref = true;
  return q;
}

// Creation parameters for a 2048-bit RSA key whose private-key attributes carry the tag, kGroup
// and after-first-unlock accessibility; the first test reads the group, accessibility and size
// back.
ItemAttributes keyParameters(std::string_view tag) {
  ItemAttributes p;
  p.key_type = KeyType::rsa;
  p.key_size_in_bits = 2048;
  p.use_data_protection_keychain = true;
  p.private_key_attrs = PrivateKeyAttributes{true, tag_bytes(tag), std::nullopt, std::string(kGroup),
                                             Accessibility::after_first_unlock_this_device_only};
  return p;
}

// Sets neither key type nor key class, so a private key and its public key can both be added under
// one tag.
ItemAttributes addKey(const KeyRef& key, std::string_view tag) {
  ItemAttributes a;
  a.item_class = ItemClass::key;
  a.value_ref = key;
  a.application_tag = tag_bytes(tag);
  a.access_group = std::string(kGroup);
  a.use_data_protection_keychain = true;
  return a;
}

// A missing label lets the certificate's common name stand as its label.
ItemAttributes addCertificate(const Bytes& der, std::optional<std::string> label) {
  ItemAttributes a;
  a.item_class = ItemClass::certificate;
  a.value_ref = Certificate::create_with_data(der);
  a.label = std::move(label);
  a.access_group = std::string(kGroup);
  a.use_data_protection_keychain = true;
  return a;
}

// Names no tag and no group, so any certificate whose public key matches a stored private key can
// form the identity.
ItemAttributes identityQuery() {
  ItemAttributes q;
  q.item_class = ItemClass::identity;
  q.use_data_protection_keychain = true;
  q.return_ref = true;
  q.match_limit = MatchLimit::one;
  return q;
}

// A generic-password item under a fixed service; only the account varies between items.
ItemAttributes password(std::string_view account) {
  ItemAttributes q;
  q.item_class = ItemClass::generic_password;
  q.use_data_protection_keychain = true;
  q.service = "com.norvale.wireguard";
  q.account = std::string(account);
  return q;
}

enum class Backend { memory, files };

class KeystoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  // The files backend places the data-protection, login and (optionally) system keychains under
  // the test's temporary folder; without the system one, open_system_keychain answers nullopt.
  std::shared_ptr<Keystore> make(bool withSystem = true) {
    if (GetParam() == Backend::memory) return Keystore::in_memory(withSystem);
    KeystoreFolders folders{dir / "kc/dp", dir / "kc/login", std::nullopt};
    if (withSystem) folders.system = dir / "kc/system";
    return Keystore::in_folders(folders);
  }
  // Declared before keystore so it exists when keystore's initializer calls make().
  TempDir dir;
  std::shared_ptr<Keystore> keystore = make();
};

// A created key must be stored: found by its tag alone, it signs, and the signature checks against
// the created key's public key.
TEST_P(KeystoreTest, AGeneratedPermanentKeyIsFoundByItsTagAndSigns) {
  const KeyResult created = keystore->create_random_key(keyParameters(kTag));
  ASSERT_EQ(created.status, sec_status::success);
  ASSERT_TRUE(created.key);
  EXPECT_EQ(created.key->size_in_bits(), 2048);

  CopyResult found = keystore->copy_matching(keyQuery(kTag));
  ASSERT_EQ(found.status, sec_status::success);
  ASSERT_EQ(found.items.size(), 1u);
  const KeyRef stored = std::get<KeyRef>(*found.items[0].ref);
  EXPECT_EQ(stored->key_class(), KeyClass::private_key);
  EXPECT_TRUE(stored->same_public_key(*created.key));
  const Bytes message = bytes_of("certification request info");
  const auto signature = stored->sign(SignatureAlgorithm::rsa_pkcs1v15_sha256, message);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(verifies(*created.key->public_key(), message, *signature));

  // The stored attributes, and no match for another tag, the login keychain or another class.
  ItemAttributes withAttributes = keyQuery(kTag);
  // Asks for the stored attribute set alongside the reference.
  withAttributes.return_attributes = true;
  const auto attributes = *keystore->copy_matching(withAttributes).items[0].attributes;
  EXPECT_EQ(attributes.access_group, std::string(kGroup));
  EXPECT_EQ(attributes.accessible, Accessibility::after_first_unlock_this_device_only);
  EXPECT_EQ(attributes.key_size_in_bits, 2048);
  EXPECT_EQ(keystore->copy_matching(keyQuery(kPendingTag)).status, sec_status::item_not_found);
  ItemAttributes login = keyQuery(kTag);
  // With the flag unset the query goes to the login keychain, where the key was not made.
  login.use_data_protection_keychain.reset();
  EXPECT_EQ(keystore->copy_matching(login).status, sec_status::item_not_found);
  ItemAttributes publicOnly = keyQuery(kTag);
  // Only the private key was stored, so a query for the public-key class finds nothing.
  publicOnly.key_class = KeyClass::public_key;
  EXPECT_EQ(keystore->copy_matching(publicOnly).status, sec_status::item_not_found);
}

TEST_P(KeystoreTest, AnIdentityIsACertificateWhosePublicKeyMatchesAStoredPrivateKey) {
  const KeyRef key = sharedKey();
  // A certificate alone forms no identity.
  ASSERT_EQ(keystore->add(addCertificate(authority().issue(*key->public_key(), {.commonName = "device"}), "Norvale Client")),
            sec_status::success);
  EXPECT_EQ(keystore->copy_matching(identityQuery()).status, sec_status::item_not_found);
  // A key for another certificate neither.
  ASSERT_EQ(keystore->add(addKey(Key::generate_rsa(1024), kTag)), sec_status::success);
  EXPECT_EQ(keystore->copy_matching(identityQuery()).status, sec_status::item_not_found);

  // Two keys now carry kTag, yet only the matching one pairs with the certificate, giving exactly
  // one identity.
  ASSERT_EQ(keystore->add(addKey(key, kTag)), sec_status::success);
  CopyResult found = keystore->copy_matching(identityQuery());
  ASSERT_EQ(found.status, sec_status::success);
  ASSERT_EQ(found.items.size(), 1u);
  const IdentityRef identity = std::get<IdentityRef>(*found.items[0].ref);
  EXPECT_EQ(identity->certificate->subject_common_name(), "device");
  EXPECT_TRUE(identity->private_key->same_public_key(*key));

  // The lookup with the access group finds it too; with another group it does not.
  ItemAttributes withGroup = identityQuery();
  withGroup.access_group = std::string(kGroup);
  EXPECT_EQ(keystore->copy_matching(withGroup).status, sec_status::success);
  withGroup.access_group = "group.com.norvale.shared";
  EXPECT_EQ(keystore->copy_matching(withGroup).status, sec_status::item_not_found);
}

TEST_P(KeystoreTest, StatusCodesOfAddLookupDeleteAndUpdate) {
  ItemAttributes item = password("com.norvale.wireguard.privatekey");
  item.value_data = bytes_of("private key text");
  item.access_group = std::string(kGroup);
  item.accessible = Accessibility::after_first_unlock_this_device_only;
  EXPECT_EQ(keystore->add(item), sec_status::success);
  // Adding identical attributes again is refused; a different account makes a distinct item.
  EXPECT_EQ(keystore->add(item), sec_status::duplicate_item);
  item.account = "com.norvale.wireguard.publickey";
  EXPECT_EQ(keystore->add(item), sec_status::success);

  // The identifying query names no access group, so it matches the item in any group.
  ItemAttributes read = password("com.norvale.wireguard.privatekey");
  read.return_data = true;
  read.match_limit = MatchLimit::one;
  CopyResult found = keystore->copy_matching(read);
  ASSERT_EQ(found.status, sec_status::success);
  EXPECT_EQ(found.items.at(0).data, bytes_of("private key text"));

  ItemAttributes noClass = read;
  noClass.item_class.reset();
  // A query without an item class is rejected as a parameter error for lookup and for delete
  // alike.
  EXPECT_EQ(keystore->copy_matching(noClass).status, sec_status::param);
  EXPECT_EQ(keystore->remove(noClass), sec_status::param);

  ItemAttributes changes;
  changes.value_data = bytes_of("another key");
  EXPECT_EQ(keystore->update(password("com.norvale.wireguard.privatekey"), changes), sec_status::success);
  EXPECT_EQ(keystore->copy_matching(read).items.at(0).data, bytes_of("another key"));
  ItemAttributes clash;
  clash.account = "com.norvale.wireguard.publickey";
  // Renaming to an account another item already has is refused as a duplicate.
  EXPECT_EQ(keystore->update(password("com.norvale.wireguard.privatekey"), clash), sec_status::duplicate_item);
  ItemAttributes notAChange;
  notAChange.item_class = ItemClass::key;
  // A change set may not name an item class; this is a parameter error rather than a no-op.
  EXPECT_EQ(keystore->update(password("com.norvale.wireguard.privatekey"), notAChange), sec_status::param);
  EXPECT_EQ(keystore->update(password("none"), changes), sec_status::item_not_found);

  EXPECT_EQ(keystore->remove(password("com.norvale.wireguard.privatekey")), sec_status::success);
  EXPECT_EQ(keystore->remove(password("com.norvale.wireguard.privatekey")), sec_status::item_not_found);
  EXPECT_EQ(keystore->copy_matching(read).status, sec_status::item_not_found);
}

TEST_P(KeystoreTest, ACertificateWithoutALabelTakesItsCommonNameAndFileKeychainsDeleteOnePerCall) {
  const TestAuthority root("Norvale Root CA");
  ItemAttributes add;
  // No data-protection flag, so this goes to the login keychain, where deletes remove one match
  // per call.
  add.value_ref = root.certificate();  // the class follows from the value; the default keychain
  ASSERT_EQ(keystore->add(add), sec_status::success);
  EXPECT_EQ(keystore->add(add), sec_status::duplicate_item);
  // A certificate reissued by the same authority differs from the first, so it adds as a second
  // item under the same common name.
  add.value_ref = root.reissued(7).certificate();
  ASSERT_EQ(keystore->add(add), sec_status::success);

  ItemAttributes byLabel;
  byLabel.item_class = ItemClass::certificate;
  byLabel.label = "Norvale Root CA";
  byLabel.match_limit = MatchLimit::all;
  byLabel.return_ref = true;
  // Both unlabeled certificates took the authority's common name as their label, so the label
  // query finds two.
  EXPECT_EQ(keystore->copy_matching(byLabel).items.size(), 2u);
  byLabel.match_limit.reset();
  byLabel.return_ref = false;
  // Without a match limit each remove deletes a single match here: two calls succeed and the third
  // finds nothing.
  EXPECT_EQ(keystore->remove(byLabel), sec_status::success);
  EXPECT_EQ(keystore->remove(byLabel), sec_status::success);
  EXPECT_EQ(keystore->remove(byLabel), sec_status::item_not_found);

  // The data-protection keychain deletes every match at once.
  ASSERT_EQ(keystore->add(addKey(sharedKey(), kTag)), sec_status::success);
  // The public key under the same tag is a second item; one remove must delete both.
  ASSERT_EQ(keystore->add(addKey(sharedKey()->public_key(), kTag)), sec_status::success);
  ItemAttributes keys = keyQuery(kTag);
  keys.return_ref = false;
  EXPECT_EQ(keystore->remove(keys), sec_status::success);
  EXPECT_EQ(keystore->copy_matching(keyQuery(kTag)).status, sec_status::item_not_found);
}

TEST_P(KeystoreTest, UpdatingTheTagPromotesAPendingKey) {
  ASSERT_EQ(keystore->add(addKey(sharedKey(), kPendingTag)), sec_status::success);
  ItemAttributes pending = keyQuery(kPendingTag);
  pending.return_ref = false;
  // Restricting to the private key makes the update touch only that item.
  pending.key_class = KeyClass::private_key;
  ItemAttributes change;
  change.application_tag = tag_bytes(kTag);
  ASSERT_EQ(keystore->update(pending, change), sec_status::success);
  EXPECT_EQ(keystore->copy_matching(keyQuery(kPendingTag)).status, sec_status::item_not_found);
  EXPECT_EQ(keystore->copy_matching(keyQuery(kTag)).status, sec_status::success);
  // After the move, no item carries the pending tag, so the same update finds nothing.
  EXPECT_EQ(keystore->update(pending, change), sec_status::item_not_found);
}

TEST_P(KeystoreTest, TheSystemKeychainIsReachedOnlyByNamingIt) {
  // Returns the system keychain only when the store was made with one.
  ASSERT_EQ(keystore->open_system_keychain(), Keychain::system);
  ItemAttributes add = addKey(sharedKey(), kTag);
  add.use_data_protection_keychain.reset();
  add.access_group.reset();
  // Clears the data-protection flag and group so the add targets the named system keychain alone.
  add.use_keychain = Keychain::system;
  ASSERT_EQ(keystore->add(add), sec_status::success);

  EXPECT_EQ(keystore->copy_matching(keyQuery(kTag)).status, sec_status::item_not_found);
  ItemAttributes read = keyQuery(kTag);
  read.use_data_protection_keychain.reset();
  // A search list naming the system keychain reaches the item; naming login does not.
  read.match_search_list = std::vector<Keychain>{Keychain::system};
  EXPECT_EQ(keystore->copy_matching(read).status, sec_status::success);
  read.match_search_list = std::vector<Keychain>{Keychain::login};
  EXPECT_EQ(keystore->copy_matching(read).status, sec_status::item_not_found);

  std::shared_ptr<Keystore> without = make(false);
  EXPECT_EQ(without->open_system_keychain(), std::nullopt);
  // A store made without a system keychain refuses an add that names it.
  EXPECT_EQ(without->add(add), sec_status::no_such_keychain);
}

TEST_P(KeystoreTest, InjectedFailuresAnswerTheirStatusAndChangeNothing) {
  // From here every store-level call is kept with its attributes, changes and returned status.
  keystore->record_calls(true);
  // With no count the failure applies once; the later export check shows a second call succeeding.
  keystore->inject(KeystoreOperation::create_random_key, sec_status::interaction_not_allowed);
  EXPECT_EQ(keystore->create_random_key(keyParameters(kTag)).status, sec_status::interaction_not_allowed);
  EXPECT_EQ(keystore->copy_matching(keyQuery(kTag)).status, sec_status::item_not_found);

  // Count 2: the next two updates fail and the third succeeds, as traced below.
  keystore->inject(KeystoreOperation::update, sec_status::auth_failed, 2);
  // Count -1 here makes stored keys refuse to sign, checked further down.
  keystore->inject(KeystoreOperation::sign, sec_status::auth_failed, -1);
  ASSERT_EQ(keystore->add(addKey(sharedKey(), kPendingTag)), sec_status::success);
  ItemAttributes change;
  change.application_tag = tag_bytes(kTag);
  ItemAttributes pending = keyQuery(kPendingTag);
  pending.return_ref = false;
  EXPECT_EQ(keystore->update(pending, change), sec_status::auth_failed);
  EXPECT_EQ(keystore->update(pending, change), sec_status::auth_failed);
  EXPECT_EQ(keystore->update(pending, change), sec_status::success);
  // A failure injected behind calls that go through: the one in the middle fails.
  keystore->inject(KeystoreOperation::update, sec_status::auth_failed, 1, 1);
  ItemAttributes back = keyQuery(kTag);
  back.return_ref = false;
  ItemAttributes backChange;
  backChange.application_tag = tag_bytes(kPendingTag);
  // Moves the key back to the pending tag so the promotion can be tried again.
  EXPECT_EQ(keystore->update(back, backChange), sec_status::success);
  EXPECT_EQ(keystore->update(pending, change), sec_status::auth_failed);
  EXPECT_EQ(keystore->update(pending, change), sec_status::success);

  // Keys handed out by this keystore refuse to sign; the same key made elsewhere does not.
  const KeyRef stored = std::get<KeyRef>(*keystore->copy_matching(keyQuery(kTag)).items.at(0).ref);
  EXPECT_EQ(stored->sign(SignatureAlgorithm::rsa_pkcs1v15_sha256, bytes_of("x")), std::nullopt);
  EXPECT_TRUE(sharedKey()->sign(SignatureAlgorithm::rsa_pkcs1v15_sha256, bytes_of("x")));
  keystore->inject(KeystoreOperation::export_key, sec_status::auth_failed);
  // The single export failure hits the first call only; the second returns the key.
  EXPECT_EQ(stored->public_key()->external_representation(), std::nullopt);
  EXPECT_TRUE(stored->public_key()->external_representation());

  const auto calls = keystore->calls();
  // Create, lookup, add, six updates and the final lookup of the stored key make ten; signing and
  // exporting through a key add no entries.
  ASSERT_EQ(calls.size(), 10u);
  EXPECT_EQ(calls[0].operation, KeystoreOperation::create_random_key);
  EXPECT_EQ(calls[0].status, sec_status::interaction_not_allowed);
  // The first update is entry 3, recorded with the exact query and changes it was given.
  EXPECT_EQ(calls[3].attributes, pending);
  EXPECT_EQ(calls[3].changes, change);
}

#ifdef NORVALE_TEST_WATCHES_FREES
// Looks into every block the process frees while it is armed (through the address sanitizer's
// free hook, which runs before the block is released) for a piece of one secret, in bytes or in
// the lower-case hexadecimal of the item files.
class FreedMemoryWatch {
 public:
  // The caller passes exactly pieceSize bytes, which fill bytes_ and, as hex, hex_. The buffers
  // are written before armed_ is set, so the hook never scans a half-filled piece.
  static void arm(std::span<const uint8_t> secret) {
    // Static: the hooks are installed on the first arm only and stay installed; later arms just
    // refill the buffers.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
    ASSERT_TRUE(installed);
    const SecretText hex = hex_encode_secret(secret);
    std::copy(secret.begin(), secret.end(), bytes_);
    std::copy(hex.begin(), hex.end(), hex_);
    hits_ = 0;
    armed_ = true;
  }
  // Stops counting and returns how many freed blocks held the piece since the last arm.
  static int disarm() {
    armed_ = false;
    return hits_.load();
  }
  // A match needs 24 bytes in a row, or their 48 lower-case hex characters.
  static constexpr size_t pieceSize = 24;

 private:
  // Present only because the install call takes a malloc hook too.
  static void onMalloc(const volatile void*, size_t) {}
  static void onFree(const volatile void* block) {
    // Relaxed load: the hook only needs to see the flag eventually, and a null free has nothing to
    // scan.
    if (!armed_.load(std::memory_order_relaxed) || block == nullptr) return;
    const void* p = const_cast<const void*>(block);
    const size_t size = __sanitizer_get_allocated_size(p);
    const auto* data = static_cast<const uint8_t*>(p);
    if (holds(data, size, bytes_, pieceSize) || holds(data, size, hex_, 2 * pieceSize)) ++hits_;
  }
  // Plain substring search over the block; a block shorter than the piece (say 10 bytes against
  // 24) never enters the loop and returns false.
  static bool holds(const uint8_t* data, size_t size, const uint8_t* piece, size_t length) {
    for (size_t i = 0; i + length <= size; ++i) {
      size_t k = 0;
      while (k < length && data[i + k] == piece[k]) ++k;
      if (k == length) return true;
    }
    return false;
  }
  // Static because the hooks are bare function pointers with no context to carry state.
  static inline std::atomic<bool> armed_{false};
  static inline std::atomic<int> hits_{0};
  static inline uint8_t bytes_[pieceSize];
  static inline uint8_t hex_[2 * pieceSize];
};
#endif

TEST_P(KeystoreTest, NoCopyOfAPrivateKeyIsLeftInFreedMemory) {
#ifndef NORVALE_TEST_WATCHES_FREES
  GTEST_SKIP() << "freed memory can be watched only under the address sanitizer";
#else
  // A fresh 2048-bit key, so no other test's use of it leaves copies in memory.
  const KeyRef key = Key::generate_rsa(2048);
  ASSERT_TRUE(key);
  std::optional<Bytes> der = key->external_representation();
  ASSERT_TRUE(der);
  // Keeps the middle slice well inside the DER: for a 1190-byte DER it covers bytes 595 to 618,
  // among the secret primes.
  ASSERT_GT(der->size(), 600u);
  // A piece of the secret primes, well inside the key's DER.
  FreedMemoryWatch::arm(std::span<const uint8_t>(*der).subspan(der->size() / 2, FreedMemoryWatch::pieceSize));
  {
    std::shared_ptr<Keystore> store = make();
    EXPECT_EQ(store->add(addKey(key, kTag)), sec_status::success);
    // The duplicate add leaves its path early; that path must also leave no copy behind.
    EXPECT_EQ(store->add(addKey(key, kTag)), sec_status::duplicate_item);  // the early return
    CopyResult found = store->copy_matching(keyQuery(kTag));
    ASSERT_EQ(found.status, sec_status::success);
    ItemAttributes change;
    change.label = "renamed";
    EXPECT_EQ(store->update(keyQuery(kTag), change), sec_status::success);
    // The identity lookup reads stored keys even though no certificate pairs with them.
    EXPECT_EQ(store->copy_matching(identityQuery()).status, sec_status::item_not_found);
    EXPECT_EQ(store->remove(keyQuery(kTag)), sec_status::success);
  }
  const int hits = FreedMemoryWatch::disarm();
  EXPECT_EQ(hits, 0) << "freed blocks that held a piece of the private key";
  // Wipes the test's own copy before it is freed; the watch is already off.
  secure_wipe(der->data(), der->size());
#endif
}

// Runs every fixture test on both backends, named Memory and Files.
INSTANTIATE_TEST_SUITE_P(Backends, KeystoreTest, ::testing::Values(Backend::memory, Backend::files),
                         [](const auto& info) { return info.param == Backend::memory ? "Memory" : "Files"; });

// Encoding writes members in name order with the value as lower-case hex; decoding must take value
// only from the top-level object's own member.
TEST(KeystoreItemTest, TheValueIsReadFromTheObjectsOwnMemberOnly) {
  StoredItem item;
  item.sequence = 3;
  item.attributes.item_class = ItemClass::generic_password;
  item.attributes.service = "s";
  item.attributes.label = "x\",\"value\":\"ff";  // looks like a member, inside a string
  item.value = {0x0a, 0x0b};
  const SecretText text = encode_keystore_item(item);
  EXPECT_EQ(std::string_view(text),
            R"({"class":"genericPassword","format":1,"label":"x\",\"value\":\"ff","sequence":3,"service":"s","value":"0a0b"})");
  EXPECT_EQ(decode_keystore_item(text), item);

  const std::string head = R"({"class":"genericPassword","format":1,"sequence":3,)";
  // Whitespace around members and upper-case hex are accepted.
  EXPECT_TRUE(decode_keystore_item(head + R"( "value" : "0A0B" })"));
  for (const std::string& refused : {
           head + R"("value":"0a0b","value":"0a0b"})",               // twice
           head + R"("value":"\u0030a0b"})",                         // an escape
           head + R"("\u0076alue":"0a0b"})",                         // another spelling of the key
           head + R"("nested":{"value":"0a0b"}})",                   // not the object's own
           head + R"("value":["0a0b"]})",
           head + R"("value":"0a0g"})",
           head + R"("value":"0a0b")",                               // unfinished
       }) {
    // Each of these must fail to decode entirely, never yield a partly read item.
    EXPECT_EQ(decode_keystore_item(refused), std::nullopt) << refused;
  }
}

TEST(FileKeystoreTest, ANewStoreIsOwnerOnlyAndKeepsItsItemsForTheNextProcess) {
  TempDir dir;
  const KeystoreFolders folders{dir / "Keychains/data-protection", dir / "Keychains/login", std::nullopt};
  // Only the created key comes back; the store making it is dropped at once.
  const KeyRef key = Keystore::in_folders(folders)->create_random_key(keyParameters(kTag)).key;
  ASSERT_TRUE(key);

  // The new folder is owner-only, and every file in it, item or not, is owner read-write.
  EXPECT_EQ(modeOf(folders.data_protection), 0700u);
  size_t items = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folders.data_protection)) {
    EXPECT_EQ(modeOf(entry.path()), 0600u) << entry.path();
    // Counts only item files, so other files the store keeps there do not raise the count.
    items += entry.path().extension() == ".item";
  }
  EXPECT_EQ(items, 1u);

  // Another keystore on the same folders (as the tunnel host's would be) sees the key.
  const CopyResult found = Keystore::in_folders(folders)->copy_matching(keyQuery(kTag));
  ASSERT_EQ(found.status, sec_status::success);
  EXPECT_TRUE(std::get<KeyRef>(*found.items[0].ref)->same_public_key(*key));
}

// Only an add makes a keychain's folder: a lookup, change or delete of a keychain never made
// finds nothing and leaves it unmade (the uninstall deletes keys that may never have been there).
TEST(FileKeystoreTest, OnlyAnAddMakesAKeychainsFolder) {
  TempDir dir;
  const KeystoreFolders folders{dir / "Keychains/data-protection", dir / "Keychains/login", std::nullopt};
  auto keystore = Keystore::in_folders(folders);
  ItemAttributes password;
  password.item_class = ItemClass::generic_password;
  password.service = "com.norvale.wireguard";
  password.account = "com.norvale.wireguard.privatekey";
  // Both the data-protection and the login keychain must behave this way.
  for (const bool dataProtection : {true, false}) {
    SCOPED_TRACE(dataProtection ? "data protection" : "login");
    password.use_data_protection_keychain = dataProtection;
    EXPECT_EQ(keystore->remove(password), sec_status::item_not_found);
    EXPECT_EQ(keystore->copy_matching(password).status, sec_status::item_not_found);
    ItemAttributes changes;
    changes.label = "x";
    EXPECT_EQ(keystore->update(password, changes), sec_status::item_not_found);
  }
  // None of the lookups, changes or deletes created any folder.
  EXPECT_FALSE(std::filesystem::exists(dir / "Keychains"));
  ItemAttributes add = password;
  add.value_data = Bytes{1, 2, 3};
  EXPECT_EQ(keystore->add(add), sec_status::success);
  EXPECT_EQ(keystore->remove(password), sec_status::success);
  // The lock file stays after the only item is deleted.
  EXPECT_TRUE(std::filesystem::exists(folders.login / ".lock"));
}

TEST(FileKeystoreTest, AFolderOpenToOthersOrASymlinkIsNotUsedAndAForeignFileIsLeftAlone) {
  TempDir dir;
  std::filesystem::create_directories(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  std::filesystem::create_directories(dir / "real");
  ::chmod((dir / "real").c_str(), 0700);
  // A symlink to an owner-only folder is refused as well.
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  for (const char* name : {"open", "link"}) {
    SCOPED_TRACE(name);
    auto keystore = Keystore::in_folders({dir / name, dir / "login", std::nullopt});
    // Both add and lookup answer not_available rather than silently creating or reading.
    EXPECT_EQ(keystore->add(addKey(sharedKey(), kTag)), sec_status::not_available);
    EXPECT_EQ(keystore->copy_matching(keyQuery(kTag)).status, sec_status::not_available);
  }
  // Nothing was written into either folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "open"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "real"));

  // A file that is no item is skipped, never rewritten or deleted.
  auto keystore = Keystore::in_folders({dir / "dp", dir / "login", std::nullopt});
  ASSERT_EQ(keystore->add(addKey(sharedKey(), kTag)), sec_status::success);
  // A truncated item file the store must skip.
  std::ofstream(dir / "dp/garbage.item") << "{\"format\":1,\"class\":\"key\"";
  ItemAttributes all = keyQuery(kTag);
  all.match_limit = MatchLimit::all;
  // The garbage file adds no match; only the real key is found.
  EXPECT_EQ(keystore->copy_matching(all).items.size(), 1u);
  EXPECT_EQ(keystore->remove(keyQuery(kTag)), sec_status::success);
  // The remove deleted the real key but left the file it could not decode.
  EXPECT_TRUE(std::filesystem::exists(dir / "dp/garbage.item"));
}

}  // namespace
}  // namespace norvale::app::platform
