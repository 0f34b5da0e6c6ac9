// Transport results, handed over by the tick in the order each transport returned them: the
// first answer of a race wins, failures are counted by class and move the race on.
#include <algorithm>
#include <limits>

#include "engine.h"

namespace norvale {

namespace {

// The same DNS type and class values used on the query side.
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kClassIn = 1;

// Builds a telemetry name from the prefix and the kind's short name.
std::string per_kind(std::string_view prefix, TransportKind kind) {
  std::string name(prefix);
  name += kind_short_name(kind);
  return name;
}

// Holds at the uint32 maximum instead of wrapping to zero.
uint32_t saturating_inc(uint32_t v) { return v == std::numeric_limits<uint32_t>::max() ? v : v + 1; }

}  // namespace

void Engine::handle_event(TransportKind kind, TransportEvent event, uint64_t now) {
  if (auto* answer = std::get_if<TransportEvent::Answer>(&event.value)) {
    on_answer(kind, std::move(answer->bytes), answer->id, now);
  } else if (auto* failed = std::get_if<TransportEvent::Failed>(&event.value)) {
    on_failed(kind, failed->id, failed->error_class, now);
  } else if (event.as_connected()) {
    telemetry_.count(per_kind("connected.", kind));
  } else if (auto* closed = event.as_closed()) {
    // Only closes the engine did not request count as lost connections.
    if (!closed->requested) telemetry_.count(per_kind("conn_lost.", kind));
  }
}

// The owner entry is erased before the other checks, so any later event for this id finds no
// owner. The result is empty when the race is gone, the id is superseded, the attempt is missing
// or its generation no longer matches.
std::optional<std::pair<uint64_t, racer::Attempt>> Engine::take_live_attempt(TransportKind kind, uint64_t id) {
  auto owner = races_.attempt_owner.find(id);
  if (owner == races_.attempt_owner.end()) return std::nullopt;
  const uint64_t race_id = owner->second;
  races_.attempt_owner.erase(owner);
  auto it = races_.by_id.find(race_id);
  if (it == races_.by_id.end() || it->second.is_superseded(id)) return std::nullopt;
  auto attempt = it->second.attempts.take(id);
  if (!attempt || attempt->generation != stat(kind).generation) return std::nullopt;  // sent before a reopen
  return std::pair{race_id, *attempt};
}

void Engine::on_answer(TransportKind kind, Bytes bytes, uint64_t id, uint64_t now) {
  // An id with no owner may still belong to an attempt its race has given up on.
  if (!races_.attempt_owner.contains(id)) {
    on_orphan_answer(kind, std::move(bytes), id, now);
    return;
  }
  auto live = take_live_attempt(kind, id);
  // A stale, superseded or pre-reopen answer is dropped without counting.
  if (!live) return;
  settle_race(live->first, kind, std::move(bytes), live->second.sent_at, now);
}

void Engine::on_orphan_answer(TransportKind kind, Bytes bytes, uint64_t id, uint64_t now) {
  auto orphan = races_.orphans.find(id);
  // The orphan entry is erased before it is checked, so each orphaned attempt is used at most
  // once.
  if (orphan == races_.orphans.end()) return;
  Orphan o = std::move(orphan->second);
  races_.orphans.erase(orphan);
  // A mismatched kind, or a generation that changed since sending, means the reply is not for this
  // attempt.
  if (o.kind != kind || o.generation != stat(kind).generation) return;
  // The race gave up on this attempt but not yet on its clients: the answer is theirs. (An
  // answer the cache cannot keep, such as NODATA without SOA, would otherwise reach nobody.)
  if (auto race = races_.by_id.find(o.race_id); race != races_.by_id.end() && !race->second.waiters.empty()) {
    settle_race(o.race_id, kind, std::move(bytes), o.sent_at, now);
    return;
  }
  // With no one left waiting, the answer only fills the cache; insert reports whether it kept it.
  if (cache_.insert(std::move(o.key), std::move(bytes), now)) telemetry_.count("orphan_cache_fill");
}

void Engine::settle_race(uint64_t race_id, TransportKind kind, Bytes bytes, uint64_t sent_at, uint64_t now) {
  auto it = races_.by_id.find(race_id);
  if (it == races_.by_id.end()) return;
  ranking::TransportStats& st = stat(kind);
  // Latency is clamped to the uint32 maximum before it goes into the stats.
  uint64_t latency = std::min<uint64_t>(clock::elapsed(now, sent_at), std::numeric_limits<uint32_t>::max());
  st.record_success(network_.fingerprint, static_cast<uint32_t>(latency), now);

  activity_.last_send_at = now;
  activity_.transports_idle_closed = false;
  activity_.fast_liveness = false;
  failures_.clear();
  // Only an encrypted success ends a signing-failure streak; a UDP answer leaves it running.
  if (kind != TransportKind::Udp) activity_.sign_fail_streak = 0;
  telemetry_.count(per_kind("answered.", kind));

  // The race is removed before any answer is emitted. Its index entry is erased only if it still
  // names this race, since create_race may have replaced it.
  racer::Race race = std::move(it->second);
  races_.by_id.erase(it);
  if (auto idx = races_.index.find(race.key()); idx != races_.index.end() && idx->second == race_id)
    races_.index.erase(idx);

  // The winning attempt was already taken out, so this loop cancels only the losers and releases
  // their owner entries.
  for (const auto& [other_id, other] : race.attempts) {
    races_.attempt_owner.erase(other_id);
    if (Transport* t = transport_of(other.kind)) t->cancel(other_id, now);
    telemetry_.count("lost_by_latency_or_cancel");
  }
  // A pending floor forward for this race is dropped, so its later reply finds nothing.
  if (race.floor_plain_id) plain_.pending.erase(*race.floor_plain_id);

  // A sentinel has no waiters and its answer is not cached; it only yields the plain-tier verdict.
  if (race.sentinel) {
    settle_sentinel(bytes, now);
    return;
  }

  // Clients may have joined an engine probe's race; their answer counts like any client's.
  if (!race.internal || !race.waiters.empty()) {
    wedge_.clear_unserved();
    note_upstream_answer(now);
    // UDP serving counts the waiters and may start the once-per-network plain-tier check.
    if (kind == TransportKind::Udp) {
      telemetry_.count("plain_upstream.served", race.waiters.size());
      check_plain_tier(now);
    }
  }
  const bool encrypted = kind != TransportKind::Udp;
  // Only encrypted answers are cached, so a plain UDP answer reaches only the clients of this
  // race.
  if (encrypted) cache_.insert(race.key(), bytes, now);

  // If local authority does not take the answer, each waiter gets a copy carrying its own txid.
  if (!route_answer_to_authority(race, bytes, now)) {
    for (const auto& w : race.waiters) {
      Bytes copy = bytes;
      if (copy.size() >= 2) dns::set_txid(copy, w.client_txid);
      emit(EngineOut::Answer{w.client_id, std::move(copy)});
    }
  }
  if (encrypted) after_encrypted_answer(race, bytes, now);
}

bool Engine::route_answer_to_authority(racer::Race& race, const Bytes& bytes, uint64_t now) {
  // Only IN A/AAAA answers with clients waiting are considered, and only while local authority is
  // active.
  if (race.waiters.empty() || race.qclass != kClassIn || (race.qtype != kTypeA && race.qtype != kTypeAaaa) ||
      !local_authority_active())
    return false;
  // elapsed(deadline, now) is the time left before the deadline; for a deadline of 1000, a race
  // settling at 860 or later is answered directly.
  if (clock::elapsed(race.deadline, now) <= 150) {  // now + 150 >= deadline, without overflow
    telemetry_.count("local_authority.skip.budget");
    return false;
  }
  auto proof = local_authority_.exact(race.qname);
  // The suffix is consulted only for names without an exact verdict.
  bool under = !proof && local_authority_.under_suffix(race.qname);
  // A block answer is always delivered as it is, even for a name known to be local.
  if (is_block_answer(bytes)) {
    if (proof || under) telemetry_.count("local_authority.block_wins");
    return false;
  }
  bool speculative = false;
  if (proof) {
    // A name known to be local is routed only after calibration; until then a calibration probe
    // goes out and the answer is delivered directly.
    if (!block_log_.block_address) {
      telemetry_.count("local_authority.skip.uncalibrated");
      send_blocklog_calibration(now);
      return false;
    }
  } else {
    // A denial may hide a name that only the network's resolver knows.
    if (race.qtype != kTypeA || !dns::is_negative_for_address(bytes)) return false;
    // The AD flag, as in authenticated() on the query side: a validated denial is trusted.
    if (bytes.size() >= 4 && (bytes[3] & 0x20) != 0) {
      telemetry_.count("local_authority.skip.validated_denial");
      return false;
    }
    if (local_authority_.negative_recent(race.qname, now)) return false;
    if (local_authority_.router_silent_until && *local_authority_.router_silent_until > now) {
      telemetry_.count("local_authority.skip.router_silent");
      return false;
    }
    // The same gates as in answer_from_cache: recent local denial, silent router, and a token for
    // names outside the suffix.
    if (!under && !local_authority_.try_take_token(now)) {
      telemetry_.count("local_authority.suppressed");
      return false;
    }
    speculative = true;
  }
  cache::CacheKey question{race.qname, race.qtype, kClassIn, race.dnssec_ok};
  // The local check gets the race's own deadline as its budget; if it declines, the caller
  // delivers the answer directly.
  if (!route_via_local_authority(race.waiters, question, race.query, bytes, race.deadline, speculative, false, false,
                                 now))
    return false;
  telemetry_.count(speculative ? "local_authority.speculate" : "local_authority.route");
  return true;
}

void Engine::settle_sentinel(const Bytes& bytes, uint64_t now) {
  // The plain tier counts as filtered only when the first A record equals the calibrated block
  // address; without calibration it is always counted as intercepted.
  bool filtered = block_log_.block_address.has_value() && dns::first_a_record(bytes) == block_log_.block_address;
  // The verdict is tied to the network fingerprint, so check_plain_tier does not ask again on the
  // same network.
  plain_tier_.verdict = PlainTierVerdict{network_.fingerprint, filtered};
  if (filtered) {
    telemetry_.count("plain_tier.verified");
  } else {
    telemetry_.count("plain_tier.intercepted");
    telemetry_.event(*delegate_, "plain_tier.intercepted",
                    "the network answers Norvale plain DNS itself: the plain tier is unfiltered here and projects "
                    "FailOpen until an encrypted transport recovers",
                    now);
  }
  reproject_state();
}

void Engine::after_encrypted_answer(const racer::Race& race, const Bytes& bytes, uint64_t now) {
  // observe returns a value when the answer is a block; the event is reported only when the block
  // log asks for it.
  if (auto blocked = block_log_.observe(race.qname, race.qtype, bytes, now)) {
    telemetry_.count("dns_blocked");
    if (blocked->report) delegate_->emit_event(TelemetryEvent{"dns_blocked", race.qname, blocked->suppressed, now});
  }
  // Every encrypted answer offers a chance to calibrate; calibration_due decides whether a probe
  // goes out.
  send_blocklog_calibration(now);
  // An advisory passthrough is cleared by the first encrypted answer after it was set.
  if (portal_.advisory) {
    portal_.advisory = false;
    telemetry_.count("advisory_portal_cleared_encrypted");
    telemetry_.event(*delegate_, "tls_interception_clear",
                    "encrypted DNS verified against the pinned root; advisory passthrough cleared", now);
    // Passthrough ends only when there is no path, the path is not captive, or the portal has been
    // validated.
    if (portal_.passthrough && (!network_.path || !network_.path->captive_portal || network_.path->validated)) {
      portal_.passthrough = false;
      // Cache entries filled while behind the portal, up to the current epoch, are flushed.
      telemetry_.count("portal_epoch_flushed", cache_.flush_portal_epochs_up_to(portal_.epoch));
    }
    reproject_state();
  }
}

// A client race answered over plain UDP: find out once per network whether its plain DNS is
// the vendor's filtering, by asking a name that the filter resolves to its block address.
void Engine::check_plain_tier(uint64_t now) {
  if (!transport_of(TransportKind::Udp)) return;
  // At most one verdict per network fingerprint; a new network allows a fresh check.
  if (plain_tier_.verdict && plain_tier_.verdict->fingerprint == network_.fingerprint) return;
  if (plain_tier_.sentinel_sent_at && clock::elapsed(now, *plain_tier_.sentinel_sent_at) < kSentinelSpacingMs) return;
  // The stamp and the count come before the block-address check, so an unverifiable attempt still
  // waits out the spacing.
  plain_tier_.sentinel_sent_at = now;
  plain_tier_.sentinel_count = saturating_inc(plain_tier_.sentinel_count);
  if (!block_log_.block_address) {
    telemetry_.count("plain_tier.unverifiable");
    return;
  }
  // The nonce makes each sentinel name unique, so no cached answer or live race can stand in for
  // it.
  ++plain_tier_.sentinel_nonce;
  std::string name = "plaincheck-" + std::to_string(plain_tier_.sentinel_nonce) + "." + block_log_.calibration_name();
  Bytes query = dns::build_query(0, name, kTypeA);
  telemetry_.count("plain_tier.sentinel");
  auto question = dns::parse_question(query);
  if (!question) return;

  const uint64_t race_id = races_.next_id++;
  racer::Race race;
  race.qname = question->name;
  race.qtype = question->qtype;
  race.qclass = question->qclass;
  race.dnssec_ok = dns::dnssec_ok(query);
  race.query = std::move(query);
  if (race.query.size() >= 2) dns::set_txid(race.query, upstream_id(race_id));
  race.order = ranking::plan_order(stats_, network_.fingerprint);
  race.started_at = now;
  race.deadline = now + racer::kRaceDeadlineMs;
  // Setting second_at to the deadline and second_launched to true keeps the race from launching a
  // second kind.
  race.second_at = race.deadline;
  race.second_launched = true;
  race.internal = true;
  race.sentinel = true;
  race.only_kind = TransportKind::Udp;
  // The sentinel stays out of the index, so join_race can never find it.
  insert_race(race_id, std::move(race));  // not indexed: nobody joins the sentinel
  dispatch_attempt(race_id, TransportKind::Udp, now);
}

void Engine::on_failed(TransportKind kind, uint64_t id, TransportErrorClass cls, uint64_t now) {
  if (!races_.attempt_owner.contains(id)) {
    // An unowned failure also drops any orphan entry for the id, so a later answer to it is
    // ignored.
    races_.orphans.erase(id);
    return;
  }
  auto live = take_live_attempt(kind, id);
  if (!live) return;
  const uint64_t race_id = live->first;

  // Unreachable failures are only counted; signing failures feed the streak; the other three
  // classes feed the breakers, and a certificate failure also flags suspected interception.
  switch (cls) {
    case TransportErrorClass::Unreachable:
      telemetry_.count(per_kind("path_unreachable.", kind));
      break;
    case TransportErrorClass::SignFail:
      telemetry_.count(per_kind("sign_fail.", kind));
      count_sign_failure(kind_short_name(kind), now);
      break;
    case TransportErrorClass::Timeout:
    case TransportErrorClass::Other:
    case TransportErrorClass::Cert:
      telemetry_.count(per_kind("hard_failure.", kind));
      count_breaker_transitions(kind, now);
      if (cls == TransportErrorClass::Cert) note_tls_interception_suspected();
      break;
  }

  auto it = races_.by_id.find(race_id);
  if (it == races_.by_id.end()) return;
  // The failed attempt was already taken out, so this counts only the attempts still outstanding.
  const size_t remaining = it->second.attempts.size();
  // The race fails only when no fallback kind remains and no other attempt is still outstanding.
  if (auto next = next_fallback_kind(race_id, kind, now))
    dispatch_attempt(race_id, *next, now);
  else if (remaining == 0)
    fail_query(race_id, now);
}

// A handshake the keystore would not sign; three in a row without an encrypted success make the
// persistent event, told apart by whether a client identity is installed.
void Engine::count_sign_failure(std::string_view kind_name, uint64_t now) {
  telemetry_.event(*delegate_, "sign_fail",
                   std::string(kind_name) + " handshake aborted: client-certificate signing failed in the platform keystore",
                   now);
  // The streak saturates and is reset only by an encrypted success in settle_race.
  activity_.sign_fail_streak = saturating_inc(activity_.sign_fail_streak);
  // The persistent event fires once, when the streak reaches exactly 3, and not again until a
  // reset.
  if (activity_.sign_fail_streak != 3) return;
  // At this point the string is always "3".
  const std::string streak = std::to_string(activity_.sign_fail_streak);
  if (switches_.identity_present) {
    telemetry_.count("sign_fail_persistent");
    telemetry_.event(*delegate_, "sign_fail_persistent",
                     "client-certificate signing has failed " + streak +
                         " times in a row with no encrypted success: the platform keystore looks wedged "
                         "(re-enrollment or unlock needed)",
                     now);
  } else {
    telemetry_.count("sign_fail.unenrolled_persistent");
    telemetry_.event(*delegate_, "identity.unenrolled_signing",
                     streak +
                         " encrypted handshakes aborted with no client identity installed yet: waiting for "
                         "enrollment (not a keystore fault)",
                     now);
  }
}

void Engine::count_breaker_transitions(TransportKind kind, uint64_t now) {
  // Failures right after creation or a network change say nothing about the transport.
  if (now < activity_.last_reopen_at + kBreakerGraceMs) {
    telemetry_.count(per_kind("breaker_grace.", kind));
    return;
  }
  // One hard failure can open a cool-down, a kill switch, or both, and each is counted separately.
  auto opened = stat(kind).record_hard_failure(now);
  if (opened.cooldown_opened) telemetry_.count(per_kind("dial.cooldown_open.", kind));
  if (opened.killswitch_opened) telemetry_.count(per_kind("dial.killswitch.", kind));
}

}  // namespace norvale
