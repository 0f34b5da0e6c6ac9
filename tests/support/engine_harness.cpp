/*
 * Builds the engine under test from a simulated clock, a recording delegate and scripted
 * transports, and adds static helpers that build DNS wire messages and sort engine output. Members
 * are initialized in the header's order: clock, delegate and scripts exist before make_engine uses
 * them, and view_ is taken from the finished engine. A test sets a path, submits queries, ticks,
 * and then reads answers, forwards and script sends.
 */
#include "support/engine_harness.h"

#include <gtest/gtest.h>

#include "dns.h"

namespace norvale::testing {

EngineHarness::EngineHarness(HarnessOptions options)
    : clock(options.start_ms),
      delegate(std::make_shared<RecordingDelegate>()),
      engine(make_engine(options)),
      start_(options.start_ms),
      view_(EngineInspector::state(*engine)) {}

// Transports are added only when enabled, always in the order DoQ, DoH, UDP, and each is handed
// the script the harness keeps for its kind.
std::unique_ptr<Engine> EngineHarness::make_engine(const HarnessOptions& options) {
  EngineConfig config;
  config.discovery_domain = options.discovery_domain;
  config.anycast_servers = {"127.0.0.1"};
  config.warning_ca_trusted = options.warning_ca_trusted;
  config.identity_present = options.identity_present;
  config.platform = options.platform;
  // public_resolvers overrides the config only when given; otherwise EngineConfig's own default
  // list stays.
  if (options.public_resolvers) config.public_resolvers = *options.public_resolvers;

  std::vector<std::unique_ptr<Transport>> list;
  if (options.doq) list.push_back(std::make_unique<ScriptedTransport>(TransportKind::Doq, scripts.doq));
  if (options.doh) list.push_back(std::make_unique<ScriptedTransport>(TransportKind::Doh, scripts.doh));
  if (options.udp) list.push_back(std::make_unique<ScriptedTransport>(TransportKind::Udp, scripts.udp));
  return std::make_unique<Engine>(std::make_shared<clock::SimClock>(clock), delegate, std::move(config),
                                  std::move(list));
}

std::vector<EngineOut> EngineHarness::tick_at(uint64_t offset) {
  // The offset counts from the fixed start, not from the current time: with start 1'000'000,
  // tick_at(5000) sets 1'005'000 even after advance calls.
  clock.set(start_ + offset);
  return engine->tick();
}

void EngineHarness::set_path(std::vector<std::string> dns_servers, bool validated,
                             std::vector<std::string> search_domains) {
  PathSnapshot path;
  path.network_id = "net-a";
  path.interface_signature = "wlan0";
  path.satisfied = true;
  path.validated = validated;
  path.dns_servers = std::move(dns_servers);
  path.search_domains = std::move(search_domains);
  // Written straight into the engine's records, so no tick is needed; the fingerprint joins the
  // two fields with '|', here "net-a|wlan0".
  st().network.fingerprint = path.network_id + "|" + path.interface_signature;
  st().network.path = std::move(path);
}

Bytes EngineHarness::query(std::string_view name, uint16_t txid, uint16_t qtype, bool do_bit) {
  Bytes q = dns::build_query(txid, name, qtype);
  if (do_bit) {
    // One OPT record (payload 1232) with the DO flag; ARCOUNT = 1.
    q[11] = 1;
    const uint8_t opt[] = {0, 0, 41, 0x04, 0xd0, 0, 0, 0x80, 0, 0, 0};
    q.insert(q.end(), std::begin(opt), std::end(opt));
  }
  return q;
}

Bytes EngineHarness::answer_a(const Bytes& query, std::array<uint8_t, 4> addr, uint32_t ttl) {
  auto reply = dns::build_a_response(query, ttl, addr);
  // On a failed build the test is marked failed but keeps running with an empty message.
  EXPECT_TRUE(reply.has_value());
  return reply.value_or(Bytes{});
}

Bytes EngineHarness::nxdomain(const Bytes& query) {
  auto reply = dns::build_negative_response(query, 3, std::nullopt);
  EXPECT_TRUE(reply.has_value());
  return reply.value_or(Bytes{});
}

SentQuery EngineHarness::last_send(const Script& script) {
  auto sends = script.sends();
  EXPECT_FALSE(sends.empty());
  return sends.empty() ? SentQuery{} : sends.back();
}

std::vector<EngineOut::Answer> EngineHarness::answers(const std::vector<EngineOut>& out) {
  std::vector<EngineOut::Answer> list;
  for (const auto& item : out)
    if (const auto* a = item.as_answer()) list.push_back(*a);
  return list;
}

std::vector<EngineOut::PlainForward> EngineHarness::forwards(const std::vector<EngineOut>& out) {
  std::vector<EngineOut::PlainForward> list;
  for (const auto& item : out)
    if (const auto* f = item.as_plain_forward()) list.push_back(*f);
  return list;
}

std::optional<EngineOut::Answer> EngineHarness::answer_for(const std::vector<EngineOut>& out, uint64_t client_id) {
  std::optional<EngineOut::Answer> found;
  for (const auto& item : out) {
    // A second answer for the same client fails the test, and the last one found is returned.
    if (const auto* a = item.as_answer(); a && a->id == client_id) {
      EXPECT_FALSE(found.has_value()) << "client " << client_id << " answered twice";
      found = *a;
    }
  }
  return found;
}

uint16_t EngineHarness::txid(const Bytes& message) {
  // The id is read big-endian from the first two bytes, so 0x12, 0x34 gives 0x1234; a message
  // under two bytes gives 0.
  return message.size() >= 2 ? static_cast<uint16_t>(message[0] << 8 | message[1]) : 0;
}

// RCODE is the low four bits of byte 3; 0xff, which needs more than four bits, marks a message
// shorter than 4 bytes.
uint8_t EngineHarness::rcode(const Bytes& message) { return message.size() >= 4 ? (message[3] & 0x0f) : 0xff; }

}  // namespace norvale::testing
