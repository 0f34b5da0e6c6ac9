// The path every DNS query takes: local and portal forwards, the fresh cache, joining an
// outstanding race, or a new race over the encrypted transports.
#include <algorithm>
#include <limits>

#include "consts.h"
#include "engine.h"
#include "local.h"

namespace norvale {

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kClassIn = 1;

// The answer's AD flag: the upstream validated it, so a denial is not second-guessed.
bool authenticated(const Bytes& answer) { return answer.size() >= 4 && (answer[3] & 0x20) != 0; }

}  // namespace

uint64_t Engine::submit_query(Bytes query) { return route_query(std::move(query), false); }

void Engine::answer_servfail(uint64_t client_id, const Bytes& query) {
  emit(EngineOut::Answer{client_id, dns::synth_servfail(query)});
}

uint64_t Engine::route_query(Bytes query, bool internal) {
  const uint64_t now = read_clock();
  const uint64_t client_id = next_client_id++;
  if (!internal) last_client_query_at = now;

  auto question = dns::parse_question(query);
  if (!question) {
    answer_servfail(client_id, query);
    return client_id;
  }
  const uint16_t txid = question->txid;

  // Names of the attached network never go to the filtering resolvers.
  if (protection_enabled && !internal) {
    std::span<const std::string> domains;
    if (last_path) domains = last_path->search_domains;
    if (local::is_local_qname(question->name, domains)) {
      auto servers = plain_route_servers("local");
      if (servers.empty()) {
        answer_servfail(client_id, query);
        return client_id;
      }
      uint64_t plain_id = next_plain_id++;
      plain_pending.emplace(plain_id,
                            PlainPending{PlainPending::Local{query, client_id, now + kPlainForwardMs, txid}});
      emit(EngineOut::PlainForward{std::move(servers), std::move(query), plain_id, false});
      telemetry.count("local_forward");
      return client_id;
    }
  }

  if (!protection_enabled) {
    answer_servfail(client_id, query);
    return client_id;
  }

  if (!internal) {
    if (wedge.unserved_count < std::numeric_limits<uint32_t>::max()) ++wedge.unserved_count;
    if (!wedge.unserved_since) wedge.unserved_since = now;
  }

  const bool do_bit = dns::dnssec_ok(query);
  cache::CacheKey key{question->name, question->qtype, question->qclass, do_bit};
  if (do_bit && !internal) telemetry.count("dns.do_bit_arrivals");

  if (!internal) {
    // Join an outstanding local-authority forward for the same question.
    if (auto it = plain_index.find(key); it != plain_index.end()) {
      auto pending = plain_pending.find(it->second);
      if (pending != plain_pending.end()) {
        if (auto* authority = std::get_if<PlainPending::Authority>(&pending->second.kind)) {
          authority->waiters.push_back({client_id, txid});
          telemetry.count("local_authority.coalesced");
          return client_id;
        }
      }
      plain_index.erase(it);
    }

    // Behind a captive portal the network's resolver answers everything.
    if (portal_passthrough) {
      if (auto hit = cache.get_fresh(key, now, txid)) {
        emit(EngineOut::Answer{client_id, std::move(*hit)});
        wedge.clear_unserved();
        note_upstream_answer(now);
        return client_id;
      }
      auto servers = plain_route_servers("portal");
      if (servers.empty()) {
        answer_servfail(client_id, query);
        return client_id;
      }
      uint64_t plain_id = next_plain_id++;
      plain_pending.emplace(plain_id, PlainPending{PlainPending::Portal{key, query, client_id, now + kPlainForwardMs,
                                                                        portal_epoch, txid}});
      emit(EngineOut::PlainForward{std::move(servers), std::move(query), plain_id, true});
      telemetry.count("portal_forward");
      return client_id;
    }
  }

  // Fresh cache, internal probes included.
  if (auto hit = cache.get_fresh(key, now, txid)) {
    bool confirm = false;
    bool speculative = false;
    if (question->qclass == kClassIn && (question->qtype == kTypeA || question->qtype == kTypeAaaa) &&
        local_authority_active() && !is_block_answer(*hit)) {
      auto verdict = local_authority.exact(question->name);
      if (!verdict) {
        bool under = local_authority.under_suffix(question->name);
        if (question->qtype == kTypeA && dns::is_negative_for_address(*hit) && !authenticated(*hit)) {
          bool router_silent =
              local_authority.router_silent_until && now < *local_authority.router_silent_until;
          if (!local_authority.negative_recent(question->name, now) && !router_silent) {
            if (under || local_authority.try_take_token(now)) {
              confirm = true;
              speculative = true;
            } else {
              telemetry.count("local_authority.suppressed");
            }
          }
        }
      } else if (block_log.block_address) {
        confirm = true;
      } else {
        telemetry.count("local_authority.skip.uncalibrated");
        send_blocklog_calibration(now);
      }
    }
    if (confirm) {
      std::vector<racer::Waiter> waiters{{client_id, txid}};
      cache::CacheKey asked{question->name, question->qtype, kClassIn, do_bit};
      if (route_via_local_authority(waiters, asked, query, *hit, now + kPlainForwardMs, speculative, false, false,
                                    now)) {
        // An engine probe served nobody: it must neither hide unanswered client queries from
        // the wedge detector nor end a repair run.
        if (!internal) wedge.clear_unserved();
        note_answered(now, internal);
        telemetry.count(speculative ? "local_authority.speculate.cache" : "local_authority.route");
        return client_id;
      }
    }
    emit(EngineOut::Answer{client_id, std::move(*hit)});
    if (!internal) wedge.clear_unserved();
    note_answered(now, internal);
    telemetry.count("cache_fresh");
    return client_id;
  }

  // Join the race already asking this question. A probe neither joins nor is answered.
  if (auto it = race_index.find(key); it != race_index.end()) {
    auto race = races.find(it->second);
    if (race != races.end()) {
      if (!internal) {
        race->second.waiters.push_back({client_id, txid});
        telemetry.count("coalesced");
      }
      return client_id;
    }
  }

  create_race(client_id, txid, *question, std::move(key), query, internal, now);
  return client_id;
}

uint16_t Engine::upstream_id(uint64_t value) const {
  uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(value >> (8 * i));
  return static_cast<uint16_t>(keyed_hash::siphash13(upstream_id_keys, std::span<const uint8_t>(le, 8)) & 0xffff);
}

void Engine::create_race(uint64_t client_id, uint16_t client_txid, const dns::Question& question,
                         cache::CacheKey key, const Bytes& query, bool internal, uint64_t now) {
  const bool satisfied = path_satisfied();
  if (!internal && satisfied && !liveness_anchor_at) liveness_anchor_at = now;

  const uint64_t race_id = next_race_id++;
  racer::Race race;
  race.qname = question.name;
  race.qtype = question.qtype;
  race.qclass = question.qclass;
  race.dnssec_ok = key.dnssec_ok;
  race.query = query;
  if (race.query.size() >= 2) dns::set_txid(race.query, upstream_id(race_id));
  race.order = ranking::plan_order(stats, network_fingerprint);
  const uint64_t stagger = ranking::stagger_ms(stats, race.order[0], network_fingerprint);

  // A probe always goes out on the first kind; a client query respects cool-downs and kill
  // switches, and may fall back on a stale answer.
  const bool first_allowed = internal || stat(race.order[0]).may_dial(now);
  const bool second_allowed = !internal && stat(race.order[1]).may_dial(now);
  const bool have_stale = !internal && cache.get_stale(key, now).has_value();

  if (!internal) race.waiters.push_back({client_id, client_txid});
  race.started_at = now;
  race.deadline = now + racer::kRaceDeadlineMs;
  race.second_at = now + stagger;
  race.internal = internal;
  const auto order = race.order;
  insert_race(race_id, std::move(race));
  race_index.insert_or_assign(std::move(key), race_id);

  if (first_allowed) {
    dispatch_attempt(race_id, order[0], now);
  } else if (second_allowed) {
    telemetry.count("dial.breaker_skip");
    dispatch_attempt(race_id, order[1], now);
  } else {
    telemetry.count("dial.breaker_skip");
    if (!internal && transport_of(TransportKind::Udp) && stat(TransportKind::Udp).may_dial(now)) {
      telemetry.count("plain_upstream.first");
      dispatch_attempt(race_id, TransportKind::Udp, now);
      return;
    }
    if (!have_stale && fail_open && satisfied) forward_floor(race_id, now);
    fail_query(race_id, now);
    return;
  }
  // Fallen open: the floor resolvers race the encrypted transport.
  if (!internal && fail_open && satisfied) forward_floor(race_id, now);
}

void Engine::dispatch_attempt(uint64_t race_id, TransportKind kind, uint64_t now) {
  const uint64_t attempt_id = next_attempt_id++;
  ranking::TransportStats& st = stat(kind);
  auto it = races.find(race_id);
  if (it == races.end()) return;
  racer::Race& race = it->second;
  if (Transport* t = transport_of(kind)) t->send(attempt_id, race.query, now);
  st.note_attempt_sent(now);
  last_send_at = now;
  transports_idle_closed = false;
  race.launched.insert(kind);
  race.attempts.insert(attempt_id, racer::Attempt{now, now + racer::kSoftDeadlineMs, st.generation, kind});
  if (kind == race.order[1]) race.second_launched = true;
  attempt_owner[attempt_id] = race_id;
  schedule_race_earlier(race_id, race);
}

void Engine::answer_waiters(const std::vector<racer::Waiter>& waiters, const std::optional<Bytes>& answer,
                            const Bytes& query) {
  for (const auto& w : waiters) {
    Bytes message = answer ? *answer : dns::synth_servfail(query);
    if (message.size() >= 2) dns::set_txid(message, w.client_txid);
    emit(EngineOut::Answer{w.client_id, std::move(message)});
  }
}

std::vector<std::string> Engine::floor_servers() {
  std::vector<std::string> router;
  if (last_path) router = last_path->dns_servers;
  if (config.platform == Platform::Windows) return router;

  const bool router_first = public_silent_strikes > 1 || (fail_open && fail_open_fast);
  if (public_silent_strikes >= 2) telemetry.count("floor_router_first.public_silent");

  std::vector<std::string> result = router_first ? router : config.public_resolvers;
  const auto& rest = router_first ? config.public_resolvers : router;
  for (const auto& server : rest) {
    bool present = std::any_of(result.begin(), result.end(),
                               [&](const std::string& have) { return consts::same_addr(have, server); });
    if (!present) result.push_back(server);
  }
  telemetry.count("floor_public_fallback");
  if (router_first) telemetry.count("floor_router_first");
  return result;
}

void Engine::send_blocklog_calibration(uint64_t now) {
  if (!block_log.calibration_due(now)) return;
  block_log.calibration_sent_at = now;
  telemetry.count("blocklog_calibration");
  route_query(dns::build_query(0, block_log.calibration_name(), kTypeA), true);
}

}  // namespace norvale
