// Plain forwards and the failure ladder of a race: the plain route lists, the floor forward,
// the next transport after a failed attempt, ending a race (cached answer, local authority,
// floor, SERVFAIL), plain replies, ending plain forwards at their deadline or all at once, and
// the portal-shape probe that recognises a blackholing sign-in page.
#include <algorithm>
#include <limits>

#include "engine.h"

namespace norvale {

namespace {

constexpr uint64_t kFloorMarginMs = 50;  // a floor forward needs at least this much of the race left
constexpr uint64_t kPortalShapeRecentMs = 10'000;  // how fresh the router and probe evidence must be

uint32_t saturating_inc(uint32_t v) { return v == std::numeric_limits<uint32_t>::max() ? v : v + 1; }

}  // namespace

std::vector<std::string> Engine::plain_route_servers(std::string_view route) {
  if (network_.path && !network_.path->dns_servers.empty()) return network_.path->dns_servers;
  if (config_.platform == Platform::Windows) return {};
  telemetry_.count(std::string(route) + "_public_fallthrough");
  return config_.public_resolvers;
}

void Engine::forward_floor(uint64_t race_id, uint64_t now) {
  auto servers = floor_servers();
  if (servers.empty()) return;
  auto it = races_.by_id.find(race_id);
  if (it == races_.by_id.end() || it->second.floor_plain_id) return;
  racer::Race& race = it->second;
  const uint64_t plain_id = plain_.next_id++;
  race.floor_plain_id = plain_id;
  // The race keeps its waiters: they move to the forward only when it answers or the race fails.
  plain_.pending.emplace(plain_id, PlainPending{PlainPending::Floor{{}, race.query, race_id, race.deadline}});
  emit(EngineOut::PlainForward{std::move(servers), race.query, plain_id, false});
  telemetry_.count("floor_forward");
  failures_.count_race_failure(now);
}

std::optional<TransportKind> Engine::next_fallback_kind(uint64_t race_id, TransportKind failed, uint64_t now) {
  auto it = races_.by_id.find(race_id);
  if (it == races_.by_id.end() || it->second.only_kind) return std::nullopt;
  const racer::Race& race = it->second;
  racer::KindSet tried = race.launched;
  tried.insert(failed);
  for (TransportKind k : {race.order[0], race.order[1], TransportKind::Udp}) {
    if (tried.contains(k) || !transport_of(k)) continue;
    if (race.internal || stat(k).may_dial(now)) return k;
  }
  return std::nullopt;
}

void Engine::fail_query(uint64_t race_id, uint64_t now) {
  if (!races_.by_id.contains(race_id)) return;
  racer::Race race = retire_race(race_id, now);
  if (race.internal) {
    telemetry_.count("probe_failed");
    // Clients may have joined a probe's race (they asked the same question); they still need
    // an answer, so only a race nobody joined ends here.
    if (race.waiters.empty()) return;
  }
  if (route_dead_upstream_to_authority(race, now)) return;
  if (answer_from_cache_after_failure(race, now)) return;
  if (hand_to_floor_forward(race)) return;
  if (start_floor_forward(race, race_id, now)) return;
  answer_waiters(race.waiters, std::nullopt, race.query);
  telemetry_.count("servfail_synth", race.waiters.size());
}

racer::Race Engine::retire_race(uint64_t race_id, uint64_t now) {
  auto it = races_.by_id.find(race_id);
  racer::Race race = std::move(it->second);
  races_.by_id.erase(it);
  const cache::CacheKey key = race.key();
  if (auto idx = races_.index.find(key); idx != races_.index.end() && idx->second == race_id) races_.index.erase(idx);
  for (const auto& [attempt_id, attempt] : race.attempts) {
    races_.attempt_owner.erase(attempt_id);
    if (race.internal || attempt.kind == TransportKind::Udp) {
      if (Transport* t = transport_of(attempt.kind)) t->cancel(attempt_id, now);
    } else {
      // Kept running so that a late answer still fills the cache.
      races_.orphans.insert_or_assign(attempt_id, Orphan{key, attempt.kind, attempt.generation,
                                                         now + kOrphanLifetimeMs, race_id, attempt.sent_at});
    }
  }
  return race;
}

// A name the network's resolver is known to own goes there while the upstream is dead.
bool Engine::route_dead_upstream_to_authority(racer::Race& race, uint64_t now) {
  auto verdict = local_authority_.exact(race.qname);
  if (!verdict) return false;
  const cache::CacheKey key = race.key();
  auto stale = cache_.get_stale(key, now);
  const bool clean = *verdict == local_authority::Proof::Negative ||
                     (stale && block_log_.block_address && !is_block_answer(*stale));
  if (!clean) {
    telemetry_.count("local_authority.skip.no_verdict");
    return false;
  }
  if (!local_authority_active() || race.floor_plain_id || (race.qtype != 1 && race.qtype != 28)) return false;
  if (!route_via_local_authority(race.waiters, key, race.query, std::move(stale), race.deadline, false, false, false,
                                 now))
    return false;
  telemetry_.count("local_authority.route.dead_upstream");
  return true;
}

// A late answer of an abandoned attempt may have filled the cache since the race began: it
// beats a stale copy (and SERVFAIL) for these clients. Then a stale copy.
bool Engine::answer_from_cache_after_failure(const racer::Race& race, uint64_t now) {
  const cache::CacheKey key = race.key();
  const char* counter = "cache_fresh";
  std::optional<Bytes> answer = cache_.get_fresh(key, now);
  if (!answer) {
    counter = "stale_served";
    answer = cache_.get_stale(key, now);
  }
  if (!answer) return false;
  answer_waiters(race.waiters, answer, race.query);
  wedge_.clear_unserved();
  note_answered(now, false);
  telemetry_.count(counter, race.waiters.size());
  if (race.floor_plain_id) plain_.pending.erase(*race.floor_plain_id);
  return true;
}

// A floor forward is already out: its reply or its expiry answers these clients.
bool Engine::hand_to_floor_forward(const racer::Race& race) {
  if (!race.floor_plain_id) return false;
  auto pending = plain_.pending.find(*race.floor_plain_id);
  if (pending == plain_.pending.end()) return false;
  auto* floor = std::get_if<PlainPending::Floor>(&pending->second.kind);
  if (floor == nullptr) return false;
  floor->waiters.insert(floor->waiters.end(), race.waiters.begin(), race.waiters.end());
  return true;
}

// Fallen open with time left: the floor resolvers get the clients.
bool Engine::start_floor_forward(const racer::Race& race, uint64_t race_id, uint64_t now) {
  if (!path_satisfied() || !failures_.fail_open || now + kFloorMarginMs >= race.deadline) return false;
  auto servers = floor_servers();
  if (servers.empty()) return false;
  const uint64_t plain_id = plain_.next_id++;
  plain_.pending.emplace(plain_id, PlainPending{PlainPending::Floor{race.waiters, race.query, race_id, race.deadline}});
  emit(EngineOut::PlainForward{std::move(servers), race.query, plain_id, false});
  telemetry_.count("floor_forward");
  return true;
}

void Engine::on_plain_response_from(uint64_t plain_id, Bytes reply, std::optional<std::string> source) {
  const uint64_t now = read_clock();
  auto it = plain_.pending.find(plain_id);
  if (it == plain_.pending.end()) return;  // a duplicate, or the forward already ended

  // Captive portals may rewrite the question, so their replies are matched on the DNS id alone;
  // everything else must repeat the question as well.
  const bool portal = std::holds_alternative<PlainPending::Portal>(it->second.kind);
  const Bytes& query = std::visit([](const auto& k) -> const Bytes& { return k.query; }, it->second.kind);
  if (!dns::response_matches_query_with(reply, query, portal)) {
    telemetry_.count("plain_response_rejected");
    telemetry_.count(portal ? "plain_response_rejected.portal" : "plain_response_rejected.strict");
    return;  // the entry waits for a valid reply or its deadline
  }
  PlainPending entry = std::move(it->second);
  plain_.pending.erase(it);

  if (auto* p = std::get_if<PlainPending::Portal>(&entry.kind)) {
    // Only an answer of the passthrough still running may be cached under its epoch.
    if (p->epoch == portal_.epoch && portal_.passthrough)
      cache_.insert(p->key, reply, now, portal_.epoch);
    else
      telemetry_.count("portal_late_response_uncached");
    if (reply.size() >= 2) dns::set_txid(reply, p->client_txid);
    emit(EngineOut::Answer{p->client_id, std::move(reply)});
    telemetry_.count("portal_served");
    wedge_.clear_unserved();
    note_answered(now, false);
  } else if (auto* local = std::get_if<PlainPending::Local>(&entry.kind)) {
    // Local answers are neither cached nor taken as a sign of health.
    if (reply.size() >= 2) dns::set_txid(reply, local->client_txid);
    emit(EngineOut::Answer{local->client_id, std::move(reply)});
    telemetry_.count("local_served");
  } else if (std::holds_alternative<PlainPending::PortalProbe>(entry.kind)) {
    portal_.public_probe = PublicProbeVerdict{true, now};
    telemetry_.count("portal_shape_probe.public_alive");
  } else if (auto* floor = std::get_if<PlainPending::Floor>(&entry.kind)) {
    on_floor_response(*floor, std::move(reply), source, now);
  } else if (auto* authority = std::get_if<PlainPending::Authority>(&entry.kind)) {
    on_authority_response(std::move(*authority), std::move(reply), now);
  }
  reproject_state();
}

void Engine::on_floor_response(PlainPending::Floor& entry, Bytes reply, const std::optional<std::string>& source,
                               uint64_t now) {
  // The floor answered first: it takes the race's clients; the race runs on for the cache.
  std::vector<racer::Waiter> waiters = std::move(entry.waiters);
  if (auto race = races_.by_id.find(entry.race_id); race != races_.by_id.end()) {
    auto& from = race->second.waiters;
    waiters.insert(waiters.end(), from.begin(), from.end());
    from.clear();
    race->second.floor_plain_id.reset();
  }
  const bool from_public =
      source && std::any_of(config_.public_resolvers.begin(), config_.public_resolvers.end(),
                            [&](const std::string& server) { return consts::same_host(*source, server); });
  if (from_public) plain_.public_silent_strikes = 0;
  if (from_public && !waiters.empty() && verify_floor_denial(waiters, entry.query, reply, now)) return;
  if (waiters.empty()) return;

  answer_waiters(waiters, reply, entry.query);
  wedge_.clear_unserved();
  note_answered(now, false);
  telemetry_.count("floor_served", waiters.size());
  if (source) {
    if (from_public) {
      telemetry_.count("floor_served.public");
    } else {
      telemetry_.count("floor_served.router");
      portal_.router_alive_at = now;
      check_portal_shape(now);
    }
  }
  failures_.clear_race_failures();
}

void Engine::on_plain_response(uint64_t plain_id, Bytes reply) {
  on_plain_response_from(plain_id, std::move(reply), std::nullopt);
}

void Engine::drain_plain_pending() {
  auto taken = std::move(plain_.pending);
  plain_.pending.clear();
  std::vector<uint64_t> ids;
  ids.reserve(taken.size());
  for (const auto& [id, entry] : taken) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (uint64_t id : ids) {
    PlainPending& entry = taken.at(id);
    if (auto* portal = std::get_if<PlainPending::Portal>(&entry.kind)) {
      emit(EngineOut::Answer{portal->client_id, dns::synth_servfail(portal->query)});
    } else if (auto* local = std::get_if<PlainPending::Local>(&entry.kind)) {
      emit(EngineOut::Answer{local->client_id, dns::synth_servfail(local->query)});
    } else if (auto* floor = std::get_if<PlainPending::Floor>(&entry.kind)) {
      if (auto race = races_.by_id.find(floor->race_id); race != races_.by_id.end()) race->second.floor_plain_id.reset();
      answer_waiters(floor->waiters, std::nullopt, floor->query);
    } else if (auto* authority = std::get_if<PlainPending::Authority>(&entry.kind)) {
      if (!authority->confirm) answer_waiters(authority->waiters, authority->held_answer, authority->query);
    }
    // A portal-shape probe has nobody to answer.
  }
}

void Engine::expire_plain(PlainPending entry, uint64_t now) {
  if (auto* portal = std::get_if<PlainPending::Portal>(&entry.kind)) {
    emit(EngineOut::Answer{portal->client_id, dns::synth_servfail(portal->query)});
  } else if (auto* local = std::get_if<PlainPending::Local>(&entry.kind)) {
    emit(EngineOut::Answer{local->client_id, dns::synth_servfail(local->query)});
  } else if (std::holds_alternative<PlainPending::PortalProbe>(entry.kind)) {
    portal_.public_probe = PublicProbeVerdict{false, now};
    telemetry_.count("portal_shape_probe.public_dead");
    check_portal_shape(now);
  } else if (auto* floor = std::get_if<PlainPending::Floor>(&entry.kind)) {
    plain_.public_silent_strikes = saturating_inc(plain_.public_silent_strikes);
    // The race itself goes on under its own deadline.
    if (auto race = races_.by_id.find(floor->race_id); race != races_.by_id.end()) race->second.floor_plain_id.reset();
    answer_waiters(floor->waiters, std::nullopt, floor->query);
  } else if (auto* authority = std::get_if<PlainPending::Authority>(&entry.kind)) {
    expire_authority(*authority, now);
  }
}

void Engine::send_portal_shape_probe(uint64_t now) {
  Bytes query = dns::build_query(0, config_.discovery_domain, 1);
  const uint64_t plain_id = plain_.next_id++;
  plain_.pending.emplace(plain_id, PlainPending{PlainPending::PortalProbe{query, now + kPlainForwardMs}});
  emit(EngineOut::PlainForward{config_.public_resolvers, std::move(query), plain_id, false});
  portal_.probe_sent_at = now;
  telemetry_.count("portal_shape_probe");
}

// A captive sign-in page that lets the network's resolver answer while it silently drops both
// encrypted DNS and the public resolvers: the router answered the floor lately, the public
// probe went unanswered lately, and every transport is failing.
void Engine::check_portal_shape(uint64_t now) {
  const bool apple = config_.platform == Platform::Ios || config_.platform == Platform::Macos;
  if (!apple || portal_.passthrough || !path_satisfied() || !all_transports_failing()) return;
  const bool router_recent = portal_.router_alive_at && clock::elapsed(now, *portal_.router_alive_at) <= kPortalShapeRecentMs;
  if (!portal_.public_probe || portal_.public_probe->alive ||
      clock::elapsed(now, portal_.public_probe->at) > kPortalShapeRecentMs || !router_recent)
    return;
  telemetry_.event(*delegate_, "portal_shape",
                  "encrypted DNS blackholed while the network resolver answers and public resolvers do not; "
                  "sign-in page suspected",
                  now);
  portal_.passthrough = true;
  portal_.advisory = true;
  ++portal_.epoch;
  telemetry_.count("portal_enter_blackhole");
  reproject_state();
}

bool Engine::all_transports_failing() const {
  if (transports_.empty()) return false;
  return std::all_of(transports_.begin(), transports_.end(),
                     [&](const auto& t) { return stat(t->kind()).consec_fail >= 2; });
}

bool Engine::plain_tier_serving(uint64_t now) const {
  if (!transport_of(TransportKind::Udp)) return false;
  const auto& udp = stat(TransportKind::Udp).last_success_at_ms;
  if (!udp || clock::elapsed(now, *udp) > kPlainTierFreshMs) return false;
  for (TransportKind k : {TransportKind::Doq, TransportKind::Doh}) {
    const auto& enc = stat(k).last_success_at_ms;
    if (enc && *enc >= *udp) return false;
  }
  return true;
}

}  // namespace norvale
