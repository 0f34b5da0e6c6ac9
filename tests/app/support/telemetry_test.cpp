// Telemetry events and the support report upload against the loopback control-plane server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dates.h"
#include "support/report_fixture.h"

namespace norvale::app::support {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using norvale::testing::ApiReply;
using norvale::testing::ControlPlaneServer;
namespace Keys = V2Constants::DefaultsKeys;

// Fixture shared by the telemetry and upload tests: a virtual-clock test platform, the API world
// built on it with its loopback control-plane server, and the telemetry manager that world
// creates.
class TelemetryTest : public ::testing::Test {
 protected:
  // Virtual wall time; heartbeat stamps are compared to it exactly, so a check must come before
  // the clock moves again.
  platform::Date now() const { return p.clocks.wall_now(); }
  // JSON bodies the loopback server received on the events path over the whole test, not just the
  // current case.
  std::vector<json> events() const { return api.bodies(ControlPlaneServer::kEventsPath); }
  std::optional<platform::Date> storedHeartbeat() { return p.suite().date(Keys::lastHeartbeat); }

  // Runs the loop until the event waits have ended and nothing is left to do; the heartbeat a
  // start sends is in flight until then.
  void settleEvents() {
    // Done once the only pending timer, if any, is the manager's own armed timer, so every answer
    // wait has ended; a failed ASSERT here returns from settleEvents only and the test carries on.
    ASSERT_TRUE(p.loop.run_until([&] { return p.loop.pending_timers() == (telemetry->timerArmed() ? 1u : 0u); }, 30s));
    // Drains the work the answer queued, such as writing the stamp, before the caller reads it.
    p.loop.run_until_idle();
  }

  // Declared in this order because api is built from p and telemetry from api; members are
  // initialised in declaration order.
  testing::TestPlatform p;
  testing::ApiWorld api{p};
  std::shared_ptr<TelemetryManager> telemetry = api.makeTelemetry();
};

TEST_F(TelemetryTest, AHeartbeatIsDueAfterADayWithoutOneOrWhenTheLastIsInTheFuture) {
  // Without a stored serial no event is sent at all, as the next test shows.
  api.storeSerial("8f12345678");
  // The boundary pair gives the rule: a stamp 86,399 s old is not due, one 86,400 s old is; a
  // stamp in the future or a zero legacy number counts as due, and a suite date is read before the
  // app-bundle ("legacy") number.
  const struct {
    const char* name;
    std::function<void(platform::Preferences suite, platform::Preferences standard)> store;
    bool sent;
  } cases[] = {
      {"never sent", [](auto, auto) {}, true},
      {"86,399 s ago", [&](auto suite, auto) { suite.set(Keys::lastHeartbeat, now() - 86'399s); }, false},
      {"86,400 s ago", [&](auto suite, auto) { suite.set(Keys::lastHeartbeat, now() - 86'400s); }, true},
      {"in the future", [&](auto suite, auto) { suite.set(Keys::lastHeartbeat, now() + 60s); }, true},
      {"seconds in the suite, recent",
       [&](auto suite, auto) { suite.set(Keys::lastHeartbeat, platform::unix_seconds(now()) - 10); }, false},
      {"legacy seconds, recent",
       [&](auto, auto standard) { standard.set(Keys::lastHeartbeat, platform::unix_seconds(now()) - 10); }, false},
      {"legacy seconds, two days old",
       [&](auto, auto standard) { standard.set(Keys::lastHeartbeat, platform::unix_seconds(now()) - 172'800); }, true},
      {"legacy zero", [](auto, auto standard) { standard.set(Keys::lastHeartbeat, 0.0); }, true},
      {"suite date wins over a legacy number",
       [&](auto suite, auto standard) {
         suite.set(Keys::lastHeartbeat, now() - 100s);
         standard.set(Keys::lastHeartbeat, 1.0);
       },
       false},
  };
  // Running total of expected requests: the server keeps every request across cases, so
  // waitForRequests waits for the cumulative count; five cases send.
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both stores are cleared so a stamp from the previous case, including one a sent heartbeat
    // wrote, cannot decide this case.
    p.suite().remove(Keys::lastHeartbeat);
    p.preferences.open(V2Constants::appBundleId).remove(Keys::lastHeartbeat);
    c.store(p.suite(), p.preferences.open(V2Constants::appBundleId));
    // Raw suite value before the call, so an unsent case can show the suite was left exactly as it
    // was.
    const std::optional<platform::PrefValue> before = p.suite().object(Keys::lastHeartbeat);
    telemetry->heartbeatIfDue();
    if (c.sent) {
      ++sent;
      ASSERT_TRUE(api.waitForRequests(sent));
      settleEvents();
      // The answer writes the current wall time as a date into the suite, replacing a future
      // stamp.
      EXPECT_EQ(storedHeartbeat(), now());
    } else {
      // Nothing on its way: a heartbeat would wait for its answer with a timer.
      p.loop.run_until_idle();
      EXPECT_EQ(p.loop.pending_timers(), 0u);
      EXPECT_EQ(p.suite().object(Keys::lastHeartbeat), before);
    }
  }
  const std::vector<json> bodies = events();
  // One body per sent case; the first comes from the "never sent" case and shows the plain
  // heartbeat shape, with an empty metadata object and no previous_version key.
  ASSERT_EQ(bodies.size(), sent);
  EXPECT_EQ(bodies[0], (json{{"platform", "macos_tun"},
                             {"device_id", testing::kTestHardwareId},
                             {"app_version", "2.0.0"},
                             {"os_version", testing::kTestOsVersion},
                             {"event_type", "heartbeat"},
                             {"metadata", json::object()}}));
  const norvale::testing::ApiRequest first = api.server.requests().front();
  EXPECT_EQ(first.method, "POST");
  // The search is for the exact lower-case pair, so the recorded header name must be lower case.
  EXPECT_NE(std::find(first.headers.begin(), first.headers.end(), std::pair<std::string, std::string>{"content-type", "application/json"}),
            first.headers.end());
}

TEST_F(TelemetryTest, WithoutAStoredSerialNoEventLeavesTheMachine) {
  EXPECT_FALSE(api.run(telemetry->sendInstall()));
  EXPECT_FALSE(api.run(telemetry->sendUpgrade("1.0.0", "2.0.0")));
  // heartbeatIfDue stays silent too: no answer timer, no stamp.
  telemetry->heartbeatIfDue();
  p.loop.run_until_idle();
  EXPECT_EQ(p.loop.pending_timers(), 0u);
  EXPECT_FALSE(storedHeartbeat());
  // Any stored serial opens the gate, even an empty one.
  api.storeSerial("");
  EXPECT_TRUE(api.run(telemetry->sendInstall()));
  // Exactly one body: the calls made before the serial was stored never reached the server.
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0]["event_type"], "install");
}

TEST_F(TelemetryTest, OnlyARefusedHeartbeatMarksTheCertificateAndStartsEnrollment) {
  api.storeSerial("8f12");
  // Only a 401 to a heartbeat counts as a refusal; a 403 or 401 to an install, or a 500 to a
  // heartbeat, is a plain failure.
  const struct {
    const char* event;
    int status;
    bool rejected;
  } cases[] = {
      {"install", 403, false},
      {"install", 401, false},
      {"heartbeat", 500, false},
      {"heartbeat", 401, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.event) + " " + std::to_string(c.status));
    p.suite().remove(Keys::certRejectedByServer);
    // Flag and counters are reset so each case is judged on its own; the chained assignment zeroes
    // both counters.
    api.enrollRoads = api.rejectionsRelayed = 0;
    // The reply body is the same in every case, so only the status decides.
    api.server.script("POST", ControlPlaneServer::kEventsPath, ApiReply::json(c.status, R"({"code":"refused"})"));
    // Every case fails: each of these statuses makes sendEvent resolve to false.
    EXPECT_FALSE(api.run(telemetry->sendEvent(c.event, {}, std::nullopt)));
    p.loop.run_until_idle();
    EXPECT_EQ(p.suite().flag(Keys::certRejectedByServer), c.rejected);
    EXPECT_EQ(api.rejectionsRelayed, c.rejected ? 1 : 0);
    EXPECT_EQ(api.enrollRoads, c.rejected ? 1 : 0);
    // Even a refused heartbeat leaves no stamp.
    EXPECT_FALSE(storedHeartbeat());
  }
}

// The wait ends before the answer: the event counts as failed, and what the server says later
// changes nothing.
TEST_F(TelemetryTest, AnAnswerAfterTheWaitIsDropped) {
  api.storeSerial("8f12");
  std::optional<bool> result;
  api.server.script("POST", ControlPlaneServer::kEventsPath, ApiReply::stalled());
  // result stays empty until the coroutine's await of sendEvent finishes.
  platform::spawn([&]() -> platform::Task<void> { result = co_await telemetry->sendEvent("heartbeat", {}, std::nullopt); });
  ASSERT_TRUE(api.waitForRequests(1));
  // At 34,999 ms the wait is still running; the next millisecond ends it at 35 s and the event
  // resolves to false.
  p.loop.advance(34'999ms);
  EXPECT_FALSE(result);
  p.loop.advance(1ms);
  EXPECT_EQ(result, false);

  // The late 200 arrives before the answer to a later event on the same connection.
  api.server.release_stalled();
  // The install still gets its own 200 and resolves to true, and the stray answer is not taken as
  // the heartbeat's success.
  EXPECT_TRUE(api.run(telemetry->sendInstall()));
  p.loop.run_until_idle();
  EXPECT_FALSE(storedHeartbeat());
}

TEST_F(TelemetryTest, EventMetadata) {
  api.storeSerial("8f12");
  EXPECT_TRUE(api.run(telemetry->sendUpgrade("1.2.0", "1.3.0")));
  EXPECT_TRUE(api.run(telemetry->sendUpgrade("", "1.3.0")));
  // sendUninstall is not awaited here, so the test waits for all five requests at the server
  // instead.
  telemetry->sendUninstall("too slow");
  telemetry->sendUninstall(std::string());
  telemetry->sendUninstall(std::nullopt);
  ASSERT_TRUE(api.waitForRequests(5));
  std::vector<json> bodies = events();
  ASSERT_EQ(bodies.size(), 5u);
  // With a from version the upgrade carries it twice, in metadata and as top-level
  // previous_version; an empty one keeps from_version but drops previous_version.
  EXPECT_EQ(bodies[0]["metadata"], (json{{"from_version", "1.2.0"}, {"to_version", "1.3.0"}}));
  EXPECT_EQ(bodies[0]["previous_version"], "1.2.0");
  EXPECT_EQ(bodies[1]["metadata"], (json{{"from_version", ""}, {"to_version", "1.3.0"}}));
  EXPECT_FALSE(bodies[1].contains("previous_version"));
  // The three uninstall events may arrive in any order.
  std::multiset<std::string> uninstall;
  for (size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(bodies[i]["event_type"], "uninstall");
    EXPECT_FALSE(bodies[i].contains("previous_version"));
    uninstall.insert(bodies[i]["metadata"].dump());
  }
  // Feedback is sent as given, even empty; a nullopt feedback leaves metadata an empty object.
  EXPECT_EQ(uninstall, (std::multiset<std::string>{R"({"feedback":"too slow"})", R"({"feedback":""})", "{}"}));
}

TEST_F(TelemetryTest, StartSendsADueHeartbeatAndTheDailyTimerEnrollsFirst) {
  api.storeSerial("8f12");
  // A stamp one hour old is not due, so start() sends nothing yet.
  p.suite().set(Keys::lastHeartbeat, now() - 3'600s);
  telemetry->start();
  telemetry->start();  // the second start replaces the timer
  p.loop.run_until_idle();
  EXPECT_EQ(p.loop.pending_timers(), 1u);  // the daily timer, no heartbeat in flight

  // A day on, the stamp is 25 h old; the timer fires, enrolls once, then sends the heartbeat.
  p.loop.advance(86'400s);
  EXPECT_EQ(api.enrollRoads, 1);
  ASSERT_TRUE(api.waitForRequests(1));
  settleEvents();
  EXPECT_EQ(storedHeartbeat(), now());
  EXPECT_EQ(events().size(), 1u);

  // stop() cancels the daily timer: a further day brings no enrollment and leaves no timer.
  telemetry->stop();
  p.loop.advance(86'400s);
  EXPECT_EQ(api.enrollRoads, 1);
  EXPECT_EQ(p.loop.pending_timers(), 0u);
}

// "lastHeartbeat" is stamped when the answer comes, a second after the timer was armed or fired:
// each firing still finds the heartbeat due, so one goes out every day.
TEST_F(TelemetryTest, ALateAnswerStillGivesOneHeartbeatADay) {
  api.storeSerial("8f12");
  // Waits for the request count, lets one second pass while the answer is held, then releases it,
  // so the stamp lands a second after the send.
  const auto answerOneSecondLate = [&](size_t requests) {
    ASSERT_TRUE(api.waitForRequests(requests));
    p.loop.advance(1s);
    api.server.release_stalled();
    settleEvents();
    EXPECT_EQ(storedHeartbeat(), now());
  };
  // Scripted before start(), which sends at once because no stamp exists yet.
  api.server.script("POST", ControlPlaneServer::kEventsPath, ApiReply::stalled());
  telemetry->start();
  answerOneSecondLate(1);
  for (size_t day = 1; day <= 4; ++day) {
    SCOPED_TRACE("day " + std::to_string(day));
    api.server.script("POST", ControlPlaneServer::kEventsPath, ApiReply::stalled());
    // With the 1 s already spent, the clock is a day after start() or the previous firing; the
    // last stamp is then 86,399 s old, one second short of the day heartbeatIfDue needs, yet a
    // request still goes out.
    p.loop.advance(86'399s);  // the timer fires a day after start()
    answerOneSecondLate(day + 1);
    EXPECT_EQ(events().size(), day + 1);
  }
  // One enrollment per firing; start() itself enrolled nothing.
  EXPECT_EQ(api.enrollRoads, 4);
}

// ---- support report upload ----

class UploadTest : public TelemetryTest {
 protected:
  // Runs uploadDiagnostics to completion and returns its reference: the serial, an "unenrolled-"
  // form without one, or nullopt on failure.
  std::optional<std::string> upload(std::optional<std::string> note, std::optional<std::string> environment,
                                    std::vector<std::string> systemLog = {}, std::vector<std::string> extension = {}) {
    return api.run(telemetry->uploadDiagnostics(std::move(note), std::move(environment), std::move(systemLog),
                                                std::move(extension)));
  }
  // Last body on the logs path, or a null json when nothing was uploaded.
  json lastReport() const {
    const std::vector<json> bodies = api.bodies(ControlPlaneServer::kLogsPath);
    return bodies.empty() ? json() : bodies.back();
  }
  // "component: message" of each log object.
  static std::vector<std::string> sections(const json& report) {
    std::vector<std::string> out;
    // get<std::string> throws when a component or message is not a string, so a malformed entry
    // fails the test.
    for (const json& log : report["logs"]) out.push_back(log["component"].get<std::string>() + ": " + log["message"].get<std::string>());
    return out;
  }
};

TEST_F(UploadTest, OneBodyInOrderWithTheLast500RingEntries) {
  // 2,000 ring entries, even indices at info and odd ones at warning.
  for (int i = 0; i < 2'000; ++i) {
    p.log.log(i % 2 ? "warning" : "info", "Test", "entry " + std::to_string(i));
    // After entry 1,499 the clock jumps 2.5 s, so the retained entries carry a later time than the
    // dropped ones.
    if (i == 1'499) p.clocks.advance(2'500ms);
  }
  // A further minute makes the upload time differ from every entry's time.
  p.clocks.advance(60s);
  api.storeSerial("8f12");
  // The note loses its spaces and line feed; with a serial stored, the serial is the reference.
  EXPECT_EQ(upload("  my note\n", "{\"k\": 1}", {"sys 1", "sys 2"}, {"ext 1"}), "8f12");

  const json report = lastReport();
  EXPECT_EQ(report["platform"], "macos_tun");
  EXPECT_EQ(report["device_id"], testing::kTestHardwareId);
  const std::vector<std::string> got = sections(report);
  // Note, the 500 newest ring entries (1,500 to 1,999), two system lines, one extension line and
  // the environment: 505.
  ASSERT_EQ(got.size(), 1u + 500 + 2 + 1 + 1);
  EXPECT_EQ(got[0], "UserReport: my note");
  EXPECT_EQ(got[1], "Test: entry 1500");
  EXPECT_EQ(got[500], "Test: entry 1999");
  EXPECT_EQ(got[501], "SystemLog: sys 1");
  EXPECT_EQ(got[502], "SystemLog: sys 2");
  EXPECT_EQ(got[503], "ExtensionEvents: ext 1");
  // The environment text goes last, unparsed.
  EXPECT_EQ(got[504], "MacDiagnostics: {\"k\": 1}");

  const json& logs = report["logs"];
  const std::string uploadTime = platform::formatInternetDateTime(now());
  EXPECT_EQ(logs[0], (json{{"timestamp", uploadTime}, {"level", "info"}, {"component", "UserReport"}, {"message", "my note"}}));
  // Entries keep their own time and level; the 1,500th was logged 2.5 s after the start.
  EXPECT_EQ(logs[1]["timestamp"], "2025-01-31T08:00:02Z");
  // logs[2] is entry 1,501, odd, hence warning.
  EXPECT_EQ(logs[2]["level"], "warning");
  for (size_t i : {501u, 502u, 503u}) {
    // System and extension lines are all debug, stamped with the upload time.
    EXPECT_EQ(logs[i]["level"], "debug");
    EXPECT_EQ(logs[i]["timestamp"], uploadTime);
  }
  EXPECT_EQ(logs[504]["level"], "info");
}

TEST_F(UploadTest, NoteEdges) {
  // 1,999 letters, then a family of four code points joined into one character, then more.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  const std::string longNote = std::string(1'999, 'a') + family + std::string(500, 'b');
  // Notes are trimmed of Unicode white space at both ends, including no-break and ideographic
  // spaces, and cut to 2,000 user-perceived characters without splitting the family; a note that
  // trims to nothing adds no entry.
  const struct {
    const char* name;
    std::optional<std::string> note;
    std::optional<std::string> sent;
  } cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"blank", std::string(" \n\t\r\n  "), std::nullopt},
      {"empty", std::string(), std::nullopt},
      {"2,500 characters", "\n" + longNote + "  ", std::string(1'999, 'a') + family},
      {"short", std::string("\u00A0hi\u3000"), std::string("hi")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No serial is stored here, so the unenrolled reference comes back and the optional is set.
    ASSERT_TRUE(upload(c.note, std::nullopt));
    const json logs = lastReport()["logs"];
    if (c.sent) {
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(logs[0]["message"], *c.sent);
    } else {
      // A report without entries still carries logs as an empty array.
      EXPECT_EQ(logs, json::array());
    }
  }
}

TEST_F(UploadTest, AnEmptyReportStillGoesOutAndTheReferenceFollowsTheSerial) {
  // Without a serial the reference is built from the hardware id; an empty environment string adds
  // no entry.
  EXPECT_EQ(upload(std::nullopt, std::string()), std::string("unenrolled-") + testing::kTestHardwareId);
  EXPECT_EQ(lastReport()["logs"], json::array());
  api.storeSerial("00ab");
  EXPECT_EQ(upload(std::nullopt, std::nullopt), "00ab");
}

TEST_F(UploadTest, AnythingButA2xxGivesNoReference) {
  api.storeSerial("8f12");
  // A 500 fails though its body reads as success: the status alone decides, as the 202 with an
  // empty body below shows.
  api.server.script("POST", ControlPlaneServer::kLogsPath, ApiReply::json(500, R"({"status":"ok"})"));
  EXPECT_EQ(upload("note", std::nullopt), std::nullopt);
  api.server.script("POST", ControlPlaneServer::kLogsPath, ApiReply::json(202, ""));
  EXPECT_EQ(upload("note", std::nullopt), "8f12");
}

}  // namespace
}  // namespace norvale::app::support
