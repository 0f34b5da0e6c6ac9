// The periodic step: transport results, race deadlines and second launches, expiry of
// attempts, plain forwards and orphans, falling open to plain DNS, probes and idle closes; and
// the next time a step has work.
#include <algorithm>
#include <functional>

#include "engine.h"

namespace norvale {

namespace {

// Liveness windows in ms: with fast liveness, on a validated path, and on an unvalidated or absent
// path.
constexpr uint64_t kFastLivenessMs = 4'000;
constexpr uint64_t kValidatedLivenessMs = 15'000;
constexpr uint64_t kUnvalidatedLivenessMs = 30'000;

void earliest(std::optional<uint64_t>& best, uint64_t candidate) {
  if (!best || candidate < *best) best = candidate;
}

// A time never set counts as old enough, so the first probe of its kind is not held back.
bool older_than(const std::optional<uint64_t>& at, uint64_t now, uint64_t ms) {
  return !at || clock::elapsed(now, *at) >= ms;
}

}  // namespace

// Polls transports, then runs each periodic step in a fixed order and re-projects the state once
// at the end, so the delegate sees the outcome of the whole tick; returns the outputs queued
// during it.
std::vector<EngineOut> Engine::tick() {
  const uint64_t now = read_clock();

  // Poll the first transport of each kind, in list order.
  std::vector<TransportKind> kinds;
  // Each kind is polled once through transport_of, in the order kinds first appear in transports_,
  // and each event is handled as its poll returns it.
  for (const auto& t : transports_) {
    TransportKind k = t->kind();
    if (std::find(kinds.begin(), kinds.end(), k) == kinds.end()) kinds.push_back(k);
  }
  for (TransportKind k : kinds) {
    for (auto& event : transport_of(k)->poll(now)) handle_event(k, std::move(event), now);
  }

  tick_races(now);
  tick_plain_forwards(now);
  tick_orphans(now);
  tick_fail_open(now);
  local_authority_.expire_suffixes(now);
  tick_ladder(now);
  tick_probes(now);
  tick_portal_probe(now);
  tick_idle_close(now);
  reproject_state();
  return take_output();
}

namespace {

using Timer = std::pair<uint64_t, uint64_t>;  // (time, race id)
// Pairs compare by time, then by race id, so timers due together pop in ascending id order.
constexpr std::greater<Timer> kLater{};       // makes the std heap a min-heap

void push_timer(std::vector<Timer>& heap, uint64_t at, uint64_t id) {
  heap.emplace_back(at, id);
  std::push_heap(heap.begin(), heap.end(), kLater);
}

Timer pop_timer(std::vector<Timer>& heap) {
  std::pop_heap(heap.begin(), heap.end(), kLater);
  Timer top = heap.back();
  heap.pop_back();
  return top;
}

}  // namespace

// Clearing timer_at first makes reschedule_race push a timer for the new race; entries a replaced
// race left in the heap are skipped once their time differs from timer_at.
void Engine::insert_race(uint64_t race_id, racer::Race race) {
  race.timer_at = racer::Race::kNoTimer;
  auto [it, inserted] = races_.by_id.insert_or_assign(race_id, std::move(race));
  (void)inserted;
  reschedule_race(race_id, it->second);
}

// Pushes only when the due time changed; the old entry stays in the heap and is later recognised
// as superseded because its time no longer equals timer_at.
void Engine::reschedule_race(uint64_t race_id, racer::Race& race) {
  uint64_t due = race.due_at();
  if (due == race.timer_at) return;
  race.timer_at = due;
  push_timer(races_.timers, due, race_id);
}

// Only moves a timer earlier; a later due time keeps the earlier timer, which fires early, finds
// nothing due and then reschedules.
void Engine::schedule_race_earlier(uint64_t race_id, racer::Race& race) {
  if (race.due_at() < race.timer_at) reschedule_race(race_id, race);
}

void Engine::tick_races(uint64_t now) {
  // Only races whose timer fired are visited (a fired timer may be early: the visit then finds
  // nothing due). Ids are taken first because handling one race may remove others.
  std::vector<uint64_t> due;
  while (!races_.timers.empty() && races_.timers.front().first <= now) {
    auto [at, id] = pop_timer(races_.timers);
    auto it = races_.by_id.find(id);
    if (it == races_.by_id.end() || it->second.timer_at != at) continue;  // superseded entry
    // Cleared so the reschedule after the visit always pushes a fresh entry.
    it->second.timer_at = racer::Race::kNoTimer;
    due.push_back(id);
  }
  std::sort(due.begin(), due.end());
  for (uint64_t id : due) tick_race(id, now);
  // Races still present get a timer for their next due time; races removed during handling are
  // skipped.
  for (uint64_t id : due)
    if (auto it = races_.by_id.find(id); it != races_.by_id.end()) reschedule_race(id, it->second);
}

// Past the deadline the race fails outright. Otherwise the second kind in race.order launches once
// second_at is reached: internal races ignore the dial cooldown, and a missing or cooling
// transport marks the launch done so it is not retried. Then attempts past their soft deadline are
// expired.
void Engine::tick_race(uint64_t race_id, uint64_t now) {
  auto it = races_.by_id.find(race_id);
  if (it == races_.by_id.end()) return;
  if (now >= it->second.deadline) {
    fail_query(race_id, now);
    return;
  }

  racer::Race& race = it->second;
  if (!race.second_launched && now >= race.second_at) {
    TransportKind second = race.order[1];
    if (!transport_of(second))
      race.second_launched = true;
    else if (race.internal || stat(second).may_dial(now))
      dispatch_attempt(race_id, second, now);
    else
      race.second_launched = true;  // cooling down: skipped for this race
  }

  // Looked up again because dispatch_attempt may have removed the race.
  it = races_.by_id.find(race_id);
  if (it == races_.by_id.end()) return;
  struct Expired {
    uint64_t id;
    TransportKind kind;
    uint64_t generation;
    uint64_t sent_at;
  };
  std::vector<Expired> expired;
  for (const auto& [attempt_id, attempt] : it->second.attempts)
    if (now >= attempt.soft_deadline) expired.push_back({attempt_id, attempt.kind, attempt.generation, attempt.sent_at});
  if (expired.empty()) return;
  // Copied out because the race may be removed partway through the loop below.
  const bool internal = it->second.internal;
  const cache::CacheKey key = it->second.key();

  for (const Expired& e : expired) {
    if (auto r = races_.by_id.find(race_id); r != races_.by_id.end()) r->second.attempts.take(e.id);
    races_.attempt_owner.erase(e.id);
    // Internal and UDP attempts are cancelled at once; other kinds stay alive as orphans for
    // kOrphanLifetimeMs.
    if (internal || e.kind == TransportKind::Udp) {
      if (Transport* t = transport_of(e.kind)) t->cancel(e.id, now);
    } else {
      // Left running: a late answer still answers the race's clients or fills the cache.
      races_.orphans.insert_or_assign(
          e.id, Orphan{key, e.kind, e.generation, now + kOrphanLifetimeMs, race_id, e.sent_at});
    }
    // Timeouts and breaker transitions count only for attempts of the transport's current
    // generation, so attempts from before a generation change do not weigh on it.
    if (e.generation == stat(e.kind).generation) {
      telemetry_.count("timeout." + std::string(kind_short_name(e.kind)));
      count_breaker_transitions(e.kind, now);
    }
    auto r = races_.by_id.find(race_id);
    if (r == races_.by_id.end()) continue;
    // Each expired attempt may start the next fallback kind; the race fails only when no fallback
    // is found and no attempt is still running.
    if (auto next = next_fallback_kind(race_id, e.kind, now))
      dispatch_attempt(race_id, *next, now);
    else if (r->second.attempts.empty())
      fail_query(race_id, now);
  }
}

// Entries leave pending before expire_plain sees them, and each id is looked up again since an
// earlier expiry may have removed it.
void Engine::tick_plain_forwards(uint64_t now) {
  std::vector<uint64_t> due;
  for (const auto& [id, entry] : plain_.pending)
    if (entry.deadline() <= now) due.push_back(id);
  std::sort(due.begin(), due.end());
  for (uint64_t id : due) {
    auto it = plain_.pending.find(id);
    if (it == plain_.pending.end()) continue;
    PlainPending entry = std::move(it->second);
    plain_.pending.erase(it);
    expire_plain(std::move(entry), now);
  }
}

void Engine::tick_orphans(uint64_t now) {
  std::vector<uint64_t> due;
  for (const auto& [id, orphan] : races_.orphans)
    if (orphan.expires_at <= now) due.push_back(id);
  std::sort(due.begin(), due.end());
  for (uint64_t id : due) {
    auto it = races_.orphans.find(id);
    if (it == races_.orphans.end()) continue;
    TransportKind kind = it->second.kind;
    races_.orphans.erase(it);
    if (Transport* t = transport_of(kind)) t->cancel(id, now);
    telemetry_.count("orphan_expired");
  }
}

// Example: without fast liveness, a validated path gives 15,000 ms; no path at all gives 30,000
// ms.
uint64_t Engine::liveness_window() const {
  if (activity_.fast_liveness) return kFastLivenessMs;
  return network_.path && network_.path->validated ? kValidatedLivenessMs : kUnvalidatedLivenessMs;
}

void Engine::fall_open(uint64_t now) {
  failures_.fall_open(now, activity_.fast_liveness);
}

// Falls open on a satisfied path in two ways: at once when every transport is failing and a
// liveness anchor is set, or when the anchor is a full liveness window old. Example: an anchor at
// 10,000 on a validated path without fast liveness falls open at 25,000. An unsatisfied path drops
// the anchor, so neither can fire.
void Engine::tick_fail_open(uint64_t now) {
  if (!failures_.fail_open && path_satisfied() && all_transports_failing() && failures_.liveness_anchor_at) {
    fall_open(now);
    telemetry_.count("latch_open_breaker");
  }
  if (!path_satisfied()) {
    failures_.liveness_anchor_at.reset();
  } else if (!failures_.fail_open && failures_.liveness_anchor_at && clock::elapsed(now, *failures_.liveness_anchor_at) >= liveness_window()) {
    fall_open(now);
  }
}

// Runs only with protection on in DnsOnly mode; a run starts on a wedge once next_allowed is
// reached, and a running ladder escalates each time next_rung_at comes.
void Engine::tick_ladder(uint64_t now) {
  if (switches_.mode != CoreMode::DnsOnly || !switches_.protection_enabled) return;
  bool wedged = path_satisfied() && wedge_.is_wedged(now, true);
  if (wedged && !ladder_.running() && now >= ladder_.next_allowed) start_ladder_run(now);
  if (ladder_.running() && now >= ladder_.next_rung_at) escalate_ladder(ladder_.generation);
}

// Three liveness probes: a suspicious-idle one, an advisory recheck and a fail-open reprobe. The
// first and third share fail_open_reprobe_at, and reprobe_due reads it at call time, so each
// firing also spaces the other.
void Engine::tick_probes(uint64_t now) {
  auto serving = [&] { return switches_.protection_enabled && switches_.mode == CoreMode::DnsOnly; };
  auto reprobe_due = [&] { return older_than(probes_.fail_open_reprobe_at, now, health::kReprobeSpacingMs); };

  // Non-DNS traffic flows but no client query comes: the tunnel's DNS may be wedged.
  if (!activity_.asleep && serving() && path_satisfied() && activity_.awake && reprobe_due() && activity_.non_dns_seen_at &&
      clock::elapsed(now, *activity_.non_dns_seen_at) < health::kSuspiciousIdleMs && activity_.last_client_query_at &&
      clock::elapsed(now, *activity_.last_client_query_at) >= health::kSuspiciousIdleMs) {
    probes_.fail_open_reprobe_at = now;
    fire_liveness_probe();
  }
  if (!activity_.asleep && portal_.advisory && serving() &&
      older_than(probes_.advisory_recheck_at, now, health::kReprobeSpacingMs)) {
    probes_.advisory_recheck_at = now;
    fire_liveness_probe();
  }
  if (serving() && (failures_.fail_open || plain_tier_serving(now)) && path_satisfied() && reprobe_due()) {
    probes_.fail_open_reprobe_at = now;
    telemetry_.count("fail_open_reprobe");
    fire_liveness_probe();
  }
}

// Only on iOS and macOS, with protection on in DnsOnly mode, failing open without passthrough, a
// path that lists DNS servers, every transport failing and no shape probe within
// kReprobeSpacingMs.
void Engine::tick_portal_probe(uint64_t now) {
  bool apple = config_.platform == Platform::Ios || config_.platform == Platform::Macos;
  if (apple && switches_.protection_enabled && switches_.mode == CoreMode::DnsOnly && !portal_.passthrough && failures_.fail_open &&
      path_satisfied() && !network_.path->dns_servers.empty() && all_transports_failing() &&
      older_than(portal_.probe_sent_at, now, health::kReprobeSpacingMs))
    send_portal_shape_probe(now);
}

// Once kIdleCloseMs pass since the last send with protection on, every transport in the list is
// reopened a single time; transports_idle_closed keeps later ticks from repeating it.
void Engine::tick_idle_close(uint64_t now) {
  if (activity_.transports_idle_closed || !switches_.protection_enabled || !activity_.last_send_at) return;
  if (clock::elapsed(now, *activity_.last_send_at) < kIdleCloseMs) return;
  for (const auto& t : transports_) t->reopen(now);
  activity_.transports_idle_closed = true;
  telemetry_.count("transport_idle_close");
}

uint64_t Engine::fire_liveness_probe() {
  std::string name = "liveness." + config_.discovery_domain;
  Bytes query = dns::build_query(0, name, 1);
  telemetry_.count("liveness_probe");
  return route_query(std::move(query), true);
}

// Earliest time any tick step has work, or nothing. It mirrors the conditions of the tick steps,
// including the moment NoInternet becomes due after three race failures, so the caller wakes when
// a step would act.
std::optional<uint64_t> Engine::next_deadline_ms(uint64_t now) {
  std::optional<uint64_t> best;
  // Races: settle the top of the timer queue until it holds a live race's exact due time.
  while (!races_.timers.empty()) {
    auto [at, id] = races_.timers.front();
    auto it = races_.by_id.find(id);
    if (it != races_.by_id.end() && it->second.timer_at == at && it->second.due_at() == at) {
      earliest(best, at);
      break;
    }
    pop_timer(races_.timers);
    if (it != races_.by_id.end() && it->second.timer_at == at) {
      it->second.timer_at = racer::Race::kNoTimer;
      reschedule_race(id, it->second);
    }
  }
  for (const auto& [id, entry] : plain_.pending) earliest(best, entry.deadline());
  for (const auto& [id, orphan] : races_.orphans) earliest(best, orphan.expires_at);

  const bool serving = switches_.protection_enabled && switches_.mode == CoreMode::DnsOnly;
  if (serving) {
    if (ladder_.running()) earliest(best, ladder_.next_rung_at);
    // A wedge deadline already passed is left out.
    if (auto wedge_at = wedge_.wedge_deadline(); wedge_at && *wedge_at > now) earliest(best, *wedge_at);
  }
  // The same window tick_fail_open checks, so the wake lands when falling open is due.
  if (!failures_.fail_open && failures_.liveness_anchor_at) earliest(best, *failures_.liveness_anchor_at + liveness_window());
  if (serving && !activity_.asleep) {
    if (auto idle = probes_.suspicious_idle_deadline(path_satisfied(), activity_.awake, activity_.non_dns_seen_at.has_value(),
                                                    activity_.non_dns_seen_at.value_or(0), activity_.last_client_query_at.has_value(),
                                                    activity_.last_client_query_at.value_or(0)))
      earliest(best, *idle);
    if (portal_.advisory) earliest(best, probes_.advisory_recheck_deadline(now));
  }
  if (serving && path_satisfied()) {
    if (failures_.fail_open) {
      earliest(best, probes_.fail_open_deadline(now));
      // Wakes when the no-internet span ends, so reproject_state can latch NoInternet on time.
      if (!failures_.no_internet_latched && failures_.race_failures >= 3 && failures_.first_race_failure_at &&
          clock::elapsed(now, *failures_.first_race_failure_at) < kNoInternetAfterMs)
        earliest(best, *failures_.first_race_failure_at + kNoInternetAfterMs);
    } else if (plain_tier_serving(now)) {
      earliest(best, probes_.fail_open_deadline(now));
    }
  }
  if (switches_.protection_enabled && !activity_.transports_idle_closed && activity_.last_send_at) earliest(best, *activity_.last_send_at + kIdleCloseMs);
  return best;
}

bool Engine::transport_demoted(TransportKind kind) const { return stat(kind).demoted; }

uint32_t Engine::transport_failures(TransportKind kind) const { return stat(kind).consec_fail; }

uint64_t Engine::transport_generation(TransportKind kind) const { return stat(kind).generation; }

bool Engine::transport_dial_allowed(TransportKind kind, uint64_t now) const { return stat(kind).may_dial(now); }

}  // namespace norvale
