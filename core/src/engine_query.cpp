// The path every DNS query takes: local and portal forwards, the fresh cache, joining an
// outstanding race, or a new race over the encrypted transports.
#include <algorithm>
#include <limits>
#include <optional>

#include "consts.h"
#include "engine.h"
#include "local.h"

namespace norvale {

namespace {

// Standard DNS wire values: the A and AAAA record types, class IN, the two zone-transfer types,
// and the three response codes used to refuse a message.
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kClassIn = 1;
constexpr uint16_t kTypeIxfr = 251;
constexpr uint16_t kTypeAxfr = 252;
constexpr uint8_t kRcodeFormErr = 1;
constexpr uint8_t kRcodeNotImp = 4;
constexpr uint8_t kRcodeRefused = 5;

// The answer for a message that is no standard query the engine may send on: a response
// (FORMERR; the tunnel drops those before they get here), another opcode than QUERY (NOTIMP),
// or a zone transfer, which has no place on a forwarder that speaks UDP (REFUSED).
std::optional<uint8_t> refusal(const Bytes& message, const dns::Question& question) {
  // Byte 2 is the high flags byte of the header: 0x80 is the QR bit, set only on responses. The
  // caller reaches this only after parse_question accepted the same bytes.
  if ((message[2] & 0x80) != 0) return kRcodeFormErr;
  // Bits 0x78 hold the four-bit opcode. Any non-zero value is something other than QUERY; for
  // example opcode 5 (UPDATE) shifts to 0x28 and gets NOTIMP.
  if ((message[2] & 0x78) != 0) return kRcodeNotImp;
  if (question.qtype == kTypeAxfr || question.qtype == kTypeIxfr) return kRcodeRefused;
  return std::nullopt;
}

// The answer's AD flag: the upstream validated it, so a denial is not second-guessed.
bool authenticated(const Bytes& answer) { return answer.size() >= 4 && (answer[3] & 0x20) != 0; }

}  // namespace

// The client entry point: internal is false, so the query counts as client activity and may take
// the local and portal routes. The returned id may already have been answered through emit before
// this returns.
uint64_t Engine::submit_query(Bytes query) { return route_query(std::move(query), false); }

// The SERVFAIL is built from the query bytes alone, so it also serves queries that failed to
// parse.
void Engine::answer_servfail(uint64_t client_id, const Bytes& query) {
  emit(EngineOut::Answer{client_id, dns::synth_servfail(query)});
}

// The routes are tried in a fixed order, and the first that takes the query ends it: parse,
// refusal, local name, protection switch, authority forward, portal, fresh cache, joining a race,
// then a new race. Every call consumes a client id, including engine probes and rejected messages.
uint64_t Engine::route_query(Bytes query, bool internal) {
  const uint64_t now = read_clock();
  const uint64_t client_id = next_client_id_++;
  // Only client queries move the activity clock; probes must not look like user traffic.
  if (!internal) activity_.last_client_query_at = now;

  auto question = dns::parse_question(query);
  // Unparseable queries are answered before any wedge bookkeeping, so they never count as
  // unserved.
  if (!question) {
    answer_servfail(client_id, query);
    return client_id;
  }
  if (auto rcode = refusal(query, *question)) {
    emit(EngineOut::Answer{client_id, dns::synth_error(query, *rcode)});
    return client_id;
  }
  const uint16_t txid = question->txid;
  // Probes skip local routing. With protection off, route_local_name declines too, so the switch
  // check below answers every query with SERVFAIL.
  if (!internal && route_local_name(client_id, *question, query, now)) return client_id;
  if (!switches_.protection_enabled) {
    answer_servfail(client_id, query);
    return client_id;
  }
  if (!internal) {
    // The unserved counter saturates at the uint32 maximum, and unserved_since keeps the time of
    // the first unanswered query until the wedge state is cleared.
    if (wedge_.unserved_count < std::numeric_limits<uint32_t>::max()) ++wedge_.unserved_count;
    if (!wedge_.unserved_since) wedge_.unserved_since = now;
  }

  // The DO bit is part of the cache key, so answers asked with and without DNSSEC records are
  // cached and coalesced apart.
  const bool do_bit = dns::dnssec_ok(query);
  cache::CacheKey key{question->name, question->qtype, question->qclass, do_bit};
  if (do_bit && !internal) telemetry_.count("dns.do_bit_arrivals");
  if (!internal) {
    // Both of these routes are for clients only; a probe goes straight to the cache and the racer.
    if (join_authority_forward(client_id, txid, key)) return client_id;
    if (route_portal_passthrough(client_id, txid, key, query, now)) return client_id;
  }
  if (answer_from_cache(client_id, *question, key, query, internal, now)) return client_id;
  if (join_race(client_id, txid, key, internal)) return client_id;
  // The key is moved here because this is its last use in this function.
  create_race(client_id, txid, *question, std::move(key), query, internal, now);
  return client_id;
}

// Names of the attached network never go to the filtering resolvers.
bool Engine::route_local_name(uint64_t client_id, const dns::Question& question, Bytes& query, uint64_t now) {
  // Declining when protection is off leaves the query to route_query, which answers it with
  // SERVFAIL.
  if (!switches_.protection_enabled) return false;
  std::span<const std::string> domains;
  // Without a network path the span stays empty, and only the names local::is_local_qname accepts
  // on its own are local.
  if (network_.path) domains = network_.path->search_domains;
  if (!local::is_local_qname(question.name, domains)) return false;
  auto servers = plain_route_servers("local");
  // Returning true even on failure stops route_query from sending a local name to the filtering
  // resolvers.
  if (servers.empty()) {
    answer_servfail(client_id, query);
    return true;
  }
  // Plain forwards take ids from their own counter, separate from races and attempts. The pending
  // entry copies the query before it is moved into the emitted forward, so this order must stay.
  const uint64_t plain_id = plain_.next_id++;
  plain_.pending.emplace(plain_id,
                         PlainPending{PlainPending::Local{query, client_id, now + kPlainForwardMs, question.txid}});
  // The final false marks this as a non-portal forward; the portal route passes true.
  emit(EngineOut::PlainForward{std::move(servers), std::move(query), plain_id, false});
  telemetry_.count("local_forward");
  return true;
}

// A client asking what an outstanding local-authority forward asks waits for its answer.
bool Engine::join_authority_forward(uint64_t client_id, uint16_t txid, const cache::CacheKey& key) {
  // The plain index maps a cache key to the plain id of the forward asking it.
  auto it = plain_.index.find(key);
  if (it == plain_.index.end()) return false;
  // Only an Authority forward accepts extra waiters; the joining client keeps its own txid for its
  // answer.
  if (auto pending = plain_.pending.find(it->second); pending != plain_.pending.end()) {
    if (auto* authority = std::get_if<PlainPending::Authority>(&pending->second.kind)) {
      authority->waiters.push_back({client_id, txid});
      telemetry_.count("local_authority.coalesced");
      return true;
    }
  }
  // The entry points at a forward that is gone or of another kind, so it is dropped here and later
  // lookups miss straight away.
  plain_.index.erase(it);
  return false;
}

// Behind a captive portal the network's resolver answers everything.
bool Engine::route_portal_passthrough(uint64_t client_id, uint16_t txid, const cache::CacheKey& key, Bytes& query,
                                      uint64_t now) {
  if (!portal_.passthrough) return false;
  // A fresh hit during passthrough is served directly, without the local-authority confirmation
  // that answer_from_cache applies. The client's txid is passed to the lookup.
  if (auto hit = cache_.get_fresh(key, now, txid)) {
    emit(EngineOut::Answer{client_id, std::move(*hit)});
    wedge_.clear_unserved();
    note_upstream_answer(now);
    return true;
  }
  auto servers = plain_route_servers("portal");
  if (servers.empty()) {
    answer_servfail(client_id, query);
    return true;
  }
  const uint64_t plain_id = plain_.next_id++;
  // Besides the forward's key and deadline, the pending entry stores the portal epoch current when
  // the forward was sent.
  plain_.pending.emplace(
      plain_id, PlainPending{PlainPending::Portal{key, query, client_id, now + kPlainForwardMs, portal_.epoch, txid}});
  emit(EngineOut::PlainForward{std::move(servers), std::move(query), plain_id, true});
  telemetry_.count("portal_forward");
  return true;
}

// A fresh cached answer, for engine probes too. A denial of a name the network's resolver may
// own, or an answer for a name it is known to own, is confirmed with that resolver first.
bool Engine::answer_from_cache(uint64_t client_id, const dns::Question& question, const cache::CacheKey& key,
                               const Bytes& query, bool internal, uint64_t now) {
  // The lookup gets the client's txid; a miss lets route_query go on to the racer.
  auto hit = cache_.get_fresh(key, now, question.txid);
  if (!hit) return false;
  bool confirm = false;
  bool speculative = false;
  // Confirmation applies only to IN A/AAAA answers while local authority is active, and never to a
  // block answer, which is served as it is.
  if (question.qclass == kClassIn && (question.qtype == kTypeA || question.qtype == kTypeAaaa) &&
      local_authority_active() && !is_block_answer(*hit)) {
    auto verdict = local_authority_.exact(question.name);
    // Without an exact verdict, only an unvalidated negative A answer is checked with the
    // network's resolver, and that check is speculative.
    if (!verdict) {
      bool under = local_authority_.under_suffix(question.name);
      if (question.qtype == kTypeA && dns::is_negative_for_address(*hit) && !authenticated(*hit)) {
        // Skipped while the router is marked silent, or when the same name was recently denied
        // locally.
        bool router_silent = local_authority_.router_silent_until && now < *local_authority_.router_silent_until;
        if (!local_authority_.negative_recent(question.name, now) && !router_silent) {
          // Names under a known local suffix always confirm; any other name must win a rate-limit
          // token first.
          if (under || local_authority_.try_take_token(now)) {
            confirm = true;
            speculative = true;
          } else {
            telemetry_.count("local_authority.suppressed");
          }
        }
      }
    } else if (block_log_.block_address) {
      confirm = true;
    } else {
      telemetry_.count("local_authority.skip.uncalibrated");
      send_blocklog_calibration(now);
    }
  }
  if (confirm) {
    std::vector<racer::Waiter> waiters{{client_id, question.txid}};
    // The class is set to kClassIn, which equals question.qclass after the check above.
    cache::CacheKey asked{question.name, question.qtype, kClassIn, key.dnssec_ok};
    // If the local-authority route declines, control falls through and the cached answer is served
    // directly.
    if (route_via_local_authority(waiters, asked, query, *hit, now + kPlainForwardMs, speculative, false, false,
                                  now)) {
      // An engine probe served nobody: it must neither hide unanswered client queries from
      // the wedge detector nor end a repair run.
      if (!internal) wedge_.clear_unserved();
      note_answered(now, internal);
      telemetry_.count(speculative ? "local_authority.speculate.cache" : "local_authority.route");
      return true;
    }
  }
  // Reached when no confirmation was wanted or the local-authority route declined.
  emit(EngineOut::Answer{client_id, std::move(*hit)});
  if (!internal) wedge_.clear_unserved();
  note_answered(now, internal);
  telemetry_.count("cache_fresh");
  return true;
}

// The race already asking this question takes the client. A probe neither joins nor is
// answered.
bool Engine::join_race(uint64_t client_id, uint16_t txid, const cache::CacheKey& key, bool internal) {
  auto it = races_.index.find(key);
  if (it == races_.index.end()) return false;
  auto race = races_.by_id.find(it->second);
  // An index entry whose race is gone counts as no race; unlike join_authority_forward, the entry
  // is left in place.
  if (race == races_.by_id.end()) return false;
  // A probe returns true without joining: the live race will fill the cache, and nothing is sent
  // for the probe.
  if (!internal) {
    race->second.waiters.push_back({client_id, txid});
    telemetry_.count("coalesced");
  }
  return true;
}

// Feeds the race id as eight little-endian bytes to keyed SipHash-1-3 and keeps the low 16 bits,
// so the upstream transaction id is not the sequential race counter. Distinct races can still
// share an id.
uint16_t Engine::upstream_id(uint64_t value) const {
  uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(value >> (8 * i));
  return static_cast<uint16_t>(keyed_hash::siphash13(upstream_id_keys_, std::span<const uint8_t>(le, 8)) & 0xffff);
}

void Engine::create_race(uint64_t client_id, uint16_t client_txid, const dns::Question& question,
                         cache::CacheKey key, const Bytes& query, bool internal, uint64_t now) {
  const bool satisfied = path_satisfied();
  // The liveness anchor is set once, by the first client race started while the path is satisfied,
  // and stays until something else resets it.
  if (!internal && satisfied && !failures_.liveness_anchor_at) failures_.liveness_anchor_at = now;

  const uint64_t race_id = races_.next_id++;
  racer::Race race;
  race.qname = question.name;
  race.qtype = question.qtype;
  race.qclass = question.qclass;
  race.dnssec_ok = key.dnssec_ok;
  race.query = query;
  // Upstream sees the hashed id; each waiter's own txid is written back into its copy of the
  // answer.
  if (race.query.size() >= 2) dns::set_txid(race.query, upstream_id(race_id));
  race.order = ranking::plan_order(stats_, network_.fingerprint);
  // The stagger, taken from the first kind's stats, delays the second kind: second_at is now plus
  // this many milliseconds.
  const uint64_t stagger = ranking::stagger_ms(stats_, race.order[0], network_.fingerprint);

  // A probe always goes out on the first kind; a client query respects cool-downs and kill
  // switches, and may fall back on a stale answer.
  const bool first_allowed = internal || stat(race.order[0]).may_dial(now);
  const bool second_allowed = !internal && stat(race.order[1]).may_dial(now);
  const bool have_stale = !internal && cache_.get_stale(key, now).has_value();

  if (!internal) race.waiters.push_back({client_id, client_txid});
  race.started_at = now;
  race.deadline = now + racer::kRaceDeadlineMs;
  race.second_at = now + stagger;
  race.internal = internal;
  // The order is copied because the race is moved into the table on the next line.
  const auto order = race.order;
  insert_race(race_id, std::move(race));
  // insert_or_assign replaces any entry for the key that points at a gone race, so later queries
  // join this one.
  races_.index.insert_or_assign(std::move(key), race_id);

  // Fallback chain: the first kind, else the second, else plain UDP for clients, else the floor
  // and an immediate failure.
  if (first_allowed) {
    dispatch_attempt(race_id, order[0], now);
  } else if (second_allowed) {
    telemetry_.count("dial.breaker_skip");
    dispatch_attempt(race_id, order[1], now);
  } else {
    telemetry_.count("dial.breaker_skip");
    // Plain UDP serves as a last resort for clients when its transport exists and may dial; the
    // floor is not used then.
    if (!internal && transport_of(TransportKind::Udp) && stat(TransportKind::Udp).may_dial(now)) {
      telemetry_.count("plain_upstream.first");
      dispatch_attempt(race_id, TransportKind::Udp, now);
      return;
    }
    // The floor is asked only when no stale answer exists, fail-open is on and the path is
    // satisfied; fail_query runs either way.
    if (!have_stale && failures_.fail_open && satisfied) forward_floor(race_id, now);
    fail_query(race_id, now);
    return;
  }
  // Fallen open: the floor resolvers race the encrypted transport.
  if (!internal && failures_.fail_open && satisfied) forward_floor(race_id, now);
}

void Engine::dispatch_attempt(uint64_t race_id, TransportKind kind, uint64_t now) {
  // The attempt id is consumed even when the race is gone and nothing is sent.
  const uint64_t attempt_id = races_.next_attempt_id++;
  ranking::TransportStats& st = stat(kind);
  auto it = races_.by_id.find(race_id);
  if (it == races_.by_id.end()) return;
  racer::Race& race = it->second;
  // The send depends on the transport existing, but the attempt is recorded in either case.
  if (Transport* t = transport_of(kind)) t->send(attempt_id, race.query, now);
  st.note_attempt_sent(now);
  activity_.last_send_at = now;
  activity_.transports_idle_closed = false;
  race.launched.insert(kind);
  // The attempt keeps its send time, soft deadline and the kind's generation; take_live_attempt
  // drops replies whose generation no longer matches.
  race.attempts.insert(attempt_id, racer::Attempt{now, now + racer::kSoftDeadlineMs, st.generation, kind});
  // Launching order[1] by any path, fallback included, marks the second kind done so the stagger
  // timer does not launch it again.
  if (kind == race.order[1]) race.second_launched = true;
  races_.attempt_owner[attempt_id] = race_id;
  // A new attempt can bring the race's next timer forward, such as its soft deadline.
  schedule_race_earlier(race_id, race);
}

void Engine::answer_waiters(const std::vector<racer::Waiter>& waiters, const std::optional<Bytes>& answer,
                            const Bytes& query) {
  for (const auto& w : waiters) {
    // Each waiter gets its own copy, or a SERVFAIL built from the query when there is no answer.
    Bytes message = answer ? *answer : dns::synth_servfail(query);
    if (message.size() >= 2) dns::set_txid(message, w.client_txid);
    emit(EngineOut::Answer{w.client_id, std::move(message)});
  }
}

std::vector<std::string> Engine::floor_servers() {
  std::vector<std::string> router;
  if (network_.path) router = network_.path->dns_servers;
  // On Windows the floor is just the network's own servers, with no public resolvers.
  if (config_.platform == Platform::Windows) return router;

  // The router goes first after more than one silent strike by the public resolvers, or when
  // fail-open is in its fast mode.
  const bool router_first = plain_.public_silent_strikes > 1 || (failures_.fail_open && failures_.fail_open_fast);
  if (plain_.public_silent_strikes >= 2) telemetry_.count("floor_router_first.public_silent");

  // The lists are merged with duplicates removed by address: public [A, B] and router [B, C] give
  // [A, B, C], or [B, C, A] with the router first. Duplicates inside the leading list are kept.
  std::vector<std::string> result = router_first ? router : config_.public_resolvers;
  const auto& rest = router_first ? config_.public_resolvers : router;
  for (const auto& server : rest) {
    bool present = std::any_of(result.begin(), result.end(),
                               [&](const std::string& have) { return consts::same_addr(have, server); });
    if (!present) result.push_back(server);
  }
  telemetry_.count("floor_public_fallback");
  if (router_first) telemetry_.count("floor_router_first");
  return result;
}

void Engine::send_blocklog_calibration(uint64_t now) {
  if (!block_log_.calibration_due(now)) return;
  // The stamp is set before routing because the probe can reach answer_from_cache, which may call
  // this function again.
  block_log_.calibration_sent_at = now;
  telemetry_.count("blocklog_calibration");
  // Sent as an internal query with txid 0, so it skips local and portal routing and counts no
  // client activity.
  route_query(dns::build_query(0, block_log_.calibration_name(), kTypeA), true);
}

}  // namespace norvale
