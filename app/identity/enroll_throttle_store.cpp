/*
 * Keeps the stamps that pace enrollment as a small JSON object of numbers, and falls back to the
 * app-group preferences for any key the file lacks. Every change goes through write, which under
 * lock_ reads the whole file, sets one key and replaces the file atomically, so writers within the
 * process do not drop each other's keys. The accessors read the file under the same lock and
 * release it before they fall back to the preferences. decodeFile and encodeFile are the pure text
 * conversions that both paths share.
 */
#include "identity/enroll_throttle_store.h"

#include <cmath>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "v2_constants.h"

namespace norvale::app::identity {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Read cap of one mebibyte for the stamp file.
constexpr size_t kMaxFileBytes = 1 << 20;

}  // namespace

EnrollThrottleStore::EnrollThrottleStore(platform::AppEnvironment env, platform::PreferencesStore& preferences)
    : env_(std::move(env)), preferences_(preferences) {}

fs::path EnrollThrottleStore::fileURL() const {
  fs::path base;
  // Picks the base folder: the group container when there is one, else the user's
  // application-support folder, else, for root, a fixed path resolved through system_path.
  if (env_.group_container) {
    base = *env_.group_container;
  } else if (!env_.is_root) {
    base = env_.application_support / "Norvale";
  } else {
    base = env_.system_path("/root/.local/share/NorvaleV2");
  }
  return base / "v2core" / fileName;
}

EnrollThrottleStore::Stamps EnrollThrottleStore::decodeFile(std::string_view text) {
  Stamps out;
  // Parsing with exceptions off gives a discarded value for bad JSON, which fails is_object, so
  // malformed text reads as an empty map.
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return out;
  for (const auto& [key, value] : j.items()) {
    if (!value.is_number()) return {};  // one value of another kind spoils the whole map
    // Integers and fractions are both kept as double; for example {"a":5} gives a = 5.0.
    out[key] = value.get<double>();
  }
  return out;
}

std::optional<std::string> EnrollThrottleStore::encodeFile(const Stamps& stamps) {
  json j = json::object();
  for (const auto& [key, value] : stamps) {
    // A NaN or infinity cancels the whole encoding, so write leaves the file as it was.
    if (!std::isfinite(value)) return std::nullopt;
    j[key] = value;
  }
  // error_handler_t::replace substitutes invalid UTF-8 in keys instead of throwing.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

EnrollThrottleStore::Stamps EnrollThrottleStore::readAll() const {
  // Takes no lock itself; the members of this class call it while holding lock_.
  const auto text = platform::read_file(fileURL(), kMaxFileBytes);
  return text ? decodeFile(*text) : Stamps{};
}

void EnrollThrottleStore::write(double value, std::string_view key) {
  std::lock_guard lock(lock_);
  // Reading the map back first keeps the other keys; writing only the new key would erase them.
  Stamps stamps = readAll();
  stamps[std::string(key)] = value;
  // A serialisation or write failure is ignored, silently.
  const auto text = encodeFile(stamps);
  if (!text) return;
  // Only a write makes the folder: a read after the uninstall removed it leaves it unmade.
  const fs::path file = fileURL();
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  platform::write_file_atomically(file, *text);
}

std::optional<platform::Date> EnrollThrottleStore::storedCooldownUntil() {
  const std::string_view key = V2Constants::DefaultsKeys::enrollmentCooldownUntil;
  {
    std::lock_guard lock(lock_);
    const auto map = readAll();
    if (const auto it = map.find(key); it != map.end()) {
      // A stored value of 0 or less means no cool-down and also blocks the preference fallback,
      // which is how the 0 written by clearCooldown takes effect.
      if (it->second > 0) return platform::date_from_unix_seconds(it->second);
      return std::nullopt;
    }
  }
  // Reached only when the file lacks the key, and the lock has already been released.
  return preferences_.open(V2Constants::appGroupIdentifier).date(key);
}

double EnrollThrottleStore::throttleStamp(std::string_view key) {
  {
    std::lock_guard lock(lock_);
    const auto map = readAll();
    if (const auto it = map.find(key); it != map.end()) return it->second;
  }
  // A key missing from both places reads as 0.
  return preferences_.open(V2Constants::appGroupIdentifier).number(key).value_or(0);
}

void EnrollThrottleStore::clearCooldown() {
  // Writing 0 instead of erasing the key makes storedCooldownUntil return none without consulting
  // the legacy preference; that preference is then removed too.
  write(0, V2Constants::DefaultsKeys::enrollmentCooldownUntil);
  preferences_.open(V2Constants::appGroupIdentifier).remove(V2Constants::DefaultsKeys::enrollmentCooldownUntil);
}

}  // namespace norvale::app::identity
