// Local-authority forwarding: names that only the network's own resolver can answer are
// learned by asking it when a filtered answer denies them.
#include <limits>

#include "engine.h"
#include "local.h"

namespace norvale {

// Minimal form: local-authority learning stays off (the gate is closed), so no authority
// forward is ever started and callers serve what they hold.
bool Engine::local_authority_active() const { return false; }

bool Engine::is_block_answer(std::span<const uint8_t> answer) const { return block_log.is_block_answer(answer); }

// Minimal form: sends nothing and says so; the caller keeps its waiters.
bool Engine::route_via_local_authority(std::vector<racer::Waiter>& waiters, const cache::CacheKey& question,
                                       Bytes query, std::optional<Bytes> held_answer, uint64_t deadline,
                                       bool speculative, bool confirm, bool from_floor, uint64_t now) {
  (void)waiters;
  (void)question;
  (void)query;
  (void)held_answer;
  (void)deadline;
  (void)speculative;
  (void)confirm;
  (void)from_floor;
  (void)now;
  return false;
}

// Minimal form: the portal host report is not used yet.
void Engine::note_portal_host(std::string_view host) { (void)host; }

void Engine::emit_admit_event(std::string_view kind, std::string_view name, uint64_t now) {
  std::string message = local::printable_name(name) + " (" + std::string(kind) + ")";
  delegate->emit_event(TelemetryEvent{"local_authority.admit", std::move(message), 0, now});
}

// The network's resolver did not answer an authority forward in time: a small breaker stops
// speculation after three silences in a row, and the waiters get what was held for them.
void Engine::expire_authority(PlainPending::Authority& entry, uint64_t now) {
  telemetry.count("local_authority.timeout");
  auto& timeouts = local_authority.router_timeouts;
  if (timeouts < std::numeric_limits<uint32_t>::max()) ++timeouts;
  if (timeouts >= 3 && !local_authority.router_silent_until) {
    local_authority.router_silent_until = now + 60'000;
    telemetry.count("local_authority.router_silent");
  }
  if (entry.confirm) return;
  if (entry.from_floor && entry.held_answer && !entry.waiters.empty()) {
    telemetry.count("floor_served", entry.waiters.size());
    telemetry.count("floor_served.public");
    wedge.clear_unserved();
    note_answered(now, false);
    race_failures = 0;
    first_race_failure_at.reset();
    no_internet_latched = false;
  }
  answer_waiters(entry.waiters, entry.held_answer, entry.query);
}

// Minimal form: no authority forward is ever sent, so none can answer; should one exist, its
// waiters get what was held for them and nothing is learnt.
void Engine::on_authority_response(PlainPending::Authority entry, Bytes reply, uint64_t now) {
  (void)reply;
  (void)now;
  if (!entry.confirm) answer_waiters(entry.waiters, entry.held_answer, entry.query);
}

// Minimal form: a floor reply is never held back for verification.
bool Engine::verify_floor_denial(std::vector<racer::Waiter>& waiters, const Bytes& floor_query, const Bytes& reply,
                                 uint64_t now) {
  (void)waiters;
  (void)floor_query;
  (void)reply;
  (void)now;
  return false;
}

}  // namespace norvale
