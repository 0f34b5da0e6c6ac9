#include "policy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base64.h"
#include "consts.h"
#include "dns.h"
#include "utf8.h"

namespace norvale::policy {
namespace {

using nlohmann::json;

struct Row {
  std::string_view kind;
  std::string request;
  std::string expected;  // exact compact text, keys sorted
};

void expect_rows(std::span<const Row> rows) {
  for (const Row& r : rows) {
    const std::string answer = core_policy(r.kind, r.request);
    EXPECT_EQ(answer, r.expected) << r.kind << " " << r.request;
  }
}

// ---- The envelope and the reading rules ---------------------------------------------------

TEST(PolicyTest, EnvelopeReadsBlankAsEmptyAndRefusesUnknownKinds) {
  const Row rows[] = {
      {"journal.commit", "", R"({"cursor":0})"},
      {"journal.commit", " \t\r\n ", R"({"cursor":0})"},
      {"journal.commit", "\xc2\xa0\xe2\x80\x83\xe3\x80\x80", R"({"cursor":0})"},  // Unicode blanks
      {"journal.commit", "[10, 20]", R"({"cursor":0})"},  // valid JSON, not an object: no keys
      {"journal.commit", "42", R"({"cursor":0})"},
      {"journal.commit", R"({"cursor":7,"cursor":9})", R"({"cursor":9})"},
      {"Update.Decision", "{}", R"({"error":"unknown policy kind: Update.Decision"})"},
      {"update.decision ", "{}", R"({"error":"unknown policy kind: update.decision "})"},
      {"", "", R"({"error":"unknown policy kind: "})"},
      {"vpn.sessions", "{}", R"({"error":"unknown policy kind: vpn.sessions"})"},
      {"say \"hi\"\n", "{}", R"({"error":"unknown policy kind: say \"hi\"\n"})"},
  };
  expect_rows(rows);
}

TEST(PolicyTest, MalformedJsonIsRefusedBeforeTheKindIsLookedAt) {
  const std::string_view malformed[] = {"{", "{} x", R"({"a":1,})", "nul", "\xc2\xa0{}", R"({"a":"\ud800"})",
                                        "{\"a\":\"\xff\"}", "// no\n{}"};
  for (auto text : malformed) {
    for (std::string_view kind : {"journal.commit", "no.such.kind"}) {
      const std::string answer = core_policy(kind, text);
      ASSERT_TRUE(utf8::valid(answer)) << text;
      const json j = json::parse(answer);
      ASSERT_EQ(j.size(), 1u) << answer;
      EXPECT_TRUE(j["error"].get<std::string>().starts_with("malformed request json: ")) << answer;
    }
  }
  // The reader's position is part of the message, a number no double holds included.
  EXPECT_EQ(core_policy("journal.commit", "{"),
            R"({"error":"malformed request json: parse error at line 1, column 2: syntax error while parsing )"
            R"(object key - unexpected end of input; expected string literal"})");
  EXPECT_EQ(core_policy("journal.commit", R"({"cursor":1e400})"),
            R"({"error":"malformed request json: parse error at line 1, column 15: number overflow parsing '1e400'"})");
  EXPECT_EQ(core_policy("journal.commit", "{\n \"a\": [1,\n  -2E+999]}"),
            R"({"error":"malformed request json: parse error at line 3, column 9: number overflow parsing '-2E+999'"})");
}

TEST(PolicyTest, AnswersAreValidUtf8WhateverTheCallerSends) {
  // A kind that is not UTF-8 is quoted with replacement characters.
  const std::string answer = core_policy("x\xff\xc0y", "{}");
  EXPECT_TRUE(utf8::valid(answer));
  EXPECT_EQ(json::parse(answer)["error"], "unknown policy kind: x\xef\xbf\xbd\xef\xbf\xbdy");
  // A NUL inside the kind is escaped, not a cut.
  EXPECT_EQ(core_policy(std::string_view("a\0b", 3), "{}"), R"({"error":"unknown policy kind: a\u0000b"})");
}

TEST(PolicyTest, DeepNestingAndHugeNumbersAreJustData) {
  // Far deeper than any recursive reader's stack: the ignored value is read and dropped.
  const size_t depth = 200'000;
  std::string deep = R"({"cursor":3,"next_cursor":9,"http_status":200,"ignored":)";
  deep.append(depth, '[');
  deep.append(depth, ']');
  deep += "}";
  EXPECT_EQ(core_policy("journal.commit", deep), R"({"cursor":9})");
  std::string unclosed(depth, '[');
  EXPECT_TRUE(json::parse(core_policy("journal.commit", unclosed)).contains("error"));
  // An integer beyond 64 bits is a floating-point number, so it reads as missing; one beyond
  // the floating-point range is malformed.
  EXPECT_EQ(core_policy("journal.commit", R"({"cursor":100000000000000000000,"next_cursor":1e300})"),
            R"({"cursor":0})");
  EXPECT_TRUE(core_policy("journal.commit", R"({"cursor":1e400})").starts_with(R"({"error":"malformed request json: )"));
}

// The shared field rules, shown through "journal.commit", "journal.upload" and "exit.classify".
TEST(PolicyTest, FieldsReadByTheSharedRules) {
  const Row rows[] = {
      // Unsigned: 0..2^64-1; negative, fractional, text and bool read as missing (0).
      {"journal.commit", R"({"cursor":18446744073709551615,"http_status":204})", R"({"cursor":18446744073709551615})"},
      {"journal.commit", R"({"cursor":10,"next_cursor":20,"http_status":200.0})", R"({"cursor":10})"},
      {"journal.commit", R"({"cursor":10,"next_cursor":20,"http_status":2e2})", R"({"cursor":10})"},
      {"journal.commit", R"({"cursor":10,"next_cursor":20,"http_status":"200"})", R"({"cursor":10})"},
      {"journal.commit", R"({"cursor":-5,"next_cursor":20,"http_status":200})", R"({"cursor":20})"},
      {"journal.commit", R"({"cursor":10.5,"next_cursor":true,"http_status":200})", R"({"cursor":0})"},
      {"journal.commit", R"({"cursor":10,"http_status":200})", R"({"cursor":10})"},  // no next cursor
      // A status above 65,535 saturates: 65,736 must not wrap round to 200.
      {"journal.commit", R"({"cursor":10,"next_cursor":20,"http_status":65736})", R"({"cursor":10})"},
      {"journal.commit", R"({"cursor":10,"next_cursor":20,"http_status":18446744073709551615})",
       R"({"cursor":10})"},
      // A list element that is not an unsigned integer counts as 0 (here it goes backwards).
      {"journal.upload", R"({"stamps":[5,"x",7],"cursor":6,"now_wall_ms":100})",
       R"({"cursor":6,"dropped_older":0,"end":3,"next_cursor":7,"start":1})"},
      {"journal.upload", R"({"stamps":{"a":1},"cursor":6,"now_wall_ms":100})",
       R"({"cursor":6,"dropped_older":0,"end":0,"next_cursor":6,"start":0})"},
      // Signed: within -2^63..2^63-1; a negative time is kept (and is not "known").
      {"exit.classify", R"({"marker_present":true,"marker_mtime_unix_ms":-1000,"package_update_unix_ms":2000})",
       R"({"class":"unknown","os_reason":"","severity":"info"})"},
      {"exit.classify",
       R"({"marker_present":true,"marker_mtime_unix_ms":9223372036854775807,"package_update_unix_ms":1})",
       R"({"class":"unclean","os_reason":"","severity":"warning"})"},
      {"exit.classify",
       R"({"marker_present":true,"marker_mtime_unix_ms":9223372036854775808,"package_update_unix_ms":1})",
       R"({"class":"unknown","os_reason":"","severity":"info"})"},
      // Booleans only from JSON true.
      {"exit.classify", R"({"marker_present":"true","current_boot_id":"A","marker_boot_id":"B"})",
       R"({"class":"unknown","os_reason":"","severity":"info"})"},
      {"exit.classify", R"({"marker_present":1,"current_boot_id":"A","marker_boot_id":"B"})",
       R"({"class":"unknown","os_reason":"","severity":"info"})"},
  };
  expect_rows(rows);
}

// ---- The update, exit and journal kinds ---------------------------------------------------

TEST(PolicyTest, UpdateDecisionRefusesAnUncheckableManifest) {
  const std::string newer = R"("current":"1.4.2","manifest_version":"1.5.0")";
  const std::string forced = R"("current":"1.4.2","manifest_version":"1.6.0","minimum_version":"1.5")";
  const Row rows[] = {
      {"update.decision", "{" + newer + R"(,"sha256_present":true})", R"({"decision":"manifest_refused"})"},
      {"update.decision", "{" + newer + R"(,"sha256_present":true,"host_allowed":true})",
       R"({"decision":"available"})"},
      {"update.decision", "{" + newer + R"(,"host_allowed":true})", R"({"decision":"manifest_refused"})"},
      {"update.decision", "{" + newer + R"(,"sha256_present":true,"host_allowed":"true"})",
       R"({"decision":"manifest_refused"})"},
      {"update.decision", "{" + forced + R"(,"sha256_present":false,"host_allowed":true})",
       R"({"decision":"manifest_refused"})"},
      {"update.decision", "{" + forced + R"(,"sha256_present":true,"host_allowed":true})", R"({"decision":"forced"})"},
      // Decisions that offer no package are never refused.
      {"update.decision", R"({"current":"1.4.2","manifest_version":"1.4.2","minimum_version":"1.5"})",
       R"({"decision":"forced_unavailable"})"},
      {"update.decision", "{" + newer + R"(,"skipped_version":"1.5.0"})", R"({"decision":"skipped"})"},
      {"update.decision", "{" + newer + R"(,"patch_suppressed":false})", R"({"decision":"manifest_refused"})"},
      {"update.decision", R"({"current":"1.4.2","manifest_version":"1.4.3","patch_suppressed":true})",
       R"({"decision":"patch_suppressed"})"},
      {"update.decision", "", R"({"decision":"up_to_date"})"},
      {"update.decision", R"({"current":1.4,"manifest_version":["2.0"]})", R"({"decision":"up_to_date"})"},
  };
  expect_rows(rows);
}

TEST(PolicyTest, ExitClassifyNamesTheReason) {
  const Row rows[] = {
      {"exit.classify", R"({"os_exit_reason":0})", R"({"class":"unknown","os_reason":"UNKNOWN","severity":"info"})"},
      {"exit.classify", "{}", R"({"class":"unknown","os_reason":"","severity":"info"})"},
      {"exit.classify", R"({"os_exit_reason":4})", R"({"class":"unclean","os_reason":"CRASH","severity":"warning"})"},
      {"exit.classify", R"({"os_exit_reason":16})",
       R"({"class":"upgrade","os_reason":"PACKAGE_UPDATED","severity":"info"})"},
      {"exit.classify", R"({"os_exit_reason":1,"os_exit_status":0})",
       R"({"class":"clean_shutdown","os_reason":"EXIT_SELF","severity":"info"})"},
      {"exit.classify", R"({"os_exit_reason":1,"os_exit_status":-1})",
       R"({"class":"unclean","os_reason":"EXIT_SELF","severity":"warning"})"},
      // Absent: a negative or fractional reason, a fractional or out-of-range status.
      {"exit.classify", R"({"os_exit_reason":-4})", R"({"class":"unknown","os_reason":"","severity":"info"})"},
      {"exit.classify", R"({"os_exit_reason":4.0})", R"({"class":"unknown","os_reason":"","severity":"info"})"},
      {"exit.classify", R"({"os_exit_reason":1,"os_exit_status":0.0})",
       R"({"class":"unknown","os_reason":"EXIT_SELF","severity":"info"})"},
      {"exit.classify", R"({"os_exit_reason":1,"os_exit_status":9223372036854775808})",
       R"({"class":"unknown","os_reason":"EXIT_SELF","severity":"info"})"},
      // Codes beyond 32 bits saturate instead of wrapping onto a real code (2^32 + 16, 2^32).
      {"exit.classify", R"({"os_exit_reason":4294967312})",
       R"({"class":"unknown","os_reason":"UNKNOWN","severity":"info"})"},
      {"exit.classify", R"({"os_exit_reason":1,"os_exit_status":4294967296})",
       R"({"class":"unclean","os_reason":"EXIT_SELF","severity":"warning"})"},
      {"exit.classify", R"({"os_exit_reason":1,"os_exit_status":-4294967296})",
       R"({"class":"unclean","os_reason":"EXIT_SELF","severity":"warning"})"},
  };
  expect_rows(rows);
}

TEST(PolicyTest, JournalUploadRestartsFromTheFutureAndHonoursMax) {
  const Row rows[] = {
      {"journal.upload", R"({"stamps":[5,6,7,8],"cursor":6,"now_wall_ms":100})",
       R"({"cursor":6,"dropped_older":0,"end":4,"next_cursor":8,"start":2})"},
      {"journal.upload", R"({"stamps":[5,6,7,8],"cursor":6,"now_wall_ms":100,"max":1})",
       R"({"cursor":6,"dropped_older":1,"end":4,"next_cursor":8,"start":3})"},
      // A cursor later than the clock, or a missing clock, restarts from the beginning.
      {"journal.upload", R"({"stamps":[5,6,7,8],"cursor":50,"now_wall_ms":10})",
       R"({"cursor":0,"dropped_older":0,"end":4,"next_cursor":8,"start":0})"},
      {"journal.upload", R"({"stamps":[5,6,7,8],"cursor":6})",
       R"({"cursor":0,"dropped_older":0,"end":4,"next_cursor":8,"start":0})"},
      // A "max" that is not an unsigned integer is no limit; 0 is a limit.
      {"journal.upload", R"({"stamps":[5,6,7,8],"cursor":6,"now_wall_ms":100,"max":1.0})",
       R"({"cursor":6,"dropped_older":0,"end":4,"next_cursor":8,"start":2})"},
      {"journal.upload", R"({"stamps":[5,6,7,8],"cursor":6,"now_wall_ms":100,"max":-1})",
       R"({"cursor":6,"dropped_older":0,"end":4,"next_cursor":8,"start":2})"},
      {"journal.upload", R"({"stamps":[5,6,7,8],"cursor":6,"now_wall_ms":100,"max":0})",
       R"({"cursor":6,"dropped_older":2,"end":4,"next_cursor":6,"start":4})"},
      {"journal.upload", R"({"stamps":[5,6,7,8],"now_wall_ms":100,"max":18446744073709551615})",
       R"({"cursor":0,"dropped_older":0,"end":4,"next_cursor":8,"start":0})"},
      {"journal.upload", "", R"({"cursor":0,"dropped_older":0,"end":0,"next_cursor":0,"start":0})"},
      {"journal.level", R"({"event_key":"","raw":"WARN"})", R"({"level":"warning"})"},
      {"journal.level", R"({"event_key":7,"raw":"fatal"})", R"({"level":"error"})"},
  };
  expect_rows(rows);
}

// ---- The discovery kinds ------------------------------------------------------------------

using Record = std::vector<std::string>;

// The answer a resolver would give to `query`: the question echoed, QR and RA set, RCODE 0, and
// one TXT record per entry (owner: a pointer to the question name), each of character-strings.
Bytes txt_reply(Bytes query, const std::vector<Record>& records) {
  Bytes m = std::move(query);
  m[2] |= 0x80;
  m[3] = 0x80;
  m[6] = 0;
  m[7] = static_cast<uint8_t>(records.size());
  for (const Record& strings : records) {
    Bytes rdata;
    for (const auto& s : strings) {
      rdata.push_back(static_cast<uint8_t>(s.size()));
      rdata.insert(rdata.end(), s.begin(), s.end());
    }
    const Bytes head = {0xC0, 0x0C, 0, 16, 0, 1, 0, 0, 0x0E, 0x10, static_cast<uint8_t>(rdata.size() >> 8),
                        static_cast<uint8_t>(rdata.size())};
    m.insert(m.end(), head.begin(), head.end());
    m.insert(m.end(), rdata.begin(), rdata.end());
  }
  return m;
}

// The question that "discovery.query" gives, decoded.
struct Asked {
  json answer;
  Bytes query;
  dns::Question question;
};

Asked ask(const json& request, const PolicySettings& settings = {}) {
  Asked a;
  a.answer = json::parse(core_policy("discovery.query", request.dump(), settings));
  auto bytes = base64::decode(a.answer.value("query_b64", std::string("?")));
  EXPECT_TRUE(bytes.has_value()) << a.answer;
  if (bytes) a.query = *bytes;
  a.question = dns::parse_question(a.query).value_or(dns::Question{});
  return a;
}

TEST(PolicyDiscoveryTest, QueryAsksTxtForTheGivenOrBuiltInName) {
  Asked a = ask(json::object());
  EXPECT_EQ(a.question, (dns::Question{0, std::string(consts::kDiscoveryDomain), 16, 1}));
  EXPECT_EQ(a.answer["txid"], 0);
  EXPECT_EQ(a.answer.size(), 2u);

  a = ask({{"txid", 65537}, {"hostname", "Disco.Example.Net"}});
  EXPECT_EQ(a.question.txid, 1);
  EXPECT_EQ(a.answer["txid"], 1);
  EXPECT_EQ(a.question.name, "disco.example.net");  // the parser lower-cases; the query keeps the case
  EXPECT_NE(std::string(a.query.begin(), a.query.end()).find("Disco"), std::string::npos);

  PolicySettings settings;
  settings.discovery_domain = "txt.loopback.test";
  EXPECT_EQ(ask({{"hostname", ""}, {"txid", 0xBEEF}}, settings).question.name, "txt.loopback.test");
  EXPECT_EQ(ask({{"txid", 0xBEEF}}, settings).question.txid, 0xBEEF);

  // A name that cannot be written on the wire is refused rather than sent with a wrong length.
  EXPECT_EQ(core_policy("discovery.query", json({{"hostname", std::string(64, 'a') + ".example"}}).dump()),
            R"({"error":"hostname is not a valid DNS name"})");
}

class PolicyDiscoveryApplyTest : public ::testing::Test {
 protected:
  PolicyDiscoveryApplyTest() { settings.baked_servers = {"127.0.0.53", "127.0.0.54"}; }

  json apply(const Bytes& response, uint16_t txid, json extra = json::object()) {
    extra["response_b64"] = base64::encode(response);
    extra["txid"] = txid;
    return json::parse(core_policy("discovery.apply", extra.dump(), settings));
  }

  PolicySettings settings;
  // Several TXT records; the first policy word a record states decides, an unrecognised one
  // ("la=maybe") states none.
  const std::vector<Record> records = {
      {"dns1=192.0.2.1 la=maybe", " dns2=192.0.2.2"},
      {"dns3=198.51.", "100.7 la=ON"},
      {"la=off dns1=192.0.2.1"},
  };
  const Bytes reply = txt_reply(ask({{"txid", 0x1234}}).query, records);
};

TEST_F(PolicyDiscoveryApplyTest, FirstPolicyStatementWinsAndSetsMerge) {
  const json answer = apply(reply, 0x1234, {{"baked", {"203.0.113.9", 5}}, {"previous", json::array({"192.0.2.200"})}});
  EXPECT_EQ(answer.dump(),
            R"({"changed":true,"discovered":["192.0.2.1","192.0.2.2","198.51.100.7","192.0.2.1"],)"
            R"("local_authority":true,)"
            R"("servers":["192.0.2.1","192.0.2.2","192.0.2.200","198.51.100.7","203.0.113.9"]})");
  // The same set again is no change, however the caller lists it.
  const json again = apply(reply, 0x1234, {{"baked", json::array({"203.0.113.9"})},
                                           {"previous", answer["servers"].get<std::vector<std::string>>()}});
  EXPECT_EQ(again["changed"], false);
}

TEST_F(PolicyDiscoveryApplyTest, AnAnswerToAnotherQueryAnnouncesNothing) {
  const json answer = apply(reply, 0x1235, {{"previous", json::array({"192.0.2.200"})}});
  EXPECT_EQ(answer["discovered"], json::array());
  EXPECT_TRUE(answer["local_authority"].is_null());
  EXPECT_EQ(answer["servers"], json({"127.0.0.53", "127.0.0.54", "192.0.2.200"}));
  EXPECT_EQ(answer["changed"], true);
}

TEST_F(PolicyDiscoveryApplyTest, EmptyBakedListFallsBackToTheBuiltInOne) {
  for (const json& baked : {json(nullptr), json::array(), json({1, 2}), json("203.0.113.9")}) {
    json extra = json::object();
    if (!baked.is_null()) extra["baked"] = baked;
    EXPECT_EQ(apply(Bytes{}, 0, extra)["servers"], json({"127.0.0.53", "127.0.0.54"})) << baked;
  }
  // Without settings, the core's own list.
  const json answer = json::parse(core_policy("discovery.apply", "{}"));
  std::vector<std::string> builtin(consts::kBakedAnycastServers.begin(), consts::kBakedAnycastServers.end());
  std::sort(builtin.begin(), builtin.end());
  EXPECT_EQ(answer["servers"], json(builtin));
  EXPECT_EQ(answer["discovered"], json::array());
  EXPECT_TRUE(answer["local_authority"].is_null());
}

TEST_F(PolicyDiscoveryApplyTest, OnlyCanonicalBase64IsRead) {
  for (std::string_view text : {"!!", "Zh==", "Zg", " Zg==", "Zg==\n"}) {
    EXPECT_EQ(core_policy("discovery.apply", json({{"response_b64", text}}).dump(), settings),
              R"({"error":"response_b64 is not valid base64"})")
        << text;
  }
  // Bytes that decode but are no DNS answer give empty results, not an error.
  const json answer = apply(Bytes{1, 2, 3}, 0x0102);
  EXPECT_EQ(answer["discovered"], json::array());
  EXPECT_TRUE(answer["local_authority"].is_null());
}

}  // namespace
}  // namespace norvale::policy
