/*
 * Tests the JSON form of a VpnSession and its queued actions, and the json_text parser beneath it.
 * session_text edits the serialized fresh session as text, so rows can insert repeated keys and
 * raw literals. read_text parses that text with json_text before calling deserialize_session, so
 * the reader sees what a stored text would give it. The tables fix the reader's error texts, the
 * positional array form, the writer's key order and enum shapes, a seeded round trip of random
 * sessions, and json_text's handling of oversized integers and parse errors.
 */
#include "vpnsm_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "json_text.h"

namespace norvale::vpnsm_json {
namespace {

using json = nlohmann::json;
using namespace vpnsm;
using AK = VpnAction::Kind;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The text of a fresh Ladder session with `key` left out and, when `raw` is given, put back
// first with that raw JSON text as its value (so that duplicates and literals survive as written).
std::string session_text(std::initializer_list<std::pair<std::string, std::string>> raw,
                         std::initializer_list<std::string> drop = {}) {
  json base = serialize(VpnSession::fresh(ReconnectPolicy::Ladder));
  // Keys given in raw are erased first, so the prepended text is their only value unless raw
  // itself repeats a key.
  for (const auto& [key, value] : raw) base.erase(key);
  for (const auto& key : drop) base.erase(key);
  std::string text = base.dump();
  std::string members;
  for (const auto& [key, value] : raw) members += "\"" + key + "\":" + value + ",";
  // substr(1) drops the dumped object's opening brace, and each prepended member ends in a comma;
  // this needs the edited object to keep at least one member. Example: raw {generation 1,
  // generation 7} gives {"generation":1,"generation":7,"attempts":0,...}.
  return "{" + members + text.substr(1);
}

// Parse errors get the prefix "parse: ", and a parsed value goes on to the session reader
// unchanged.
Expected<VpnSession> read_text(const std::string& text) {
  auto value = json_text::parse(text);
  if (!value) return fail("parse: " + value.error());
  return deserialize_session(*value);
}

TEST(VpnSessionJson, ReaderAcceptsOrRejectsWithTheRightKind) {
  struct Row {
    const char* name;
    std::string text;
    std::string error;  // the start of the error text; empty when the session reads
    // Runs only when the text reads successfully.
    std::function<void(const VpnSession&)> check = nullptr;
  };
  // The list of state names that the reader appends to an unknown-variant error for the state
  // field.
  const std::string states = "expected one of `Idle`, `Connecting`, `Connected`, `Switching`, `Disconnecting`, `Failed`";
  // Rows cover missing and null fields, which fields may be absent or null, unknown and repeated
  // keys, and the two enum forms: a bare name for a unit variant or an object with one member.
  // They also cover integer width and sign limits, positional forms and wrong top-level types.
  const Row rows[] = {
      {"written fresh session", session_text({}), ""},
      {"no queued", session_text({}, {"queued"}), "missing field `queued`"},
      {"first missing in declaration order", session_text({}, {"queued", "state"}), "missing field `state`"},
      {"no region", session_text({}, {"region"}), "", [](const VpnSession& s) { EXPECT_FALSE(s.region); }},
      {"null region", session_text({{"region", "null"}}), "", [](const VpnSession& s) { EXPECT_FALSE(s.region); }},
      {"null for a required key", session_text({{"attempts", "null"}}), "invalid type: null, expected u32"},
      {"unknown keys are never looked at",
       session_text({{"extra", R"({"state":"bogus"})"}, {"zzz", "\"[1,2,\""}, {"aaa", "\"\\u0000x\""}}), ""},
      {"a deeply nested unknown member", session_text({{"deep", std::string(100'000, '[') + std::string(100'000, ']')}}),
       ""},
      {"a repeated key keeps its last value", session_text({{"generation", "1"}, {"generation", "7"}}), "",
       [](const VpnSession& s) { EXPECT_EQ(s.generation, 7u); }},
      {"state in lower case", session_text({{"state", R"("idle")"}}), "unknown variant `idle`, " + states},
      {"state as a one-member object", session_text({{"state", R"({"Failed":null})"}}), "",
       [](const VpnSession& s) { EXPECT_EQ(s.state, VpnState::Failed); }},
      {"unit variant with a value", session_text({{"state", R"({"Idle":1})"}}), "invalid type: integer `1`"},
      {"empty enum object", session_text({{"state", "{}"}}), "invalid value: object with 0 members"},
      {"two-member enum object", session_text({{"state", R"({"Idle":null,"Failed":null})"}}),
       "invalid value: object with 2 members"},
      {"state as a number", session_text({{"state", "3"}}), "invalid type: integer `3`, expected a string or an object"},
      {"policy", session_text({{"policy", R"("DnsFallbackOnly")"}}), "",
       [](const VpnSession& s) { EXPECT_EQ(s.policy, ReconnectPolicy::DnsFallbackOnly); }},
      {"fraction for an integer", session_text({{"max_attempts", "5.0"}}), "invalid type: floating point `5.0`, expected u32"},
      {"exponent for an integer", session_text({{"generation", "1e3"}}), "invalid type: floating point"},
      {"negative for unsigned", session_text({{"attempts", "-1"}}), "invalid value: integer `-1`, expected u32"},
      {"beyond 32 bits", session_text({{"max_attempts", "4294967296"}}), "invalid value: integer `4294967296`, expected u32"},
      {"largest u64", session_text({{"generation", "18446744073709551615"}}), "",
       [](const VpnSession& s) { EXPECT_EQ(s.generation, kMax); }},
      {"literal beyond 64 bits", session_text({{"generation", "18446744073709551616"}}),
       "invalid value: integer beyond 64 bits, expected u64"},
      {"negative literal beyond 64 bits", session_text({{"connect_deadline_ms", "-9223372036854775809"}}),
       "invalid value: integer beyond 64 bits, expected u64"},
      {"literal beyond 64 bits for a flag", session_text({{"dns_suspended", "99999999999999999999"}}),
       "invalid type: integer beyond 64 bits, expected a boolean"},
      {"number for a flag", session_text({{"dns_suspended", "1"}}), "invalid type: integer `1`, expected a boolean"},
      {"number for the region", session_text({{"region", "5"}}), "invalid type: integer `5`, expected a string"},
      {"pending by position", session_text({{"pending", "[1000,true]"}}), "",
       [](const VpnSession& s) { EXPECT_EQ(s.pending, (PendingDial{1000, true})); }},
      {"pending too short", session_text({{"pending", "[1000]"}}), "invalid length 1, expected 2 elements"},
      {"pending too long", session_text({{"pending", "[1000,true,0]"}}), "invalid length 3, expected 2 elements"},
      {"pending without its flag", session_text({{"pending", R"({"due_at_ms":1000})"}}),
       "missing field `consumes_budget`"},
      {"pending as text", session_text({{"pending", R"("soon")"}}), "invalid type: string, expected struct PendingDial"},
      {"queued as an object", session_text({{"queued", "{}"}}), "invalid type: object, expected an array of actions"},
      {"action with fields as a bare name", session_text({{"queued", R"(["BringUpTunnel"])"}}),
       "invalid type: unit variant, expected struct variant"},
      {"actions in both forms", session_text({{"queued", R"(["None",{"None":null},{"BringUpTunnel":{"generation":4}}])"}}),
       "", [](const VpnSession& s) {
         // The bare string and the one-member object with null both read as the None action, and
         // the struct variant keeps its generation.
         ASSERT_EQ(s.queued.size(), 3u);
         EXPECT_EQ(s.queued[1], VpnAction::none());
         EXPECT_EQ(s.queued[2], VpnAction::plain(AK::BringUpTunnel, 4));
       }},
      {"negative refusal status",
       session_text({{"queued", R"([{"ReportTerminal":{"generation":1,"reason":{"ServerRefused":{"status":-5}}}}])"}}),
       "", [](const VpnSession& s) {
         // The status is a signed 32-bit field, so a negative value reads back unchanged.
         ASSERT_EQ(s.queued.size(), 1u);
         EXPECT_EQ(s.queued[0].reason, TerminalReason::server_refused(-5));
       }},
      {"refusal status beyond i32",
       session_text({{"queued", R"([{"ReportTerminal":{"generation":1,"reason":{"ServerRefused":{"status":2147483648}}}}])"}}),
       "invalid value: integer `2147483648`, expected i32"},
      {"reason with fields as a bare name",
       session_text({{"queued", R"([{"ReportTerminal":{"generation":1,"reason":"ServerRefused"}}])"}}),
       "invalid type: unit variant, expected struct variant"},
      {"action without its region", session_text({{"queued", R"([{"FetchConfig":{"generation":1}}])"}}),
       "missing field `region`"},
      {"action with a null region", session_text({{"queued", R"([{"FetchConfig":{"generation":1,"region":null}}])"}}),
       "invalid type: null, expected a string"},
      {"action fields by position", session_text({{"queued", R"([{"BringUpTunnel":[4]}])"}}),
       "invalid type: array, expected struct variant"},
      {"unknown action", session_text({{"queued", R"([{"Reboot":{}}])"}}), "unknown variant `Reboot`, expected one of `FetchConfig`"},
      {"string", R"("session")", "invalid type: string, expected struct VpnSession"},
      {"number", "42", "invalid type: integer `42`, expected struct VpnSession"},
      {"null", "null", "invalid type: null, expected struct VpnSession"},
      {"empty array", "[]", "invalid length 0, expected 24 elements"},
  };
  // Error rows are matched on their start only, so the table need not spell out long tails such as
  // the full list of action names.
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + ": " + row.text);
    auto got = read_text(row.text);
    if (row.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error();
      if (row.check) row.check(*got);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().substr(0, row.error.size()), row.error) << got.error();
    }
  }
}

// A session with every optional field set and a few queued actions, so that each position of
// the array form carries something.
VpnSession busy_session() {
  // Each of the 11 optional fields is given a value, and queued holds two actions with fields, so
  // no position in the array form is null or empty.
  VpnSession s = VpnSession::fresh(ReconnectPolicy::DnsFallbackOnly);
  s.state = VpnState::Switching;
  s.generation = 9;
  s.region = "us";
  s.dns_suspended = true;
  s.backoff_ms = 120'000;
  s.pending = PendingDial{5'000, false};
  s.connect_deadline_ms = 1;
  s.disconnect_deadline_ms = 2;
  s.connected_at_ms = 3;
  s.stale_streak = 1;
  s.last_evidence_ms = 4;
  s.handshake_stamp = 5;
  s.handshake_seen_at_ms = 6;
  s.suppress_arm_until_ms = 7;
  s.handshake_arm_supported = true;
  s.cert_retry_used = true;
  s.last_event_ms = 8;
  s.last_armed_due = 9;
  s.queued = {VpnAction::fetch_config(9, "us"), VpnAction::schedule_retry(9, 600)};
  return s;
}

// The 24 field names in the order the positional form expects. Missing fields are reported in this
// order, which differs from the alphabetical order of the written object.
const char* const kDeclarationOrder[] = {
    "state", "policy", "max_attempts", "generation", "region", "dns_suspended", "attempts", "backoff_ms",
    "pending", "awaiting_network", "network_validated", "connect_deadline_ms", "disconnect_deadline_ms",
    "connected_at_ms", "stale_streak", "last_evidence_ms", "handshake_stamp", "handshake_seen_at_ms",
    "suppress_arm_until_ms", "handshake_arm_supported", "cert_retry_used", "last_event_ms", "last_armed_due",
    "queued"};

TEST(VpnSessionJson, PositionalFormReadsLikeTheObjectForm) {
  const VpnSession s = busy_session();
  const json object = serialize(s);
  json array = json::array();
  // Values are taken by key from the writer's output, so both forms carry identical encoded
  // values.
  for (const char* key : kDeclarationOrder) array.push_back(object.at(key));
  auto read = deserialize_session(array);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, s);

  json short_array = array;
  short_array.erase(short_array.end() - 1);
  // Length errors name the count found and the 24 expected.
  EXPECT_EQ(deserialize_session(short_array).error(), "invalid length 23, expected 24 elements");
  json long_array = array;
  long_array.push_back(0);
  EXPECT_EQ(deserialize_session(long_array).error(), "invalid length 25, expected 24 elements");
  // Elements are read in order: a bad element before the end is met before the length.
  short_array[0] = "idle";
  EXPECT_EQ(deserialize_session(short_array).error().rfind("unknown variant `idle`", 0), 0u);
}

TEST(VpnSessionJson, WriterForm) {
  const json fresh = serialize(VpnSession::fresh(ReconnectPolicy::Ladder));
  EXPECT_EQ(fresh.size(), 24u);
  // A fresh session writes 11 null members, one per optional field, and an empty queued array.
  int nulls = 0;
  for (const auto& member : fresh) nulls += member.is_null();
  EXPECT_EQ(nulls, 11);
  EXPECT_EQ(fresh.at("queued"), json::array());
  const std::string text = fresh.dump();
  // Members are written in alphabetical key order, so attempts comes first and
  // suppress_arm_until_ms last.
  EXPECT_EQ(text.rfind(R"({"attempts":0,)", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(R"("suppress_arm_until_ms":null})")) << text;

  // Unit actions and unit reasons are written as bare strings, and variants with fields as
  // one-member objects whose fields are again in alphabetical order, as delay_ms before generation
  // shows.
  const std::pair<VpnAction, const char*> actions[] = {
      {VpnAction::none(), R"("None")"},
      {VpnAction::plain(AK::BringUpTunnel, 4), R"({"BringUpTunnel":{"generation":4}})"},
      {VpnAction::plain(AK::AwaitNetwork, 4), R"({"AwaitNetwork":{"generation":4}})"},
      {VpnAction::schedule_retry(3, 30'000), R"({"ScheduleRetry":{"delay_ms":30000,"generation":3}})"},
      {VpnAction::fetch_config(3, "de-1"), R"({"FetchConfig":{"generation":3,"region":"de-1"}})"},
      {VpnAction::report_terminal(3, TerminalReason::server_refused(404)),
       R"({"ReportTerminal":{"generation":3,"reason":{"ServerRefused":{"status":404}}}})"},
      {VpnAction::report_terminal(3, TerminalReason::of(TerminalReason::Kind::NoRegion)),
       R"({"ReportTerminal":{"generation":3,"reason":"NoRegion"}})"},
  };
  for (const auto& [action, written] : actions) {
    EXPECT_EQ(serialize(action).dump(), written);
    // Each written form must also read back to an equal action.
    auto back = deserialize_action(json::parse(written));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, action);
  }
  // PendingDial is written as an object in key order, although the reader also accepts its
  // two-element array form.
  EXPECT_EQ(serialize(PendingDial{1000, true}).dump(), R"({"consumes_budget":true,"due_at_ms":1000})");
}

// Sessions with every field drawn at random (extremes of each width included) read back equal.
TEST(VpnSessionJson, GeneratedSessionsRoundTrip) {
  // The fixed seed keeps the 300 generated sessions the same on every run, so a failure can be
  // reproduced.
  std::mt19937_64 rng(21);
  // Half of the draws are extremes: 0 and the largest value each come up on a quarter of calls,
  // and the rest are random.
  auto u64 = [&] {
    switch (rng() % 4) {
      case 0: return uint64_t{0};
      case 1: return kMax;
      default: return uint64_t{rng()};
    }
  };
  // A third of the draws give the largest 32-bit value; the rest keep the low 32 bits of a random
  // draw.
  auto u32 = [&] { return static_cast<uint32_t>(rng() % 3 == 0 ? 0xFFFFFFFFu : rng()); };
  // A third of the optional times are left absent.
  auto maybe = [&] { return rng() % 3 == 0 ? std::nullopt : std::optional<uint64_t>(u64()); };
  auto flag = [&] { return rng() % 2 == 0; };
  // One of seven reason kinds; a ServerRefused status is the smallest 32-bit integer half the time
  // and a truncated random value otherwise.
  auto reason = [&] {
    const auto kind = static_cast<TerminalReason::Kind>(rng() % 7);
    if (kind != TerminalReason::Kind::ServerRefused) return TerminalReason::of(kind);
    return TerminalReason::server_refused(rng() % 2 ? std::numeric_limits<int32_t>::min() : static_cast<int32_t>(rng()));
  };
  for (int i = 0; i < 300; ++i) {
    VpnSession s;
    // Enum values come from casting indices below 6, 2 and 9 for state, policy and action kind.
    s.state = static_cast<VpnState>(rng() % 6);
    s.policy = static_cast<ReconnectPolicy>(rng() % 2);
    s.max_attempts = u32();
    s.generation = u64();
    // The region is absent, empty, or holds non-ASCII text, a quote and a newline, so string
    // escaping is read back too.
    if (flag()) s.region = flag() ? "" : "région \"ü\"\n";
    s.dns_suspended = flag();
    s.attempts = u32();
    s.backoff_ms = u64();
    if (flag()) s.pending = PendingDial{u64(), flag()};
    s.awaiting_network = flag();
    s.network_validated = flag();
    s.connect_deadline_ms = maybe();
    s.disconnect_deadline_ms = maybe();
    s.connected_at_ms = maybe();
    s.stale_streak = u32();
    s.last_evidence_ms = maybe();
    s.handshake_stamp = maybe();
    s.handshake_seen_at_ms = maybe();
    s.suppress_arm_until_ms = maybe();
    s.handshake_arm_supported = flag();
    s.cert_retry_used = flag();
    s.last_event_ms = maybe();
    s.last_armed_due = maybe();
    // Zero to three actions, each with only the fields its kind uses set.
    for (uint64_t n = rng() % 4; n > 0; --n) {
      VpnAction a;
      a.kind = static_cast<AK>(rng() % 9);
      if (a.kind != AK::None) a.generation = u64();
      if (a.kind == AK::FetchConfig) a.region = "eu-west-2";
      if (a.kind == AK::ScheduleRetry) a.delay_ms = u64();
      if (a.kind == AK::ReportTerminal) a.reason = reason();
      s.queued.push_back(a);
    }
    // The round trip goes through the dumped text and json_text, not through an in-memory json
    // value.
    const std::string text = serialize(s).dump();
    auto back = read_text(text);
    ASSERT_TRUE(back.ok()) << back.error() << "\n" << text;
    EXPECT_EQ(*back, s) << text;
  }
}

TEST(JsonText, KeepsIntegerLiteralsBeyond64BitsApartFromFractions) {
  struct Row {
    const char* text;
    bool oversized;
  };
  // Literals above the largest uint64 or below the smallest int64 count as oversized; the boundary
  // values, -0, and numbers with a fraction or an exponent do not.
  const Row rows[] = {
      {"18446744073709551616", true},  {"-9223372036854775809", true}, {"123456789012345678901234567890", true},
      {"1e20", false},                 {"1.5", false},                 {"18446744073709551615", false},
      {"-9223372036854775808", false}, {"-0", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto v = json_text::parse(row.text);
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(json_text::is_oversized_integer(*v), row.oversized);
  }
  // A repeated key keeps only its last value, and the earlier value is dropped whole, nested
  // members included.
  EXPECT_EQ(json_text::parse(R"({"a":[1,{"b":2}],"a":3})")->dump(), R"({"a":3})");
}

TEST(JsonText, ReportsTheParsersMessage) {
  // Each text fails differently: an unclosed object, no input, a trailing comma, a byte that is
  // not valid UTF-8 inside a string, and a second value after the first.
  for (const char* text : {"{", "", "[1,]", "\"\xff\"", "1 2"}) {
    SCOPED_TRACE(text);
    auto v = json_text::parse(text);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().rfind("parse error at line 1, column ", 0), 0u) << v.error();
  }
  // A literal beyond what a double can hold is refused by the parser itself, with its position
  // in the same form.
  auto huge = json_text::parse(std::string(400, '9'));
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().rfind("parse error at line 1, column 400: number overflow parsing '999", 0), 0u)
      << huge.error();
}

}  // namespace
}  // namespace norvale::vpnsm_json
