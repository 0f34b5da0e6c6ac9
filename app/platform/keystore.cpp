/*
 * Keeps keychain items in stores and answers add, find, remove, update and key-creation calls on
 * them, returning OSStatus codes. encode_keystore_item turns an item into JSON text, writing the
 * "value" member by hand so that secret bytes stay in wiping buffers. decode_keystore_item
 * reverses this and checks the value against the item's class. An ItemStore hands out
 * transactions: MemoryItemStore holds its items under a mutex, while FileItemStore keeps one .item
 * file per item in a SecureFolder session and loads them lazily, ordered by sequence. Keystore
 * chooses target stores from the call's keychain attributes, matches items attribute by attribute
 * and rejects duplicates by a per-class identity key. Before any store is touched, it consults a
 * gate of injected statuses, and it can record each call.
 */
#include "platform/keystore.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

namespace norvale::app::platform {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Every item file's name is its id followed by this suffix. Reading takes only files with the
// suffix and strips it to recover the id.
constexpr std::string_view kItemSuffix = ".item";

// ---- the item file ----

template <class E>
struct Names {
  E value;
  std::string_view name;
};

// Two-way tables between enum values and the names written in item files. Renaming an entry here
// makes existing files that use the old name fail to decode.
constexpr Names<ItemClass> kClassNames[] = {
    {ItemClass::key, "key"}, {ItemClass::certificate, "certificate"}, {ItemClass::generic_password, "genericPassword"}};
constexpr Names<KeyClass> kKeyClassNames[] = {{KeyClass::private_key, "private"}, {KeyClass::public_key, "public"}};
constexpr Names<KeyType> kKeyTypeNames[] = {{KeyType::rsa, "rsa"}};
constexpr Names<Accessibility> kAccessibleNames[] = {
    {Accessibility::when_unlocked, "whenUnlocked"},
    {Accessibility::when_unlocked_this_device_only, "whenUnlockedThisDeviceOnly"},
    {Accessibility::after_first_unlock, "afterFirstUnlock"},
    {Accessibility::after_first_unlock_this_device_only, "afterFirstUnlockThisDeviceOnly"}};

// Linear lookup. An enum value missing from the table gives an empty name, which value_of then
// finds in no table, so an item written with it does not decode.
template <class E, size_t N>
std::string_view name_of(const Names<E> (&names)[N], E value) {
  for (const auto& n : names) {
    if (n.value == value) return n.name;
  }
  return {};
}

// Gives none for a name not in the table, so an unknown name in a file makes read_name fail.
template <class E, size_t N>
std::optional<E> value_of(const Names<E> (&names)[N], std::string_view name) {
  for (const auto& n : names) {
    if (n.name == name) return n.value;
  }
  return std::nullopt;
}

// Reads an optional member; false when it is there with the wrong type or value.
bool read_text(const json& j, const char* key, std::optional<std::string>& out) {
  const auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// An absent member leaves out unset and succeeds. A present member must be a string that
// hex_decode accepts.
bool read_hex(const json& j, const char* key, std::optional<Bytes>& out) {
  std::optional<std::string> text;
  if (!read_text(j, key, text)) return false;
  if (!text) return true;
  out = hex_decode(*text);
  return out.has_value();
}

// Works like read_hex, except the string must be one of the table's names instead of hex.
template <class E, size_t N>
bool read_name(const json& j, const char* key, const Names<E> (&names)[N], std::optional<E>& out) {
  std::optional<std::string> text;
  if (!read_text(j, key, text)) return false;
  if (!text) return true;
  out = value_of(names, *text);
  return out.has_value();
}

// Where the text of the object's own member "value" lies (between its quotes); none when there is
// no such member, when there are two, when its value is not a string or holds an escape. Strings
// are skipped whole, so nothing inside one counts.
std::optional<std::pair<size_t, size_t>> value_text(std::string_view text) {
  const auto skip_space = [&](size_t k) {
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\n' || text[k] == '\r')) ++k;
    return k;
  };
  // The index of the quote that closes the string opening at `open`; npos when there is none.
  const auto string_end = [&](size_t open, bool& escaped) {
    size_t k = open + 1;
    while (k < text.size() && text[k] != '"') {
      // A backslash marks the string as escaped and skips the next character, so an escaped quote
      // does not end the string.
      if (text[k] == '\\') {
        escaped = true;
        ++k;
      }
      ++k;
    }
    return k < text.size() ? k : std::string_view::npos;
  };
  std::optional<std::pair<size_t, size_t>> found;
  // Depth counts the braces and brackets that lie outside strings. Depth 1 means the top-level
  // object's own members, so a "value" nested in an inner object or array is ignored.
  int depth = 0;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c != '"') {
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++i;
      continue;
    }
    bool escaped = false;
    const size_t close = string_end(i, escaped);
    if (close == std::string_view::npos) return std::nullopt;
    // Every string is scanned whole, names and values alike, so braces inside one never change
    // depth. A string that is not followed by a colon is simply passed over.
    const std::string_view name = text.substr(i + 1, close - i - 1);
    i = close + 1;
    const size_t colon = skip_space(i);
    if (depth != 1 || escaped || name != "value" || colon >= text.size() || text[colon] != ':') continue;
    const size_t open = skip_space(colon + 1);
    // A second top-level "value" member, or one whose value is not a plain string, makes the whole
    // text unreadable rather than picking one of them.
    if (found || open >= text.size() || text[open] != '"') return std::nullopt;
    bool value_escaped = false;
    const size_t end = string_end(open, value_escaped);
    if (end == std::string_view::npos || value_escaped) return std::nullopt;
    // The pair is the half-open span of the value's characters. For {"value":"ab"}, open is 9 and
    // end is 12, giving {10, 12}.
    found = std::pair{open + 1, end};
    i = end + 1;
  }
  return found;
}

}  // namespace

// An unset class is written as genericPassword, the same default unique_key uses. Only attributes
// that are set become members, while format, class and sequence are always written because
// decoding requires them.
SecretText encode_keystore_item(const StoredItem& item) {
  const ItemAttributes& a = item.attributes;
  json j = json::object();
  j["format"] = 1;
  j["class"] = name_of(kClassNames, a.item_class.value_or(ItemClass::generic_password));
  j["sequence"] = item.sequence;
  if (a.label) j["label"] = *a.label;
  if (a.application_tag) j["applicationTag"] = hex_encode(*a.application_tag);
  if (a.key_type) j["keyType"] = name_of(kKeyTypeNames, *a.key_type);
  if (a.key_class) j["keyClass"] = name_of(kKeyClassNames, *a.key_class);
  if (a.key_size_in_bits) j["keySizeInBits"] = *a.key_size_in_bits;
  if (a.service) j["service"] = *a.service;
  if (a.account) j["account"] = *a.account;
  if (a.access_group) j["accessGroup"] = *a.access_group;
  if (a.accessible) j["accessible"] = name_of(kAccessibleNames, *a.accessible);
  if (a.is_permanent) j["permanent"] = *a.is_permanent;
  // A text attribute that is not UTF-8 is written with U+FFFD in place of its bad bytes.
  const std::string attributes = j.dump(-1, ' ', false, json::error_handler_t::replace);
  // The value may be a private key, and the JSON writer's buffers are freed unwiped: it goes in
  // by hand, as the last member ("value" sorts after every other key), into a wiping text.
  const SecretText value = hex_encode_secret(item.value);
  // The attributes object always holds at least format, class and sequence, so dropping its
  // closing brace and appending a comma still yields a valid object.
  constexpr std::string_view member = ",\"value\":\"";
  SecretText text;
  // The extra two bytes are for the closing quote and brace.
  text.reserve(attributes.size() + member.size() + value.size() + 2);
  text.append(attributes.data(), attributes.size() - 1);  // without its closing brace
  text.append(member);
  text.append(value);
  text.append("\"}");
  return text;
}

std::optional<StoredItem> decode_keystore_item(std::string_view text) {
  // The JSON reader would copy the value (perhaps a private key) into buffers it frees unwiped:
  // it reads the text without it, and the value is decoded here into wiping memory.
  const std::optional<std::pair<size_t, size_t>> at = value_text(text);
  if (!at) return std::nullopt;
  // Removing the value's characters leaves "value":"" in place, so the parsed object still shows
  // exactly one value member, now empty.
  std::string rest(text.substr(0, at->first));
  rest.append(text.substr(at->second));
  const json j = json::parse(rest, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  // Only the member found above may be "value" (not another spelling of the same key).
  if (const auto value = j.find("value"); value == j.end() || !value->is_string() || !value->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  const auto format = j.find("format");
  // Only format 1 is read. Any other number, a non-integer, or a missing format rejects the whole
  // item.
  if (format == j.end() || !format->is_number_integer() || format->get<int64_t>() != 1) return std::nullopt;
  StoredItem item;
  ItemAttributes& a = item.attributes;
  std::optional<ItemClass> item_class;
  // The class is required here even though encoding defaults it, so every decoded item has a
  // class.
  if (!read_name(j, "class", kClassNames, item_class) || !item_class) return std::nullopt;
  a.item_class = item_class;
  const auto sequence = j.find("sequence");
  // The sequence must be an unsigned integer; a file store sorts its loaded items by it.
  if (sequence == j.end() || !sequence->is_number_unsigned()) return std::nullopt;
  item.sequence = sequence->get<uint64_t>();
  // Each optional member must be either absent or well formed. A single bad member rejects the
  // whole item instead of just dropping that attribute.
  if (!read_text(j, "label", a.label) || !read_hex(j, "applicationTag", a.application_tag) ||
      !read_name(j, "keyType", kKeyTypeNames, a.key_type) || !read_name(j, "keyClass", kKeyClassNames, a.key_class) ||
      !read_text(j, "service", a.service) || !read_text(j, "account", a.account) ||
      !read_text(j, "accessGroup", a.access_group) || !read_name(j, "accessible", kAccessibleNames, a.accessible)) {
    return std::nullopt;
  }
  if (const auto size = j.find("keySizeInBits"); size != j.end()) {
    if (!size->is_number_integer()) return std::nullopt;
    const int64_t bits = size->get<int64_t>();
    // Sizes outside 0 to INT_MAX are rejected before narrowing to int.
    if (bits < 0 || bits > std::numeric_limits<int>::max()) return std::nullopt;
    a.key_size_in_bits = static_cast<int>(bits);
  }
  if (const auto permanent = j.find("permanent"); permanent != j.end()) {
    if (!permanent->is_boolean()) return std::nullopt;
    a.is_permanent = permanent->get<bool>();
  }
  // Only now is the hex value decoded, straight from the original text into wiping memory, so it
  // never passes through the JSON reader.
  std::optional<SecretBytes> value = hex_decode_secret(text.substr(at->first, at->second - at->first));
  if (!value) return std::nullopt;
  item.value = std::move(*value);
  // The value must be what the class says.
  if (*item_class == ItemClass::key) {
    // A key item also needs keyClass, because the stored DER is parsed as private or public
    // according to it. Generic passwords are accepted with any value.
    if (!a.key_class || !Key::from_external_representation(item.value, *a.key_class)) return std::nullopt;
  } else if (*item_class == ItemClass::certificate) {
    if (!Certificate::create_with_data(item.value)) return std::nullopt;
  }
  return item;
}

// ---- stores ----

class MemoryItemStore::Tx final : public ItemStore::Transaction {
 public:
  // The transaction holds the store's mutex from construction until destruction, so memory
  // transactions never overlap and the vector that items() returns does not change under its
  // holder.
  explicit Tx(MemoryItemStore& store) : store_(store), lock_(store.mu_) {}
  const std::vector<StoredItem>& items() override { return store_.items_; }
  bool insert(StoredItem& item) override {
    // Sequence and id come from one counter that only grows, so an id is never reused after an
    // erase. The caller's item receives both before it is copied in.
    item.sequence = store_.next_++;
    item.id = std::to_string(item.sequence);
    store_.items_.push_back(item);
    return true;
  }
  // Returns false when no stored item has the id. Otherwise the whole item, attributes and value,
  // is overwritten.
  bool replace(const StoredItem& item) override {
    for (StoredItem& existing : store_.items_) {
      if (existing.id == item.id) {
        existing = item;
        return true;
      }
    }
    return false;
  }
  bool erase(const std::string& id) override {
    return std::erase_if(store_.items_, [&](const StoredItem& i) { return i.id == id; }) > 0;
  }

 private:
  MemoryItemStore& store_;
  std::unique_lock<std::mutex> lock_;
};

// The create flag is ignored, because a memory store always exists.
ItemStore::Begun MemoryItemStore::begin(bool) { return {std::make_unique<Tx>(*this), sec_status::success}; }

// A keychain folder that does not exist: no items, and nothing to change in it.
class NoItems final : public ItemStore::Transaction {
 public:
  // Reads give an empty list and every change fails. As a result, finds and removes report
  // item_not_found, and an add reports io.
  const std::vector<StoredItem>& items() override { return items_; }
  bool insert(StoredItem&) override { return false; }
  bool replace(const StoredItem&) override { return false; }
  bool erase(const std::string&) override { return false; }

 private:
  std::vector<StoredItem> items_;
};

class FileItemStore::Tx final : public ItemStore::Transaction {
 public:
  explicit Tx(SecureFolder::Session session) : session_(std::move(session)) {}
  // Files are read and decoded only on the first call. Later calls, including the one inside
  // insert, reuse the cached list.
  const std::vector<StoredItem>& items() override {
    if (!loaded_) {
      loaded_ = true;
      for (auto& [name, text] : session_.read_all(kItemSuffix)) {
        auto item = decode_keystore_item(text);
        // Each file's text is wiped as soon as it has been decoded, whether or not decoding
        // succeeded.
        OPENSSL_cleanse(text.data(), text.size());
        if (!item) continue;  // left as it is: not ours to judge or delete
        // The id is the file name without its suffix, so "ab12.item" gives "ab12".
        item->id = name.substr(0, name.size() - kItemSuffix.size());
        items_.push_back(std::move(*item));
      }
      // A stable sort by sequence means callers see items in insertion order, and a query's first
      // match is the oldest matching item.
      std::stable_sort(items_.begin(), items_.end(),
                       [](const StoredItem& a, const StoredItem& b) { return a.sequence < b.sequence; });
    }
    return items_;
  }
  bool insert(StoredItem& item) override {
    // A new item's sequence is one more than the highest loaded sequence, which makes it 1 in an
    // empty folder. The id is 16 random bytes written as 32 hex characters, independent of the
    // sequence.
    uint64_t last = 0;
    for (const StoredItem& existing : items()) last = std::max(last, existing.sequence);
    item.sequence = last + 1;
    item.id = hex_encode(random_bytes(16));
    // The file is written before the cached list changes, so a failed write leaves the list as it
    // was.
    if (!write(item)) return false;
    items_.push_back(item);
    return true;
  }
  bool replace(const StoredItem& item) override {
    // The file named by the item's id is written first. The cached copy is updated only after that
    // write succeeds.
    if (!write(item)) return false;
    for (StoredItem& existing : items_) {
      if (existing.id == item.id) existing = item;
    }
    return true;
  }
  bool erase(const std::string& id) override {
    // The file is removed first. The cached entry is dropped only when that removal succeeded.
    if (!session_.remove(id + std::string(kItemSuffix))) return false;
    std::erase_if(items_, [&](const StoredItem& i) { return i.id == id; });
    return true;
  }

 private:
  bool write(const StoredItem& item) {
    const SecretText text = encode_keystore_item(item);
    return session_.write(item.id + std::string(kItemSuffix), text);
  }
  SecureFolder::Session session_;
  bool loaded_ = false;
  std::vector<StoredItem> items_;
};

// A missing folder is not an error: the caller gets an empty transaction that cannot change
// anything. Any other failure to open gives no transaction, with auth_failed for a denied folder
// and not_available otherwise.
ItemStore::Begun FileItemStore::begin(bool create) {
  SecureFolder::Opened opened = folder_.open(create);
  if (opened.problem == SecureFolder::Problem::missing) return {std::make_unique<NoItems>(), sec_status::success};
  if (!opened.session) {
    return {nullptr, opened.problem == SecureFolder::Problem::denied ? sec_status::auth_failed : sec_status::not_available};
  }
  return {std::make_unique<Tx>(std::move(*opened.session)), sec_status::success};
}

// The data-protection and login folders sit under the application support folder. The system
// folder is a fixed path passed through env.system_path.
KeystoreFolders KeystoreFolders::standard(const AppEnvironment& env) {
  return KeystoreFolders{env.application_support / "Keychains" / "data-protection",
                         env.application_support / "Keychains" / "login",
                         env.system_path("/var/lib/norvale/Keychains/System")};
}

// ---- the keystore ----

class Keystore::Gate final : public KeyGate {
 public:
  // Consumes one use of an injection. The first `after` calls pass, then each call returns
  // `status` while counting `times` down. A negative `times` never reaches zero and so fails every
  // later call. For example, times 2 and after 1 give success, status, status, then success again.
  OSStatus take(KeystoreOperation operation) const {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(operation);
    if (it == entries_.end() || it->second.times == 0) return sec_status::success;
    if (it->second.after > 0) {
      --it->second.after;
      return sec_status::success;
    }
    if (it->second.times > 0) --it->second.times;
    return it->second.status;
  }
  void set(KeystoreOperation operation, OSStatus status, int times, int after) {
    std::lock_guard lock(mu_);
    // Setting an operation replaces any injection it already had.
    entries_[operation] = {status, times, after};
  }
  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }
  // Keys handed out with this gate call this method. A sign use draws on the sign injection, and
  // any other use draws on export_key.
  OSStatus check(Use use) const override {
    return take(use == Use::sign ? KeystoreOperation::sign : KeystoreOperation::export_key);
  }

 private:
  mutable std::mutex mu_;
  struct Entry {
    OSStatus status;
    int times;
    int after;
  };
  // This is mutable because take, reached from the const check, has to count injections down.
  mutable std::map<KeystoreOperation, Entry> entries_;
};

// A store that a call works on. deletes_every_match makes remove delete every match in that store
// regardless of match_limit.
struct Keystore::Target {
  ItemStore* store;
  bool deletes_every_match;
};

namespace {

// An attribute the query leaves unset matches anything. A set attribute matches only an equal
// stored value, never an unset one.
template <class T>
bool attribute_matches(const std::optional<T>& wanted, const std::optional<T>& have) {
  return !wanted || (have && *wanted == *have);
}

// The stored attributes that a query names all match.
bool attributes_match(const ItemAttributes& q, const ItemAttributes& a) {
  return attribute_matches(q.key_type, a.key_type) && attribute_matches(q.key_size_in_bits, a.key_size_in_bits) &&
         attribute_matches(q.key_class, a.key_class) && attribute_matches(q.application_tag, a.application_tag) &&
         attribute_matches(q.label, a.label) && attribute_matches(q.service, a.service) &&
         attribute_matches(q.account, a.account) && attribute_matches(q.access_group, a.access_group) &&
         attribute_matches(q.accessible, a.accessible);
}

// Gives null for any item that is not a key or that lacks its key class.
KeyRef parse_key(const StoredItem& item) {
  if (item.attributes.item_class != ItemClass::key || !item.attributes.key_class) return nullptr;
  return Key::from_external_representation(item.value, *item.attributes.key_class);
}

CertificateRef parse_certificate(const StoredItem& item) {
  if (item.attributes.item_class != ItemClass::certificate) return nullptr;
  return Certificate::create_with_data(item.value);
}

// A query's kSecValueRef names this item.
bool value_matches(const ItemAttributes& q, const StoredItem& item) {
  if (!q.value_ref) return true;
  // A certificate ref matches a certificate item whose stored bytes equal its DER. A key ref
  // matches a key item of the same key class and the same public key. A null ref matches nothing.
  if (const auto* cert = std::get_if<CertificateRef>(&*q.value_ref)) {
    return *cert && item.attributes.item_class == ItemClass::certificate && std::ranges::equal((*cert)->der(), item.value);
  }
  if (const auto* key = std::get_if<KeyRef>(&*q.value_ref)) {
    const KeyRef stored = *key ? parse_key(item) : nullptr;
    return stored && stored->key_class() == (*key)->key_class() && stored->same_public_key(**key);
  }
  return false;
}

bool item_matches(const ItemAttributes& q, const StoredItem& item) {
  // Compares the class first, then the named attributes, and last the value ref, which may need to
  // parse the stored value.
  return item.attributes.item_class == q.item_class && attributes_match(q, item.attributes) && value_matches(q, item);
}

// Produces "+" followed by the hex of the text for a set value, and "-" for an unset one. This
// keeps an unset attribute distinct from an empty one and keeps | out of every part.
std::string optional_part(const std::optional<std::string>& s) { return s ? "+" + hex_encode(bytes_of(*s)) : "-"; }

// The item's identity for errSecDuplicateItem; none when its value cannot be read.
std::optional<std::string> unique_key(const StoredItem& item) {
  const ItemAttributes& a = item.attributes;
  const std::string group = optional_part(a.access_group);
  // Generic passwords clash on access group, service and account. Certificates clash on group,
  // issuer and serial number. Keys clash on group, private or public, application tag and the
  // SHA-256 of the public key bytes. Identities get no key and so clash with nothing.
  switch (a.item_class.value_or(ItemClass::generic_password)) {
    case ItemClass::generic_password:
      return "g|" + group + "|" + optional_part(a.service) + "|" + optional_part(a.account);
    case ItemClass::certificate: {
      const CertificateRef cert = parse_certificate(item);
      if (!cert) return std::nullopt;
      return "c|" + group + "|" + hex_encode(cert->issuer_der()) + "|" +
             hex_encode(cert->serial_number_data().value_or(Bytes{}));
    }
    case ItemClass::key: {
      const KeyRef key = parse_key(item);
      if (!key) return std::nullopt;
      return "k|" + group + "|" + (key->key_class() == KeyClass::private_key ? "p" : "q") + "|" +
             (a.application_tag ? "+" + hex_encode(*a.application_tag) : "-") + "|" +
             hex_encode(sha256(key->public_key_bytes()));
    }
    case ItemClass::identity:
      break;
  }
  return std::nullopt;
}

// An item whose key cannot be formed clashes with nothing. Stored items whose values do not parse
// are also never counted, because their empty key never equals a set one.
bool is_duplicate(const StoredItem& item, const std::vector<StoredItem>& others, const std::string* skip_id) {
  const auto key = unique_key(item);
  if (!key) return false;
  for (const StoredItem& other : others) {
    if (skip_id != nullptr && other.id == *skip_id) continue;
    if (other.attributes.item_class == item.attributes.item_class && unique_key(other) == key) return true;
  }
  return false;
}

}  // namespace

// The system store may be null, meaning there is no system keychain. One gate is shared by every
// key this keystore hands out, so injections still reach keys after they have been returned.
Keystore::Keystore(std::shared_ptr<ItemStore> data_protection, std::shared_ptr<ItemStore> login,
                   std::shared_ptr<ItemStore> system)
    : data_protection_(std::move(data_protection)),
      login_(std::move(login)),
      system_(std::move(system)),
      gate_(std::make_shared<Gate>()) {}

Keystore::~Keystore() = default;

// Each keychain is a separate memory store, so an equal item can exist in two keychains at once.
std::shared_ptr<Keystore> Keystore::in_memory(bool with_system_keychain) {
  return std::make_shared<Keystore>(std::make_shared<MemoryItemStore>(), std::make_shared<MemoryItemStore>(),
                                    with_system_keychain ? std::make_shared<MemoryItemStore>() : nullptr);
}

// Without a system folder, the keystore has no system keychain, and naming it gives
// no_such_keychain.
std::shared_ptr<Keystore> Keystore::in_folders(const KeystoreFolders& folders) {
  return std::make_shared<Keystore>(std::make_shared<FileItemStore>(folders.data_protection),
                                    std::make_shared<FileItemStore>(folders.login),
                                    folders.system ? std::make_shared<FileItemStore>(*folders.system) : nullptr);
}

void Keystore::inject(KeystoreOperation operation, OSStatus status, int times, int after) {
  gate_->set(operation, status, times, after);
}

void Keystore::clear_injections() { gate_->clear(); }

// Every public call runs the gate first, before it checks any of its arguments.
OSStatus Keystore::injected(KeystoreOperation operation) { return gate_->take(operation); }

void Keystore::record_calls(bool on) {
  std::lock_guard lock(record_mu_);
  recording_ = on;
}

std::vector<KeystoreCall> Keystore::calls() const {
  std::lock_guard lock(record_mu_);
  return calls_;
}

// Calls are kept only while recording is on. The changes, when given, are copied into the record.
void Keystore::record(KeystoreOperation operation, const ItemAttributes& attributes, const ItemAttributes* changes,
                      OSStatus status) {
  std::lock_guard lock(record_mu_);
  if (!recording_) return;
  calls_.push_back(KeystoreCall{operation, attributes, changes ? std::optional(*changes) : std::nullopt, status});
}

// Keys read from storage carry the shared gate, so signing with them or exporting them can be made
// to fail by injection.
KeyRef Keystore::key_of(const StoredItem& item) const {
  const KeyRef key = parse_key(item);
  return key ? key->with_gate(gate_) : nullptr;
}

// A search list, consulted only when not adding, names file keychains in its order. Otherwise
// use_keychain names a single store, and failing that the data-protection keychain is used if
// requested, else login. An empty search list gives item_not_found, and naming a missing system
// keychain gives no_such_keychain, both with no targets.
std::vector<Keystore::Target> Keystore::targets(const ItemAttributes& a, bool adding, OSStatus& status) {
  status = sec_status::success;
  // Any keychain other than system resolves to the login store.
  auto file_keychain = [&](Keychain k) -> ItemStore* { return k == Keychain::system ? system_.get() : login_.get(); };
  std::vector<Target> out;
  if (!adding && a.match_search_list) {
    for (Keychain k : *a.match_search_list) {
      ItemStore* store = file_keychain(k);
      if (store == nullptr) {
        status = sec_status::no_such_keychain;
        return {};
      }
      out.push_back({store, false});
    }
    if (out.empty()) status = sec_status::item_not_found;
    return out;
  }
  if (a.use_keychain) {
    ItemStore* store = file_keychain(*a.use_keychain);
    if (store == nullptr) {
      status = sec_status::no_such_keychain;
      return {};
    }
    return {{store, false}};
  }
  // Only the data-protection target deletes every match on remove.
  if (a.use_data_protection_keychain.value_or(false)) return {{data_protection_.get(), true}};
  return {{login_.get(), false}};
}

std::optional<Keychain> Keystore::open_system_keychain() {
  if (!system_) return std::nullopt;
  // Opening makes nothing: the keychain's folder comes with the first item stored in it.
  if (!system_->begin(false).transaction) return std::nullopt;
  return Keychain::system;
}

// The item an add call describes; status param (or unimplemented) when it describes none.
std::pair<OSStatus, StoredItem> Keystore::item_to_add(const ItemAttributes& attributes) {
  StoredItem item;
  std::optional<ItemClass> item_class = attributes.item_class;
  if (attributes.value_ref) {
    // A value ref fixes the class: a key ref means key, a certificate ref means certificate, and
    // anything else means identity. An explicit class that disagrees with it is a param error.
    const ItemClass implied = std::holds_alternative<KeyRef>(*attributes.value_ref)           ? ItemClass::key
                              : std::holds_alternative<CertificateRef>(*attributes.value_ref) ? ItemClass::certificate
                                                                                               : ItemClass::identity;
    if (item_class && *item_class != implied) return {sec_status::param, std::move(item)};
    item_class = implied;
  }
  if (!item_class) return {sec_status::param, std::move(item)};
  // Identities cannot be added, which reports unimplemented rather than param.
  if (*item_class == ItemClass::identity) return {sec_status::unimplemented, std::move(item)};

  ItemAttributes& a = item.attributes;
  a.item_class = item_class;
  // Only the attributes that belong to the class are copied; others in the call, such as a service
  // on a key, are dropped.
  a.label = attributes.label;
  a.access_group = attributes.access_group;
  a.accessible = attributes.accessible;
  switch (*item_class) {
    case ItemClass::key: {
      KeyRef key;
      if (attributes.value_ref) {
        key = std::get<KeyRef>(*attributes.value_ref);
      } else if (attributes.value_data && attributes.key_class) {
        key = Key::from_external_representation(*attributes.value_data, *attributes.key_class);
      }
      // The key type must be RSA if given. The key class and size always come from the key itself,
      // not from the call.
      if (!key || (attributes.key_type && *attributes.key_type != KeyType::rsa)) return {sec_status::param, std::move(item)};
      a.key_type = KeyType::rsa;
      a.key_class = key->key_class();
      a.key_size_in_bits = key->size_in_bits();
      a.application_tag = attributes.application_tag;
      a.is_permanent = attributes.is_permanent;
      // The key's own DER: the secret one for a private key.
      auto der = key->export_der();
      if (!der) return {sec_status::param, std::move(item)};
      item.value = std::move(*der);
      break;
    }
    case ItemClass::certificate: {
      CertificateRef cert;
      if (attributes.value_ref) {
        cert = std::get<CertificateRef>(*attributes.value_ref);
      } else if (attributes.value_data) {
        cert = Certificate::create_with_data(*attributes.value_data);
      }
      if (!cert) return {sec_status::param, std::move(item)};
      item.value.assign(cert->der().begin(), cert->der().end());
      // A certificate without a label takes its subject's common name as the label.
      if (!a.label) a.label = cert->subject_common_name();
      break;
    }
    case ItemClass::generic_password:
      // A password with no data is stored with an empty value.
      if (attributes.value_data) item.value.assign(attributes.value_data->begin(), attributes.value_data->end());
      a.service = attributes.service;
      a.account = attributes.account;
      break;
    case ItemClass::identity:
      break;
  }
  return {sec_status::success, std::move(item)};
}

// Builds the item, takes the first target store, begins a transaction with create set, and inserts
// the item unless the store already holds an item with the same unique key.
OSStatus Keystore::store(const ItemAttributes& attributes) {
  auto [status, item] = item_to_add(attributes);
  if (status != sec_status::success) return status;
  const std::vector<Target> where = targets(attributes, true, status);
  if (status != sec_status::success) return status;
  ItemStore::Begun begun = where.front().store->begin(true);
  if (!begun.transaction) return begun.status;
  // Duplicates are checked against this one store only, so equal passwords can sit in the login
  // and data-protection keychains at once.
  if (is_duplicate(item, begun.transaction->items(), nullptr)) return sec_status::duplicate_item;
  return begun.transaction->insert(item) ? sec_status::success : sec_status::io;
}

// An injected failure skips storing entirely, but it is still recorded as the add's status.
OSStatus Keystore::add(const ItemAttributes& attributes) {
  OSStatus status = injected(KeystoreOperation::add);
  if (status == sec_status::success) status = store(attributes);
  record(KeystoreOperation::add, attributes, nullptr, status);
  return status;
}

CopyResult Keystore::copy_matching(const ItemAttributes& query) {
  CopyResult result;
  auto finish = [&](OSStatus s) {
    result.status = s;
    // A failing call never returns partial results.
    if (s != sec_status::success) result.items.clear();
    record(KeystoreOperation::copy_matching, query, nullptr, s);
    return result;
  };
  OSStatus status = injected(KeystoreOperation::copy_matching);
  if (status != sec_status::success) return finish(status);
  if (!query.item_class) return finish(sec_status::param);
  const std::vector<Target> where = targets(query, false, status);
  if (status != sec_status::success) return finish(status);
  // Any limit other than all returns at most one item across all targets.
  const bool all = query.match_limit == MatchLimit::all;

  OSStatus problem = sec_status::success;
  for (const Target& target : where) {
    ItemStore::Begun begun = target.store->begin(false);
    if (!begun.transaction) {
      // A store that cannot be opened is skipped. Its status is returned only when no store
      // yielded any items.
      problem = begun.status;
      continue;
    }
    const std::vector<StoredItem>& items = begun.transaction->items();
    // An identity pairs a certificate item with a private key item from the same store whose
    // public keys agree. The label applies to the certificate, the application tag to the key, and
    // the access group to both.
    if (*query.item_class == ItemClass::identity) {
      ItemAttributes cert_query;
      cert_query.item_class = ItemClass::certificate;
      cert_query.label = query.label;
      cert_query.access_group = query.access_group;
      ItemAttributes key_query;
      key_query.item_class = ItemClass::key;
      key_query.key_class = KeyClass::private_key;
      key_query.application_tag = query.application_tag;
      key_query.access_group = query.access_group;
      for (const StoredItem& cert_item : items) {
        if (!item_matches(cert_query, cert_item)) continue;
        const CertificateRef cert = parse_certificate(cert_item);
        const KeyRef cert_key = cert ? cert->public_key() : nullptr;
        if (!cert_key) continue;
        for (const StoredItem& key_item : items) {
          if (!item_matches(key_query, key_item)) continue;
          const KeyRef key = key_of(key_item);
          if (!key || !key->same_public_key(*cert_key)) continue;
          FoundItem found{ItemClass::identity, {}, {}, {}};
          if (query.return_ref) found.ref = std::make_shared<const Identity>(Identity{cert, key});
          if (query.return_attributes) found.attributes = cert_item.attributes;
          result.items.push_back(std::move(found));
          // Each certificate gives at most one identity, paired with the first matching key in
          // store order.
          break;
        }
        if (!all && !result.items.empty()) break;
      }
    } else {
      for (const StoredItem& item : items) {
        if (!item_matches(query, item)) continue;
        FoundItem found{*query.item_class, {}, {}, {}};
        if (query.return_ref) {
          if (*query.item_class == ItemClass::key) {
            // A stored value that fails to parse leaves ref empty, but the item is still returned.
            if (KeyRef key = key_of(item)) found.ref = key;
          } else if (*query.item_class == ItemClass::certificate) {
            if (CertificateRef cert = parse_certificate(item)) found.ref = cert;
          }
        }
        // return_data copies the raw stored bytes, which for a private key item is its private
        // DER.
        if (query.return_data) found.data = Bytes(item.value.begin(), item.value.end());
        if (query.return_attributes) found.attributes = item.attributes;
        result.items.push_back(std::move(found));
        if (!all) break;
      }
    }
    // With a single-item limit, the search stops at the first store that yielded something.
    if (!all && !result.items.empty()) break;
  }
  if (result.items.empty()) return finish(problem != sec_status::success ? problem : sec_status::item_not_found);
  return finish(sec_status::success);
}

OSStatus Keystore::remove(const ItemAttributes& query) {
  auto finish = [&](OSStatus s) {
    record(KeystoreOperation::remove, query, nullptr, s);
    return s;
  };
  OSStatus status = injected(KeystoreOperation::remove);
  if (status != sec_status::success) return finish(status);
  if (!query.item_class) return finish(sec_status::param);
  if (*query.item_class == ItemClass::identity) return finish(sec_status::unimplemented);
  const std::vector<Target> where = targets(query, false, status);
  if (status != sec_status::success) return finish(status);

  size_t removed = 0;
  OSStatus problem = sec_status::success;
  for (const Target& target : where) {
    ItemStore::Begun begun = target.store->begin(false);
    if (!begun.transaction) {
      problem = begun.status;
      continue;
    }
    std::vector<std::string> ids;
    for (const StoredItem& item : begun.transaction->items()) {
      if (item_matches(query, item)) ids.push_back(item.id);
    }
    // In login and system stores, unless match_limit is all, only the first match in store order
    // is deleted. A failed erase returns io at once and leaves earlier deletions in place.
    if (!target.deletes_every_match && query.match_limit != MatchLimit::all && ids.size() > 1) ids.resize(1);
    for (const std::string& id : ids) {
      if (!begun.transaction->erase(id)) return finish(sec_status::io);
      ++removed;
    }
  }
  if (removed == 0) return finish(problem != sec_status::success ? problem : sec_status::item_not_found);
  return finish(sec_status::success);
}

OSStatus Keystore::update(const ItemAttributes& query, const ItemAttributes& changes) {
  auto finish = [&](OSStatus s) {
    record(KeystoreOperation::update, query, &changes, s);
    return s;
  };
  OSStatus status = injected(KeystoreOperation::update);
  if (status != sec_status::success) return finish(status);
  if (!query.item_class) return finish(sec_status::param);
  if (*query.item_class == ItemClass::identity) return finish(sec_status::unimplemented);
  // Only attributes of the item itself may change.
  ItemAttributes allowed;
  allowed.label = changes.label;
  allowed.application_tag = changes.application_tag;
  allowed.service = changes.service;
  allowed.account = changes.account;
  allowed.access_group = changes.access_group;
  allowed.accessible = changes.accessible;
  allowed.value_data = changes.value_data;
  // Any other attribute set in changes makes allowed differ from changes, so a change to something
  // like the key class is a param error.
  if (!(allowed == changes)) return finish(sec_status::param);
  // New data is allowed only for generic passwords; key and certificate values stay fixed.
  if (changes.value_data && *query.item_class != ItemClass::generic_password) return finish(sec_status::param);
  const std::vector<Target> where = targets(query, false, status);
  if (status != sec_status::success) return finish(status);

  size_t updated = 0;
  OSStatus problem = sec_status::success;
  for (const Target& target : where) {
    ItemStore::Begun begun = target.store->begin(false);
    if (!begun.transaction) {
      problem = begun.status;
      continue;
    }
    ItemStore::Transaction& tx = *begun.transaction;
    std::vector<StoredItem> changed;
    for (const StoredItem& item : tx.items()) {
      if (!item_matches(query, item)) continue;
      StoredItem next = item;
      ItemAttributes& a = next.attributes;
      // Only set fields overwrite, so an update cannot clear an attribute back to unset.
      if (changes.label) a.label = changes.label;
      if (changes.application_tag) a.application_tag = changes.application_tag;
      if (changes.service) a.service = changes.service;
      if (changes.account) a.account = changes.account;
      if (changes.access_group) a.access_group = changes.access_group;
      if (changes.accessible) a.accessible = changes.accessible;
      if (changes.value_data) next.value.assign(changes.value_data->begin(), changes.value_data->end());
      changed.push_back(std::move(next));
    }
    if (changed.empty()) continue;
    // The changed items must clash neither with the others nor among themselves.
    std::vector<StoredItem> others;
    // others starts with the unchanged items. Each changed item is checked against it and then
    // added, so two matches renamed to the same service and account clash with each other.
    for (const StoredItem& item : tx.items()) {
      if (std::none_of(changed.begin(), changed.end(), [&](const StoredItem& c) { return c.id == item.id; })) {
        others.push_back(item);
      }
    }
    for (const StoredItem& item : changed) {
      if (is_duplicate(item, others, nullptr)) return finish(sec_status::duplicate_item);
      others.push_back(item);
    }
    // Nothing in a store is replaced until every changed item there has passed the duplicate
    // check.
    for (const StoredItem& item : changed) {
      if (!tx.replace(item)) return finish(sec_status::io);
      ++updated;
    }
  }
  if (updated == 0) return finish(problem != sec_status::success ? problem : sec_status::item_not_found);
  return finish(sec_status::success);
}

KeyResult Keystore::create_random_key(const ItemAttributes& parameters) {
  auto finish = [&](OSStatus s, KeyRef key) {
    record(KeystoreOperation::create_random_key, parameters, nullptr, s);
    return KeyResult{s, std::move(key)};
  };
  OSStatus status = injected(KeystoreOperation::create_random_key);
  if (status != sec_status::success) return finish(status, nullptr);
  // Only RSA is generated, and a missing key type is a param error as well.
  if (parameters.key_type != KeyType::rsa) return finish(sec_status::param, nullptr);
  // The size defaults to 2048 bits. A size that generate_rsa rejects is a param error.
  const int bits = parameters.key_size_in_bits.value_or(2048);
  const KeyRef key = Key::generate_rsa(bits);
  if (!key) return finish(sec_status::param, nullptr);

  const PrivateKeyAttributes pk = parameters.private_key_attrs.value_or(PrivateKeyAttributes{});
  // The key is stored only when the private key attributes ask for permanence. It goes in as a key
  // ref, so item_to_add stores its private DER and the usual duplicate check applies.
  if (pk.is_permanent.value_or(false)) {
    ItemAttributes item;
    item.value_ref = key;
    item.application_tag = pk.application_tag;
    item.label = pk.label;
    item.access_group = pk.access_group;
    item.accessible = pk.accessible;
    item.is_permanent = true;
    item.use_data_protection_keychain = parameters.use_data_protection_keychain;
    item.use_keychain = parameters.use_keychain;
    // Not through add(): its injections and record belong to add calls, not to this one.
    status = store(item);
    if (status != sec_status::success) return finish(status, nullptr);
  }
  // The returned key carries the gate whether or not it was stored.
  return finish(sec_status::success, key->with_gate(gate_));
}

}  // namespace norvale::app::platform
