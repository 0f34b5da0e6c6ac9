/*
 * Builds JSON bodies from the device's common fields and posts them over the client-certificate
 * session: events through sendEvent, heartbeats from a repeating main-loop timer, and support
 * reports through uploadDiagnostics. sendEvent runs each request in a detached deliverEvent task
 * and races its answer against a main-loop timer through one OneShot, so the caller waits at most
 * eventWait. The heartbeat decision reads lastHeartbeat from the app-group suite with two
 * fallbacks, and a 2xx heartbeat writes it back. Timer firings reach the manager only through a
 * weak pointer, so work stops once the manager is gone.
 */
#include "support/telemetry_manager.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "platform/dates.h"
#include "platform/text.h"
#include "platform/url.h"
#include "support/report_text.h"

namespace norvale::app::support {

using nlohmann::json;
using platform::HttpRequest;
using platform::HttpResult;
using platform::Task;

namespace {

constexpr std::string_view heartbeat = "heartbeat";

// What the events endpoint answered, as far as the waiting side reads it.
struct EventAnswer {
  bool success = false;   // 2xx
  bool rejected = false;  // 401 or 403
};

// Sends one event and answers with what came back. Runs as a task of its own, so that the
// request goes on (and its answer is dropped) when the wait for it ends first.
Task<void> deliverEvent(std::shared_ptr<platform::HttpsSession> session, HttpRequest request,
                        platform::OneShot<EventAnswer> answer) {
  // The session is held by shared_ptr, so it lives until the send ends even after sendEvent has
  // returned.
  const HttpResult result = co_await session->send(std::move(request));
  EventAnswer out;
  // A transport failure leaves both flags false, the same result as a timeout.
  if (result.ok()) {
    const long status = result.response().status;
    out.success = status >= 200 && status <= 299;
    out.rejected = status == 401 || status == 403;
  }
  // When the timeout has already answered, sendEvent does not read this late answer.
  answer.answer(out);
}

// Compact JSON; text that is not UTF-8 is repaired rather than dropping the whole body.
std::string serialized(const json& body) { return body.dump(-1, ' ', false, json::error_handler_t::replace); }

HttpRequest jsonPost(platform::Url url, const json& body, std::chrono::milliseconds timeout) {
  HttpRequest request(std::move(url));
  request.method = "POST";
  request.headers.push_back({"Content-Type", "application/json"});
  request.timeout = timeout;
  // The body is serialized now, so later changes to the json object do not reach the request.
  request.body = serialized(body);
  return request;
}

json logObject(std::string timestamp, std::string_view level, std::string_view component, std::string_view message) {
  // Support-report rows use this shape, with a timestamp text instead of the support log's
  // milliseconds.
  return {{"timestamp", std::move(timestamp)}, {"level", level}, {"component", component}, {"message", message}};
}

}  // namespace

std::shared_ptr<TelemetryManager> TelemetryManager::create(TelemetryDependencies dependencies,
                                                           TelemetrySettings settings) {
  // The constructor is private, so make_shared cannot be used; shared ownership is required
  // because start and sendUninstall use shared_from_this and weak_from_this.
  return std::shared_ptr<TelemetryManager>(new TelemetryManager(std::move(dependencies), settings));
}

TelemetryManager::TelemetryManager(TelemetryDependencies dependencies, TelemetrySettings settings)
    : deps_(std::move(dependencies)), settings_(settings) {}

// Cancels the repeating timer; its callback also holds only a weak pointer.
TelemetryManager::~TelemetryManager() { timer_.cancel(); }

platform::Preferences TelemetryManager::suite() const {
  return deps_.preferences.open(V2Constants::appGroupIdentifier);
}

std::string TelemetryManager::appVersion() const {
  return deps_.shortVersion.value_or(std::string(defaultAppVersion));
}

std::string TelemetryManager::osVersion() const {
  // An empty function gives "unknown" instead of being called.
  return deps_.osVersion ? deps_.osVersion() : std::string("unknown");
}

std::string TelemetryManager::commonFieldsJSON() const {
  // The device id and OS text are read again on every call.
  return serialized({{"platform", V2Constants::telemetryPlatformName},
                     {"device_id", deps_.deviceIdentity.getDeviceId()},
                     {"app_version", appVersion()},
                     {"os_version", osVersion()}});
}

// ---- events ----

Task<bool> TelemetryManager::sendEvent(std::string eventType, Metadata metadata,
                                       std::optional<std::string> previousVersion) {
  platform::assert_main_actor("TelemetryManager.sendEvent");
  // An events URL that does not parse fails without sending anything.
  std::optional<platform::Url> url = platform::Url::parse(V2Constants::API::eventsURL(deps_.deployment));
  if (!url) co_return false;
  // Events are only for an enrolled device; any stored serial counts, even an empty one.
  if (!identity::sharedCertSerial(deps_.preferences)) co_return false;

  // Parsed back from the common text so events and uploads share one definition of those four
  // fields.
  json body = json::parse(commonFieldsJSON());
  body["event_type"] = eventType;
  // Set to an object first, so an event without metadata sends {} rather than null.
  body["metadata"] = json::object();
  for (auto& [key, value] : metadata) body["metadata"][key] = std::move(value);
  if (previousVersion && !previousVersion->empty()) body["previous_version"] = *previousVersion;

  platform::OneShot<EventAnswer> answer;
  // The request runs in its own task, and sendEvent never cancels it when the wait ends first.
  platform::spawn(deliverEvent(deps_.session->client(), jsonPost(std::move(*url), body, settings_.requestTimeout), answer));
  const platform::TimerHandle wait =
      platform::main_loop().post_after(settings_.eventWait, [answer] { answer.answer(EventAnswer{}); });
  const EventAnswer got = co_await answer;
  // Cancelled so the timer does not fire after a real answer has arrived.
  wait.cancel();

  // Only a heartbeat's 401 or 403 touches the certificate; for other events it just gives false.
  if (got.rejected && eventType == heartbeat && deps_.certificates) {
    deps_.certificates->noteServerRejectedCertificate();
    // Re-enrollment runs detached with its own shared pointer to the certificate manager;
    // sendEvent does not wait for it.
    platform::spawn([certificates = deps_.certificates]() -> Task<void> { (void)co_await certificates->ensureEnrolled(); });
  }
  if (got.success && eventType == heartbeat) {
    // Stored as a date, the first source lastHeartbeatDate reads.
    suite().set(V2Constants::DefaultsKeys::lastHeartbeat, deps_.clocks->wall_now());
  }
  co_return got.success;
}

Task<bool> TelemetryManager::sendInstall() { return sendEvent("install", {}, std::nullopt); }

Task<bool> TelemetryManager::sendUpgrade(std::string from, std::string to) {
  // from is copied into the metadata because it is also moved into previous_version.
  Metadata metadata{{"from_version", from}, {"to_version", std::move(to)}};
  return sendEvent("upgrade", std::move(metadata), std::move(from));
}

void TelemetryManager::sendUninstall(std::optional<std::string> feedback) {
  platform::assert_main_actor("TelemetryManager.sendUninstall");
  Metadata metadata;
  // An empty feedback text is still sent.
  if (feedback) metadata["feedback"] = std::move(*feedback);
  // The task holds a strong self, so the manager lives until the uninstall send finishes.
  platform::spawn([self = shared_from_this(), metadata = std::move(metadata)]() mutable -> Task<void> {
    (void)co_await self->sendEvent("uninstall", std::move(metadata), std::nullopt);
  });
}

// ---- heartbeats ----

std::optional<platform::Date> TelemetryManager::lastHeartbeatDate() const {
  constexpr std::string_view key = V2Constants::DefaultsKeys::lastHeartbeat;
  const platform::Preferences group = suite();
  if (std::optional<platform::Date> date = group.date(key)) return date;
  // A number counts only above zero; 0 or a negative value falls through to the next source.
  if (std::optional<double> seconds = group.number(key); seconds && *seconds > 0) {
    return platform::date_from_unix_seconds(*seconds);
  }
  // An earlier version of the application kept it in its standard preferences.
  const platform::Preferences standard = deps_.preferences.open(V2Constants::appBundleId);
  if (std::optional<double> seconds = standard.number(key); seconds && *seconds > 0) {
    return platform::date_from_unix_seconds(*seconds);
  }
  return std::nullopt;
}

void TelemetryManager::heartbeatIfDue() { heartbeatIfOlderThan(std::chrono::seconds::zero()); }

void TelemetryManager::heartbeatIfOlderThan(std::chrono::seconds early) {
  platform::assert_main_actor("TelemetryManager.heartbeatIfDue");
  if (const std::optional<platform::Date> last = lastHeartbeatDate()) {
    const auto age = deps_.clocks->wall_now() - *last;
    const auto due = std::chrono::duration_cast<platform::Date::duration>(settings_.heartbeatInterval - early);
    // With the defaults and early = 3,600 s, due is 23 h: a heartbeat 23.5 h old is resent and one
    // 22 h old is skipped. A negative age (a date in the future) never passes the first test, so
    // it sends.
    if (age >= platform::Date::duration::zero() && age < due) return;
  }
  // The task holds a strong self for the duration of the send.
  platform::spawn([self = shared_from_this()]() -> Task<void> {
    (void)co_await self->sendEvent(std::string(heartbeat), {}, std::nullopt);
  });
}

void TelemetryManager::start() {
  platform::assert_main_actor("TelemetryManager.start");
  heartbeatIfDue();
  // One daily timer: a timer armed by an earlier start would otherwise go on firing too.
  timer_.cancel();
  // Firings hold only a weak pointer; once the manager is gone they spawn nothing.
  timer_ = platform::main_loop().post_every(settings_.heartbeatInterval, [weak = weak_from_this()] {
    if (!weak.expired()) platform::spawn(runHeartbeat(weak, true));
  });
}

void TelemetryManager::stop() {
  platform::assert_main_actor("TelemetryManager.stop");
  timer_.cancel();
  timer_ = {};
}

Task<void> TelemetryManager::runHeartbeat(std::weak_ptr<TelemetryManager> weak, bool enrollFirst) {
  if (enrollFirst) {
    // The certificate pointer is copied out and self released before the await, so enrollment does
    // not keep the manager alive.
    std::shared_ptr<identity::ClientCertManager> certificates;
    if (auto self = weak.lock()) certificates = self->deps_.certificates;
    if (certificates) (void)co_await certificates->ensureEnrolled();
  }
  // Locked again after the await, because the manager may have been destroyed meanwhile.
  if (auto self = weak.lock()) self->heartbeatIfOlderThan(self->settings_.heartbeatTolerance);
}

// ---- support reports ----

Task<std::optional<std::string>> TelemetryManager::uploadDiagnostics(std::optional<std::string> userDescription,
                                                                     std::optional<std::string> environmentJSON,
                                                                     std::vector<std::string> systemLogLines,
                                                                     std::vector<std::string> extensionEventLines) {
  platform::assert_main_actor("TelemetryManager.uploadDiagnostics");
  std::optional<platform::Url> url = platform::Url::parse(V2Constants::API::logsURL(deps_.deployment));
  if (!url) co_return std::nullopt;
  // One timestamp for every row that has no time of its own.
  const std::string now = platform::formatInternetDateTime(deps_.clocks->wall_now());

  json logs = json::array();
  if (userDescription) {
    const std::string_view note = trimmedWhitespace(*userDescription);
    if (!note.empty()) logs.push_back(logObject(now, "info", "UserReport", platform::prefixOfCharacters(note, noteCharacters)));
  }
  // Ring entries keep their own times; rows go in the order note, ring (oldest first), system log,
  // extension events, environment.
  for (const SupportLogBuffer::Entry& e : deps_.log.snapshot(uploadedLogEntries)) {
    const platform::Date at = platform::date_from_unix_ms(static_cast<int64_t>(e.wallMs));
    logs.push_back(logObject(platform::formatInternetDateTime(at), e.level, e.component, e.message));
  }
  for (const std::string& line : systemLogLines) logs.push_back(logObject(now, "debug", "SystemLog", line));
  for (const std::string& line : extensionEventLines) logs.push_back(logObject(now, "debug", "ExtensionEvents", line));
  if (environmentJSON && !environmentJSON->empty()) {
    logs.push_back(logObject(now, "info", "MacDiagnostics", *environmentJSON));
  }
  json body = json::parse(commonFieldsJSON());
  body["logs"] = std::move(logs);

  const HttpResult result =
      co_await deps_.session->client()->send(jsonPost(std::move(*url), body, settings_.uploadTimeout));
  // A transport failure gives no reference, the same as a non-2xx status.
  if (!result.ok()) co_return std::nullopt;
  const long status = result.response().status;
  if (status < 200 || status > 299) co_return std::nullopt;
  // A stored serial is the reference even when it is empty; otherwise the device id is prefixed,
  // so every 2xx gives some reference.
  if (std::optional<std::string> serial = identity::sharedCertSerial(deps_.preferences)) co_return serial;
  co_return "unenrolled-" + deps_.deviceIdentity.getDeviceId();
}

}  // namespace norvale::app::support
