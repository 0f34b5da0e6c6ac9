#include "tunnel/host_identity.h"

#include <chrono>
#include <utility>

#include "identity/client_cert_manager.h"
#include "identity/core_identity_hooks.h"
#include "identity/device_identity.h"
#include "platform/files.h"
#include "platform/keystore.h"
#include "platform/preferences.h"
#include "support/support_log.h"

namespace norvale::app::tunnel {

using namespace std::chrono_literals;

HostKeychain openHostKeychain(const platform::AppEnvironment& env, const DeploymentSettings& deployment,
                              platform::PreferencesStore& preferences,
                              const std::shared_ptr<const platform::Clocks>& clocks, support::SupportLogBuffer& log) {
  HostKeychain out;
  out.manager = identity::ClientCertManager::create({
      .env = env,
      .deployment = deployment,
      .keystore = platform::Keystore::in_folders(platform::KeystoreFolders::standard(env)),
      .preferences = preferences,
      .clocks = clocks,
      .session = nullptr,
      .rejectionHook = std::make_shared<identity::IdentityRejectionHook>(),
      .log = log,
  });
  out.deviceId = identity::DeviceIdentity(env, preferences, [] { return std::nullopt; }).storedEnrollmentDeviceId();
  if (const platform::IdentityRef held = out.manager->loadIdentity(); held && held->certificate) {
    out.certificate = held->certificate->der();
  }
  return out;
}

HostIdentity::HostIdentity(Parts parts) : parts_(std::move(parts)), lookups_(parts_.lookup) {
  // Before any tick: a core whose store is empty (a new host folder) takes the application's
  // certificate instead of enrolling again. The core reads serial and expiry from it.
  if (!parts_.deviceId.empty() && !parts_.certificate.empty()) {
    (void)parts_.core->identityAdopt(parts_.certificate, "", 0);
  }
  if (parts_.deviceId.empty()) return;
  queue_.emplace("com.norvale.v2.identitytick", parts_.clocks);
  queue_->post([this] { tick(); });
  hourly_ = queue_->post_every(1h, [this] { tick(); });
}

HostIdentity::~HostIdentity() {
  stopTicks();
  queue_.reset();
}

void HostIdentity::stopTicks() {
  stopping_.store(true);
  hourly_.cancel();
  lookups_.abandon();
}

void HostIdentity::tick() {
  if (stopping_.load()) return;
  const std::optional<std::vector<std::string>> addresses = lookups_.resolve(parts_.apiHost);
  if (!addresses || stopping_.load()) return;
  const uint32_t outcome = parts_.core->identityTick(*addresses);
  // The stamp tells the application that the core keeps the identity: not for a tick the stop
  // ended.
  if (outcome == 3 || stopping_.load()) return;
  if (parts_.tickStamp) platform::write_file_atomically(*parts_.tickStamp, "", 0644);
}

}  // namespace norvale::app::tunnel
