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

  // A late answer of an abandoned attempt may have filled the cache since the race began: it
  // beats a stale copy (and SERVFAIL) for these clients.
  if (auto fresh = cache.get_fresh(key, now)) {
    answer_waiters(race.waiters, fresh, race.query);
    wedge.clear_unserved();
    note_answered(now, false);
    telemetry.count("cache_fresh", race.waiters.size());
    if (race.floor_plain_id) plain_pending.erase(*race.floor_plain_id);
    return;
  }

  if (auto stale = cache.get_stale(key, now)) {
    answer_waiters(race.waiters, stale, race.query);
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

void Engine::on_plain_response_from(uint64_t plain_id, Bytes reply, std::optional<std::string> source) {
  const uint64_t now = read_clock();
  auto it = plain_pending.find(plain_id);
  if (it == plain_pending.end()) return;  // a duplicate, or the forward already ended

  // Captive portals may rewrite the question, so their replies are matched on the DNS id alone;
  // everything else must repeat the question as well.
  const bool portal = std::holds_alternative<PlainPending::Portal>(it->second.kind);
  const Bytes& query = std::visit([](const auto& k) -> const Bytes& { return k.query; }, it->second.kind);
  if (!dns::response_matches_query_with(reply, query, portal)) {
    telemetry.count("plain_response_rejected");
    telemetry.count(portal ? "plain_response_rejected.portal" : "plain_response_rejected.strict");
    return;  // the entry waits for a valid reply or its deadline
  }
  PlainPending entry = std::move(it->second);
  plain_pending.erase(it);

  if (auto* p = std::get_if<PlainPending::Portal>(&entry.kind)) {
    // Only an answer of the passthrough still running may be cached under its epoch.
    if (p->epoch == portal_epoch && portal_passthrough)
      cache.insert(p->key, reply, now, portal_epoch);
    else
      telemetry.count("portal_late_response_uncached");
    if (reply.size() >= 2) dns::set_txid(reply, p->client_txid);
    emit(EngineOut::Answer{p->client_id, std::move(reply)});
    telemetry.count("portal_served");
    wedge.clear_unserved();
    note_answered(now, false);
  } else if (auto* local = std::get_if<PlainPending::Local>(&entry.kind)) {
    // Local answers are neither cached nor taken as a sign of health.
    if (reply.size() >= 2) dns::set_txid(reply, local->client_txid);
    emit(EngineOut::Answer{local->client_id, std::move(reply)});
    telemetry.count("local_served");
  } else if (std::holds_alternative<PlainPending::PortalProbe>(entry.kind)) {
    public_probe_verdict = PublicProbeVerdict{true, now};
    telemetry.count("portal_shape_probe.public_alive");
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
  if (auto race = races.find(entry.race_id); race != races.end()) {
    auto& from = race->second.waiters;
    waiters.insert(waiters.end(), from.begin(), from.end());
    from.clear();
    race->second.floor_plain_id.reset();
  }
  const bool from_public =
      source && std::any_of(config.public_resolvers.begin(), config.public_resolvers.end(),
                            [&](const std::string& server) { return consts::same_addr(*source, server); });
  if (from_public) public_silent_strikes = 0;
  if (from_public && !waiters.empty() && verify_floor_denial(waiters, entry.query, reply, now)) return;
  if (waiters.empty()) return;

  answer_waiters(waiters, reply, entry.query);
  wedge.clear_unserved();
  note_answered(now, false);
  telemetry.count("floor_served", waiters.size());
  if (source) {
    if (from_public) {
      telemetry.count("floor_served.public");
    } else {
      telemetry.count("floor_served.router");
      router_alive_at = now;
      check_portal_shape(now);
    }
  }
  race_failures = 0;
  first_race_failure_at.reset();
  no_internet_latched = false;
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

void Engine::send_portal_shape_probe(uint64_t now) {
  Bytes query = dns::build_query(0, config.discovery_domain, 1);
  const uint64_t plain_id = next_plain_id++;
  plain_pending.emplace(plain_id, PlainPending{PlainPending::PortalProbe{query, now + kPlainForwardMs}});
  emit(EngineOut::PlainForward{config.public_resolvers, std::move(query), plain_id, false});
  portal_probe_sent_at = now;
  telemetry.count("portal_shape_probe");
}

// A captive sign-in page that lets the network's resolver answer while it silently drops both
// encrypted DNS and the public resolvers: the router answered the floor lately, the public
// probe went unanswered lately, and every transport is failing.
void Engine::check_portal_shape(uint64_t now) {
  const bool apple = config.platform == Platform::Ios || config.platform == Platform::Macos;
  if (!apple || portal_passthrough || !path_satisfied() || !all_transports_failing()) return;
  const bool router_recent = router_alive_at && clock::elapsed(now, *router_alive_at) <= kPortalShapeRecentMs;
  if (!public_probe_verdict || public_probe_verdict->alive ||
      clock::elapsed(now, public_probe_verdict->at) > kPortalShapeRecentMs || !router_recent)
    return;
  telemetry.event(*delegate, "portal_shape",
                  "encrypted DNS blackholed while the network resolver answers and public resolvers do not; "
                  "sign-in page suspected",
                  now);
  portal_passthrough = true;
  advisory_passthrough = true;
  ++portal_epoch;
  telemetry.count("portal_enter_blackhole");
  reproject_state();
}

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
