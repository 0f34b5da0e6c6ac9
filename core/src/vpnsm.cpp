/*
 * Drives a VPN session as a state machine: each on_event builds a Step over the session, applies
 * one event, then lets epilogue announce the earliest due time. Actions carry the session's
 * generation; the first is returned and the rest wait in queued for next_action. Handlers for
 * fetch results, tunnel and evidence events ignore other generations, and starting a connect, a
 * switch, a reconnect, a fired redial, a disconnect or a revocation moves to a new generation so
 * replies to older work fall away. Redials wait in pending until a tick or a validated network
 * fires them; export_budget and seed_budget carry the retry budget across restarts.
 */
#include "vpnsm.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <utility>
#include <vector>

namespace norvale::vpnsm {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Saturating, so a deadline near the top of the range clamps instead of wrapping into the past.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
template <class T>
T bump(T v) {
  // Stays at the maximum instead of wrapping to zero.
  return v == std::numeric_limits<T>::max() ? v : static_cast<T>(v + 1);
}

// The order must follow the VpnEvent::Kind values: event_kind_name indexes by the enum value and
// event_kind_from_name casts the index back.
constexpr std::array<std::string_view, 11> kEventNames = {
    "user_connect", "user_disconnect", "switch_region",      "config_fetched",  "config_failed", "tunnel_up",
    "tunnel_down",  "handshake_evidence", "network_changed", "revoked",         "tick",
};

using Kind = VpnAction::Kind;
using Reason = TerminalReason::Kind;

// One call of on_event: the session, the time and the actions emitted so far.
class Step {
 public:
  Step(VpnSession& s, uint64_t now) : s_(s), now_(now) {}

  void run(const VpnEvent& ev);
  std::vector<VpnAction>& emitted() { return out_; }

 private:
  // Stamped with the generation current at emit time, so actions emitted after next_generation
  // carry the new one.
  void emit(Kind k) { out_.push_back(VpnAction::plain(k, s_.generation)); }
  void emit_fetch() { out_.push_back(VpnAction::fetch_config(s_.generation, s_.region.value_or(""))); }
  bool stale(const VpnEvent& ev) const { return ev.generation != s_.generation; }
  void next_generation() { s_.generation = bump(s_.generation); }
  void reset_retry_budget() {
    s_.attempts = 0;
    s_.backoff_ms = kInitialBackoffMs;
    s_.cert_retry_used = false;
  }
  // Clears the tunnel's age and evidence tracking so a new tunnel is judged from its own
  // connected_at_ms.
  void forget_tunnel() {
    s_.connected_at_ms.reset();
    s_.last_evidence_ms.reset();
    s_.handshake_stamp.reset();
    s_.handshake_seen_at_ms.reset();
    s_.stale_streak = 0;
  }

  void resume_if_suspended();
  void begin_connect(const std::string& region);
  void begin_switch(const std::string& region);
  void fail_terminal(TerminalReason reason);
  void fail_no_region();
  void schedule_retry_or_fail();
  void reconnect();
  void fire_due_dial();
  void connect_or_switch(const VpnEvent& ev, bool reset_budget);
  void user_disconnect();
  void config_fetched(const VpnEvent& ev);
  void config_failed(const VpnEvent& ev);
  void tunnel_up(const VpnEvent& ev);
  void tunnel_down(const VpnEvent& ev);
  void handshake_evidence(const VpnEvent& ev);
  void network_changed(const VpnEvent& ev);
  void revoked();
  void tick();
  void epilogue();

  VpnSession& s_;
  const uint64_t now_;
  std::vector<VpnAction> out_;
};

void Step::resume_if_suspended() {
  if (!s_.dns_suspended) return;
  s_.dns_suspended = false;
  emit(Kind::ResumeDnsProtection);
}

// Clears any pending redial so an older schedule cannot fire a second fetch.
void Step::begin_connect(const std::string& region) {
  next_generation();
  s_.state = VpnState::Connecting;
  s_.region = region;
  s_.pending.reset();
  s_.awaiting_network = false;
  s_.connect_deadline_ms = sat_add(now_, kConnectDeadlineMs);
  s_.disconnect_deadline_ms.reset();
  forget_tunnel();
  emit_fetch();
}

// The fetch for the new region is not sent here: it follows when the non-budget redial fires in
// fire_due_dial after kSwitchRedialMs.
void Step::begin_switch(const std::string& region) {
  next_generation();
  s_.state = VpnState::Switching;
  s_.region = region;
  forget_tunnel();
  s_.connect_deadline_ms = sat_add(now_, kConnectDeadlineMs);
  s_.pending = PendingDial{sat_add(now_, kSwitchRedialMs), false};
  emit(Kind::TearDownTunnel);
}

// The resume action, when needed, is emitted before the terminal report.
void Step::fail_terminal(TerminalReason reason) {
  resume_if_suspended();
  s_.state = VpnState::Failed;
  s_.pending.reset();
  s_.connect_deadline_ms.reset();
  s_.disconnect_deadline_ms.reset();
  forget_tunnel();
  s_.awaiting_network = false;
  out_.push_back(VpnAction::report_terminal(s_.generation, reason));
}

void Step::fail_no_region() {
  if (s_.state == VpnState::Connected || s_.state == VpnState::Switching) {
    // A refused region while a tunnel is up: report it and keep the session as it is.
    out_.push_back(VpnAction::report_terminal(s_.generation, TerminalReason::of(Reason::NoRegion)));
    return;
  }
  fail_terminal(TerminalReason::of(Reason::NoRegion));
}

// Example: with a backoff of 1000 ms the redial is due at now + 1000 and the next backoff is 2000,
// capped at kMaxBackoffMs; with max_attempts 0 it fails at once.
void Step::schedule_retry_or_fail() {
  if (s_.attempts >= s_.max_attempts) {
    fail_terminal(TerminalReason::of(Reason::ReconnectBudgetExhausted));
    return;
  }
  // Attempts are counted when the redial fires, not here.
  s_.pending = PendingDial{sat_add(now_, s_.backoff_ms), true};
  s_.backoff_ms = std::min(sat_add(s_.backoff_ms, s_.backoff_ms), kMaxBackoffMs);
  s_.connect_deadline_ms.reset();
  resume_if_suspended();
  s_.state = VpnState::Connecting;
  s_.awaiting_network = false;
}

// The new generation makes late events from the dropped tunnel stale.
void Step::reconnect() {
  next_generation();
  forget_tunnel();
  s_.connect_deadline_ms.reset();
  resume_if_suspended();
  schedule_retry_or_fail();
}

// A budget-consuming redial waits for a validated network, announcing AwaitNetwork once and
// keeping pending so network_changed can fire it later; a switch redial fires regardless.
void Step::fire_due_dial() {
  if (!s_.pending || now_ < s_.pending->due_at_ms) return;
  if (s_.pending->consumes_budget) {
    if (!s_.network_validated) {
      if (!s_.awaiting_network) {
        s_.awaiting_network = true;
        emit(Kind::AwaitNetwork);
      }
      return;
    }
    s_.pending.reset();
    s_.awaiting_network = false;
    // The budget is spent here, at fire time: with max_attempts 3 and attempts already 3 the
    // session fails instead of dialing.
    if (s_.attempts >= s_.max_attempts) {
      fail_terminal(TerminalReason::of(Reason::ReconnectBudgetExhausted));
      return;
    }
    s_.attempts = bump(s_.attempts);
  } else {
    s_.pending.reset();
    s_.awaiting_network = false;
  }
  if (!s_.region) {
    fail_terminal(TerminalReason::of(Reason::NoRegion));
    return;
  }
  // Each dial gets its own generation so late answers to the previous fetch are ignored.
  next_generation();
  s_.state = VpnState::Connecting;
  s_.connect_deadline_ms = sat_add(now_, kConnectDeadlineMs);
  emit_fetch();
}

void Step::connect_or_switch(const VpnEvent& ev, bool reset_budget) {
  // A malformed region goes through fail_no_region, which leaves a running tunnel in place.
  if (!is_well_formed_region(ev.region)) {
    fail_no_region();
    return;
  }
  // A user connect restores the whole budget; a region switch keeps what was spent.
  if (reset_budget) reset_retry_budget();
  if (s_.state == VpnState::Connected || s_.state == VpnState::Switching) {
    begin_switch(ev.region);
  } else {
    begin_connect(ev.region);
  }
}

void Step::user_disconnect() {
  next_generation();
  reset_retry_budget();
  forget_tunnel();
  s_.pending.reset();
  s_.connect_deadline_ms.reset();
  s_.region.reset();
  s_.awaiting_network = false;
  // An Idle or Failed session with DNS protection active goes straight to Idle without any action.
  if ((s_.state == VpnState::Idle || s_.state == VpnState::Failed) && !s_.dns_suspended) {
    s_.state = VpnState::Idle;
    return;
  }
  // Ends when any tunnel_down arrives or, failing that, when tick finds the deadline passed.
  s_.state = VpnState::Disconnecting;
  s_.disconnect_deadline_ms = sat_add(now_, kDisconnectDeadlineMs);
  emit(Kind::TearDownTunnel);
  resume_if_suspended();
}

void Step::config_fetched(const VpnEvent& ev) {
  if (stale(ev) || s_.state != VpnState::Connecting) return;
  // The endpoint is checked before the DNS servers, so a config missing both reports
  // IncompleteConfig.
  if (!ev.has_endpoint) {
    fail_terminal(TerminalReason::of(Reason::IncompleteConfig));
    return;
  }
  if (!ev.has_dns_servers) {
    fail_terminal(TerminalReason::of(Reason::ZeroDnsServers));
    return;
  }
  s_.handshake_arm_supported = keepalive_arms_staleness(ev.keepalive_secs);
  // DNS protection is suspended only once, and its action precedes BringUpTunnel.
  if (!s_.dns_suspended) {
    s_.dns_suspended = true;
    emit(Kind::SuspendDnsProtection);
  }
  emit(Kind::BringUpTunnel);
}

void Step::config_failed(const VpnEvent& ev) {
  if (stale(ev) || s_.state != VpnState::Connecting) return;
  switch (classify_config_failure(ev.status)) {
    case ConfigFailure::CertRejected:
      // A rejected certificate gets one budget-consuming retry after kCertRetryMs; a second
      // rejection in the same budget is terminal.
      if (s_.cert_retry_used) {
        fail_terminal(TerminalReason::of(Reason::CertRejected));
        return;
      }
      s_.cert_retry_used = true;
      s_.connect_deadline_ms.reset();
      resume_if_suspended();
      s_.state = VpnState::Connecting;
      s_.awaiting_network = false;
      s_.pending = PendingDial{sat_add(now_, kCertRetryMs), true};
      return;
    case ConfigFailure::Retryable:
      schedule_retry_or_fail();
      return;
    case ConfigFailure::Terminal:
      fail_terminal(TerminalReason::server_refused(ev.status));
      return;
  }
}

void Step::tunnel_up(const VpnEvent& ev) {
  // Accepted only while Connecting or Switching with the current generation.
  if (stale(ev) || (s_.state != VpnState::Connecting && s_.state != VpnState::Switching)) return;
  s_.state = VpnState::Connected;
  forget_tunnel();
  s_.connected_at_ms = now_;
  s_.connect_deadline_ms.reset();
  s_.pending.reset();
  s_.awaiting_network = false;
  // A tunnel that comes up restores the whole retry budget.
  reset_retry_budget();
}

void Step::tunnel_down(const VpnEvent& ev) {
  if (s_.state == VpnState::Disconnecting) {  // any generation finishes a disconnect
    s_.state = VpnState::Idle;
    s_.disconnect_deadline_ms.reset();
    resume_if_suspended();
    return;
  }
  if (stale(ev) || s_.state == VpnState::Idle || s_.state == VpnState::Failed) return;
  // While switching, this is the teardown begin_switch asked for; the redial is rescheduled from
  // now.
  if (s_.state == VpnState::Switching) {
    s_.pending = PendingDial{sat_add(now_, kSwitchRedialMs), false};
    return;
  }
  // An unexpected drop spends the retry budget; an expected one settles in Connecting when a
  // redial is pending, else Idle.
  if (!ev.expected) {
    reconnect();
    return;
  }
  forget_tunnel();
  resume_if_suspended();
  if (s_.pending) {
    s_.state = VpnState::Connecting;
  } else {
    s_.state = VpnState::Idle;
    s_.connect_deadline_ms.reset();
  }
}

void Step::handshake_evidence(const VpnEvent& ev) {
  if (stale(ev) || s_.state != VpnState::Connected) return;
  // Without a stamp the age reference falls back to connected_at_ms.
  if (!ev.handshake_stamp) {
    s_.handshake_stamp.reset();
    s_.handshake_seen_at_ms.reset();
  } else if (s_.handshake_stamp != ev.handshake_stamp) {
    s_.handshake_stamp = ev.handshake_stamp;
    s_.handshake_seen_at_ms = now_;
  }

  const std::optional<uint64_t> previous = std::exchange(s_.last_evidence_ms, now_);
  // A cadence whose double does not fit has no window at all.
  if (previous && ev.cadence_ms <= kU64Max / 2) {
    // Example: a cadence of 5000 ms gives a 10000 ms window, so reports 12000 ms apart reset the
    // streak instead of counting it.
    const uint64_t window = ev.cadence_ms == 0 ? kDefaultEvidenceWindowMs : 2 * ev.cadence_ms;
    if (sat_sub(now_, *previous) > window) {
      // After a gap (a sleep, a stalled reporter) the count starts over.
      s_.stale_streak = 0;
      if (ev.handshake_stamp) s_.handshake_seen_at_ms = now_;
      return;
    }
  }

  const std::optional<uint64_t> reference =
      s_.handshake_seen_at_ms ? s_.handshake_seen_at_ms : s_.connected_at_ms;
  // Any of these keeps the tunnel fresh: staleness checks suppressed after a network change or
  // clock jump, received traffic, a keepalive that does not arm staleness, no reference time, or a
  // handshake no older than kStaleHandshakeMs.
  const bool fresh = (s_.suppress_arm_until_ms && now_ < *s_.suppress_arm_until_ms) || ev.rx_progress ||
                     !s_.handshake_arm_supported || !reference ||
                     sat_sub(now_, *reference) <= kStaleHandshakeMs;
  if (fresh) {
    s_.stale_streak = 0;
    return;
  }
  s_.stale_streak = bump(s_.stale_streak);
  // Only kStaleStreakLimit stale reports in a row tear the tunnel down and spend a reconnect
  // attempt.
  if (s_.stale_streak >= kStaleStreakLimit) {
    emit(Kind::TearDownTunnel);
    reconnect();
  }
}

void Step::network_changed(const VpnEvent& ev) {
  // Staleness is not judged for kConnectDeadlineMs after any network change, validated or not.
  s_.suppress_arm_until_ms = sat_add(now_, kConnectDeadlineMs);
  s_.stale_streak = 0;
  s_.last_evidence_ms.reset();
  s_.network_validated = ev.validated;
  if (ev.validated) fire_due_dial();
}

void Step::revoked() {
  if (s_.state == VpnState::Idle || s_.state == VpnState::Failed) return;
  next_generation();
  emit(Kind::TearDownTunnel);
  // With the region gone no later redial can reconnect.
  s_.region.reset();
  reset_retry_budget();
  fail_terminal(TerminalReason::of(Reason::Revoked));
}

void Step::tick() {
  s_.last_armed_due.reset();  // whatever is due gets announced again
  if (s_.pending) {
    fire_due_dial();  // deadlines wait for a step without a pending redial
    return;
  }
  // A passed connect deadline tears down and reconnects, spending the budget.
  if (s_.connect_deadline_ms && now_ >= *s_.connect_deadline_ms) {
    s_.connect_deadline_ms.reset();
    emit(Kind::TearDownTunnel);
    reconnect();
  }
  if (s_.disconnect_deadline_ms) {
    // A disconnect deadline outside Disconnecting is left over and only cleared.
    if (s_.state != VpnState::Disconnecting) {
      s_.disconnect_deadline_ms.reset();
    } else if (now_ >= *s_.disconnect_deadline_ms) {
      s_.disconnect_deadline_ms.reset();
      s_.state = VpnState::Idle;
      resume_if_suspended();
    }
  }
}

void Step::epilogue() {
  const std::optional<uint64_t> due = s_.next_tick_due_ms();
  if (!due) {
    s_.last_armed_due.reset();
    return;
  }
  // Announces only when the earliest due time changes; tick clears the record so each tick
  // announces again. The delay is due minus now, 0 when already past.
  if (s_.last_armed_due == due) return;
  s_.last_armed_due = due;
  // While awaiting the network nothing is scheduled: network_changed fires the redial.
  if (!s_.awaiting_network) out_.push_back(VpnAction::schedule_retry(s_.generation, sat_sub(*due, now_)));
}

void Step::run(const VpnEvent& ev) {
  // Clock guard: a clock that went backwards makes every stored age meaningless.
  if (s_.last_event_ms && now_ < *s_.last_event_ms) {
    s_.stale_streak = 0;
    s_.last_evidence_ms.reset();
    // The handshake age restarts from now, since the stored time came from the old clock.
    if (s_.handshake_stamp) s_.handshake_seen_at_ms = now_;
    s_.suppress_arm_until_ms = sat_add(now_, kConnectDeadlineMs);
  }
  s_.last_event_ms = now_;

  using E = VpnEvent::Kind;
  switch (ev.kind) {
    case E::UserConnect: connect_or_switch(ev, true); break;
    case E::SwitchRegion: connect_or_switch(ev, false); break;
    case E::UserDisconnect: user_disconnect(); break;
    case E::ConfigFetched: config_fetched(ev); break;
    case E::ConfigFailed: config_failed(ev); break;
    case E::TunnelUp: tunnel_up(ev); break;
    case E::TunnelDown: tunnel_down(ev); break;
    case E::HandshakeEvidence: handshake_evidence(ev); break;
    case E::NetworkChanged: network_changed(ev); break;
    case E::Revoked: revoked(); break;
    case E::Tick: tick(); break;
  }
  epilogue();
}

// The whole field must be a decimal in T's range: "+5", " 5" and "256" for a uint8_t all fail.
template <class T>
bool read_decimal(std::string_view field, T& out) {
  if (field.empty()) return false;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
  return ec == std::errc() && end == field.data() + field.size();
}

}  // namespace

std::string_view event_kind_name(VpnEvent::Kind kind) { return kEventNames[static_cast<size_t>(kind)]; }

std::optional<VpnEvent::Kind> event_kind_from_name(std::string_view name) {
  for (size_t i = 0; i < kEventNames.size(); ++i) {
    if (kEventNames[i] == name) return static_cast<VpnEvent::Kind>(i);
  }
  return std::nullopt;
}

// One to 32 characters of lowercase letters, digits and "-"; "US-East" fails.
bool is_well_formed_region(std::string_view region) {
  if (region.empty() || region.size() > 32) return false;
  return std::all_of(region.begin(), region.end(),
                     [](char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

// Keepalives from 1 to 89 seconds arm staleness; 0 or 90 and above do not.
bool keepalive_arms_staleness(uint32_t keepalive_secs) { return keepalive_secs >= 1 && keepalive_secs <= 89; }

ConfigFailure classify_config_failure(int32_t status) {
  if (status == 401 || status == 403) return ConfigFailure::CertRejected;
  // Status 0 or below and any 5xx are retryable; anything else not 401 or 403, such as 404, is
  // terminal.
  if (status <= 0 || (status >= 500 && status <= 599)) return ConfigFailure::Retryable;
  return ConfigFailure::Terminal;
}

VpnSession VpnSession::fresh(ReconnectPolicy policy) {
  VpnSession s;
  s.policy = policy;
  // Any other policy has a budget of 0, so every budget-consuming retry fails at once.
  s.max_attempts = policy == ReconnectPolicy::Ladder ? kLadderAttempts : 0;
  return s;
}

VpnAction VpnSession::on_event(const VpnEvent& event, uint64_t now_ms) {
  Step step(*this, now_ms);
  step.run(event);
  auto& out = step.emitted();
  if (out.empty()) return VpnAction::none();
  // The rest are appended behind any actions still queued from earlier calls.
  for (size_t i = 1; i < out.size(); ++i) queued.push_back(std::move(out[i]));
  return std::move(out.front());
}

VpnAction VpnSession::next_action() {
  if (queued.empty()) return VpnAction::none();
  VpnAction front = std::move(queued.front());
  queued.pop_front();
  return front;
}

// The earliest of the pending redial, the connect deadline and the disconnect deadline, or
// nothing.
std::optional<uint64_t> VpnSession::next_tick_due_ms() const {
  std::optional<uint64_t> due;
  auto consider = [&due](std::optional<uint64_t> t) {
    if (t && (!due || *t < *due)) due = t;
  };
  if (pending) consider(pending->due_at_ms);
  consider(connect_deadline_ms);
  consider(disconnect_deadline_ms);
  return due;
}

std::string VpnSession::export_budget(uint64_t now_ms) const {
  // Format "1|attempts|backoff|now|due|consumes|region", with due 0 when no redial is pending.
  std::string out = "1|";
  out += std::to_string(attempts) + "|" + std::to_string(backoff_ms) + "|" + std::to_string(now_ms) + "|";
  out += std::to_string(pending ? pending->due_at_ms : 0) + "|";
  out += (pending && pending->consumes_budget) ? "1|" : "0|";
  out += region.value_or("");
  return out;
}

void VpnSession::seed_budget(std::string_view text, uint64_t now_ms) {
  // Only a fresh session, still Idle in generation 0, is seeded.
  if (generation != 0 || state != VpnState::Idle) return;
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    const size_t bar = text.find('|', start);
    fields.push_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  // Fewer than six fields or another leading tag leaves the session as it is.
  if (fields.size() < 6 || fields[0] != "1") return;
  uint32_t seed_attempts = 0;
  uint64_t seed_backoff = 0, exported_at = 0, due = 0;
  uint8_t consumes = 0;
  if (!read_decimal(fields[1], seed_attempts) || !read_decimal(fields[2], seed_backoff) ||
      !read_decimal(fields[3], exported_at) || !read_decimal(fields[4], due) || !read_decimal(fields[5], consumes)) {
    return;
  }
  if (exported_at > now_ms) return;  // exported in another boot: the times mean nothing here
  // Attempts are capped at this session's budget and backoff is clamped between the initial and
  // maximum values.
  attempts = std::min(seed_attempts, max_attempts);
  backoff_ms = std::clamp(seed_backoff, kInitialBackoffMs, kMaxBackoffMs);
  // Without a pending redial only the budget is restored.
  if (due == 0) return;
  if (fields.size() < 7 || !is_well_formed_region(fields[6])) return;
  region = std::string(fields[6]);
  state = VpnState::Connecting;
  // The due time is capped at now + kMaxBackoffMs, so a seeded redial never waits longer than the
  // maximum backoff.
  pending = PendingDial{std::min(due, sat_add(now_ms, kMaxBackoffMs)), consumes != 0};
}

}  // namespace norvale::vpnsm
