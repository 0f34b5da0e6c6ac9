// The keystore, the stand-in for the platform keychain's item calls (SecItemAdd,
// SecItemCopyMatching, SecItemDelete, SecItemUpdate, SecKeyCreateRandomKey) over typed
// attribute dictionaries: an attribute a dictionary leaves out is none, as a key that is absent.
//
// Keychains. A call reaches, in this order of precedence:
//   - the keychains listed in kSecMatchSearchList (match_search_list);
//   - the keychain of kSecUseKeychain (use_keychain);
//   - the data-protection keychain when kSecUseDataProtectionKeychain (use_data_protection_
//     keychain) is true;
//   - otherwise the login keychain, the platform's default keychain.
// The System keychain exists only when the keystore was built with one; open_system_keychain()
// is SecKeychainOpen of it (none when it cannot be used; a folder not made yet is an empty
// keychain, made by the first add, so opening it makes no file or folder). Whether the process
// runs as root is not decided here (AppEnvironment::is_root).
// The data-protection keychain deletes every match of a query; the file keychains (login and
// System) delete the first match per call unless the query says kSecMatchLimitAll, as the
// platform's file keychains do.
//
// Items. Keys (RSA), certificates and generic passwords are stored. Identities are formed at
// lookup: a certificate together with a private key of the same keychain whose public key is
// the certificate's (label and access group match the certificate, application tag the key).
// Every attribute a query names must be equal in the item. Uniqueness, as on the platform
// (errSecDuplicateItem): a generic password by access group, service and account; a
// certificate by access group, issuer and serial number; a key by access group, key class,
// application tag and public key. A certificate added without a label is labelled with its
// subject's common name.
//
// Statuses (sec_status): 0 success, -25299 duplicate item, -25300 not found, -50 a malformed
// call, -4 an identity add, delete or update (not supported), -25294 a keychain that is not
// there, -25291 a keychain folder that is unsafe or cannot be used, -36 a write that failed.
//
// Storage. MemoryItemStore, or FileItemStore: one SecureFolder per keychain (0700 folder,
// 0600 files created so, atomic writes, a lock across processes for each call), one file
// "<random id>.item" per item. A private key's file holds the secret key: it is never logged,
// and every copy of it in memory is wiped when released.
//
// Tests: inject(operation, status, times, after) makes the next calls of an operation (past the
// first `after` of them) answer that status and do nothing; for sign and export_key, keys handed
// out by this keystore refuse.
// record_calls(true) keeps each call's attributes and status.
//
// Every method may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/environment.h"
#include "platform/secure_folder.h"
#include "platform/security.h"

namespace norvale::app::platform {

// SecIdentity: a certificate and the private key of its public key.
struct Identity {
  CertificateRef certificate;
  KeyRef private_key;
};
using IdentityRef = std::shared_ptr<const Identity>;

enum class ItemClass { key, certificate, identity, generic_password };
enum class KeyType { rsa };
enum class Accessibility {
  when_unlocked,
  when_unlocked_this_device_only,
  after_first_unlock,
  after_first_unlock_this_device_only,
};
enum class MatchLimit { one, all };
// The file keychains a call can name (SecKeychainRef).
enum class Keychain { login, system };

using ItemRef = std::variant<KeyRef, CertificateRef, IdentityRef>;

// kSecPrivateKeyAttrs of a key-generation call.
struct PrivateKeyAttributes {
  std::optional<bool> is_permanent;           // kSecAttrIsPermanent
  std::optional<Bytes> application_tag;       // kSecAttrApplicationTag
  std::optional<std::string> label;           // kSecAttrLabel
  std::optional<std::string> access_group;    // kSecAttrAccessGroup
  std::optional<Accessibility> accessible;    // kSecAttrAccessible
  bool operator==(const PrivateKeyAttributes&) const = default;
};

// One attribute dictionary: a query, an item's attributes or a change.
struct ItemAttributes {
  std::optional<ItemClass> item_class;        // kSecClass
  std::optional<KeyType> key_type;            // kSecAttrKeyType
  std::optional<int> key_size_in_bits;        // kSecAttrKeySizeInBits
  std::optional<KeyClass> key_class;          // kSecAttrKeyClass
  std::optional<Bytes> application_tag;       // kSecAttrApplicationTag
  std::optional<std::string> label;           // kSecAttrLabel
  std::optional<std::string> service;         // kSecAttrService
  std::optional<std::string> account;         // kSecAttrAccount
  std::optional<std::string> access_group;    // kSecAttrAccessGroup
  std::optional<Accessibility> accessible;    // kSecAttrAccessible
  std::optional<bool> is_permanent;           // kSecAttrIsPermanent (keys)
  std::optional<PrivateKeyAttributes> private_key_attrs;  // kSecPrivateKeyAttrs
  std::optional<bool> use_data_protection_keychain;       // kSecUseDataProtectionKeychain
  std::optional<Keychain> use_keychain;                   // kSecUseKeychain
  std::optional<std::vector<Keychain>> match_search_list;  // kSecMatchSearchList
  std::optional<MatchLimit> match_limit;      // kSecMatchLimit (lookups default to one)
  bool return_ref = false;                    // kSecReturnRef
  bool return_data = false;                   // kSecReturnData
  bool return_attributes = false;             // kSecReturnAttributes
  std::optional<ItemRef> value_ref;           // kSecValueRef
  std::optional<Bytes> value_data;            // kSecValueData

  bool operator==(const ItemAttributes&) const = default;
};

// What a lookup found, as the query's return keys ask.
struct FoundItem {
  ItemClass item_class;
  std::optional<ItemRef> ref;                 // keys, certificates and identities
  std::optional<Bytes> data;                  // a password's data, a certificate's DER, a key's PKCS#1
  std::optional<ItemAttributes> attributes;   // the stored attributes, with the class
};

struct CopyResult {
  OSStatus status = sec_status::success;
  std::vector<FoundItem> items;               // one, or every match for kSecMatchLimitAll
};

struct KeyResult {
  OSStatus status = sec_status::success;
  KeyRef key;
};

// One stored item. The store assigns id and sequence (the order of adding).
struct StoredItem {
  std::string id;
  uint64_t sequence = 0;
  ItemAttributes attributes;  // the class and the kSecAttr* attributes only
  SecretBytes value;          // a key's PKCS#1 DER, a certificate's DER, a password's data
  bool operator==(const StoredItem&) const = default;
};

// The items of one keychain.
class ItemStore {
 public:
  // One call's view, holding the store's lock until it ends.
  class Transaction {
   public:
    virtual ~Transaction() = default;
    // In sequence order.
    virtual const std::vector<StoredItem>& items() = 0;
    // Assigns the new item's id and sequence.
    virtual bool insert(StoredItem& item) = 0;
    virtual bool replace(const StoredItem& item) = 0;
    virtual bool erase(const std::string& id) = 0;
  };
  struct Begun {
    std::unique_ptr<Transaction> transaction;
    OSStatus status = sec_status::success;  // why there is none
  };
  virtual ~ItemStore() = default;
  // `create`: for a call that may add an item. A call that only reads, changes or deletes finds a
  // keychain that was never made empty, and leaves it unmade.
  virtual Begun begin(bool create) = 0;
};

class MemoryItemStore final : public ItemStore {
 public:
  Begun begin(bool create) override;

 private:
  class Tx;
  std::mutex mu_;
  std::vector<StoredItem> items_;
  uint64_t next_ = 1;
};

class FileItemStore final : public ItemStore {
 public:
  explicit FileItemStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
  const std::filesystem::path& folder() const { return folder_.path(); }
  Begun begin(bool create) override;

 private:
  class Tx;
  SecureFolder folder_;
};

enum class KeystoreOperation { add, copy_matching, remove, update, create_random_key, sign, export_key };

struct KeystoreCall {
  KeystoreOperation operation;
  ItemAttributes attributes;
  std::optional<ItemAttributes> changes;  // update only
  OSStatus status;
};

// Where the file keystore of this machine keeps its keychains.
struct KeystoreFolders {
  std::filesystem::path data_protection;
  std::filesystem::path login;
  std::optional<std::filesystem::path> system;
  // Under the user's application-support folder "Keychains", and the System keychain under
  // the system root's "/var/lib/norvale/Keychains/System" (usable by root only).
  static KeystoreFolders standard(const AppEnvironment& env);
};

class Keystore {
 public:
  // `system` null: there is no System keychain.
  Keystore(std::shared_ptr<ItemStore> data_protection, std::shared_ptr<ItemStore> login,
           std::shared_ptr<ItemStore> system);
  static std::shared_ptr<Keystore> in_memory(bool with_system_keychain);
  static std::shared_ptr<Keystore> in_folders(const KeystoreFolders& folders);
  ~Keystore();
  Keystore(const Keystore&) = delete;
  Keystore& operator=(const Keystore&) = delete;

  // SecItemAdd. The class may be left out when value_ref says it.
  OSStatus add(const ItemAttributes& attributes);
  // SecItemCopyMatching.
  CopyResult copy_matching(const ItemAttributes& query);
  // SecItemDelete.
  OSStatus remove(const ItemAttributes& query);
  // SecItemUpdate: `changes` may hold label, application tag, service, account, access group,
  // accessibility and value data.
  OSStatus update(const ItemAttributes& query, const ItemAttributes& changes);
  // SecKeyCreateRandomKey: RSA of key_size_in_bits (2,048 when left out); stored as a private
  // key item when private_key_attrs says is_permanent, in the keychain the parameters name.
  KeyResult create_random_key(const ItemAttributes& parameters);
  // SecKeychainOpen of the System keychain.
  std::optional<Keychain> open_system_keychain();

  // ---- for tests ----
  // The next `times` calls of `operation` (every call when negative), after `after` calls that
  // go through, answer `status`.
  void inject(KeystoreOperation operation, OSStatus status, int times = 1, int after = 0);
  void clear_injections();
  void record_calls(bool on);
  std::vector<KeystoreCall> calls() const;

 private:
  class Gate;
  struct Target;
  std::vector<Target> targets(const ItemAttributes& attributes, bool writing, OSStatus& status);
  OSStatus injected(KeystoreOperation operation);
  static std::pair<OSStatus, StoredItem> item_to_add(const ItemAttributes& attributes);
  // Adds the item `attributes` describe, in the keychain they name.
  OSStatus store(const ItemAttributes& attributes);
  void record(KeystoreOperation operation, const ItemAttributes& attributes, const ItemAttributes* changes,
              OSStatus status);
  KeyRef key_of(const StoredItem& item) const;

  std::shared_ptr<ItemStore> data_protection_;
  std::shared_ptr<ItemStore> login_;
  std::shared_ptr<ItemStore> system_;
  std::shared_ptr<Gate> gate_;
  mutable std::mutex record_mu_;
  bool recording_ = false;
  std::vector<KeystoreCall> calls_;
};

// Bytes of a text (application tags are the UTF-8 bytes of their text).
inline Bytes tag_bytes(std::string_view tag) { return bytes_of(tag); }

// An item file's text, and the item of such a text (none for anything that is not a valid
// item: unknown class, wrong types, a key or certificate value that does not parse). The id is
// the file's name and is not part of the text. Exposed for the fuzz target.
// A value may be a private key, so no buffer that held it is freed unwiped: stored items, item
// texts and every copy made while writing or reading one wipe their memory when released.
SecretText encode_keystore_item(const StoredItem& item);
std::optional<StoredItem> decode_keystore_item(std::string_view text);

}  // namespace norvale::app::platform
