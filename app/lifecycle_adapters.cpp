#include "lifecycle_adapters.h"

#include <nlohmann/json.hpp>

#include "platform/url.h"

namespace norvale::app {

platform::Task<void> ClientCertIdentity::ensureEnrolled() {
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

std::string EventPostingTelemetry::eventBody(std::string_view type, const std::map<std::string, std::string>& metadata,
                                             const std::optional<std::string>& previousVersion) const {
  nlohmann::json body = {
      {"platform", V2Constants::telemetryPlatformName},
      {"app_version", appVersion_},
      {"event_type", type},
      {"metadata", metadata},
  };
  if (previousVersion && !previousVersion->empty()) body["previous_version"] = *previousVersion;
  return body.dump();
}

platform::Task<bool> EventPostingTelemetry::sendEvent(std::string type, std::map<std::string, std::string> metadata,
                                                      std::optional<std::string> previousVersion) {
  auto self = shared_from_this();
  const std::optional<platform::Url> url = platform::Url::parse(V2Constants::API::eventsURL(deployment_));
  if (!url) co_return false;
  platform::HttpRequest request(*url);
  request.method = "POST";
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = eventBody(type, metadata, previousVersion);
  const std::shared_ptr<platform::HttpsSession> client = session_->client();
  const platform::HttpResult result = co_await client->send(std::move(request));
  const bool delivered = result.ok() && result.response().status >= 200 && result.response().status < 300;
  if (delivered) {
    log_.info(component, "sent " + type);
  } else {
    log_.warn(component, type + " not delivered");
  }
  co_return delivered;
}

platform::Task<bool> EventPostingTelemetry::sendInstall() { return sendEvent("install", {}, std::nullopt); }

platform::Task<bool> EventPostingTelemetry::sendUpgrade(std::string from, std::string to) {
  return sendEvent("upgrade", {{"from_version", from}, {"to_version", to}}, from);
}

void EventPostingTelemetry::sendUninstall(std::optional<std::string> feedback) {
  std::map<std::string, std::string> metadata;
  if (feedback) metadata["feedback"] = *feedback;
  auto send = [self = shared_from_this(), metadata]() -> platform::Task<void> {
    co_await self->sendEvent("uninstall", metadata, std::nullopt);
  };
  platform::spawn(std::move(send));
}

}  // namespace norvale::app
