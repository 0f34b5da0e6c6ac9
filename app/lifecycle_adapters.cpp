/*
 * Out-of-line bodies of three adapters: enrollment forwarded as a coroutine, the newest update
 * reduced to a version and decision text, and the login item's status named for the support
 * report.
 */
#include "lifecycle_adapters.h"

namespace norvale::app {

platform::Task<void> ClientCertIdentity::ensureEnrolled() {
  // The local copy lives in the coroutine frame, so the manager stays alive across the suspension.
  const std::shared_ptr<identity::ClientCertManager> manager = manager_;
  co_await manager->ensureEnrolled();
}

std::optional<menubar::UpdateChecks::Latest> UpdateManagerChecks::latest() {
  const std::optional<support::VersionInfo>& info = manager_->latestVersionInfo();
  if (!info) return std::nullopt;
  Latest latest;
  latest.version = info->version;
  if (const auto decision = manager_->latestDecision()) {
    latest.decision = std::string(RawValues<CorePolicy::UpdateDecision>::texts[static_cast<size_t>(*decision)]);
  }
  return latest;
}

std::string LoginItemServiceStatus::loginItemStatus() {
  switch (item_->status()) {
    case platform::LoginItemStatus::notRegistered:
      return "not_registered";
    case platform::LoginItemStatus::enabled:
      return "enabled";
    case platform::LoginItemStatus::requiresApproval:
      return "requires_approval";
    case platform::LoginItemStatus::notFound:
      return "not_found";
  }
  // Reached only for a status outside the four named cases.
  return "unknown";
}

}  // namespace norvale::app
