/*
 * Gathers a support report and uploads it once the person confirms. confirmAndSendSupportLogs
 * spawns run, which shows a confirmation alert with a note field, logs the application facts and
 * hands over to collect. collect fetches the extension's recent event lines, builds an environment
 * snapshot and a system-log tail on the report queue, uploads all of it with the note, and shows
 * an alert with the result. A shared pointer to the collector travels with the coroutines across
 * their suspensions. SupportReportSender creates a new collector for each request.
 */
#include "support/diagnostics_collector.h"

#include <utility>

#include "identity/client_cert_manager.h"
#include "support/report_text.h"

namespace norvale::app::support {

using platform::Task;

namespace {

ui::Alert alertOf(ui::AlertStyle style, std::string_view title, std::string text, std::vector<std::string> buttons) {
  ui::Alert alert;
  alert.style = style;
  alert.messageText = std::string(title);
  alert.informativeText = std::move(text);
  alert.buttons = std::move(buttons);
  alert.activatesApplication = true;
  return alert;
}

}  // namespace

std::shared_ptr<DiagnosticsCollector> DiagnosticsCollector::create(DiagnosticsDependencies dependencies) {
  return std::shared_ptr<DiagnosticsCollector>(new DiagnosticsCollector(std::move(dependencies)));
}

DiagnosticsCollector::DiagnosticsCollector(DiagnosticsDependencies dependencies) : deps_(std::move(dependencies)) {}

platform::TaskHandle DiagnosticsCollector::confirmAndSendSupportLogs() {
  platform::assert_main_actor("DiagnosticsCollector.confirmAndSendSupportLogs");
  // run receives shared_from_this, so the collector stays alive for the whole spawned task even
  // when no caller holds it.
  return platform::spawn(run(shared_from_this()));
}

Task<void> DiagnosticsCollector::run(std::shared_ptr<DiagnosticsCollector> self) {
  ui::Alert confirmation = alertOf(ui::AlertStyle::informational, confirmationTitle, std::string(confirmationText),
                                   {"Send Report", "Cancel"});
  confirmation.textField = ui::AlertTextField{};
  const ui::AlertResponse answer = co_await self->deps_.alerts->present(std::move(confirmation));
  // Any answer other than the first button ends the run, with nothing logged or sent.
  if (!answer.isButton(0)) co_return;
  // The note as typed; the upload trims it.
  std::string note = answer.text;
  self->logAppFacts();
  co_await self->collect(std::move(note), self->appFacts());
}

void DiagnosticsCollector::logAppFacts() const {
  // Each fact becomes its own "info" line in the support log. A missing root-trust or login-item
  // part is reported as "false" or "unknown" instead of being dereferenced.
  const auto fact = [this](std::string message) { deps_.log->log("info", component, message); };
  fact("app_version=" + deps_.telemetry->appVersion());
  fact("os_version=" + deps_.telemetry->osVersion());
  fact(std::string("cert_enrolled=") + (identity::sharedCertSerial(*deps_.preferences) ? "true" : "false"));
  fact(std::string("root_ca_trusted=") + (deps_.rootTrust && deps_.rootTrust->isTrustedLocally() ? "true" : "false"));
  fact("login_item=" + (deps_.loginItem ? deps_.loginItem->loginItemStatus() : std::string("unknown")));
  fact(std::string("protection_status=") + (deps_.protection->isProtected.get() ? "protected" : "disabled"));
  fact("extension_state=" + std::string(deps_.protection->extensionState.get().rawValue()));
  fact("notifications=" + deps_.notifications->authorizationStatusText());
}

MacEnvironmentReport::AppFacts DiagnosticsCollector::appFacts() const {
  MacEnvironmentReport::AppFacts facts;
  facts.protectionStatus = deps_.protection->isProtected.get() ? "protected" : "disabled";
  facts.extensionState = std::string(deps_.protection->extensionState.get().rawValue());
  // Without a conflicts source, conflictingApps keeps its default value.
  if (deps_.conflicts) facts.conflictingApps = deps_.conflicts->currentConflicts();
  facts.loginItemStatus = deps_.loginItem ? deps_.loginItem->loginItemStatus() : "unknown";
  return facts;
}

Task<std::vector<std::string>> DiagnosticsCollector::extensionEventLines(size_t maxLines) {
  platform::assert_main_actor("DiagnosticsCollector.extensionEventLines");
  // The extension's answer and the deadline race; the first one is taken, the other dropped.
  platform::OneShot<std::string> first;
  auto fetch = deps_.fetchExtensionEvents;
  // When no fetch was injected, the protection controller's own fetch is used.
  if (!fetch) {
    fetch = [protection = deps_.protection](std::function<void(std::string)> completion) {
      protection->fetchExtensionEvents(std::move(completion));
    };
  }
  // The fetch and the deadline both answer the same OneShot through the main loop. A timeout
  // answers with an empty string, which produces no lines.
  platform::main_loop().post([fetch, first] { fetch([first](std::string text) { first.answer(std::move(text)); }); });
  const platform::TimerHandle deadline =
      platform::main_loop().post_after(deps_.extensionEventsDeadline, [first] { first.answer(std::string()); });
  const std::string text = co_await first;
  // The timer is no longer needed once an answer has arrived.
  deadline.cancel();

  std::vector<std::string_view> lines;
  // Blank lines are dropped before lastLines trims the list to maxLines. Each kept line is
  // sanitized.
  for (std::string_view line : splitLines(text)) {
    if (!line.empty()) lines.push_back(line);
  }
  std::vector<std::string> out;
  for (std::string_view line : lastLines(std::move(lines), maxLines)) out.push_back(MacEnvironmentReport::sanitize(line));
  co_return out;
}

Task<void> DiagnosticsCollector::collect(std::string note, MacEnvironmentReport::AppFacts facts) {
  std::vector<std::string> events = co_await extensionEventLines(extensionEventLimit);
  std::shared_ptr<const MacEnvironmentReport> report = deps_.report;
  // The facts travel to the queue on the heap: g++ 12 frees a coroutine frame's strings moved
  // into a lambda of the awaited expression as if they were the lambda's own.
  auto shared = std::make_shared<const MacEnvironmentReport::AppFacts>(std::move(facts));
  // Each lambda copies the report pointer, so the work on the report queue holds its own
  // reference.
  auto snapshot = [report, shared] { return report->snapshotJSON(*shared); };
  std::string environment = co_await platform::run_on(*deps_.reportQueue, snapshot);
  auto tail = [report] { return report->systemLogTail(systemLogHours, systemLogLimit); };
  std::vector<std::string> systemLog = co_await platform::run_on(*deps_.reportQueue, tail);
  const std::optional<std::string> reference = co_await deps_.telemetry->uploadDiagnostics(
      std::move(note), std::move(environment), std::move(systemLog), std::move(events));
  // A returned reference means the upload succeeded, and it is shown after sentTextPrefix. No
  // reference gives the warning alert. The alert's answer is ignored.
  ui::Alert result = reference ? alertOf(ui::AlertStyle::informational, sentTitle,
                                         std::string(sentTextPrefix) + *reference, {"OK"})
                               : alertOf(ui::AlertStyle::warning, failedTitle, std::string(failedText), {"OK"});
  (void)co_await deps_.alerts->present(std::move(result));
}

void SupportReportSender::confirmAndSendSupportLogs() {
  // Each request builds a new collector from a copy of deps_. last_ keeps only the most recent
  // task handle.
  last_ = DiagnosticsCollector::create(deps_)->confirmAndSendSupportLogs();
}

}  // namespace norvale::app::support
