// Plain forwards and the failure ladder of a race: the plain route lists, the floor forward,
// the next transport after a failed attempt, ending a race (stale answer, local authority,
// floor, SERVFAIL) and ending plain forwards at their deadline or all at once.
#include <algorithm>
#include <limits>

#include "engine.h"

namespace norvale {

namespace {

constexpr uint64_t kFloorMarginMs = 50;  // a floor forward needs at least this much of the race left

uint32_t saturating_inc(uint32_t v) { return v == std::numeric_limits<uint32_t>::max() ? v : v + 1; }

}  // namespace

std::vector<std::string> Engine::plain_route_servers(std::string_view route) {
  if (last_path && !last_path->dns_servers.empty()) return last_path->dns_servers;
  if (config.platform == Platform::Windows) return {};
  telemetry.count(std::string(route) + "_public_fallthrough");
  return config.public_resolvers;
}

void Engine::forward_floor(uint64_t race_id, uint64_t now) {
  auto servers = floor_servers();
  if (servers.empty()) return;
  auto it = races.find(race_id);
  if (it == races.end() || it->second.floor_plain_id) return;
  racer::Race& race = it->second;
  const uint64_t plain_id = next_plain_id++;
  race.floor_plain_id = plain_id;
  // The race keeps its waiters: they move to the forward only when it answers or the race fails.
  plain_pending.emplace(plain_id, PlainPending{PlainPending::Floor{{}, race.query, race_id, race.deadline}});
  emit(EngineOut::PlainForward{std::move(servers), race.query, plain_id, false});
  telemetry.count("floor_forward");
  race_failures = saturating_inc(race_failures);
  if (!first_race_failure_at) first_race_failure_at = now;
}

std::optional<TransportKind> Engine::next_fallback_kind(uint64_t race_id, TransportKind failed, uint64_t now) {
  auto it = races.find(race_id);
  if (it == races.end() || it->second.only_kind) return std::nullopt;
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
  auto it = races.find(race_id);
  if (it == races.end()) return;
  racer::Race race = std::move(it->second);
  races.erase(it);
  const cache::CacheKey key = race.key();
  if (auto idx = race_index.find(key); idx != race_index.end() && idx->second == race_id) race_index.erase(idx);

  for (const auto& [attempt_id, attempt] : race.attempts) {
    attempt_owner.erase(attempt_id);
    if (race.internal || attempt.kind == TransportKind::Udp) {
      if (Transport* t = transport_of(attempt.kind)) t->cancel(attempt_id, now);
    } else {
      // Kept running so that a late answer still fills the cache.
      orphans.insert_or_assign(attempt_id, Orphan{key, attempt.kind, attempt.generation, now + kOrphanLifetimeMs});
    }
  }

  if (race.internal) {
    telemetry.count("probe_failed");
    // Clients may have joined a probe's race (they asked the same question); they still need
    // an answer, so only a race nobody joined ends here.
    if (race.waiters.empty()) return;
  }

  // A name the network's resolver is known to own goes there while the upstream is dead.
  auto verdict = local_authority.exact(race.qname);
  if (verdict) {
    auto stale = cache.get_stale(key, now);
    bool clean = *verdict == local_authority::Proof::Negative ||
                 (stale && block_log.block_address && !is_block_answer(*stale));
    if (!clean) {
      telemetry.count("local_authority.skip.no_verdict");
    } else if (local_authority_active() && !race.floor_plain_id && (race.qtype == 1 || race.qtype == 28) &&
               route_via_local_authority(race.waiters, key, race.query, std::move(stale), race.deadline, false, false,
                                         false, now)) {
      telemetry.count("local_authority.route.dead_upstream");
      return;
    }
  }

  if (auto stale = cache.get_stale(key, now)) {
    for (const auto& w : race.waiters) {
      Bytes copy = *stale;
      if (copy.size() >= 2) dns::set_txid(copy, w.client_txid);
      emit(EngineOut::Answer{w.client_id, std::move(copy)});
    }
    wedge.clear_unserved();
    note_answered(now, false);
    telemetry.count("stale_served", race.waiters.size());
    if (race.floor_plain_id) plain_pending.erase(*race.floor_plain_id);
    return;
  }

  // A floor forward is already out: its reply or its expiry answers these clients.
  if (race.floor_plain_id) {
    auto pending = plain_pending.find(*race.floor_plain_id);
    if (pending != plain_pending.end()) {
      if (auto* floor = std::get_if<PlainPending::Floor>(&pending->second.kind)) {
        floor->waiters.insert(floor->waiters.end(), race.waiters.begin(), race.waiters.end());
        return;
      }
    }
  }

  if (path_satisfied() && fail_open && now + kFloorMarginMs < race.deadline) {
    auto servers = floor_servers();
    if (!servers.empty()) {
      const uint64_t plain_id = next_plain_id++;
      plain_pending.emplace(plain_id,
                            PlainPending{PlainPending::Floor{race.waiters, race.query, race_id, race.deadline}});
      emit(EngineOut::PlainForward{std::move(servers), race.query, plain_id, false});
      telemetry.count("floor_forward");
      return;
    }
  }

  answer_waiters(race.waiters, std::nullopt, race.query);
  telemetry.count("servfail_synth", race.waiters.size());
}

// Minimal form: plain replies are not taken in yet. The forward stays outstanding and its
// deadline answers its clients with SERVFAIL, so nobody is told a forward succeeded.
void Engine::on_plain_response_from(uint64_t plain_id, Bytes reply, std::optional<std::string> source) {
  (void)plain_id;
  (void)reply;
  (void)source;
}

void Engine::on_plain_response(uint64_t plain_id, Bytes reply) {
  on_plain_response_from(plain_id, std::move(reply), std::nullopt);
}

void Engine::drain_plain_pending() {
  auto taken = std::move(plain_pending);
  plain_pending.clear();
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
      if (auto race = races.find(floor->race_id); race != races.end()) race->second.floor_plain_id.reset();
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
    public_probe_verdict = PublicProbeVerdict{false, now};
    telemetry.count("portal_shape_probe.public_dead");
    check_portal_shape(now);
  } else if (auto* floor = std::get_if<PlainPending::Floor>(&entry.kind)) {
    public_silent_strikes = saturating_inc(public_silent_strikes);
    // The race itself goes on under its own deadline.
    if (auto race = races.find(floor->race_id); race != races.end()) race->second.floor_plain_id.reset();
    answer_waiters(floor->waiters, std::nullopt, floor->query);
  } else if (auto* authority = std::get_if<PlainPending::Authority>(&entry.kind)) {
    expire_authority(*authority, now);
  }
}

// Minimal form: no portal-shape probe is sent yet (its reply could not be taken in, and an
// unanswered probe would wrongly report the public resolvers dead).
void Engine::send_portal_shape_probe(uint64_t now) { (void)now; }

// Minimal form: no captive sign-in page is suspected from the probe verdicts yet.
void Engine::check_portal_shape(uint64_t now) { (void)now; }

bool Engine::all_transports_failing() const {
  if (transports.empty()) return false;
  return std::all_of(transports.begin(), transports.end(),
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
