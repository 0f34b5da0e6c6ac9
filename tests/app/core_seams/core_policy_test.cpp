// The policy bridge against the core's real policy commands, and against scripted answers where
// the core never answers that way.
#include "core_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/test_platform.h"

namespace norvale::app {
namespace {

using nlohmann::json;
using Step = CorePolicy::VpnSessionStep;
using Action = CorePolicy::VpnSessionAction;

// `core` talks to the real core's policy commands. scripted() builds bridges whose core is a
// lambda. Both log to the same platform log, and `asked` collects every request a scripted bridge
// sent.
class CorePolicyTest : public ::testing::Test {
 protected:
  // The support log's lines, as "level component: message".
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    // Takes the buffer up to its full capacity, so no earlier line is missed.
    for (const auto& e : platform.log.snapshot(support::SupportLogBuffer::capacity)) {
      lines.push_back(e.level + " " + e.component + ": " + e.message);
    }
    return lines;
  }

  // A bridge whose "core" answers every request with `response`, keeping what it was asked.
  CorePolicy scripted(std::string response) {
    // response is captured by value, so each bridge keeps its own answer after scripted returns.
    // The kind and request text are recorded before answering.
    return CorePolicy(platform.log, [this, response](std::string_view kind, std::string_view request) {
      asked.emplace_back(std::string(kind), std::string(request));
      return response;
    });
  }

  static json userConnect(const std::string& region) { return json{{"kind", "user_connect"}, {"region", region}}; }

  testing::TestPlatform platform;
  // Built with the log alone, so its requests go to the core's real policy commands.
  CorePolicy core{platform.log};
  std::vector<std::pair<std::string, std::string>> asked;
};

// A refusal comes back as nullopt and logs one warning. A good answer, as vpn.guards gives here,
// logs nothing.
TEST_F(CorePolicyTest, LogsEachRefusalOnceAsAWarning) {
  EXPECT_EQ(core.call("no.such.kind", json::object()), std::nullopt);
  EXPECT_EQ(core.call("vpn.session", json{{"event", {{"kind", "reboot"}}}}), std::nullopt);
  const std::optional<json> guards = core.call("vpn.guards", json{{"region", "eu-west-1"}});
  ASSERT_TRUE(guards);
  EXPECT_EQ((*guards)["region_ok"], true);

  // One line per refused call, in the form "<kind> refused: <error text>".
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "warning CorePolicy: no.such.kind refused: unknown policy kind: no.such.kind",
                            "warning CorePolicy: vpn.session refused: unknown vpn event: reboot",
                        }));
}

TEST_F(CorePolicyTest, GivesNothingSilentlyForAnswersThatAreNotObjects) {
  // An empty text, non-JSON, an array, a string, null and a truncated object all give nullopt.
  // Unlike a refusal, none of them is logged.
  for (const char* response : {"", "not json", "[1, 2]", "\"text\"", "null", "{\"a\": 1"}) {
    EXPECT_EQ(scripted(response).call("update.decision", json::object()), std::nullopt) << response;
  }
  EXPECT_TRUE(logLines().empty());

  // Only a text under "error" is a refusal.
  const std::optional<json> odd = scripted(R"({"error": 5, "decision": "available"})").call("k", json::object());
  ASSERT_TRUE(odd);
  EXPECT_EQ((*odd)["decision"], "available");
  // An empty error text still counts as a refusal. It is logged with nothing after "refused: ".
  EXPECT_EQ(scripted(R"({"error": ""})").call("k", json::object()), std::nullopt);
  EXPECT_EQ(logLines(), std::vector<std::string>{"warning CorePolicy: k refused: "});
}

// Text that is not UTF-8 would stop the process inside the binding: such a request never leaves.
TEST_F(CorePolicyTest, KeepsTextThatIsNotUtf8FromTheCore) {
  // Bad bytes in either a request value or the kind stop the call before it reaches the core.
  EXPECT_EQ(core.call("vpn.guards", json{{"region", "eu\xff"}}), std::nullopt);
  EXPECT_EQ(core.call("vpn.guards\xc0", json::object()), std::nullopt);
  EXPECT_FALSE(core.regionAllowed("eu\xff"));
  // A blocked session step reports Unavailable rather than Reset.
  EXPECT_EQ(core.vpnSessionStep("ladder\xfe", 0, json{{"kind", "tick"}}, std::nullopt),
            CorePolicy::VpnSessionResult(CorePolicy::Unavailable{}));

  const CorePolicy counting = scripted("{}");
  EXPECT_EQ(counting.call("k", json{{"x", "\xed\xa0\x80"}}), std::nullopt);  // a surrogate
  // An empty `asked` shows that the scripted core was never called, and the log shows no warning
  // was written.
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(logLines().empty());
}

TEST_F(CorePolicyTest, AsksTheCoreAboutRegions) {
  // The real core accepts "eu-west-1" but not "EU" or an empty region.
  EXPECT_TRUE(core.regionAllowed("eu-west-1"));
  EXPECT_FALSE(core.regionAllowed("EU"));
  EXPECT_FALSE(core.regionAllowed(""));

  // The core's answer wins over the local rule.
  EXPECT_FALSE(scripted(R"({"region_ok": false})").regionAllowed("eu-west-1"));
  EXPECT_TRUE(scripted(R"({"region_ok": true})").regionAllowed("EU"));
  ASSERT_FALSE(asked.empty());
  // The request is the region as compact JSON, sent under the kind vpn.guards.
  EXPECT_EQ(asked[0], (std::pair<std::string, std::string>{"vpn.guards", R"({"region":"eu-west-1"})"}));
}

// None of these responses gives a boolean region_ok: an empty object, a string, a refusal, and
// garbage. So the local rule decides. The table shows lengths up to 32 pass and 33 fail, a lone
// "-" passes, and an underscore, uppercase, non-ASCII text or a space all fail.
TEST_F(CorePolicyTest, FallsBackToTheLocalRuleWithoutAnAnswer) {
  struct Case {
    std::string region;
    bool allowed;
  };
  const Case cases[] = {
      {"eu-west-1", true},          {"EU", false},
      {"", false},                  {std::string(32, 'a'), true},
      {std::string(33, 'a'), false}, {"us_east", false},
      {"-", true},                  {"r\xc3\xa9gion", false},
      {"eu west", false},
  };
  for (const char* response : {"{}", R"({"region_ok": "yes"})", R"({"error": "down"})", "garbage"}) {
    const CorePolicy policy = scripted(response);
    for (const Case& c : cases) EXPECT_EQ(policy.regionAllowed(c.region), c.allowed) << response << " " << c.region;
  }
}

TEST_F(CorePolicyTest, ReadsUpdateDecisions) {
  // Update decisions use snake_case raw texts, so "Available" is unknown.
  EXPECT_EQ(fromRawValue<CorePolicy::UpdateDecision>("Available"), std::nullopt);
  EXPECT_EQ(fromRawValue<CorePolicy::UpdateDecision>("manifest_refused"), CorePolicy::UpdateDecision::manifestRefused);
  // isForced holds for exactly two of the seven decisions.
  for (size_t i = 0; i < 7; ++i) {
    const auto decision = static_cast<CorePolicy::UpdateDecision>(i);
    EXPECT_EQ(CorePolicy::isForced(decision),
              decision == CorePolicy::UpdateDecision::forced || decision == CorePolicy::UpdateDecision::forcedUnavailable)
        << rawValue(decision);
  }

  json request{{"current", "1.0.0"},       {"manifest_version", "1.1.0"}, {"minimum_version", ""},
               {"skipped_version", ""},    {"patch_suppressed", false},   {"sha256_present", true},
               {"host_allowed", true}};
  const auto decide = [&] {
    const std::optional<json> response = core.call("update.decision", request);
    return response ? fromRawValue<CorePolicy::UpdateDecision>((*response)["decision"].get<std::string>()) : std::nullopt;
  };
  EXPECT_EQ(decide(), CorePolicy::UpdateDecision::available);
  request["host_allowed"] = false;
  // Only host_allowed changes, and that alone turns available into manifestRefused.
  EXPECT_EQ(decide(), CorePolicy::UpdateDecision::manifestRefused);
}

TEST_F(CorePolicyTest, StepsASessionThroughTheCore) {
  // At now 1000 a connect opens generation 1 with a fetch and a retry 90,000 ms out. So the next
  // tick is due at 1000 + 90,000 = 91,000.
  const CorePolicy::VpnSessionResult first = core.vpnSessionStep("ladder", 1000, userConnect("eu-west-1"), std::nullopt);
  const Step* step = std::get_if<Step>(&first);
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->state, "Connecting");
  EXPECT_EQ(step->generation, 1u);
  EXPECT_EQ(step->actions, (std::vector<Action>{{"FetchConfig", 1, "eu-west-1", 0, ""}, {"ScheduleRetry", 1, "", 90'000, ""}}));
  EXPECT_EQ(step->nextTickDueMs, 91'000);
  EXPECT_TRUE(json::parse(step->sessionJson).is_object());

  // The stored session carries on: the disconnect ends generation 1 and opens the next, which a
  // fresh session would not.
  const json disconnect{{"kind", "user_disconnect"}};
  // Passing back the stored session JSON continues the same session.
  const CorePolicy::VpnSessionResult second = core.vpnSessionStep("ladder", 2000, disconnect, step->sessionJson);
  const Step* next = std::get_if<Step>(&second);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->generation, 2u);
  EXPECT_NE(next->state, "Connecting");
  // The same disconnect without a stored session gives a different result.
  EXPECT_NE(core.vpnSessionStep("ladder", 2000, disconnect, std::nullopt), second);

  // A stored text that is not JSON is left out: the step runs as for a new session.
  EXPECT_EQ(core.vpnSessionStep("ladder", 1000, userConnect("eu-west-1"), std::string("{not json")), first);
  EXPECT_EQ(core.vpnSessionStep("ladder", 1000, userConnect("eu-west-1"), std::string()), first);
  EXPECT_TRUE(logLines().empty());
}

TEST_F(CorePolicyTest, TellsAResetFromAnUnavailableCore) {
  using Result = CorePolicy::VpnSessionResult;
  // A stored session the core cannot read asks for a reset; an unknown event is a plain refusal.
  EXPECT_EQ(core.vpnSessionStep("ladder", 0, json{{"kind", "tick"}}, std::string("5")), Result(CorePolicy::Reset{}));
  EXPECT_EQ(core.vpnSessionStep("ladder", 0, json{{"kind", "reboot"}}, std::nullopt), Result(CorePolicy::Unavailable{}));

  struct Case {
    const char* response;
    Result result;
  };
  // Reset needs "reset" to be the boolean true next to an error, whatever type the error has. A
  // success needs a "session" member. Anything else, including unparseable text, is Unavailable.
  const Case cases[] = {
      {R"({"error": "session: bad", "reset": true})", CorePolicy::Reset{}},
      {R"({"error": "unknown vpn event: x"})", CorePolicy::Unavailable{}},
      {R"({"error": "x", "reset": "true"})", CorePolicy::Unavailable{}},
      {R"({"error": 1, "reset": true, "session": {}})", CorePolicy::Reset{}},
      {R"({"state": "Idle"})", CorePolicy::Unavailable{}},  // no session
      {"{}", CorePolicy::Unavailable{}},
      {"[]", CorePolicy::Unavailable{}},
      {"", CorePolicy::Unavailable{}},
      {"{\"session\": {}", CorePolicy::Unavailable{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scripted(c.response).vpnSessionStep("ladder", 0, json{{"kind", "tick"}}, std::nullopt), c.result)
        << c.response;
  }
  // vpnSessionStep logs none of these outcomes, unlike the refusals of call().
  EXPECT_TRUE(logLines().empty());
}

TEST_F(CorePolicyTest, ReadsTheActionsAndFieldsOfAStep) {
  const char* response = R"({
    "session": {"state": "Backoff", "generation": 3},
    "actions": [
      {"ScheduleRetry": {"generation": 3, "delay_ms": 5000}},
      "None",
      {},
      {"BringUpTunnel": 7},
      {"ReportTerminal": {"generation": 2, "reason": {"ServerRefused": {"status": 404}}}},
      {"ReportTerminal": {"generation": -1, "reason": "RetryBudgetExhausted", "delay_ms": -20}},
      {"FetchConfig": {"generation": 4.0, "region": 12}}
    ],
    "state": "Backoff", "generation": 3, "attempts": 2, "dns_suspended": true, "awaiting_network": false
  })";
  // Each action is an object with one key, its name. "None", {} and a non-object payload are
  // dropped. Missing fields become 0 or "". A negative generation becomes 0 while delay_ms keeps
  // its sign. 4.0 reads as 4, a non-string region becomes "", and an object reason gives its
  // single key.
  const CorePolicy::VpnSessionResult result = scripted(response).vpnSessionStep("ladder", 0, json::object(), std::nullopt);
  const Step* step = std::get_if<Step>(&result);
  ASSERT_NE(step, nullptr);
  EXPECT_EQ(step->actions, (std::vector<Action>{
                               {"ScheduleRetry", 3, "", 5000, ""},
                               {"ReportTerminal", 2, "", 0, "ServerRefused"},
                               {"ReportTerminal", 0, "", -20, "RetryBudgetExhausted"},
                               {"FetchConfig", 4, "", 0, ""},
                           }));
  // sessionJson is the "session" object serialized again, not the top-level fields.
  EXPECT_EQ(json::parse(step->sessionJson), json::parse(R"({"generation": 3, "state": "Backoff"})"));
  EXPECT_EQ(step->state, "Backoff");
  EXPECT_EQ(step->generation, 3u);
  EXPECT_EQ(step->attempts, 2u);
  EXPECT_TRUE(step->dnsSuspended);
  EXPECT_FALSE(step->awaitingNetwork);
  EXPECT_EQ(step->nextTickDueMs, std::nullopt);  // missing

  struct Due {
    const char* value;
    std::optional<int64_t> due;
  };
  // nextTickDueMs takes only JSON integers that fit int64_t. null, a string and
  // 18446744073709551615, which is above INT64_MAX, give nullopt.
  const Due dues[] = {{"0", 0}, {"null", std::nullopt}, {"91000", 91'000}, {"-5", -5}, {"\"5\"", std::nullopt},
                      {"18446744073709551615", std::nullopt}};
  for (const Due& d : dues) {
    const auto r = scripted(std::string(R"({"session": {}, "next_tick_due_ms": )") + d.value + "}")
                       .vpnSessionStep("ladder", 0, json::object(), std::nullopt);
    ASSERT_TRUE(std::holds_alternative<Step>(r)) << d.value;
    EXPECT_EQ(std::get<Step>(r).nextTickDueMs, d.due) << d.value;
  }
}

TEST_F(CorePolicyTest, SendsTheStepRequest) {
  const json tick{{"kind", "tick"}, {"generation", 2}};
  const CorePolicy policy = scripted("{}");
  // The request holds policy, now and event, plus "session" parsed from the stored text when that
  // text is JSON.
  policy.vpnSessionStep("ladder", -5, tick, std::string(R"({"state":"Connected"})"));
  // "Connected" is not JSON, so no session goes into the second request.
  policy.vpnSessionStep("dns_only", 7, tick, std::string("Connected"));
  policy.vpnSessionStep("ladder", 8, tick, std::nullopt);
  ASSERT_EQ(asked.size(), 3u);
  for (const auto& [kind, request] : asked) EXPECT_EQ(kind, "vpn.session");
  EXPECT_EQ(json::parse(asked[0].second),
            json::parse(R"({"policy":"ladder","now":-5,"event":{"kind":"tick","generation":2},
                            "session":{"state":"Connected"}})"));
  EXPECT_EQ(json::parse(asked[1].second), json::parse(R"({"policy":"dns_only","now":7,"event":{"kind":"tick","generation":2}})"));
  // With no stored session, the request has no "session" key at all.
  EXPECT_FALSE(json::parse(asked[2].second).contains("session"));
}

}  // namespace
}  // namespace norvale::app
