/*
 * Typed preference views read and write through a PreferencesStore. A Preferences value holds the
 * store, a domain name and whether open() found the domain usable. A read asks the subclass for
 * the stored value and falls back to defaults that the base store keeps per domain under its own
 * mutex. The memory store keeps one map per domain. The file store re-parses the domain's JSON
 * file on every read, and on every write it edits one key of the raw JSON object under a
 * per-domain flock before writing the file back. Values go to and from JSON as one-member objects
 * tagged with their type, with nesting bounded both when parsing and when decoding.
 */
#include "platform/preferences.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/files.h"

namespace norvale::app::platform {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- typed reads ----

std::optional<PrefValue> Preferences::object(std::string_view key) const {
  // An unavailable view hides even registered defaults, and a default is consulted only when the
  // store holds nothing for the key.
  if (!available_) return std::nullopt;
  if (auto value = store_->stored(domain_, key)) return value;
  return store_->registered(domain_, key);
}

std::optional<bool> Preferences::boolean(std::string_view key) const {
  const auto value = object(key);
  // Strict: a stored integer 1 or string "true" gives nothing, since only a value held as bool
  // matches.
  if (const bool* b = value ? value->as<bool>() : nullptr) return *b;
  return std::nullopt;
}

std::optional<int64_t> Preferences::integer(std::string_view key) const {
  const auto value = object(key);
  if (!value) return std::nullopt;
  if (const int64_t* i = value->as<int64_t>()) return *i;
  // For example 2.9 reads as 2 and -2.9 as -2, and the bounds sit a little inside the int64 range
  // of about ±9.223e18, so every value that passes converts without overflow.
  if (const double* d = value->as<double>()) {
    // Truncated toward zero, as the platform does; nothing for values no integer can hold.
    if (std::isfinite(*d) && *d > -9.2e18 && *d < 9.2e18) return static_cast<int64_t>(*d);
  }
  return std::nullopt;
}

std::optional<double> Preferences::number(std::string_view key) const {
  const auto value = object(key);
  if (!value) return std::nullopt;
  if (const double* d = value->as<double>()) return *d;
  // An integer widens to double and may round above 2^53: 9007199254740993 reads as
  // 9007199254740992.
  if (const int64_t* i = value->as<int64_t>()) return static_cast<double>(*i);
  return std::nullopt;
}

std::optional<std::string> Preferences::string(std::string_view key) const {
  const auto value = object(key);
  if (const std::string* s = value ? value->as<std::string>() : nullptr) return *s;
  return std::nullopt;
}

std::optional<Date> Preferences::date(std::string_view key) const {
  const auto value = object(key);
  if (const Date* d = value ? value->as<Date>() : nullptr) return *d;
  return std::nullopt;
}

std::optional<PrefArray> Preferences::array(std::string_view key) const {
  const auto value = object(key);
  if (const PrefArray* a = value ? value->as<PrefArray>() : nullptr) return *a;
  return std::nullopt;
}

std::optional<PrefDict> Preferences::dictionary(std::string_view key) const {
  const auto value = object(key);
  if (const PrefDict* d = value ? value->as<PrefDict>() : nullptr) return *d;
  return std::nullopt;
}

void Preferences::set(std::string_view key, PrefValue value) const {
  if (available_) store_->store(domain_, key, std::move(value));
}

// Removal is a store of no value; registered defaults are untouched, so a later read falls back to
// the key's default.
void Preferences::remove(std::string_view key) const {
  if (available_) store_->store(domain_, key, std::nullopt);
}

void Preferences::register_defaults(const PrefDict& defaults) const {
  if (!available_) return;
  // Takes the base store's mutex directly, the same one registered() reads under, so registration
  // and reads from other threads do not race on the map.
  std::lock_guard lock(store_->mu_);
  PrefDict& registered = store_->registered_[domain_];
  for (const auto& [key, value] : defaults) registered.insert_or_assign(key, value);
}

// ---- the store ----

bool PreferencesStore::valid_domain(std::string_view domain) {
  // For example "a/b", ".", "..", "" and any name over 200 bytes give false, so an accepted name
  // joins the root as a single file name.
  return !domain.empty() && domain.size() <= 200 && domain != "." && domain != ".." &&
         domain.find('/') == std::string_view::npos && domain.find('\0') == std::string_view::npos;
}

Preferences PreferencesStore::open(std::string_view domain) {
  std::string name(domain);
  // Three checks in order: the name, then the unavailable mark under the mutex, then the
  // subclass's can_open. can_open is called outside the lock and is skipped when an earlier check
  // fails.
  bool available = valid_domain(name);
  if (available) {
    std::lock_guard lock(mu_);
    available = !unavailable_.contains(name);
  }
  if (available) available = can_open(name);
  // An unavailable view still carries its name, so domain() reports it.
  return Preferences(this, std::move(name), available);
}

void PreferencesStore::remove_domain(std::string_view domain) {
  // Invalid names are ignored rather than passed to erase; the domain's registered defaults are
  // kept.
  if (valid_domain(domain)) erase(std::string(domain));
}

void PreferencesStore::set_unavailable(std::string_view domain, bool unavailable) {
  std::lock_guard lock(mu_);
  if (unavailable) {
    unavailable_.emplace(domain);
  } else if (auto it = unavailable_.find(domain); it != unavailable_.end()) {
    unavailable_.erase(it);
  }
}

// Returns a copy taken under the mutex, so the caller holds nothing a later registration can
// change.
std::optional<PrefValue> PreferencesStore::registered(const std::string& domain, std::string_view key) {
  std::lock_guard lock(mu_);
  auto d = registered_.find(domain);
  if (d == registered_.end()) return std::nullopt;
  auto it = d->second.find(key);
  if (it == d->second.end()) return std::nullopt;
  return it->second;
}

// ---- memory ----

bool MemoryPreferencesStore::can_open(const std::string&) { return true; }

std::optional<PrefValue> MemoryPreferencesStore::stored(const std::string& domain, std::string_view key) {
  std::lock_guard lock(mu_);
  auto d = domains_.find(domain);
  if (d == domains_.end()) return std::nullopt;
  auto it = d->second.find(key);
  if (it == d->second.end()) return std::nullopt;
  return it->second;
}

void MemoryPreferencesStore::store(const std::string& domain, std::string_view key, std::optional<PrefValue> value) {
  std::lock_guard lock(mu_);
  // operator[] creates the domain's map on first use, even when the call only removes a key.
  PrefDict& d = domains_[domain];
  if (value) {
    d.insert_or_assign(std::string(key), std::move(*value));
  } else if (auto it = d.find(key); it != d.end()) {
    d.erase(it);
  }
}

void MemoryPreferencesStore::erase(const std::string& domain) {
  std::lock_guard lock(mu_);
  domains_.erase(domain);
}

// ---- the file format ----

namespace {

// Bounds preference-value nesting in decode; the parser's bound in parse_object is derived from
// it.
constexpr int kMaxDepth = 32;
// 16 MiB: larger files are never read into memory.
constexpr uintmax_t kMaxFileBytes = 16 << 20;

// Each value becomes a one-member object whose key names its type, recursing into containers: an
// array of 1 and true gives {"array":[{"int":1},{"bool":true}]}.
json encode(const PrefValue& value) {
  return std::visit(
      [](const auto& v) -> json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) {
          return {{"bool", v}};
        } else if constexpr (std::is_same_v<V, int64_t>) {
          return {{"int", v}};
        } else if constexpr (std::is_same_v<V, double>) {
          return {{"double", v}};  // JSON has no NaN or infinity: those are written as null
        } else if constexpr (std::is_same_v<V, std::string>) {
          return {{"string", v}};
        } else if constexpr (std::is_same_v<V, Date>) {
          // Kept as an integer count of nanoseconds, so no precision is lost to a JSON double.
          return {{"date", std::chrono::duration_cast<std::chrono::nanoseconds>(v.time_since_epoch()).count()}};
        } else if constexpr (std::is_same_v<V, PrefArray>) {
          json items = json::array();
          for (const PrefValue& item : v) items.push_back(encode(item));
          return {{"array", std::move(items)}};
        } else {
          json members = json::object();
          for (const auto& [k, item] : v) members[k] = encode(item);
          return {{"dict", std::move(members)}};
        }
      },
      value.variant());
}

// Top-level entries start at depth 0, so containers may nest 32 levels below, and a value at depth
// 33 makes its whole entry unreadable. An object with zero or two members, or a tag whose payload
// has the wrong kind, gives nothing.
std::optional<PrefValue> decode(const json& j, int depth) {
  if (depth > kMaxDepth || !j.is_object() || j.size() != 1) return std::nullopt;
  const std::string& tag = j.begin().key();
  const json& payload = j.begin().value();
  if (tag == "bool" && payload.is_boolean()) return PrefValue(payload.get<bool>());
  if (tag == "int" && payload.is_number_integer()) {
    // JSON integers above INT64_MAX parse as unsigned: 9223372036854775808, for example, is
    // refused rather than wrapped negative by get<int64_t>.
    if (payload.is_number_unsigned() && payload.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    return PrefValue(payload.get<int64_t>());
  }
  // Any JSON number, integer included, is accepted under "double", so {"double": 3} reads as 3.0.
  if (tag == "double" && payload.is_number()) return PrefValue(payload.get<double>());
  if (tag == "string" && payload.is_string()) return PrefValue(payload.get<std::string>());
  if (tag == "date" && payload.is_number_integer()) {
    if (payload.is_number_unsigned() && payload.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    // duration_cast to Date's own duration truncates if that duration is coarser than nanoseconds.
    return PrefValue(Date(std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(payload.get<int64_t>()))));
  }
  if (tag == "array" && payload.is_array()) {
    PrefArray items;
    for (const json& item : payload) {
      auto v = decode(item, depth + 1);
      if (!v) return std::nullopt;  // a container is read whole or not at all
      items.push_back(std::move(*v));
    }
    return PrefValue(std::move(items));
  }
  if (tag == "dict" && payload.is_object()) {
    PrefDict members;
    for (const auto& [k, item] : payload.items()) {
      auto v = decode(item, depth + 1);
      if (!v) return std::nullopt;
      members.emplace(k, std::move(*v));
    }
    return PrefValue(std::move(members));
  }
  return std::nullopt;
}

std::optional<json> parse_object(std::string_view text) {
  // Exception-free, and nesting is bounded: a deeper file is refused whole.
  bool too_deep = false;
  // Each preference value costs two JSON levels (its tag object and its array or object payload),
  // hence twice kMaxDepth plus room for the file's outer object. Once the guard fires, every later
  // callback returns false, so the parser discards the rest.
  json::parser_callback_t guard = [&](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth > 2 * kMaxDepth + 2) {
      too_deep = true;
    }
    return !too_deep;
  };
  // With exceptions off, malformed text yields a discarded value instead of throwing.
  json j = json::parse(text.begin(), text.end(), guard, /*allow_exceptions=*/false);
  // Refused when the guard fired, the text is not JSON, or its top level is not an object.
  if (too_deep || j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Unlike inside a container, a bad top-level entry is skipped alone and the other keys still read.
PrefDict decode_entries(const json& object) {
  PrefDict entries;
  for (const auto& [key, item] : object.items()) {
    if (auto v = decode(item, 0)) entries.emplace(key, std::move(*v));
  }
  return entries;
}

// The file's text; none when it cannot be read or is too large, with the reason in `why`.
std::optional<std::string> read_file(const fs::path& path, std::string* why = nullptr) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  // The size is checked before opening, so an oversized file is refused without being read.
  if (ec || size > kMaxFileBytes) {
    if (why) {
      *why = ec ? "it cannot be read: " + ec.message()
                : "it is larger than " + std::to_string(kMaxFileBytes) + " bytes";
    }
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (why) *why = "it cannot be opened";
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

}  // namespace

std::string encode_preferences_file(const PrefDict& entries) {
  json object = json::object();
  for (const auto& [key, value] : entries) object[key] = encode(value);
  // Compact output, and the replace handler writes invalid UTF-8 in strings as U+FFFD instead of
  // throwing.
  return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<PrefDict> decode_preferences_file(std::string_view text) {
  auto object = parse_object(text);
  if (!object) return std::nullopt;
  return decode_entries(*object);
}

// ---- files ----

FilePreferencesStore::FilePreferencesStore(fs::path root, std::function<void(const std::string&)> report)
    : root_(std::move(root)), report_(std::move(report)) {}

// Does no name check itself; domains reaching it through a view or remove_domain have passed
// valid_domain.
fs::path FilePreferencesStore::file_of(std::string_view domain) const { return root_ / (std::string(domain) + ".json"); }

// Whether the folder is there or could be made; only a write makes it, so that a read after the
// uninstall removed it (a late event's, say) does not bring it back.
bool FilePreferencesStore::can_open(const std::string&) {
  std::error_code ec;
  // Walks up to the first path that exists: with only /home/u present, a root of
  // /home/u/.config/app/prefs checks /home/u, which must be a directory.
  fs::path folder = root_;
  while (!fs::exists(fs::symlink_status(folder, ec)) && folder.has_relative_path()) folder = folder.parent_path();
  return fs::is_directory(folder, ec);
}

// Read anew every time: files are small, and a write of another process must show at once
// (file times are too coarse to tell two quick writes apart).
PrefDict FilePreferencesStore::load(const std::string& domain) {
  // A missing, oversized or unreadable file, or one that is not a JSON object, reads as empty, so
  // every key falls back to its registered default.
  auto text = read_file(file_of(domain));
  if (!text) return {};
  return decode_preferences_file(*text).value_or(PrefDict{});
}

// Each single-key read loads and decodes the whole file.
std::optional<PrefValue> FilePreferencesStore::stored(const std::string& domain, std::string_view key) {
  PrefDict entries = load(domain);
  auto it = entries.find(key);
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

namespace {

// An exclusive lock on "<root>/.<domain>.lock", shared by every process that writes the domain.
class DomainLock {
 public:
  explicit DomainLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ >= 0) {
      // Blocks until other holders of the domain's lock let go, retrying when a signal interrupts
      // the wait.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~DomainLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
  }
  DomainLock(const DomainLock&) = delete;
  DomainLock& operator=(const DomainLock&) = delete;

 private:
  int fd_;
};

}  // namespace

void FilePreferencesStore::store(const std::string& domain, std::string_view key, std::optional<PrefValue> value) {
  std::error_code ec;
  // The folder is made here, on a write, never by can_open; a failure is not reported at this
  // point.
  fs::create_directories(root_, ec);
  const fs::path path = file_of(domain);
  // The lock is taken before the file is read, so another process's read-change-write of the
  // domain cannot fall between this read and the write and lose its key.
  DomainLock lock(root_ / ("." + domain + ".lock"));
  // Read, change one key, write back: entries this version cannot read stay as they are.
  json object = json::object();
  if (fs::exists(path, ec)) {
    // The default reason covers a file that reads but does not parse; read_file replaces it when
    // reading itself fails.
    std::string why = "it is not a JSON object";
    auto text = read_file(path, &why);
    auto parsed = text ? parse_object(*text) : std::nullopt;
    if (parsed) {
      object = std::move(*parsed);
    } else {
      // Kept for a person to look at (only the latest), and said where: its values are gone from
      // the application's view, which would otherwise show defaults without a word.
      const fs::path kept = fs::path(path).concat(".corrupt");
      std::error_code moved;
      fs::rename(path, kept, moved);
      if (report_) {
        report_(moved ? "the preferences file " + path.string() + " cannot be used (" + why + ") nor kept as " +
                            kept.string() + " (" + moved.message() + "): it is replaced, its values back to defaults"
                      : "the preferences file " + path.string() + " cannot be used (" + why + "): kept as " +
                            kept.string() + ", its values back to defaults");
      }
    }
  }
  if (value) {
    // Only this key changes: it is replaced or added, and with no value it is erased, which does
    // nothing when the key is absent.
    object[std::string(key)] = encode(*value);
  } else {
    object.erase(std::string(key));
  }
  // Still under the lock, so another writer reads either the old text or this one.
  write_file_atomically(path, object.dump(-1, ' ', false, json::error_handler_t::replace));
}

void FilePreferencesStore::erase(const std::string& domain) {
  std::error_code ec;
  const fs::path lockPath = root_ / ("." + domain + ".lock");
  // Takes the same lock as store, so an erase cannot fall in the middle of a write; errors from
  // either remove are ignored.
  DomainLock lock(lockPath);
  fs::remove(file_of(domain), ec);
  // A removed domain leaves no file behind, its lock file included (removed while still held).
  fs::remove(lockPath, ec);
}

}  // namespace norvale::app::platform
