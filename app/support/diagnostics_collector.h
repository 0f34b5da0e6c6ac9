// DiagnosticsCollector: one support request from the person's confirmation to the result alert.
//
//   1. The confirmation alert "Send Support Logs" with a note field ("Send Report", "Cancel");
//      anything but "Send Report" ends the request with nothing logged or sent.
//   2. Eight "Diag" lines of the application's facts into the support log (so that the report's
//      support-log entries carry them): app and OS version, certificate, root trust, login item,
//      protection status, extension state, notification permission.
//   3. The extension's recent events: its answer or, after 5 s, nothing (a later answer is
//      dropped); split into lines, empty ones dropped, each sanitised, the last 300.
//   4. The environment report, then the system-log tail (24 h, 500 lines), each on the report
//      queue so that their blocking tool runs never stall the main loop.
//   5. The upload, and the result alert with the reference or the failure.
// Nothing is retried; a collector keeps no state between requests: SupportReportSender (the
// menu's "Send Support Logs...") makes a new one for each request, and two requests may run at
// once. Main loop only, except the report work on the queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "menubar/neighbours.h"
#include "platform/preferences.h"
#include "platform/runtime.h"
#include "platform/task.h"
#include "protection/neighbours.h"
#include "protection/notification_manager.h"
#include "protection/protection_manager.h"
#include "support/environment_report.h"
#include "support/support_log.h"
#include "support/telemetry_manager.h"
#include "ui/alert.h"

namespace norvale::app::support {

// The start-at-login registration's status as the report names it: "not_registered",
// "enabled", "requires_approval", "not_found" or "unknown".
class LoginItemStatus {
 public:
  virtual ~LoginItemStatus() = default;
  virtual std::string loginItemStatus() = 0;
};

// The display names of running applications known to conflict with DNS protection, in the
// order the workspace lists them.
class ConflictingApplications {
 public:
  virtual ~ConflictingApplications() = default;
  virtual std::vector<std::string> currentConflicts() = 0;
};

// Until the launch wires the real ones: an unknown login item and no conflicts.
class UnknownLoginItem final : public LoginItemStatus {
 public:
  std::string loginItemStatus() override { return "unknown"; }
};
class NoConflictingApplications final : public ConflictingApplications {
 public:
  std::vector<std::string> currentConflicts() override { return {}; }
};

struct DiagnosticsDependencies {
  std::shared_ptr<ui::AlertPresenter> alerts;
  SupportLogBuffer* log = nullptr;
  platform::PreferencesStore* preferences = nullptr;
  std::shared_ptr<protection::ProtectionManager> protection;
  std::shared_ptr<protection::NotificationManager> notifications;
  std::shared_ptr<protection::WarningCaTrust> rootTrust;
  std::shared_ptr<LoginItemStatus> loginItem;
  std::shared_ptr<ConflictingApplications> conflicts;
  std::shared_ptr<TelemetryManager> telemetry;
  std::shared_ptr<const MacEnvironmentReport> report;
  std::shared_ptr<platform::SerialQueue> reportQueue;  // where the report's tools run
  // Asks the extension for its events; empty: the protection controller's request.
  std::function<void(std::function<void(std::string)>)> fetchExtensionEvents{};
  std::chrono::milliseconds extensionEventsDeadline{5'000};
};

class DiagnosticsCollector : public std::enable_shared_from_this<DiagnosticsCollector> {
 public:
  static constexpr std::string_view component = "Diag";
  static constexpr size_t extensionEventLimit = 300;
  static constexpr int systemLogHours = 24;
  static constexpr size_t systemLogLimit = 500;
  static constexpr std::string_view reportQueueLabel = "com.norvale.v2.diagnostics";
  static constexpr std::string_view confirmationTitle = "Send Support Logs";
  static constexpr std::string_view confirmationText =
      "This will send diagnostic information to help resolve your issue:\n\n"
      "\u2022 App version and operating system version\n"
      "\u2022 Current protection status and certificate status\n"
      "\u2022 Recent Norvale events and system log entries (last 24 hours)\n"
      "\u2022 Network adapter names and DNS configuration (no addresses, no MAC addresses)\n"
      "\u2022 Other DNS/VPN apps running on this computer\n\n"
      "No browsing history or personal data is collected.";
  static constexpr std::string_view sentTitle = "Report Sent Successfully";
  static constexpr std::string_view sentTextPrefix = "Thank you. Your reference ID is:\n";
  static constexpr std::string_view failedTitle = "Failed to Send Report";
  static constexpr std::string_view failedText = "Could not upload your report. Check your connection and try again.";

  static std::shared_ptr<DiagnosticsCollector> create(DiagnosticsDependencies dependencies);

  // Shows the confirmation; the rest runs in a task. The handle ends with the result alert.
  platform::TaskHandle confirmAndSendSupportLogs();
  // The extension's event lines, sanitised, at most `maxLines` (the last ones).
  platform::Task<std::vector<std::string>> extensionEventLines(size_t maxLines);
  // The facts the environment report copies from the running application.
  MacEnvironmentReport::AppFacts appFacts() const;
  // The eight "Diag" lines.
  void logAppFacts() const;

 private:
  explicit DiagnosticsCollector(DiagnosticsDependencies dependencies);
  static platform::Task<void> run(std::shared_ptr<DiagnosticsCollector> self);
  platform::Task<void> collect(std::string note, MacEnvironmentReport::AppFacts facts);

  DiagnosticsDependencies deps_;
};

// The menu's "Send Support Logs...": a new collector for every request.
class SupportReportSender final : public menubar::SupportRequests {
 public:
  explicit SupportReportSender(DiagnosticsDependencies dependencies) : deps_(std::move(dependencies)) {}
  void confirmAndSendSupportLogs() override;
  // The request started last.
  const platform::TaskHandle& lastRequest() const { return last_; }

 private:
  DiagnosticsDependencies deps_;
  platform::TaskHandle last_;
};

}  // namespace norvale::app::support
