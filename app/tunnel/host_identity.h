// The tunnel host's device identity.
// - At start, before its core exists, the host opens the keychain of the application's user:
//   the client-certificate manager (its identity hooks serve the core's key and signing
//   callbacks), the device id the application enrolled ("" when it has none) and the
//   certificate the application holds (empty when none).
// - Once the core exists, and for an enrolled device only (the core keeps an identity only
//   then), HostIdentity offers it that certificate (identity adopt), so that the core does not
//   enroll again while the application's identity is valid; then it runs the identity ticks on
//   their own queue: at once, then hourly. Each tick looks the API host up first and touches the
//   tick stamp when the core's identity service answered it (not when the stop ended it).
// - Stopping is two steps around the core's shutdown: stopTicks() lets no tick start and walks
//   away from an address lookup in progress (the system's resolver cannot be interrupted);
//   the core's shutdown ends the waits of a tick already in the core; the destructor then
//   joins the queue, which has nothing left to wait for.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core_binding.h"
#include "platform/bytes.h"
#include "platform/host_resolver.h"
#include "platform/runtime.h"
#include "v2_constants.h"

namespace norvale::app {
namespace identity {
class ClientCertManager;
}
namespace platform {
class PreferencesStore;
struct AppEnvironment;
}  // namespace platform
namespace support {
class SupportLogBuffer;
}
}  // namespace norvale::app

namespace norvale::app::tunnel {

// What the host reads of the application's identity before it makes its core.
struct HostKeychain {
  std::shared_ptr<identity::ClientCertManager> manager;
  std::string deviceId;         // the enrolled device; "" when the application has not enrolled
  platform::Bytes certificate;  // the DER of the certificate the application holds; empty when none
};

HostKeychain openHostKeychain(const platform::AppEnvironment& env, const DeploymentSettings& deployment,
                              platform::PreferencesStore& preferences,
                              const std::shared_ptr<const platform::Clocks>& clocks, support::SupportLogBuffer& log);

class HostIdentity {
 public:
  struct Parts {
    std::shared_ptr<CoreBinding> core;
    std::string deviceId;                            // no ticks when empty
    platform::Bytes certificate;                     // offered to the core when not empty
    std::string apiHost;                             // looked up before each tick
    std::optional<std::filesystem::path> tickStamp;  // touched after each tick the service answered
    platform::AbandonableLookups::Lookup lookup;     // empty: the system's resolver
    std::shared_ptr<const platform::Clocks> clocks = platform::system_clocks();
  };

  // Adopts on the calling thread, then posts the first tick and arms the hourly ones.
  explicit HostIdentity(Parts parts);
  // Joins the tick queue: after stopTicks() and the core's shutdown this never waits long.
  ~HostIdentity();
  HostIdentity(const HostIdentity&) = delete;
  HostIdentity& operator=(const HostIdentity&) = delete;

  // From the host's stopping thread, before the core's shutdown.
  void stopTicks();

 private:
  void tick();

  Parts parts_;
  platform::AbandonableLookups lookups_;
  std::atomic<bool> stopping_{false};
  std::optional<platform::SerialQueue> queue_;  // only for an enrolled device
  platform::TimerHandle hourly_;
};

}  // namespace norvale::app::tunnel
