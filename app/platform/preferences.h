// Typed preferences, the stand-in for the platform's user defaults.
//
// A PreferencesStore holds named domains: the app-group suite "K7Q2XV9LMP.com.norvale.Norvale"
// shared with the tunnel host, and the application's standard preferences "com.norvale.Norvale".
// open(domain) gives a cheap Preferences view; callers open anew for every access, as the
// application's code does. Every method may be called from any thread.
//
// Values are typed: Bool, integer, Double, String, Date, array and dictionary. A Bool is never a
// number and a Date never a Double: a typed read of a value of another type gives nothing
// (an integer read truncates a finite Double, a number read takes either kind of number).
//
// Registered defaults answer reads of keys that hold no value. They live in memory for the
// life of the store, per domain, so they survive re-opening but are never written to disk.
//
// A domain that cannot be opened (a folder that cannot be created, an invalid name, or a domain
// a test marked unavailable) gives a view whose reads give nothing — not even registered
// defaults — and whose writes are skipped, so "false or absent, and nothing written" follows.
//
// FilePreferencesStore keeps one JSON file per domain, "<root>/<domain>.json", written
// atomically under a lock shared with other processes, and read anew at every read: another
// process sees a write at its next read. Each value is a one-member object naming its
// type: {"bool": true}, {"int": 3}, {"double": 2.5}, {"string": "…"}, {"date": <nanoseconds
// since 1970>}, {"array": [values]}, {"dict": {"key": value}}. Entries that cannot be read are
// skipped and kept as they are; a file that is not a JSON object (or larger than 16 MiB, or that
// cannot be read) is moved aside to "<domain>.json.corrupt" by the next write, replacing the one
// kept before, and the store's `report` is told in one line naming both files. The write itself
// goes on. MemoryPreferencesStore is the same without files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/clocks.h"

namespace norvale::app::platform {

class PrefValue;
using PrefArray = std::vector<PrefValue>;
using PrefDict = std::map<std::string, PrefValue, std::less<>>;

class PrefValue {
 public:
  using Variant = std::variant<bool, int64_t, double, std::string, Date, PrefArray, PrefDict>;

  PrefValue(bool v) : v_(v) {}  // NOLINT: implicit, so a literal can be stored directly
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  PrefValue(I v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  PrefValue(double v) : v_(v) {}                   // NOLINT
  PrefValue(std::string v) : v_(std::move(v)) {}   // NOLINT
  PrefValue(std::string_view v) : v_(std::string(v)) {}  // NOLINT
  PrefValue(const char* v) : v_(std::string(v)) {}  // NOLINT: not a Bool
  PrefValue(Date v) : v_(v) {}                      // NOLINT
  PrefValue(PrefArray v) : v_(std::move(v)) {}      // NOLINT
  PrefValue(PrefDict v) : v_(std::move(v)) {}       // NOLINT

  const Variant& variant() const { return v_; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&v_);
  }
  bool operator==(const PrefValue& other) const = default;

 private:
  Variant v_;
};

class PreferencesStore;

class Preferences {
 public:
  // False when the domain could not be opened: reads give nothing, writes are skipped.
  bool available() const { return available_; }
  const std::string& domain() const { return domain_; }

  // The stored value, else the registered default, else nothing.
  std::optional<PrefValue> object(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<int64_t> integer(std::string_view key) const;
  std::optional<double> number(std::string_view key) const;
  std::optional<std::string> string(std::string_view key) const;
  std::optional<Date> date(std::string_view key) const;
  std::optional<PrefArray> array(std::string_view key) const;
  std::optional<PrefDict> dictionary(std::string_view key) const;
  // boolean(key), false when there is none.
  bool flag(std::string_view key) const { return boolean(key).value_or(false); }

  void set(std::string_view key, PrefValue value) const;
  void remove(std::string_view key) const;
  // Adds to the domain's registered defaults (a later registration of a key replaces it).
  void register_defaults(const PrefDict& defaults) const;

 private:
  friend class PreferencesStore;
  Preferences(PreferencesStore* store, std::string domain, bool available)
      : store_(store), domain_(std::move(domain)), available_(available) {}
  PreferencesStore* store_;
  std::string domain_;
  bool available_;
};

class PreferencesStore {
 public:
  virtual ~PreferencesStore() = default;

  Preferences open(std::string_view domain);
  // Forgets every stored value of the domain (its registered defaults stay). A file store removes
  // the domain's file and its lock file.
  void remove_domain(std::string_view domain);
  // The "cannot open" mode: while set, open(domain) gives an unavailable view.
  void set_unavailable(std::string_view domain, bool unavailable);

  // Domain names are file names: not empty, at most 200 bytes, no "/" or NUL, not "." or "..".
  static bool valid_domain(std::string_view domain);

 protected:
  virtual bool can_open(const std::string& domain) = 0;
  virtual std::optional<PrefValue> stored(const std::string& domain, std::string_view key) = 0;
  // value none: remove the key.
  virtual void store(const std::string& domain, std::string_view key, std::optional<PrefValue> value) = 0;
  virtual void erase(const std::string& domain) = 0;

 private:
  friend class Preferences;
  std::optional<PrefValue> registered(const std::string& domain, std::string_view key);

  std::mutex mu_;
  std::map<std::string, PrefDict, std::less<>> registered_;
  std::set<std::string, std::less<>> unavailable_;
};

class MemoryPreferencesStore final : public PreferencesStore {
 protected:
  bool can_open(const std::string& domain) override;
  std::optional<PrefValue> stored(const std::string& domain, std::string_view key) override;
  void store(const std::string& domain, std::string_view key, std::optional<PrefValue> value) override;
  void erase(const std::string& domain) override;

 private:
  std::mutex mu_;
  std::map<std::string, PrefDict, std::less<>> domains_;
};

class FilePreferencesStore final : public PreferencesStore {
 public:
  // `report` hears of a file moved aside (any thread, under the domain's lock: it must not touch
  // the store).
  explicit FilePreferencesStore(std::filesystem::path root, std::function<void(const std::string&)> report = {});
  std::filesystem::path file_of(std::string_view domain) const;

 protected:
  bool can_open(const std::string& domain) override;
  std::optional<PrefValue> stored(const std::string& domain, std::string_view key) override;
  void store(const std::string& domain, std::string_view key, std::optional<PrefValue> value) override;
  void erase(const std::string& domain) override;

 private:
  PrefDict load(const std::string& domain);

  std::filesystem::path root_;
  std::function<void(const std::string&)> report_;
};

// A domain file's text for `entries`, and the readable entries of such a text (nothing for text
// that is not a JSON object). Exposed for the fuzz target.
std::string encode_preferences_file(const PrefDict& entries);
std::optional<PrefDict> decode_preferences_file(std::string_view text);

}  // namespace norvale::app::platform
