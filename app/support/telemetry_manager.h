// TelemetryManager: the installation's events and the support report upload, both posted to the
// vendor's API over the device's client-certificate session.
//
// Events (POST "/api/v1/events"): "install", "upgrade", "heartbeat", "uninstall". A body is the
// common fields ("platform", "device_id", "app_version", "os_version"), "event_type", "metadata"
// (texts only, {} when there is nothing to say) and "previous_version" when one is given and not
// empty. An event goes out only while a certificate serial is stored ("certSerial", even an
// empty one); otherwise it is false at once and nothing is sent. sendEvent waits at most
// `eventWait` (35 s) for the answer of a request with a 30 s time-out: true only for a 2xx that
// came within the wait. The request is not cancelled when the wait ends first; its late answer
// lands in state that nobody reads any more. A heartbeat refused with 401 or 403 marks the
// certificate as rejected (which tells the tunnel extension) and starts a re-enrollment in the
// background; a 2xx heartbeat stores "lastHeartbeat" (a date) in the app-group suite.
//
// Heartbeats: heartbeatIfDue() sends one unless the last (the suite's date, else its number of
// seconds since 1970, else the standard preferences' number, each only when greater than 0) lies
// less than a day in the past; a date in the future does not hold it back. start() runs it and
// then arms the daily timer, each firing of which first runs ensureEnrolled() and then the same
// check with the timer's tolerance (an hour) taken off the day: "lastHeartbeat" is stamped when
// the answer arrives, a little after the timer was armed, so at the next firing the last
// heartbeat is just under a day old and an exact check would skip every other day. A second
// start() replaces the timer.
//
// uploadDiagnostics (POST "/api/v1/logs"): the common fields and "logs", in this order: the
// user's note (trimmed, its first 2,000 user-perceived characters; none when blank), the support
// log's last 500 entries, the system-log lines, the extension's event lines and the environment
// report (when not empty). The answer's body is never read: a 2xx gives the reference (the
// stored serial, else "unenrolled-" and the device id), anything else none. It has no gate on
// enrollment. Nothing here is logged, and bodies are never logged anywhere.
//
// Main loop only. Tasks that outlive a call hold the manager weakly and end silently without it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identity/client_cert_manager.h"
#include "identity/device_identity.h"
#include "identity/mtls_session.h"
#include "platform/clocks.h"
#include "platform/operating_system.h"
#include "platform/preferences.h"
#include "platform/runtime.h"
#include "platform/task.h"
#include "support/support_log.h"
#include "v2_constants.h"

namespace norvale::app::support {

struct TelemetrySettings {
  std::chrono::milliseconds requestTimeout{30'000};
  std::chrono::milliseconds eventWait{35'000};
  std::chrono::milliseconds uploadTimeout{30'000};
  std::chrono::seconds heartbeatInterval{86'400};
  // How much earlier than a whole interval a firing of the daily timer may find the last heartbeat.
  std::chrono::seconds heartbeatTolerance{3'600};
};

struct TelemetryDependencies {
  DeploymentSettings deployment;  // the API host
  platform::PreferencesStore& preferences;
  std::shared_ptr<const platform::Clocks> clocks;
  std::shared_ptr<identity::MtlsSession> session;
  std::shared_ptr<identity::ClientCertManager> certificates;  // rejection and re-enrollment
  identity::DeviceIdentity deviceIdentity;
  SupportLogBuffer& log;                          // the ring a support report carries
  std::optional<std::string> shortVersion;        // the bundle's short version string
  // The operating system's name and version as one text ("Linux 6.1.0-13-amd64"); asked for
  // every body.
  std::function<std::string()> osVersion = platform::operatingSystemVersionString;
};

class TelemetryManager : public std::enable_shared_from_this<TelemetryManager> {
 public:
  using Metadata = std::map<std::string, std::string>;

  static constexpr size_t uploadedLogEntries = 500;
  static constexpr size_t noteCharacters = 2'000;
  static constexpr std::string_view defaultAppVersion = "2.0.0";

  static std::shared_ptr<TelemetryManager> create(TelemetryDependencies dependencies, TelemetrySettings settings = {});
  ~TelemetryManager();
  TelemetryManager(const TelemetryManager&) = delete;
  TelemetryManager& operator=(const TelemetryManager&) = delete;

  void start();
  void stop();
  platform::Task<bool> sendInstall();
  platform::Task<bool> sendUpgrade(std::string from, std::string to);
  // Sends in a task of its own; the caller does not wait. A feedback text given (even an empty
  // one) goes into the metadata.
  void sendUninstall(std::optional<std::string> feedback);
  platform::Task<bool> sendEvent(std::string eventType, Metadata metadata, std::optional<std::string> previousVersion);
  void heartbeatIfDue();
  std::optional<platform::Date> lastHeartbeatDate() const;

  platform::Task<std::optional<std::string>> uploadDiagnostics(std::optional<std::string> userDescription,
                                                               std::optional<std::string> environmentJSON,
                                                               std::vector<std::string> systemLogLines,
                                                               std::vector<std::string> extensionEventLines);

  // The four common fields as one compact JSON object.
  std::string commonFieldsJSON() const;
  // The bundle's short version, "2.0.0" without one; the operating system's text.
  std::string appVersion() const;
  std::string osVersion() const;
  // The daily timer is armed.
  bool timerArmed() const { return timer_.pending(); }

 private:
  TelemetryManager(TelemetryDependencies dependencies, TelemetrySettings settings);
  platform::Preferences suite() const;
  static platform::Task<void> runHeartbeat(std::weak_ptr<TelemetryManager> weak, bool enrollFirst);
  // Sends a heartbeat unless the last one is less than the interval minus `early` old.
  void heartbeatIfOlderThan(std::chrono::seconds early);

  TelemetryDependencies deps_;
  const TelemetrySettings settings_;
  platform::TimerHandle timer_;
};

}  // namespace norvale::app::support
