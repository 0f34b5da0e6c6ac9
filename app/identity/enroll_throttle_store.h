// The stamps that pace enrollment, in the JSON file "enroll-throttle.json": an object of
// numbers, seconds since 1970. A key the file lacks is read from the app-group suite under the
// same name (the legacy values: "enrollmentCooldownUntil" a Date, the recovery stamps numbers).
//
// The file lives in "v2core" under the app-group container; without a container under the
// application-support folder "Norvale", or for root under root's application-support folder
// "NorvaleV2" beneath the system root. Only a write creates the folder.
//
// One lock makes each read-modify-write whole within the process; the file is replaced
// atomically, so no process reads half of it. A file that is missing, unreadable, not JSON or
// holds a value that is not a number reads as empty; write failures are ignored.
// storedCooldownUntil, throttleStamp and clearCooldown are the client-certificate manager's
// accessors of these stamps, kept beside the store.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clocks.h"
#include "platform/environment.h"
#include "platform/preferences.h"

namespace norvale::app::identity {

class EnrollThrottleStore {
 public:
  static constexpr std::string_view fileName = "enroll-throttle.json";
  using Stamps = std::map<std::string, double, std::less<>>;

  EnrollThrottleStore(platform::AppEnvironment env, platform::PreferencesStore& preferences);

  // Where the file is (its folder may not exist yet; write() makes it).
  std::filesystem::path fileURL() const;
  Stamps readAll() const;
  void write(double value, std::string_view key);

  // The file's text for `stamps` (none when a value is not finite, which JSON cannot hold), and
  // the stamps of such a text (empty for anything else). Exposed for the fuzz target.
  static std::optional<std::string> encodeFile(const Stamps& stamps);
  static Stamps decodeFile(std::string_view text);

  // The cool-down end: the file's value when it holds the key (0 or less: none), else the
  // legacy preference when it is a Date.
  std::optional<platform::Date> storedCooldownUntil();
  // The file's value when it holds the key (even 0), else the legacy preference number, else 0.
  double throttleStamp(std::string_view key);
  // Writes 0 for "enrollmentCooldownUntil" and removes the legacy preference.
  void clearCooldown();

 private:
  platform::AppEnvironment env_;
  platform::PreferencesStore& preferences_;
  std::mutex lock_;
};

}  // namespace norvale::app::identity
