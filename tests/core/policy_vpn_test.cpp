/*
 * Tests the `core_policy` kinds "vpn.session", "vpn.config_failure" and "vpn.guards" through JSON
 * text in and out. "vpn.session" keeps no state of its own. Each request carries the caller's
 * stored `session` (or none), the time `now` and one `event`. The answer holds the actions to run,
 * the updated session, and summaries such as the state and `next_tick_due_ms`. The caller passes
 * that session back with its next event. The tests also show how fields of an unexpected type or
 * size are read: as defaults, or clamped rather than wrapped.
 */
#include "policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norvale::policy {
namespace {

using json = nlohmann::json;

// The largest `now`, used to show that adding to a time saturates instead of wrapping.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The answer to one request text, as the caller reads it.
json ask(std::string_view kind, const std::string& request) { return json::parse(core_policy(kind, request)); }
json ask(std::string_view kind, const json& request) { return ask(kind, request.dump()); }

// An event is an object whose "kind" member names it, next to that event's own fields.
json event(const char* kind, json fields = json::object()) {
  fields["kind"] = kind;
  return fields;
}

// "dns_only" and "dns_fallback_only" give a DnsFallbackOnly session with 0 attempts. A missing
// policy, another case ("DNS_ONLY") or a number falls back to Ladder with 5 attempts.
TEST(VpnSessionCommand, NewSessionTakesItsPolicyFromTheRequest) {
  const std::pair<json, uint32_t> rows[] = {
      {"dns_only", 0}, {"dns_fallback_only", 0}, {"ladder", 5}, {nullptr, 5}, {"DNS_ONLY", 5}, {7, 5},
  };
  for (const auto& [policy, max_attempts] : rows) {
    SCOPED_TRACE(policy.dump());
    json request = {{"now", 1000}, {"event", event("tick")}};
    // A null row stands for a request with no "policy" member.
    if (!policy.is_null()) request["policy"] = policy;
    const json answer = ask("vpn.session", request);
    ASSERT_TRUE(answer.contains("session")) << answer;
    EXPECT_EQ(answer["session"]["max_attempts"], max_attempts);
    EXPECT_EQ(answer["session"]["policy"], max_attempts == 0 ? "DnsFallbackOnly" : "Ladder");
    EXPECT_EQ(answer["session"]["backoff_ms"], 30000);
    EXPECT_EQ(answer["session"]["network_validated"], true);
    EXPECT_EQ(answer["actions"], json::array({"None"}));
  }
}

// connect → config fetched → tunnel up, handing the answered session back each time.
TEST(VpnSessionCommand, StepsASessionTheCallerKeeps) {
  json request = {{"policy", "ladder"}, {"now", 1000}, {"event", event("user_connect", {{"region", "de-1"}})}};
  // The raw text is checked as well, because it fixes the order of the actions and puts "actions"
  // first and "state" last.
  const std::string first = core_policy("vpn.session", request.dump());
  EXPECT_TRUE(first.starts_with(R"({"actions":[{"FetchConfig":{"generation":1,"region":"de-1"}},)")) << first;
  EXPECT_TRUE(first.ends_with(R"("state":"Connecting"})")) << first;
  json answer = json::parse(first);
  EXPECT_EQ(answer["actions"][1], json::parse(R"({"ScheduleRetry":{"delay_ms":90000,"generation":1}})"));
  // Connecting at 1000 with a 90,000 ms retry gives a first tick due at 91,000.
  EXPECT_EQ(answer["next_tick_due_ms"], 91000);
  EXPECT_EQ(answer["session"]["queued"], json::array());

  // The config for generation 1 arrives. DNS protection is suspended before the tunnel is brought
  // up, in that order.
  request = {{"session", answer["session"]},
             {"now", 2000},
             {"event", event("config_fetched", {{"generation", 1}, {"keepalive_secs", 25}, {"has_dns_servers", true},
                                                {"has_endpoint", true}})}};
  answer = ask("vpn.session", request);
  EXPECT_EQ(answer["actions"], json::parse(R"([{"SuspendDnsProtection":{"generation":1}},
                                                {"BringUpTunnel":{"generation":1}}])"));
  EXPECT_EQ(answer["dns_suspended"], true);

  // Once the tunnel is up, the attempts are reset, no tick is due, and `connected_at_ms` is the
  // event's `now`.
  request = {{"session", answer["session"]}, {"now", 3000}, {"event", event("tunnel_up", {{"generation", 1}})}};
  answer = ask("vpn.session", request);
  EXPECT_EQ(answer["actions"], json::array({"None"}));
  EXPECT_EQ(answer["state"], "Connected");
  EXPECT_EQ(answer["generation"], 1);
  EXPECT_EQ(answer["attempts"], 0);
  EXPECT_EQ(answer["awaiting_network"], false);
  EXPECT_EQ(answer["next_tick_due_ms"], nullptr);
  EXPECT_EQ(answer["session"]["connected_at_ms"], 3000);
  EXPECT_EQ(answer["session"]["handshake_arm_supported"], true);
}

// Each stored deadline is capped at `now` plus its window. At now 1,000, connect 500,000,000
// becomes 91,000, disconnect becomes 11,000, and the pending redial becomes 601,000. Near `kMax`,
// the stored values are already below the cap and stay as they are.
TEST(VpnSessionCommand, CapsAStoredSessionsTimesToNow) {
  // A session stored in another boot, with times far ahead of this one's clock.
  json stored = ask("vpn.session", json{{"now", 0}, {"event", event("user_connect", {{"region", "us"}})}})["session"];
  stored["state"] = "Disconnecting";
  stored["connect_deadline_ms"] = 500'000'000;
  stored["disconnect_deadline_ms"] = 50'000'000;
  stored["pending"] = {{"due_at_ms", 9'000'000'000}, {"consumes_budget", true}};
  stored["suppress_arm_until_ms"] = 9'000'000'000;
  stored["last_event_ms"] = 0;

  struct Row {
    uint64_t now;
    uint64_t connect, disconnect, due, suppress;
  };
  const Row rows[] = {
      {1'000, 91'000, 11'000, 601'000, 91'000},
      {kMax - 5, 500'000'000, 50'000'000, 9'000'000'000, kMax},  // limits saturate: nothing wraps
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.now);
    // "network_changed" with validated false leaves the deadlines and the redial alone; it sets
    // the suppression anew from now.
    const json answer = ask("vpn.session", json{{"session", stored}, {"now", row.now},
                                                {"event", event("network_changed", {{"validated", false}})}});
    const json& s = answer["session"];
    EXPECT_EQ(s["connect_deadline_ms"], row.connect);
    EXPECT_EQ(s["disconnect_deadline_ms"], row.disconnect);
    EXPECT_EQ(s["pending"]["due_at_ms"], row.due);
    EXPECT_EQ(s["suppress_arm_until_ms"], row.suppress);
    // The next tick is the earliest of the three deadlines: at now 1,000 that is min(91,000,
    // 11,000, 601,000) = 11,000.
    EXPECT_EQ(answer["next_tick_due_ms"], std::min({row.connect, row.disconnect, row.due}));
  }
}

// Only exact lower-case event kinds are known. A session that cannot be read gives an error with
// "reset": true, and that check comes before the event is looked at.
TEST(VpnSessionCommand, RefusesUnknownEventsAndResetsUnreadableSessions) {
  const json fresh = ask("vpn.session", json{{"now", 0}, {"event", event("tick")}})["session"];
  // The stored session with one member's value written as raw text.
  auto stored_with = [&](const char* key, const std::string& raw) {
    json s = fresh;
    s.erase(key);
    return s.dump().replace(1, 0, "\"" + std::string(key) + "\":" + raw + ",");
  };
  struct Row {
    const char* name;
    std::string request;
    json answer;
  };
  const Row rows[] = {
      {"unknown kind", R"({"event":{"kind":"reboot"}})", {{"error", "unknown vpn event: reboot"}}},
      {"kind in capitals", R"({"event":{"kind":"TICK"}})", {{"error", "unknown vpn event: TICK"}}},
      {"no event", R"({"now":5})", {{"error", "unknown vpn event: "}}},
      {"event not an object", R"({"event":"tick"})", {{"error", "unknown vpn event: "}}},
      {"kind not a text", R"({"event":{"kind":11}})", {{"error", "unknown vpn event: "}}},
      {"stored session kept on an unknown event", R"({"event":{"kind":"x"},"session":)" + fresh.dump() + "}",
       {{"error", "unknown vpn event: x"}}},
      {"session as a number", R"({"event":{"kind":"tick"},"session":5})",
       {{"error", "session: invalid type: integer `5`, expected struct VpnSession"}, {"reset", true}}},
      {"session read before the event", R"({"event":{"kind":"x"},"session":"stored"})",
       {{"error", "session: invalid type: string, expected struct VpnSession"}, {"reset", true}}},
      {"number beyond 64 bits in the session",
       R"({"event":{"kind":"tick"},"session":)" + stored_with("last_event_ms", "99999999999999999999") + "}",
       {{"error", "session: invalid value: integer beyond 64 bits, expected u64"}, {"reset", true}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ask("vpn.session", row.request), row.answer);
  }
  // A null session is no session: a fresh one.
  EXPECT_EQ(ask("vpn.session", std::string(R"({"session":null,"event":{"kind":"tick"}})"))["state"], "Idle");
}

// Event fields follow the request rules: a missing field or one of another type takes its
// default; a keepalive or a status beyond 32 bits is clamped, never wrapped into a short one.
TEST(VpnSessionCommand, ReadsEventFieldsWithTheRequestRules) {
  // Every step below starts from the same Connecting session, at now 1,000.
  const json connecting = ask("vpn.session", json{{"now", 0}, {"event", event("user_connect", {{"region", "us"}})}})["session"];
  auto step = [&](const json& ev) {
    return ask("vpn.session", json{{"session", connecting}, {"now", 1000}, {"event", ev}});
  };
  const json full = {{"generation", 1}, {"has_dns_servers", true}, {"has_endpoint", true}};
  // A keepalive of 25 supports the handshake arm. 2^32 + 25 is clamped rather than wrapped to 25,
  // and a negative or text value reads as missing; none of these three supports it.
  auto fetched = [&](const json& keepalive) {
    json ev = event("config_fetched", full);
    ev["keepalive_secs"] = keepalive;
    return step(ev)["session"]["handshake_arm_supported"];
  };
  EXPECT_EQ(fetched(25), true);
  EXPECT_EQ(fetched(4294967321ULL), false);  // 2^32 + 25 is no 25
  EXPECT_EQ(fetched(-25), false);
  EXPECT_EQ(fetched("25"), false);

  // Status 401 retries after 2,000 ms. 2^32 + 401 clamps to 2,147,483,647, which is a terminal
  // ServerRefused. A negative, text or missing status gets the 30,000 ms backoff.
  auto failed = [&](const json& status) {
    json ev = event("config_failed", {{"generation", 1}});
    if (!status.is_null()) ev["status"] = status;
    return step(ev)["actions"][0];
  };
  const json refused401 = json::parse(R"({"ReportTerminal":{"generation":1,"reason":{"ServerRefused":{"status":2147483647}}}})");
  const json backoff = json::parse(R"({"ScheduleRetry":{"delay_ms":30000,"generation":1}})");
  EXPECT_EQ(failed(401), json::parse(R"({"ScheduleRetry":{"delay_ms":2000,"generation":1}})"));
  EXPECT_EQ(failed(4294967697LL), refused401);  // 2^32 + 401 is no 401
  EXPECT_EQ(failed(-1), backoff);
  EXPECT_EQ(failed("404"), backoff);  // a text reads as 0: a failure without status
  EXPECT_EQ(failed(nullptr), backoff);

  // A generation written as a float is no generation: 0, so the answer is stale.
  EXPECT_EQ(step(event("tunnel_up", {{"generation", 1.0}}))["state"], "Connecting");
  // A region that is missing is the empty region: refused.
  EXPECT_EQ(step(event("switch_region"))["actions"][0], json::parse(R"({"ReportTerminal":{"generation":1,"reason":"NoRegion"}})"));
}

// 401 and 403 are cert_rejected, while 404 and 600 are terminal. 0, -1 and 503 are retryable, and
// a missing or fractional status reads as 0. -4294966895 is -2^32 + 401: it clamps to
// -2,147,483,648 instead of wrapping onto 401.
TEST(VpnConfigFailureCommand, ClassifiesTheStatus) {
  const std::pair<std::string, json> rows[] = {
      {R"({"status":404})", {{"outcome", "terminal"}, {"reason", "server_refused"}, {"status", 404}}},
      {R"({"status":0})", {{"outcome", "retryable"}, {"reason", ""}, {"status", 0}}},
      {R"({"status":-1})", {{"outcome", "retryable"}, {"reason", ""}, {"status", -1}}},
      {R"({"status":503})", {{"outcome", "retryable"}, {"reason", ""}, {"status", 503}}},
      {R"({"status":600})", {{"outcome", "terminal"}, {"reason", "server_refused"}, {"status", 600}}},
      {R"({"status":401})", {{"outcome", "cert_rejected"}, {"reason", "cert_rejected"}, {"status", 401}}},
      {R"({"status":403})", {{"outcome", "cert_rejected"}, {"reason", "cert_rejected"}, {"status", 403}}},
      {R"({})", {{"outcome", "retryable"}, {"reason", ""}, {"status", 0}}},
      {R"({"status":401.0})", {{"outcome", "retryable"}, {"reason", ""}, {"status", 0}}},
      {R"({"status":-4294966895})", {{"outcome", "retryable"}, {"reason", ""}, {"status", -2147483648}}},
  };
  for (const auto& [request, answer] : rows) {
    SCOPED_TRACE(request);
    EXPECT_EQ(ask("vpn.config_failure", request), answer);
  }
}

// A region passes in lower case with digits and hyphens, up to 32 characters: upper case, an
// underscore, empty or 33 characters fail. Keepalives of 1, 25 and 89 support the staleness arm,
// while 0, 90, 2^32 + 25 and a missing value do not.
TEST(VpnGuardsCommand, ChecksRegionAndKeepalive) {
  const std::pair<json, json> rows[] = {
      {{{"region", "us-east-1"}, {"keepalive_secs", 25}}, {{"region_ok", true}, {"staleness_arm_supported", true}}},
      {{{"region", "US"}, {"keepalive_secs", 0}}, {{"region_ok", false}, {"staleness_arm_supported", false}}},
      {{{"region", ""}, {"keepalive_secs", 90}}, {{"region_ok", false}, {"staleness_arm_supported", false}}},
      {{{"region", std::string(33, 'a')}, {"keepalive_secs", 89}}, {{"region_ok", false}, {"staleness_arm_supported", true}}},
      {{{"region", std::string(32, 'a')}, {"keepalive_secs", 1}}, {{"region_ok", true}, {"staleness_arm_supported", true}}},
      {{{"region", "a"}, {"keepalive_secs", 4294967321ULL}}, {{"region_ok", true}, {"staleness_arm_supported", false}}},
      {{{"region", "eu_west"}}, {{"region_ok", false}, {"staleness_arm_supported", false}}},
      {json::object(), {{"region_ok", false}, {"staleness_arm_supported", false}}},
  };
  for (const auto& [request, answer] : rows) {
    SCOPED_TRACE(request.dump());
    EXPECT_EQ(ask("vpn.guards", request), answer);
  }
}

}  // namespace
}  // namespace norvale::policy
