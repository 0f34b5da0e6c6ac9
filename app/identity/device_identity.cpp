/*
 * Derives the device's two identifiers from three sources: a platform UUID callback, small
 * "device_id" files in two folders, and the app-group preference suite. getDeviceId tries the
 * callback first, then the file reads of legacyDeviceId in folder order. Only when all of these
 * yield nothing does it mint a UUID and pass it to saveLegacyDeviceId, which writes it to the
 * first folder that takes it. The enrollment id lives only in the preferences and never touches
 * the files. The object keeps no cached id, so every call reads its sources again.
 */
#include "identity/device_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/files.h"
#include "platform/security.h"
#include "v2_constants.h"

namespace norvale::app::identity {

namespace fs = std::filesystem;

namespace {

// Upper bound passed to read_file for a "device_id" file, which holds a single id.
constexpr size_t kMaxIdFileBytes = 4096;

// Strips ASCII white space at both ends, and an empty or all-space text gives an empty string,
// which callers treat as no id. Example: for "  ab\n", first is 2 and the last non-space index is
// 3, so the length is 3 - 2 + 1 = 2 and the result is "ab".
std::string trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(space) - first + 1));
}

// The shared fallback folder may be used: a real folder of this user's.
bool ownFolder(const fs::path& folder) {
  // lstat does not follow a symlink, so a link at the folder's path fails S_ISDIR instead of
  // passing; the effective uid must match as well.
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

DeviceIdentity::DeviceIdentity(platform::AppEnvironment env, platform::PreferencesStore& preferences,
                               PlatformUUIDProvider platformUUID)
    : env_(std::move(env)), preferences_(preferences), platformUUID_(std::move(platformUUID)) {}

fs::path DeviceIdentity::homeFolder() const { return env_.application_support / "Norvale"; }

fs::path DeviceIdentity::sharedFallbackFolder() const { return env_.temp / "Norvale"; }

std::string DeviceIdentity::getDeviceId() const {
  // A platform UUID that is empty after trimming falls through to the files, just as if the
  // callback had returned none.
  if (platformUUID_) {
    if (auto uuid = platformUUID_()) {
      std::string id = trimmed(*uuid);
      if (!id.empty()) return id;
    }
  }
  if (auto legacy = legacyDeviceId()) return *legacy;
  // Reached only when no source had an id. The new id is returned even when saving it fails, so a
  // later call may mint a different one.
  std::string id = platform::new_uuid_string();
  saveLegacyDeviceId(id);
  return id;
}

std::optional<std::string> DeviceIdentity::legacyDeviceId() const {
  const auto readFrom = [](const fs::path& folder) -> std::optional<std::string> {
    // Symlinks::refuse stops the file itself being read through a link; content that is not UTF-8,
    // or is blank, counts as absent rather than as an error.
    auto text = platform::read_file(folder / fileName, kMaxIdFileBytes, platform::Symlinks::refuse);
    if (!text || !platform::is_valid_utf8(*text)) return std::nullopt;
    std::string id = trimmed(*text);
    if (id.empty()) return std::nullopt;
    return id;
  };
  if (auto id = readFrom(homeFolder())) return id;
  // The shared folder is read only when the home file gives nothing and the folder passes
  // ownFolder.
  if (ownFolder(sharedFallbackFolder())) return readFrom(sharedFallbackFolder());
  return std::nullopt;
}

void DeviceIdentity::saveLegacyDeviceId(const std::string& id) const {
  std::error_code ec;
  // Errors from create_directories are ignored; it is the failed atomic write below that sends the
  // id on to the shared folder.
  fs::create_directories(homeFolder(), ec);
  if (platform::write_file_atomically(homeFolder() / fileName, id)) return;

  const fs::path shared = sharedFallbackFolder();
  fs::create_directories(shared.parent_path(), ec);
  // With mode 0700 the folder is private when this call creates it; EEXIST is accepted because
  // ownFolder then decides whether the existing folder may be used.
  if (::mkdir(shared.c_str(), 0700) != 0 && errno != EEXIST) return;
  if (!ownFolder(shared)) return;  // someone else's, or a symlink: leave the id unstored
  platform::write_file_atomically(shared / fileName, id);
}

std::string DeviceIdentity::enrollmentDeviceId() const {
  const platform::Preferences suite = preferences_.open(V2Constants::appGroupIdentifier);
  // An empty stored string is treated as absent, so a new id replaces it.
  if (auto stored = suite.string(V2Constants::DefaultsKeys::deviceId); stored && !stored->empty()) return *stored;
  std::string id = platform::new_uuid_string();
  suite.set(V2Constants::DefaultsKeys::deviceId, id);  // skipped when the suite is unavailable
  return id;
}

// Read-only counterpart of enrollmentDeviceId: it never creates or stores an id.
std::string DeviceIdentity::storedEnrollmentDeviceId() const {
  const platform::Preferences suite = preferences_.open(V2Constants::appGroupIdentifier);
  return suite.string(V2Constants::DefaultsKeys::deviceId).value_or(std::string{});
}

}  // namespace norvale::app::identity
