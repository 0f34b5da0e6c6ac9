// Creation, the protection and mode switches, the projection to ProtectionState and the small
// accessors of the engine.
#include <algorithm>
#include <limits>

#include "engine.h"
#include "fatal.h"

namespace norvale {

// Aborts through fatal when the clock, the delegate or any transport slot is null, so these
// members are never null afterwards. first_of_kind_ keeps the earliest transport of each kind in
// list order, while stats_ ends with one fresh record per kind. The grace window and the last
// reopen both start from this moment.
Engine::Engine(clock::SharedBootClock clk, SharedDelegate dlg, EngineConfig cfg,
               std::vector<std::unique_ptr<Transport>> ts) {
  if (!clk || !dlg) fatal("engine created without a clock or a delegate");
  clock_ = std::move(clk);
  delegate_ = std::move(dlg);
  config_ = std::move(cfg);
  transports_ = std::move(ts);

  // A second transport of a kind replaces the first one's record; the three kinds always exist.
  for (const auto& t : transports_) {
    if (!t) fatal("engine created with an empty transport slot");
    TransportKind k = t->kind();
    stats_.insert_or_assign(k, ranking::TransportStats(k));
    auto& first = first_of_kind_[static_cast<size_t>(k)];
    if (!first) first = t.get();
  }
  for (TransportKind k : kAllTransportKinds) stats_.try_emplace(k, k);

  wedge_.grace_until = read_clock() + health::kGraceMs;
  activity_.last_reopen_at = read_clock();
  upstream_id_keys_ = keyed_hash::random_key();
  switches_.warning_ca_trusted = config_.warning_ca_trusted;
  switches_.identity_present = config_.identity_present;
}

// ---- FailureRun ----------------------------------------------------------------------------

void FailureRun::fall_open(uint64_t now, bool fast) {
  fail_open = true;
  fail_open_since = now;
  fail_open_fast = fast;
}

// Saturates at the largest uint32 instead of wrapping to 0, so a long run keeps passing the
// three-failure test; only the first failure of a run sets the start time.
void FailureRun::count_race_failure(uint64_t now) {
  if (race_failures != std::numeric_limits<uint32_t>::max()) ++race_failures;
  if (!first_race_failure_at) first_race_failure_at = now;
}

// Needs both at least three race failures and the first of them kNoInternetAfterMs or more ago:
// three quick failures, or one old failure, are not enough.
bool FailureRun::no_internet_due(uint64_t now) const {
  return race_failures >= 3 && first_race_failure_at &&
         clock::elapsed(now, *first_race_failure_at) >= kNoInternetAfterMs;
}

void FailureRun::clear_race_failures() {
  race_failures = 0;
  first_race_failure_at.reset();
  no_internet_latched = false;
}

void FailureRun::clear() {
  fail_open = false;
  fail_open_fast = false;
  fail_open_since.reset();
  liveness_anchor_at.reset();
  clear_race_failures();
}

// Unlike clear, keeps fail_open and no_internet_latched, so the shown state survives a wake while
// the count and its start time begin again.
void FailureRun::restart_after_wake() {
  liveness_anchor_at.reset();
  race_failures = 0;
  first_race_failure_at.reset();
}

// ---- Engine ----------------------------------------------------------------------------------

std::vector<uint64_t> Engine::sorted_race_ids() const {
  std::vector<uint64_t> ids;
  ids.reserve(races_.by_id.size());
  for (const auto& [id, race] : races_.by_id) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

void Engine::reset_failure_state() {
  ladder_.state = health::RunState::Idle;
  failures_.clear();
  wedge_.clear();
}

// Does nothing when the value is unchanged. Turning protection off fails every race in ascending
// id order, then ends plain forwards and orphans and clears the failure state; turning it on only
// re-projects the state.
void Engine::set_protection_enabled(bool on) {
  if (on == switches_.protection_enabled) return;
  switches_.protection_enabled = on;
  uint64_t now = read_clock();
  if (!on) {
    for (uint64_t id : sorted_race_ids()) {
      auto it = races_.by_id.find(id);
      // A race may already be gone, removed while failing an earlier one.
      if (it == races_.by_id.end()) continue;
      // The floor forward ends with the drain below; the race must not hand its clients to it.
      it->second.floor_plain_id.reset();
      fail_query(id, now);
    }
    drain_plain_pending();
    cancel_orphans(now);
    reset_failure_state();
  }
  reproject_state();
}

void Engine::set_warning_ca_trusted(bool trusted) {
  if (trusted == switches_.warning_ca_trusted) return;
  switches_.warning_ca_trusted = trusted;
  reproject_state();
}

// Entering FullVpnActive clears the ladder, failure run and wedge; protection_state reports
// Protected in that mode without reading them.
void Engine::set_mode(CoreMode m) {
  if (m == switches_.mode) return;
  switches_.mode = m;
  if (m == CoreMode::FullVpnActive) reset_failure_state();
  reproject_state();
}

// Checked in a fixed precedence: disabled, full VPN, portal passthrough, fail open on a satisfied
// path, plain tier serving, else the secure state. Example: protection on, DnsOnly, no
// passthrough, untrusted warning CA, not failing open and plain tier idle gives AwaitingSetup; the
// same with the CA trusted gives Protected.
ProtectionState Engine::protection_state() const {
  if (!switches_.protection_enabled) return ProtectionState::Disabled;
  if (switches_.mode == CoreMode::FullVpnActive) return ProtectionState::Protected;
  if (portal_.passthrough) return ProtectionState::PortalPassthrough;
  const ProtectionState secure = switches_.warning_ca_trusted ? ProtectionState::Protected : ProtectionState::AwaitingSetup;
  uint64_t now = read_clock();
  if (failures_.fail_open && path_satisfied()) {
    const bool no_internet = failures_.no_internet_latched || failures_.no_internet_due(now);
    return no_internet ? ProtectionState::NoInternet : ProtectionState::FailOpen;
  }
  // A verdict counts only when taken on the current network's fingerprint; one from another
  // network falls through to the sentinel test.
  if (plain_tier_serving(now)) {
    if (plain_tier_.verdict && plain_tier_.verdict->fingerprint == network_.fingerprint)
      return plain_tier_.verdict->filtered ? secure : ProtectionState::FailOpen;
    // The first sentinel gets a moment to prove the plain tier filtered before we say otherwise.
    bool sentinel_pending = plain_tier_.sentinel_count == 1 && block_log_.block_address && plain_tier_.sentinel_sent_at &&
                            clock::elapsed(now, *plain_tier_.sentinel_sent_at) < racer::kRaceDeadlineMs;
    return sentinel_pending ? secure : ProtectionState::FailOpen;
  }
  return secure;
}

// Latches NoInternet once it is due, so it stays until the failure run is cleared. The delegate
// and the state counters are reached only when the projected code differs from the last one sent.
void Engine::reproject_state() {
  if (failures_.fail_open && path_satisfied() && failures_.no_internet_due(read_clock())) {
    failures_.no_internet_latched = true;
  }
  ProtectionState state = protection_state();
  auto code = static_cast<uint8_t>(state);
  if (code == switches_.last_state) return;
  switches_.last_state = code;
  if (state == ProtectionState::NoInternet) telemetry_.count("state.no_internet");
  if (state == ProtectionState::AwaitingSetup) telemetry_.count("state.awaiting_setup");
  delegate_->apply_state(state);
}

// Takes the whole orphan map before cancelling and cancels in ascending id order; an orphan whose
// kind has no transport is dropped without a cancel.
void Engine::cancel_orphans(uint64_t now) {
  auto taken = std::move(races_.orphans);
  races_.orphans.clear();
  std::vector<std::pair<uint64_t, TransportKind>> items;
  items.reserve(taken.size());
  for (const auto& [id, orphan] : taken) items.emplace_back(id, orphan.kind);
  std::sort(items.begin(), items.end());
  for (const auto& [id, kind] : items)
    if (Transport* t = transport_of(kind)) t->cancel(id, now);
}

uint64_t Engine::counter(std::string_view name) const { return telemetry_.counter(std::string(name)); }

// Time until the next deadline, or max when nothing is due, never below 1. The upper bound
// max(max,1) keeps clamp's bounds ordered when max is 0. Example: due in 250 ms with max 1000
// gives 250; with max 100 gives 100.
uint64_t Engine::park_ms(uint64_t max) {
  uint64_t now = read_clock();
  auto due = next_deadline_ms(now);
  if (!due) return max;
  return std::clamp<uint64_t>(clock::elapsed(*due, now), 1, std::max<uint64_t>(max, 1));
}

// A failed delivery starts a stall only if none is running, so stall_since keeps the first
// failure's time; one success ends it.
void Engine::note_delivery(bool ok) {
  uint64_t now = read_clock();
  if (ok)
    wedge_.stall_since.reset();
  else if (!wedge_.stall_since)
    wedge_.stall_since = now;
}

void Engine::note_sleep() {
  activity_.asleep = true;
  activity_.awake = false;
}

std::vector<EngineOut> Engine::take_output() {
  std::vector<EngineOut> taken;
  taken.swap(out_);
  return taken;
}

// The spent buffer is kept only when nothing was queued since take_output, it is larger than
// out_'s buffer and holds at most 64 entries. Example: capacity 32 replaces an empty out_ of
// capacity 0; capacity 500 is freed.
void Engine::recycle_output(std::vector<EngineOut> spent) {
  // The list of one call or an ordinary tick is small; a flood's is not kept.
  constexpr size_t kKeptCapacity = 64;
  spent.clear();
  if (out_.empty() && spent.capacity() > out_.capacity() && spent.capacity() <= kKeptCapacity) out_.swap(spent);
}

}  // namespace norvale
