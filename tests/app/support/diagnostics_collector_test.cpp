// The support request from the menu's "Send Support Logs..." to the result alert: the
// confirmation, the application's facts, the extension's events, the environment report and the
// log tail over fixture tools, and the upload to the loopback control-plane server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "menubar/menubar_fixture.h"
#include "platform/process_runner.h"
#include "support/diagnostics_collector.h"
#include "support/report_fixture.h"

namespace norvale::app::support {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using norvale::testing::ApiReply;
using norvale::testing::ControlPlaneServer;
using Lines = std::vector<std::string>;

// Gives a fixed login-item answer, so the uploaded facts can be checked for
// "login_item=requires_approval" and the environment report for "login_item_status".
class FixedLoginItem final : public LoginItemStatus {
 public:
  std::string loginItemStatus() override { return "requires_approval"; }
};
// Reports a single conflicting application, which the environment report lists as conflicting_apps
// ["Example VPN"].
class FixedConflicts final : public ConflictingApplications {
 public:
  std::vector<std::string> currentConflicts() override { return {"Example VPN"}; }
};

class CollectorTest : public testing::MenuBarFixture {
 protected:
  CollectorTest() {
    settings.resolverState.argv = {
        testing::writePrintingScript(p.dir / "tools" / "dns", "  nameserver[0] : 192.168.1.1\n").string()};
    // Each call writes a log script whose second line carries the requested hours and an address.
    // The upload test then sees "last 24h from [ip]", which shows both the hours asked for and the
    // sanitising.
    settings.logTail = [this](int hours) -> Lines {
      return {testing::writePrintingScript(p.dir / "tools" / "log",
                                           "10:00 Norvale: started\n10:01 Norvale: last " + std::to_string(hours) +
                                               "h from 192.0.2.9\n")
                  .string()};
    };
  }

  DiagnosticsDependencies dependencies() {
    // The manager is made on first use only. Every call still builds a new report over the current
    // settings and takes fetchEvents as it stands, so tests set both before calling.
    if (!pm) makeManager();
    return DiagnosticsDependencies{
        .alerts = alerts,
        .log = &p.log,
        .preferences = &p.preferences,
        .protection = pm,
        .notifications = notifications,
        .rootTrust = trust,
        .loginItem = std::make_shared<FixedLoginItem>(),
        .conflicts = std::make_shared<FixedConflicts>(),
        .telemetry = telemetry,
        .report = std::make_shared<MacEnvironmentReport>(
            EnvironmentSources{p.preferences, p.loop.shared_virtual_clocks(), api.advisory, runner, {}, {}}, settings),
        .reportQueue = reportQueue,
        .fetchExtensionEvents = fetchEvents,
    };
  }

  // The lines a collector's extensionEventLines gives, after `wait` of virtual time.
  std::optional<Lines> eventLines(size_t maxLines, platform::Nanos wait = 0s) {
    // An empty optional here means the coroutine has not resumed yet; that is how the deadline
    // test tells "no answer yet" from "an empty answer".
    std::optional<Lines> out;
    auto collector = DiagnosticsCollector::create(dependencies());
    platform::spawn([&out, collector, maxLines]() -> platform::Task<void> {
      out = co_await collector->extensionEventLines(maxLines);
    });
    // Running until idle lets the coroutine start and, when the fetch answers at once, finish. The
    // following advance moves virtual time for answers that depend on deadlines.
    p.loop.run_until_idle();
    p.loop.advance(wait);
    return out;
  }

  // Runs until the result alert shows; its texts, then it is dismissed with "OK".
  ui::Alert resultAlert() {
    // Waits up to 60 s of virtual time for exactly one alert, since collection and upload run on
    // the loop.
    EXPECT_TRUE(p.loop.run_until([&] { return alerts->waiting() == 1; }, 60s));
    ui::Alert alert = alerts->oldestWaiting();
    // Pressing "OK" clears the alert; the idle run after it lets the dismissal's handlers finish.
    EXPECT_TRUE(alerts->press("OK"));
    p.loop.run_until_idle();
    return alert;
  }

  // Gives one recorded body per upload attempt at the logs path. A rejected upload is recorded
  // too, as the 500 test relies on.
  std::vector<json> reports() const { return api.bodies(ControlPlaneServer::kLogsPath); }

  testing::ApiWorld api{p};
  std::shared_ptr<TelemetryManager> telemetry = api.makeTelemetry();
  platform::PosixProcessRunner runner;
  EnvironmentReportSettings settings;
  std::shared_ptr<platform::SerialQueue> reportQueue =
      std::make_shared<platform::SerialQueue>(std::string(DiagnosticsCollector::reportQueueLabel));
  std::function<void(std::function<void(std::string)>)> fetchEvents;
};

// The road a person takes: the menu item, the confirmation with a note, and one upload that the
// server records with every section in its place.
TEST_F(CollectorTest, SendSupportLogsFromTheMenuUploadsOneReportWithEverySectionInOrder) {
  p.suite().set(V2Constants::protectionIntentKey, true);
  // The extension state and the connected script make the facts read "protection_status=protected"
  // and "extension_state=protectedDoH".
  tunnels->setExtensionState("protectedDoH");
  tunnels->setConnectedStateScript({{platform::Nanos{0}, "protectedDoH"}});
  tunnels->seedConfiguration(ourConfiguration(), platform::TunnelStatus::connected);
  const std::string events = "12:00 doh up via 192.0.2.1\n\n12:01 cache warm";
  tunnels->setEvents(platform::Bytes(events.begin(), events.end()));
  trust->trusted = true;
  // This serial comes back as the reference ID in the result alert.
  api.storeSerial("8f12");
  makeManager();
  menubar::MenuBarServices s = services();
  // The sender is put into the services before launch, so the menu item reaches it.
  auto sender = std::make_shared<SupportReportSender>(dependencies());
  s.supportRequests = sender;
  bar = menubar::MenuBar::launch(s, appDelegate);
  p.loop.run_until_idle();

  openMenu();
  pick("Send Support Logs...");
  ASSERT_EQ(alerts->waiting(), 1u);
  const ui::Alert& confirmation = alerts->oldestWaiting();
  EXPECT_EQ(confirmation.messageText, "Send Support Logs");
  EXPECT_EQ(confirmation.informativeText, DiagnosticsCollector::confirmationText);
  // It names the machine the person uses ("MAC addresses" are the adapters').
  EXPECT_NE(confirmation.informativeText.find("\u2022 App version and operating system version\n"), std::string::npos);
  EXPECT_NE(confirmation.informativeText.find("running on this computer"), std::string::npos);
  EXPECT_EQ(confirmation.informativeText.find("Mac"), std::string::npos);
  EXPECT_EQ(confirmation.informativeText.find("macOS"), std::string::npos);
  EXPECT_TRUE(confirmation.informativeText.starts_with(
      "This will send diagnostic information to help resolve your issue:\n\n\u2022 App version"));
  EXPECT_EQ(confirmation.buttons, (Lines{"Send Report", "Cancel"}));
  EXPECT_TRUE(confirmation.textField);
  EXPECT_TRUE(confirmation.activatesApplication);
  // Button 0 is "Send Report". The note's surrounding blanks are trimmed, giving "DNS stops after
  // sleep" as the first log message.
  ASSERT_TRUE(alerts->answer(ui::AlertResponse::pressed(0, "  DNS stops after sleep\n")));

  const ui::Alert result = resultAlert();
  EXPECT_EQ(result.messageText, "Report Sent Successfully");
  EXPECT_EQ(result.informativeText, "Thank you. Your reference ID is:\n8f12");
  EXPECT_EQ(result.style, ui::AlertStyle::informational);
  EXPECT_TRUE(sender->lastRequest().done());

  ASSERT_EQ(reports().size(), 1u);
  const json report = reports()[0];
  EXPECT_EQ(report["app_version"], "2.0.0");
  const json& logs = report["logs"];
  // The sections in order: the note, the support log's ring (which ends with the facts), the
  // system-log tail, the extension's events and the environment report.
  Lines components;
  // Runs of the same component collapse to one entry, so each section appears once in upload order
  // however many lines it has.
  for (const json& log : logs) {
    const std::string c = log["component"];
    if (components.empty() || components.back() != c) components.push_back(c);
  }
  ASSERT_GE(components.size(), 5u);
  EXPECT_EQ(components.front(), "UserReport");
  // Sections from the support log's ring may sit between "UserReport" and "Diag". That is why only
  // five or more sections are required and only the last four are compared.
  EXPECT_EQ((Lines(components.end() - 4, components.end())),
            (Lines{"Diag", "SystemLog", "ExtensionEvents", "MacDiagnostics"}));
  EXPECT_EQ(logs[0]["message"], "DNS stops after sleep");

  const size_t n = logs.size();
  const auto messages = [&](size_t from, size_t count) {
    Lines out;
    for (size_t i = from; i < from + count; ++i) out.push_back(logs[i]["message"]);
    return out;
  };
  // The entries are counted from the end. n-1 is the environment JSON, n-5 to n-2 are the two
  // system-log lines and the two events, and n-13 to n-6 are the eight facts that close the Diag
  // section (n-13 + 8 = n-5).
  EXPECT_EQ(messages(n - 13, 8),
            (Lines{"app_version=2.0.0", "os_version=" + std::string(testing::kTestOsVersion), "cert_enrolled=true",
                   "root_ca_trusted=true", "login_item=requires_approval", "protection_status=protected",
                   "extension_state=protectedDoH", "notifications=" + notifications->authorizationStatusText()}));
  EXPECT_EQ(messages(n - 5, 4), (Lines{"10:00 Norvale: started", "10:01 Norvale: last 24h from [ip]",
                                       "12:00 doh up via [ip]", "12:01 cache warm"}));
  // The environment report arrives as one message holding a JSON object of 20 keys.
  const json environment = json::parse(logs[n - 1]["message"].get<std::string>());
  EXPECT_EQ(environment.size(), 20u);
  EXPECT_EQ(environment["protection_status"], "protected");
  EXPECT_EQ(environment["doh_enabled"], true);
  EXPECT_EQ(environment["login_item_status"], "requires_approval");
  EXPECT_EQ(environment["conflicting_apps"], (json{"Example VPN"}));
  EXPECT_EQ(environment["dns_servers"], (json{"private"}));
}

TEST_F(CollectorTest, CancelSendsNothing) {
  // Both ways out are tried, each with a new collector: pressing "Cancel" (button 1) even with a
  // note, and dismissing. An unchanged log count shows nothing was recorded.
  for (auto answer : {ui::AlertResponse::pressed(1, "note"), ui::AlertResponse::dismissed()}) {
    const size_t before = p.log.count();
    auto collector = DiagnosticsCollector::create(dependencies());
    const platform::TaskHandle request = collector->confirmAndSendSupportLogs();
    p.loop.run_until_idle();
    ASSERT_TRUE(alerts->answer(answer));
    p.loop.run_until_idle();
    EXPECT_TRUE(request.done());
    EXPECT_EQ(p.log.count(), before);
    EXPECT_EQ(alerts->waiting(), 0u);
  }
  // Neither way sends a request to the server.
  EXPECT_TRUE(api.server.requests().empty());
}

// Without a note the report has no "UserReport"; a failed upload shows the failure alert.
TEST_F(CollectorTest, AnEmptyNoteAndAFailedUpload) {
  // The extension answers at once, so the failure below comes only from the upload.
  fetchEvents = [](std::function<void(std::string)> completion) { completion("one event"); };
  api.server.script("POST", ControlPlaneServer::kLogsPath, ApiReply::json(500, R"({"code":"down"})"));
  auto collector = DiagnosticsCollector::create(dependencies());
  collector->confirmAndSendSupportLogs();
  p.loop.run_until_idle();
  // An empty note leaves out the "UserReport" section.
  ASSERT_TRUE(alerts->answer(ui::AlertResponse::pressed(0, "")));

  const ui::Alert result = resultAlert();
  EXPECT_EQ(result.messageText, "Failed to Send Report");
  EXPECT_EQ(result.informativeText, "Could not upload your report. Check your connection and try again.");
  EXPECT_EQ(result.style, ui::AlertStyle::warning);
  EXPECT_EQ(result.buttons, (Lines{"OK"}));
  ASSERT_EQ(reports().size(), 1u);
  const json report = reports()[0];
  for (const json& log : report["logs"]) EXPECT_NE(log["component"], "UserReport");
}

TEST_F(CollectorTest, ExtensionEventLines) {
  // Empty lines dropped (a line of blanks is not empty), each sanitised, the last ones kept.
  std::string many;
  // Makes 1000 events, each followed by an empty line; every address becomes "[ip]".
  for (int i = 0; i < 1'000; ++i) many += "event " + std::to_string(i) + " from 10.0.0." + std::to_string(i % 250) + "\n\n";
  // The trailing "  " is a line of blanks, which counts as a line and is kept.
  fetchEvents = [many](std::function<void(std::string)> completion) { completion(many + "  "); };
  // 1000 event lines plus "  " make 1001 kept lines. The last 300 are events 701 to 999 (299
  // lines) and "  ".
  const std::optional<Lines> last = eventLines(300);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), 300u);
  EXPECT_EQ(last->front(), "event 701 from [ip]");
  EXPECT_EQ((*last)[298], "event 999 from [ip]");
  EXPECT_EQ(last->back(), "  ");

  // The extension is not running: its one explanatory line.
  fetchEvents = {};
  pm.reset();
  EXPECT_EQ(eventLines(300), (Lines{"(no events \u2014 extension not running?)"}));
}

// An answer after 6 s comes after the 5 s deadline: no lines, and the late answer is dropped.
TEST_F(CollectorTest, ALateExtensionAnswerIsIgnored) {
  fetchEvents = [](std::function<void(std::string)> completion) {
    // The answer is posted 6 s later on the main loop, after the collector's deadline.
    platform::main_loop().post_after(6s, [completion] { completion("late event"); });
  };
  std::optional<Lines> out;
  auto collector = DiagnosticsCollector::create(dependencies());
  int resumed = 0;
  platform::spawn([&]() -> platform::Task<void> {
    out = co_await collector->extensionEventLines(300);
    ++resumed;
  });
  p.loop.run_until_idle();
  // At 4999 ms the coroutine still waits; at 5000 ms it resumes with no lines.
  p.loop.advance(4'999ms);
  EXPECT_FALSE(out);
  p.loop.advance(1ms);
  EXPECT_EQ(out, Lines{});
  // When the late answer fires at 6 s, it neither changes the result nor resumes the coroutine a
  // second time.
  p.loop.advance(1s);
  EXPECT_EQ(out, Lines{});
  EXPECT_EQ(resumed, 1);
}

}  // namespace
}  // namespace norvale::app::support
