// The VPN session state machine: everything about the life of one WireGuard session — when to
// fetch a configuration, bring the tunnel up or down, let DNS protection step aside and come back,
// how often and how late a lost tunnel is redialled, when a connect or disconnect took too long,
// when a silent tunnel counts as dead and when the session gives up.
// Pure: no thread, timer, clock or I/O. Each step is given the caller's boot-clock time in
// milliseconds and one event; it changes the record and returns actions. The whole state is the
// record `VpnSession` (its JSON form lives in vpnsm_json.h). Additions of a delay to a time
// saturate at 2^64 - 1; subtractions of times stop at 0. Every event is accepted: input that makes
// no sense is absorbed by the rules (ignored as stale, or ended with a terminal reason).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace norvale::vpnsm {

enum class VpnState : uint8_t { Idle, Connecting, Connected, Switching, Disconnecting, Failed };

enum class ReconnectPolicy : uint8_t {
  Ladder,           // up to 5 budget redials with back-off
  DnsFallbackOnly,  // no budget: the first failure that would redial ends the session
};

struct TerminalReason {
  enum class Kind : uint8_t {
    CertRejected,              // the server refused the device's certificate twice
    ServerRefused,             // a configuration request was refused with `status`
    ZeroDnsServers,            // the configuration has no DNS servers
    IncompleteConfig,          // the configuration has no endpoint
    ReconnectBudgetExhausted,  // no redial left
    Revoked,                   // the session was revoked
    NoRegion,                  // no usable region
  };
  Kind kind = Kind::CertRejected;
  int32_t status = 0;  // the HTTP status of ServerRefused; 0 for every other kind

  static TerminalReason of(Kind k) { return {k, 0}; }
  static TerminalReason server_refused(int32_t status) { return {Kind::ServerRefused, status}; }
  bool operator==(const TerminalReason&) const = default;
};

// One output of a step. Fields a kind does not carry stay at their defaults, so that two equal
// actions compare equal.
struct VpnAction {
  enum class Kind : uint8_t {
    FetchConfig,           // obtain a configuration for `region`; answer config_fetched/failed
    BringUpTunnel,         // start the tunnel; report tunnel_up or tunnel_down
    TearDownTunnel,        // stop the tunnel
    ResumeDnsProtection,   // put DNS protection back
    SuspendDnsProtection,  // DNS protection may step aside for the tunnel
    ScheduleRetry,         // send "tick" after `delay_ms`
    AwaitNetwork,          // send network_changed once the network is usable
    ReportTerminal,        // the session ended with `reason` (NoRegion while up: a refused region)
    None,                  // nothing: the queue is empty
  };
  Kind kind = Kind::None;
  uint64_t generation = 0;  // every kind but None
  std::string region;       // FetchConfig
  uint64_t delay_ms = 0;    // ScheduleRetry
  TerminalReason reason;    // ReportTerminal

  static VpnAction none() { return {}; }
  static VpnAction plain(Kind k, uint64_t generation) { return {k, generation, {}, 0, {}}; }
  static VpnAction fetch_config(uint64_t generation, std::string region) {
    return {Kind::FetchConfig, generation, std::move(region), 0, {}};
  }
  static VpnAction schedule_retry(uint64_t generation, uint64_t delay_ms) {
    return {Kind::ScheduleRetry, generation, {}, delay_ms, {}};
  }
  static VpnAction report_terminal(uint64_t generation, TerminalReason reason) {
    return {Kind::ReportTerminal, generation, {}, 0, reason};
  }
  bool operator==(const VpnAction&) const = default;
};

struct VpnEvent {
  enum class Kind : uint8_t {
    UserConnect,        // region
    UserDisconnect,
    SwitchRegion,       // region
    ConfigFetched,      // generation, keepalive_secs, has_dns_servers, has_endpoint
    ConfigFailed,       // generation, status
    TunnelUp,           // generation
    TunnelDown,         // generation, expected
    HandshakeEvidence,  // generation, handshake_stamp, cadence_ms, rx_progress
    NetworkChanged,     // validated
    Revoked,
    Tick,
  };
  Kind kind = Kind::Tick;
  std::string region{};
  uint64_t generation = 0;
  uint32_t keepalive_secs = 0;
  bool has_dns_servers = false;
  bool has_endpoint = false;
  int32_t status = 0;  // an HTTP status, or <= 0 for a failure without one
  bool expected = false;
  std::optional<uint64_t> handshake_stamp{};
  uint64_t cadence_ms = 0;
  bool rx_progress = false;
  bool validated = false;
};

// The event's name in a request ("user_connect", …) and back; nothing for an unknown name.
std::string_view event_kind_name(VpnEvent::Kind kind);
std::optional<VpnEvent::Kind> event_kind_from_name(std::string_view name);

struct PendingDial {
  uint64_t due_at_ms = 0;
  bool consumes_budget = false;  // counts against max_attempts and waits for a validated network
  bool operator==(const PendingDial&) const = default;
};

inline constexpr uint64_t kConnectDeadlineMs = 90'000;  // also the staleness suppression window
inline constexpr uint64_t kDisconnectDeadlineMs = 10'000;
inline constexpr uint64_t kSwitchRedialMs = 600;
inline constexpr uint64_t kInitialBackoffMs = 30'000;
inline constexpr uint64_t kMaxBackoffMs = 600'000;  // also the latest due time a seed accepts
inline constexpr uint64_t kCertRetryMs = 2'000;
inline constexpr uint64_t kStaleHandshakeMs = 180'000;
inline constexpr uint32_t kStaleStreakLimit = 2;
inline constexpr uint64_t kDefaultEvidenceWindowMs = 60'000;
inline constexpr uint32_t kLadderAttempts = 5;

struct VpnSession {
  VpnState state = VpnState::Idle;
  ReconnectPolicy policy = ReconnectPolicy::Ladder;
  uint32_t max_attempts = kLadderAttempts;  // budget-consuming redials a connect may start
  uint64_t generation = 0;                  // current connect attempt; events of others are stale
  std::optional<std::string> region;        // of the current or last connect, re-used by redials
  bool dns_suspended = false;               // DNS protection stepped aside and is owed a resume
  uint32_t attempts = 0;                    // budget redials started since the last reset
  uint64_t backoff_ms = kInitialBackoffMs;  // delay of the next budget redial
  std::optional<PendingDial> pending;       // the scheduled redial
  bool awaiting_network = false;            // a due redial waits for a validated network
  bool network_validated = true;            // the last network report said the path is usable
  std::optional<uint64_t> connect_deadline_ms;
  std::optional<uint64_t> disconnect_deadline_ms;
  std::optional<uint64_t> connected_at_ms;
  uint32_t stale_streak = 0;  // consecutive stale handshake observations
  std::optional<uint64_t> last_evidence_ms;
  std::optional<uint64_t> handshake_stamp;       // last stamp the tunnel reported
  std::optional<uint64_t> handshake_seen_at_ms;  // when that stamp was last seen new
  std::optional<uint64_t> suppress_arm_until_ms;  // staleness is not judged before this
  bool handshake_arm_supported = false;           // the keepalive allows staleness judgement
  bool cert_retry_used = false;                   // the one certificate retry of this connect
  std::optional<uint64_t> last_event_ms;          // for the clock guard
  std::optional<uint64_t> last_armed_due;         // due time last announced with ScheduleRetry
  std::deque<VpnAction> queued;                   // emitted, not yet handed out; front first

  // A session that has seen no event: Ladder allows 5 budget redials, DnsFallbackOnly none.
  static VpnSession fresh(ReconnectPolicy policy);

  // One step: returns the first action it emitted (None when it emitted nothing) and appends
  // the others, in order, to `queued`.
  VpnAction on_event(const VpnEvent& event, uint64_t now_ms);
  // Removes and returns the front of `queued`; None when it is empty.
  VpnAction next_action();
  // The earliest of the pending redial, the connect deadline and the disconnect deadline.
  std::optional<uint64_t> next_tick_due_ms() const;

  // Carries the retry budget over into a fresh session: "1|attempts|backoff|now|due|consumes|region".
  std::string export_budget(uint64_t now_ms) const;
  // Acts only on a fresh session (generation 0, Idle); a text it cannot use, or one exported
  // later than now, leaves the session untouched. Emits nothing: the next "tick" fires the redial.
  void seed_budget(std::string_view text, uint64_t now_ms);

  bool operator==(const VpnSession&) const = default;
};

// 1 to 32 bytes, each "-", "0"–"9" or "a"–"z".
bool is_well_formed_region(std::string_view region);

// True when a keepalive lets a silent tunnel be judged stale (1 to 89 seconds).
bool keepalive_arms_staleness(uint32_t keepalive_secs);

enum class ConfigFailure : uint8_t {
  CertRejected,  // 401, 403
  Retryable,     // <= 0 (no HTTP answer) and 500 to 599
  Terminal,      // anything else: ServerRefused with the status
};
ConfigFailure classify_config_failure(int32_t status);

}  // namespace norvale::vpnsm
