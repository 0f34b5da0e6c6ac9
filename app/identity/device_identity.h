// The device's two identifiers.
//   getDeviceId()                the machine's platform UUID (trimmed), else the first
//                                non-empty "device_id" file, else a new upper-case UUID saved
//                                to the first of those files that can be written. Telemetry
//                                and support uploads use it.
//   enrollmentDeviceId()         the random id under "deviceId" in the app-group suite, made
//                                and stored there when absent or empty (a new one on every call
//                                while the suite cannot be opened). Enrollment and the
//                                certification request use it.
//   storedEnrollmentDeviceId()   that value without creating one; empty when there is none.
// The two are independent. The "device_id" files: in the application-support folder
// "Norvale", then in the temporary folder's "Norvale". The second lies in a folder every user
// may write, where another user could plant it: it is created 0700 and used only when it is a
// real folder owned by this user, and its file is never read through a symlink.
// Nothing is logged; nothing fails.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/environment.h"
#include "platform/preferences.h"

namespace norvale::app::identity {

class DeviceIdentity {
 public:
  // The hardware UUID, or none (platform/platform_uuid.h in production).
  using PlatformUUIDProvider = std::function<std::optional<std::string>()>;

  static constexpr std::string_view fileName = "device_id";

  DeviceIdentity(platform::AppEnvironment env, platform::PreferencesStore& preferences,
                 PlatformUUIDProvider platformUUID);

  std::string getDeviceId() const;
  std::string enrollmentDeviceId() const;
  std::string storedEnrollmentDeviceId() const;

  // The folders of the "device_id" files, in the order they are tried.
  std::filesystem::path homeFolder() const;
  std::filesystem::path sharedFallbackFolder() const;

 private:
  std::optional<std::string> legacyDeviceId() const;
  void saveLegacyDeviceId(const std::string& id) const;

  platform::AppEnvironment env_;
  platform::PreferencesStore& preferences_;
  PlatformUUIDProvider platformUUID_;
};

}  // namespace norvale::app::identity
