/*
 * Drives the VpnSession state machine through scripted and random event sequences and checks both
 * the actions it emits and the session fields it leaves behind. Small helpers build events and
 * expected actions, and step() feeds one event through on_event, then drains next_action until
 * None, as a caller would. Each scenario is a list of Steps: a clock time, an event, the exact
 * ordered actions wanted and an optional field check. Each scenario is replayed on a fresh session
 * with its reconnect policy. Separate tests cover the split between the returned and queued
 * actions, saturation at the end of the uint64 clock, budget export and seeding, and long random
 * runs that check invariants and a JSON round trip.
 */
#include "vpnsm.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "json_text.h"
#include "vpnsm_json.h"

namespace norvale::vpnsm {
namespace {

using A = VpnAction;
using AK = VpnAction::Kind;
using EK = VpnEvent::Kind;
using R = TerminalReason;
using RK = TerminalReason::Kind;
using Actions = std::vector<VpnAction>;

// Largest representable clock time; tests place events near it to show that deadline and due-time
// additions saturate here instead of wrapping to small values.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// ---- events ----
VpnEvent ev(EK k) { return VpnEvent{.kind = k}; }
// Only kind and region are set; every other event field keeps its default.
VpnEvent connect(std::string region) { return VpnEvent{.kind = EK::UserConnect, .region = std::move(region)}; }
VpnEvent switch_to(std::string region) { return VpnEvent{.kind = EK::SwitchRegion, .region = std::move(region)}; }
// The defaults describe a usable configuration with a 25 s keepalive, DNS servers and an endpoint.
// Scenarios clear one flag to get IncompleteConfig or ZeroDnsServers, or pass keepalive 0 or 90 to
// leave handshake arming unsupported.
VpnEvent fetched(uint64_t g, uint32_t keepalive = 25, bool dns = true, bool endpoint = true) {
  return VpnEvent{.kind = EK::ConfigFetched, .generation = g, .keepalive_secs = keepalive,
                  .has_dns_servers = dns, .has_endpoint = endpoint};
}
// Status is signed so that -1 can be sent alongside HTTP-like codes such as 401, 404 and 503.
VpnEvent failed(uint64_t g, int32_t status) {
  return VpnEvent{.kind = EK::ConfigFailed, .generation = g, .status = status};
}
VpnEvent up(uint64_t g) { return VpnEvent{.kind = EK::TunnelUp, .generation = g}; }
VpnEvent down(uint64_t g, bool expected) {
  return VpnEvent{.kind = EK::TunnelDown, .generation = g, .expected = expected};
}
// Stamp is optional so that evidence without a handshake stamp can be produced; rx marks traffic
// through the tunnel, which the scenarios show keeps the tunnel from being judged stale.
VpnEvent evidence(uint64_t g, std::optional<uint64_t> stamp, uint64_t cadence, bool rx = false) {
  return VpnEvent{.kind = EK::HandshakeEvidence, .generation = g, .handshake_stamp = stamp, .cadence_ms = cadence,
                  .rx_progress = rx};
}
VpnEvent net(bool validated) { return VpnEvent{.kind = EK::NetworkChanged, .validated = validated}; }
VpnEvent tick() { return ev(EK::Tick); }

// ---- actions ----
A fetch(uint64_t g, std::string region = "de-1") { return A::fetch_config(g, std::move(region)); }
// The delay is relative to the step's now; the random test checks that it equals the session's
// next tick due time minus now, or 0 once that time has passed.
A retry(uint64_t g, uint64_t delay) { return A::schedule_retry(g, delay); }
A teardown(uint64_t g) { return A::plain(AK::TearDownTunnel, g); }
A bringup(uint64_t g) { return A::plain(AK::BringUpTunnel, g); }
A suspend(uint64_t g) { return A::plain(AK::SuspendDnsProtection, g); }
A resume(uint64_t g) { return A::plain(AK::ResumeDnsProtection, g); }
A await_net(uint64_t g) { return A::plain(AK::AwaitNetwork, g); }
// Builds a terminal report from a reason kind alone; the 404 scenario uses R::server_refused
// instead, because that reason carries the status.
A terminal(uint64_t g, RK k) { return A::report_terminal(g, R::of(k)); }

// Renders each action as JSON text, so a failed comparison prints both lists readably.
std::string show(const Actions& actions) {
  std::string out = "[";
  for (const auto& a : actions) out += vpnsm_json::serialize(a).dump() + " ";
  return out + "]";
}

// One step and the drain that follows it, as the policy command does: None is not listed.
Actions step(VpnSession& s, const VpnEvent& e, uint64_t now) {
  // on_event returns the first action and queues the rest; next_action hands them out until it
  // returns None. An empty result therefore means on_event itself returned None.
  Actions out;
  for (A a = s.on_event(e, now); a.kind != AK::None; a = s.next_action()) out.push_back(a);
  return out;
}

// One scripted event: now is the clock passed to on_event, want is the full ordered action list
// after draining, and check runs on the session afterwards when set.
struct Step {
  uint64_t now;
  VpnEvent event;
  Actions want;
  std::function<void(const VpnSession&)> check = nullptr;
};
using Steps = std::vector<Step>;

// The left operand is taken by value and appended to, so concatenating a shared prefix such as
// connected() never changes the prefix.
Steps operator+(Steps a, const Steps& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Connect to de-1 at 1,000, configuration (keepalive 25 s) at 2,000, tunnel up at 3,000:
// generation 1, Connected, DNS protection suspended.
Steps connected() {
  // The 90,000 ms retry scheduled with the fetch is the connect deadline: 1,000 + 90,000 = 91,000.
  // The configuration then suspends DNS protection and brings up the tunnel, and tunnel up emits
  // nothing.
  return {{1'000, connect("de-1"), {fetch(1), retry(1, 90'000)},
           [](const VpnSession& s) { EXPECT_EQ(s.connect_deadline_ms, 91'000u); }},
          {2'000, fetched(1), {suspend(1), bringup(1)}},
          {3'000, up(1), {}, [](const VpnSession& s) {
             EXPECT_EQ(s.state, VpnState::Connected);
             EXPECT_EQ(s.last_armed_due, std::nullopt);
             // Arming is supported because the 25 s keepalive lies inside the 1..89 s range that
             // the keepalive scenario exercises.
             EXPECT_TRUE(s.handshake_arm_supported);
           }}};
}

// A budget redial fails with 503 at `now` and fires at its due time.
Steps failed_redial(uint64_t g, uint64_t now, uint64_t delay) {
  // A 503 schedules the given back-off. When the tick at its due time fires, the redial runs under
  // the next generation and comes with a fresh 90,000 ms connect deadline.
  return {{now, failed(g, 503), {retry(g, delay)}},
          {now + delay, tick(), {fetch(g + 1), retry(g + 1, 90'000)}}};
}

// Five failed redials with back-off doubling from 30 s to 480 s, then a sixth 503 ends the
// session. Each failure comes 1,000 ms after the previous redial: connect at 0, 503 at 1,000, tick
// at 31,000, 503 at 32,000, tick at 92,000, and so on.
Steps ladder_to_exhaustion() {
  Steps steps = {{0, connect("de-1"), {fetch(1), retry(1, 90'000)}}};
  uint64_t now = 1'000;
  uint64_t g = 1;
  for (uint64_t delay : {30'000, 60'000, 120'000, 240'000, 480'000}) {
    steps = steps + failed_redial(g, now, delay);
    now += delay + 1'000;
    ++g;
  }
  // By now generation 6 is in flight and all five budgeted redials have been counted, so this
  // retryable failure reports exhaustion instead of scheduling another retry.
  steps.push_back({now, failed(g, 503), {terminal(g, RK::ReconnectBudgetExhausted)},
                   [](const VpnSession& s) {
                     EXPECT_EQ(s.state, VpnState::Failed);
                     EXPECT_EQ(s.attempts, 5u);
                   }});
  return steps;
}

// Evidence with stamp 7 every 25 s from 28,000 on: the stamp is first seen at 28,000, so it turns
// stale after 208,000; `rx` marks traffic through the tunnel.
Steps evidence_every_25s(uint64_t until, bool rx) {
  Steps steps;
  // With until = 203,000 this yields 8 steps: 28,000, 53,000, …, 203,000. All of them are fresh,
  // because 203,000 is less than 180,000 after the first sighting at 28,000.
  for (uint64_t now = 28'000; now <= until; now += 25'000) steps.push_back({now, evidence(1, 7, 25'000, rx), {}});
  return steps;
}

// Returns a check that compares the session's stale streak with n, for use as a Step's check.
auto streak_is(uint32_t n) {
  return [n](const VpnSession& s) { EXPECT_EQ(s.stale_streak, n); };
}
auto state_is(VpnState st) {
  return [st](const VpnSession& s) { EXPECT_EQ(s.state, st); };
}

// A named scripted run; policy picks the session's reconnect behaviour, for example
// DnsFallbackOnly ends at the first retryable failure.
struct Scenario {
  const char* name;
  ReconnectPolicy policy;
  Steps steps;
};

std::vector<Scenario> scenarios() {
  // Evidence at 228,000 is the first observation past 208,000, so the streak becomes 1. At 253,000
  // the second stale observation tears down generation 1, resumes DNS under generation 2 and
  // schedules a 30,000 ms redial due at 283,000.
  Steps same_stamp_stale = connected() + evidence_every_25s(203'000, false);
  same_stamp_stale.push_back({228'000, evidence(1, 7, 25'000), {}, streak_is(1)});
  same_stamp_stale.push_back({253'000, evidence(1, 7, 25'000), {teardown(1), resume(2), retry(2, 30'000)},
                              [](const VpnSession& s) {
                                EXPECT_EQ(s.state, VpnState::Connecting);
                                EXPECT_EQ(s.stale_streak, 0u);
                                EXPECT_EQ(s.pending, (PendingDial{283'000, true}));
                              }});
  // The evidence after 228,000 arrives 60,001 ms later, at 288,001. The stamp's first-seen time
  // restarts there, so 313,001 is only 25,000 ms old and the streak stays 0.
  Steps gap_restarts = connected() + evidence_every_25s(203'000, false);
  gap_restarts.push_back({228'000, evidence(1, 7, 25'000), {}, streak_is(1)});
  gap_restarts.push_back({288'001, evidence(1, 7, 25'000), {}, [](const VpnSession& s) {
                            EXPECT_EQ(s.stale_streak, 0u);
                            EXPECT_EQ(s.handshake_seen_at_ms, 288'001u);
                          }});
  gap_restarts.push_back({313'001, evidence(1, 7, 25'000), {}, streak_is(0)});

  // Scenarios are listed in the order they are replayed; each starts from a fresh session, so none
  // depends on another.
  return {
      {"worked connect", ReconnectPolicy::Ladder, connected()},
      {"empty region fails without a fetch", ReconnectPolicy::Ladder,
       {{1'000, connect(""), {terminal(0, RK::NoRegion)}, state_is(VpnState::Failed)}}},
      {"33-byte region fails", ReconnectPolicy::Ladder,
       {{1'000, connect(std::string(33, 'a')), {terminal(0, RK::NoRegion)}, state_is(VpnState::Failed)}}},
      {"upper-case region fails", ReconnectPolicy::Ladder,
       {{1'000, connect("De-1"), {terminal(0, RK::NoRegion)}, state_is(VpnState::Failed)}}},
      {"bad region while connected only reports", ReconnectPolicy::Ladder,
       connected() + Steps{{4'000, switch_to("BAD"), {terminal(1, RK::NoRegion)}, [](const VpnSession& s) {
                              // An ill-formed region while connected only emits a terminal report
                              // under the current generation. State, DNS suspension and the old
                              // region are all left as they were.
                              EXPECT_EQ(s.state, VpnState::Connected);
                              EXPECT_TRUE(s.dns_suspended);
                              EXPECT_EQ(s.region, "de-1");
                            }}}},
      {"keepalive outside 1..89 s cannot judge staleness", ReconnectPolicy::Ladder,
       {{1'000, connect("de-1"), {fetch(1), retry(1, 90'000)}},
        {2'000, fetched(1, 90), {suspend(1), bringup(1)},
         [](const VpnSession& s) { EXPECT_FALSE(s.handshake_arm_supported); }},
        {2'500, fetched(1, 0), {bringup(1)}, [](const VpnSession& s) { EXPECT_FALSE(s.handshake_arm_supported); }}}},
      {"configuration without endpoint or DNS servers", ReconnectPolicy::Ladder,
       {{1'000, connect("de-1"), {fetch(1), retry(1, 90'000)}},
        {2'000, fetched(1, 25, true, false), {terminal(1, RK::IncompleteConfig)}},
        {3'000, connect("de-1"), {fetch(2), retry(2, 90'000)}},
        {4'000, fetched(2, 25, false, true), {terminal(2, RK::ZeroDnsServers)}}}},
      {"certificate retry once, then rejected", ReconnectPolicy::Ladder,
       {{1'000, connect("de-1"), {fetch(1), retry(1, 90'000)}},
        {2'000, failed(1, 401), {retry(1, 2'000)}, [](const VpnSession& s) {
           // A 401 uses the one certificate retry with a 2,000 ms delay and drops the connect
           // deadline. The tick at 4,000 redials and counts attempt 1, and the following 403 ends
           // the session as CertRejected.
           EXPECT_TRUE(s.cert_retry_used);
           EXPECT_EQ(s.connect_deadline_ms, std::nullopt);
         }},
        {4'000, tick(), {fetch(2), retry(2, 90'000)}, [](const VpnSession& s) { EXPECT_EQ(s.attempts, 1u); }},
        {5'000, failed(2, 403), {terminal(2, RK::CertRejected)}}}},
      {"404 is refused for good", ReconnectPolicy::Ladder,
       {{1'000, connect("de-1"), {fetch(1), retry(1, 90'000)}},
        {2'000, failed(1, 404), {A::report_terminal(1, R::server_refused(404))}}}},
      {"-1 and 502 redial with back-off", ReconnectPolicy::Ladder,
       {{1'000, connect("de-1"), {fetch(1), retry(1, 90'000)}},
        {2'000, failed(1, -1), {retry(1, 30'000)}, [](const VpnSession& s) {
           // Due is 2,000 + 30,000 = 32,000 and the back-off has already doubled for the next
           // failure, which the 502 at 33,000 uses. The failure itself spends no budget; the
           // redial tick does.
           EXPECT_EQ(s.pending, (PendingDial{32'000, true}));
           EXPECT_EQ(s.backoff_ms, 60'000u);
           EXPECT_EQ(s.attempts, 0u);
         }},
        {32'000, tick(), {fetch(2), retry(2, 90'000)}},
        {33'000, failed(2, 502), {retry(2, 60'000)}}}},
      {"stale and wrong-state answers are ignored", ReconnectPolicy::Ladder,
       {{1'000, connect("de-1"), {fetch(1), retry(1, 90'000)}},
        {2'000, failed(0, 404), {}},
        {2'100, fetched(2), {}},
        {2'200, up(7), {}},
        {2'300, evidence(1, 5, 0), {}, state_is(VpnState::Connecting)}}},
      {"fallback-only ends at the first retryable failure", ReconnectPolicy::DnsFallbackOnly,
       {{1'000, connect("de-1"), {fetch(1), retry(1, 90'000)}},
        {2'000, failed(1, 503), {terminal(1, RK::ReconnectBudgetExhausted)}}}},
      {"fallback-only certificate retry ends when it fires", ReconnectPolicy::DnsFallbackOnly,
       {{1'000, connect("de-1"), {fetch(1), retry(1, 90'000)}},
        {2'000, failed(1, 401), {retry(1, 2'000)}},
        {4'000, tick(), {terminal(1, RK::ReconnectBudgetExhausted)}}}},
      {"back-off 30/60/120/240/480 s, then budget exhausted", ReconnectPolicy::Ladder, ladder_to_exhaustion()},
      {"tunnel_down of any generation completes a disconnect", ReconnectPolicy::Ladder,
       connected() + Steps{{4'000, ev(EK::UserDisconnect), {teardown(2), resume(2), retry(2, 10'000)},
                            [](const VpnSession& s) {
                              // The disconnect moves to generation 2, tears down and resumes under
                              // it, and the 10,000 ms retry is the disconnect deadline at 14,000,
                              // as the next scenario confirms.
                              EXPECT_EQ(s.state, VpnState::Disconnecting);
                              EXPECT_EQ(s.region, std::nullopt);
                            }},
                           {5'000, down(99, false), {}, [](const VpnSession& s) {
                              // The tunnel-down carries generation 99, yet it still completes the
                              // disconnect and clears both the deadline and the armed due time.
                              EXPECT_EQ(s.state, VpnState::Idle);
                              EXPECT_EQ(s.disconnect_deadline_ms, std::nullopt);
                              EXPECT_EQ(s.last_armed_due, std::nullopt);
                            }}}},
      {"disconnect ends at its deadline", ReconnectPolicy::Ladder,
       connected() + Steps{{4'000, ev(EK::UserDisconnect), {teardown(2), resume(2), retry(2, 10'000)}},
                           {13'999, tick(), {retry(2, 1)}, state_is(VpnState::Disconnecting)},
                           {14'000, tick(), {}, state_is(VpnState::Idle)}}},
      {"disconnect while idle changes only the generation", ReconnectPolicy::Ladder,
       {{1'000, ev(EK::UserDisconnect), {}, [](const VpnSession& s) {
          // Idle has nothing to tear down, so no action is emitted; only the generation moves from
          // 0 to 1.
          EXPECT_EQ(s.state, VpnState::Idle);
          EXPECT_EQ(s.generation, 1u);
        }}}},
      {"old tunnel_down while connected changes nothing", ReconnectPolicy::Ladder,
       connected() + Steps{{4'000, down(0, false), {}, state_is(VpnState::Connected)}}},
      {"expected tunnel_down without a redial goes idle", ReconnectPolicy::Ladder,
       connected() + Steps{{4'000, down(1, true), {resume(1)}, state_is(VpnState::Idle)}}},
      {"unexpected tunnel_down redials", ReconnectPolicy::Ladder,
       connected() + Steps{{4'000, down(1, false), {resume(2), retry(2, 30'000)}, state_is(VpnState::Connecting)}}},
      {"connect deadline tears down the old generation and redials under the next", ReconnectPolicy::Ladder,
       {{1'000, connect("de-1"), {fetch(1), retry(1, 90'000)}},
        {2'000, fetched(1), {suspend(1), bringup(1)}},
        {90'999, tick(), {retry(1, 1)}},
        {91'000, tick(), {teardown(1), resume(2), retry(2, 30'000)}, [](const VpnSession& s) {
           // The deadline is 1,000 + 90,000 = 91,000. The tick at 90,999 only re-announces it with
           // 1 ms left, while the tick at 91,000 abandons generation 1 and redials under 2 without
           // a connect deadline until that dial's fetch.
           EXPECT_EQ(s.generation, 2u);
           EXPECT_EQ(s.connect_deadline_ms, std::nullopt);
         }}}},
      {"a tick re-announces a pending redial; other events do not", ReconnectPolicy::Ladder,
       {{1'000, connect("de-1"), {fetch(1), retry(1, 90'000)}},
        {2'000, failed(1, 503), {retry(1, 30'000)}},
        {10'000, tick(), {retry(1, 22'000)}},
        {11'000, net(true), {}}}},
      {"an invalid network holds a due redial until it is validated", ReconnectPolicy::Ladder,
       {{1'000, connect("de-1"), {fetch(1), retry(1, 90'000)}},
        {2'000, failed(1, 503), {retry(1, 30'000)}},
        {3'000, net(false), {}},
        {32'000, tick(), {await_net(1)}, [](const VpnSession& s) { EXPECT_TRUE(s.awaiting_network); }},
        {40'000, tick(), {}},
        {50'000, net(true), {fetch(2), retry(2, 90'000)}, [](const VpnSession& s) {
           // Validation releases the held redial at once; it runs under generation 2 and spends
           // the first budgeted attempt.
           EXPECT_FALSE(s.awaiting_network);
           EXPECT_EQ(s.attempts, 1u);
         }}}},
      {"switching regions redials without budget and keeps DNS suspended", ReconnectPolicy::Ladder,
       connected() + Steps{{4'000, switch_to("us"), {teardown(2), retry(2, 600)},
                            [](const VpnSession& s) { EXPECT_EQ(s.state, VpnState::Switching); }},
                           {4'500, down(2, true), {retry(2, 600)}},
                           {5'100, tick(), {fetch(3, "us"), retry(3, 90'000)},
                            [](const VpnSession& s) { EXPECT_EQ(s.attempts, 0u); }},
                           {6'000, fetched(3), {bringup(3)}},
                           {7'000, up(3), {}, state_is(VpnState::Connected)}}},
      {"revocation ends the session; a new connect restarts it", ReconnectPolicy::Ladder,
       connected() + Steps{{4'000, ev(EK::Revoked), {teardown(2), resume(2), terminal(2, RK::Revoked)},
                            [](const VpnSession& s) {
                              // Revocation tears down and resumes DNS under a new generation
                              // before the terminal report. A repeated revocation and a tick
                              // change nothing, while a connect with a well-formed region starts
                              // over at generation 3.
                              EXPECT_EQ(s.state, VpnState::Failed);
                              EXPECT_EQ(s.region, std::nullopt);
                            }},
                           {5'000, ev(EK::Revoked), {}},
                           {6'000, tick(), {}, state_is(VpnState::Failed)},
                           {7'000, connect("us"), {fetch(3, "us"), retry(3, 90'000)}}}},
      {"same stamp: first stale observation keeps the tunnel, second redials", ReconnectPolicy::Ladder,
       same_stamp_stale},
      {"traffic through the tunnel is never stale", ReconnectPolicy::Ladder,
       connected() + evidence_every_25s(400'000, true)},
      {"an evidence gap restarts the count", ReconnectPolicy::Ladder, gap_restarts},
      {"180,000 ms is fresh, 180,001 ms is stale", ReconnectPolicy::Ladder,
       connected() + Steps{{10'000, evidence(1, 7, 200'000), {}},
                           {190'000, evidence(1, 7, 200'000), {}, streak_is(0)},
                           {190'001, evidence(1, 7, 200'000), {}, streak_is(1)}}},
      {"a clock step back suppresses judgement for 90 s", ReconnectPolicy::Ladder,
       connected() + Steps{{10'000, evidence(1, 7, 200'000), {}},
                           {200'000, evidence(1, 7, 200'000), {}, streak_is(1)},
                           {150'000, tick(), {}, [](const VpnSession& s) {
                              // The tick at 150,000 is earlier than the previous step's 200,000.
                              // The streak and last evidence are cleared, the stamp counts as
                              // first seen at 150,000, and judgement is suppressed until 150,000 +
                              // 90,000 = 240,000. At 400,000 the stamp is 250,000 ms old and stale
                              // again.
                              EXPECT_EQ(s.stale_streak, 0u);
                              EXPECT_EQ(s.last_evidence_ms, std::nullopt);
                              EXPECT_EQ(s.handshake_seen_at_ms, 150'000u);
                              EXPECT_EQ(s.suppress_arm_until_ms, 240'000u);
                            }},
                           {239'999, evidence(1, 7, 200'000), {}, streak_is(0)},
                           {400'000, evidence(1, 7, 200'000), {}, streak_is(1)}}},
  };
}

// Every scenario runs on its own fresh session; the traces name the scenario, step index, event
// kind and time, so a failure points at one step.
TEST(VpnSessionMachine, EventSequences) {
  for (const auto& sc : scenarios()) {
    SCOPED_TRACE(sc.name);
    VpnSession s = VpnSession::fresh(sc.policy);
    for (size_t i = 0; i < sc.steps.size(); ++i) {
      const Step& st = sc.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + " (" + std::string(event_kind_name(st.event.kind)) + " at " +
                   std::to_string(st.now) + ")");
      const Actions got = step(s, st.event, st.now);
      EXPECT_EQ(got, st.want) << "got " << show(got) << "\nwant " << show(st.want);
      // step() drains to None, so anything left queued would be an action that a caller never
      // receives.
      EXPECT_TRUE(s.queued.empty());
      if (st.check) st.check(s);
    }
  }
}

// Of connect's two actions only the fetch is returned and the retry is queued. next_tick_due_ms
// already reports the 91,000 deadline. A later tick re-announces it as 91,000 − 2,000 = 89,000.
TEST(VpnSessionMachine, FirstActionIsReturnedAndTheRestQueued) {
  VpnSession s = VpnSession::fresh(ReconnectPolicy::Ladder);
  EXPECT_EQ(s.on_event(connect("de-1"), 1'000), fetch(1));
  ASSERT_EQ(s.queued.size(), 1u);
  EXPECT_EQ(s.next_tick_due_ms(), 91'000u);
  EXPECT_EQ(s.next_action(), retry(1, 90'000));
  EXPECT_EQ(s.next_action(), A::none());
  EXPECT_EQ(s.on_event(tick(), 2'000), retry(1, 89'000));  // nothing else emitted: the queue stays empty
  EXPECT_TRUE(s.queued.empty());
}

// Connect at kMax − 100,000 still fits its 90,000 deadline. The 503 at kMax − 20,000 would be due
// 30,000 later, so the due time saturates at kMax and the delay reports the 20,000 that remain. At
// kMax the redial's deadline also saturates, so its retry delay is 0.
TEST(VpnSessionMachine, TimesSaturateAtTheEndOfTheClock) {
  VpnSession s = VpnSession::fresh(ReconnectPolicy::Ladder);
  EXPECT_EQ(step(s, connect("de-1"), kMax - 100'000), (Actions{fetch(1), retry(1, 90'000)}));
  EXPECT_EQ(step(s, failed(1, 503), kMax - 20'000), (Actions{retry(1, 20'000)}));
  EXPECT_EQ(s.pending, (PendingDial{kMax, true}));
  EXPECT_EQ(step(s, tick(), kMax), (Actions{fetch(2), retry(2, 0)}));
  EXPECT_EQ(s.connect_deadline_ms, kMax);
  // A 503 with this back-off gives the same saturated due time, so no retry is re-announced, and
  // the stored back-off is clamped to kMaxBackoffMs.
  s.backoff_ms = kMax;  // as a stored session may hold it
  EXPECT_EQ(step(s, failed(2, 503), kMax), Actions{});  // due is still the end of the clock: nothing new
  EXPECT_EQ(s.pending, (PendingDial{kMax, true}));
  EXPECT_EQ(s.backoff_ms, kMaxBackoffMs);
  // With the generation at its maximum, a disconnect must not wrap it to 0, and the 10,000 ms
  // disconnect deadline saturates at kMax.
  s.generation = kMax;
  step(s, ev(EK::UserDisconnect), kMax);
  EXPECT_EQ(s.generation, kMax);
  EXPECT_EQ(s.disconnect_deadline_ms, kMax);
}

// The export is pipe-separated: format version, attempts, back-off, export time, pending due time,
// pending flag and region. A pending dial at 50,000 with flag true therefore appears as "50000|1".
TEST(VpnSessionMachine, BudgetCarriesOverIntoAFreshSession) {
  VpnSession old = VpnSession::fresh(ReconnectPolicy::Ladder);
  old.attempts = 2;
  old.backoff_ms = 120'000;
  old.pending = PendingDial{50'000, true};
  old.region = "us";
  const std::string text = old.export_budget(40'000);
  EXPECT_EQ(text, "1|2|120000|40000|50000|1|us");

  VpnSession early = VpnSession::fresh(ReconnectPolicy::Ladder);
  early.seed_budget(text, 39'000);  // exported "later" than now: another boot
  EXPECT_EQ(early, VpnSession::fresh(ReconnectPolicy::Ladder));

  // Seeding at 45,000 is after the export time, so the budget, region and pending dial are
  // restored as Connecting without queuing anything. The tick at the due time dials under
  // generation 1 and counts attempt 3.
  VpnSession seeded = VpnSession::fresh(ReconnectPolicy::Ladder);
  seeded.seed_budget(text, 45'000);
  EXPECT_EQ(seeded.attempts, 2u);
  EXPECT_EQ(seeded.backoff_ms, 120'000u);
  EXPECT_EQ(seeded.region, "us");
  EXPECT_EQ(seeded.state, VpnState::Connecting);
  EXPECT_EQ(seeded.pending, (PendingDial{50'000, true}));
  EXPECT_TRUE(seeded.queued.empty());
  EXPECT_EQ(step(seeded, tick(), 50'000), (Actions{fetch(1, "us"), retry(1, 90'000)}));
  EXPECT_EQ(seeded.attempts, 3u);

  // An empty text seeds nothing, so the export shows the defaults: no attempts, a 30,000 ms
  // back-off, the given time, a 0 due time and flag, and an empty region.
  VpnSession blank = VpnSession::fresh(ReconnectPolicy::DnsFallbackOnly);
  blank.seed_budget("", 0);
  EXPECT_EQ(blank.export_budget(7), "1|0|30000|7|0|0|");

  struct Row {
    const char* text;
    uint32_t attempts;
    uint64_t backoff;
    std::optional<PendingDial> pending;
  };
  // Rejected texts keep the fresh defaults of 0 attempts and 30,000 ms. Accepted ones are clamped:
  // 9 attempts to 5, back-off to the 30,000..600,000 range, and a due time to 45,000 + 600,000 =
  // 645,000. An ill-formed region keeps the budget but restores no dial.
  const Row rows[] = {
      {"2|2|120000|0|50000|1|us", 0, 30'000, std::nullopt},         // unknown version
      {"1|2|120000|0|50000", 0, 30'000, std::nullopt},              // too few fields
      {"1|x|120000|0|50000|1|us", 0, 30'000, std::nullopt},         // not a number
      {"1|-1|120000|0|50000|1|us", 0, 30'000, std::nullopt},        // signed
      {"1|+2|120000|0|50000|1|us", 0, 30'000, std::nullopt},        // sign
      {"1|4294967296|120000|0|50000|1|us", 0, 30'000, std::nullopt},  // beyond 32 bits
      {"1|2|120000|0|50000|256|us", 0, 30'000, std::nullopt},       // flag beyond 8 bits
      {"1|9|1|0|0|0|", 5, 30'000, std::nullopt},                    // clamped, no redial
      {"1|1|999999999|0|50000|0|US", 1, 600'000, std::nullopt},     // bad region: budget only
      {"1|1|60000|0|99999999|0|us", 1, 60'000, PendingDial{645'000, false}},  // due capped
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    VpnSession s = VpnSession::fresh(ReconnectPolicy::Ladder);
    s.seed_budget(row.text, 45'000);
    EXPECT_EQ(s.attempts, row.attempts);
    EXPECT_EQ(s.backoff_ms, row.backoff);
    EXPECT_EQ(s.pending, row.pending);
    // The state is Connecting exactly when a pending dial was restored, and Idle otherwise.
    EXPECT_EQ(s.state, row.pending ? VpnState::Connecting : VpnState::Idle);
  }

  // A disconnect moves the generation to 1; once the session is no longer fresh, seeding leaves
  // every field unchanged.
  VpnSession used = VpnSession::fresh(ReconnectPolicy::Ladder);
  step(used, ev(EK::UserDisconnect), 1'000);  // generation 1: no longer fresh
  const VpnSession before = used;
  used.seed_budget(text, 45'000);
  EXPECT_EQ(used, before);
}

// Long random runs: every step must keep the machine's promises, whatever the order of events,
// generations and times (clock steps back and times at the end of the clock included).
TEST(VpnSessionMachine, RandomRunsKeepTheInvariants) {
  // The fixed seed makes every run reproducible, so a failing trace can be replayed.
  std::mt19937_64 rng(0x5eed);
  // Draws uniformly from 0 to n − 1.
  auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
  // Mixes well-formed regions with an empty, an upper-case and a 33-byte one, which the scenarios
  // show are refused.
  const std::vector<std::string> regions = {"de-1", "us", "", "EU", std::string(33, 'x'), "a"};
  // Covers the certificate codes, a refusal, transport-style 0 and -1, server errors, out-of-range
  // 599 and 600, and a success code.
  const int32_t statuses[] = {401, 403, 404, 0, -1, 500, 503, 599, 600, 200};

  for (int run = 0; run < 80; ++run) {
    VpnSession s = VpnSession::fresh(pick(2) ? ReconnectPolicy::Ladder : ReconnectPolicy::DnsFallbackOnly);
    // Every tenth run starts 2,000,000 ms before the end of the clock, so forward jumps reach kMax
    // and saturation is exercised.
    uint64_t now = run % 10 == 0 ? kMax - 2'000'000 : pick(1'000'000);
    bool suspended = false;  // what the caller believes, from the actions alone
    for (int i = 0; i < 300; ++i) {
      const uint64_t r = pick(20);
      if (r == 0) {
        now = pick(2) ? now / 2 : pick(1'000'000);  // clock steps back
      } else if (r < 4) {
        now = now > kMax - 700'000 ? kMax : now + pick(700'000);  // far ahead, up to the end of the clock
      } else {
        now = now > kMax - 30'000 ? kMax : now + pick(30'000);
      }
      // One event in eight carries a random generation from 0 to 3, which is usually stale; the
      // rest match the session.
      const uint64_t g = pick(8) == 0 ? pick(4) : s.generation;
      // The kind is drawn from the first eleven values of EK, and every field is filled whatever
      // the kind, so the machine must ignore the fields that do not apply.
      VpnEvent e{.kind = static_cast<EK>(pick(11))};
      e.region = regions[pick(regions.size())];
      e.generation = g;
      e.keepalive_secs = static_cast<uint32_t>(pick(120));
      e.has_dns_servers = pick(8) != 0;
      e.has_endpoint = pick(8) != 0;
      e.status = statuses[pick(std::size(statuses))];
      e.expected = pick(2);
      if (pick(3)) e.handshake_stamp = pick(4);
      // One cadence in ten is kMax, to probe overflow in staleness arithmetic.
      e.cadence_ms = pick(10) == 0 ? kMax : pick(60'000);
      e.rx_progress = pick(4) == 0;
      e.validated = pick(3) != 0;

      // The snapshot lets the checks below compare generations, states and times against the
      // values before this event.
      const VpnSession before = s;
      const Actions got = step(s, e, now);
      SCOPED_TRACE("run " + std::to_string(run) + " step " + std::to_string(i) + ": " +
                   std::string(event_kind_name(e.kind)) + " got " + show(got));

      // Generations never go back, attempts stay within max_attempts, and the back-off stays
      // within its fixed bounds after every step.
      ASSERT_TRUE(s.queued.empty());
      ASSERT_GE(s.generation, before.generation);
      ASSERT_LE(s.attempts, s.max_attempts);
      ASSERT_GE(s.backoff_ms, kInitialBackoffMs);
      ASSERT_LE(s.backoff_ms, kMaxBackoffMs);
      // A terminal state is left only by a connect with a usable region, or a disconnect.
      const bool restarts = ((e.kind == EK::UserConnect || e.kind == EK::SwitchRegion) &&
                             is_well_formed_region(e.region)) ||
                            e.kind == EK::UserDisconnect;
      if (before.state == VpnState::Failed && !restarts) {
        ASSERT_EQ(s.state, VpnState::Failed);
      }
      // A failed session never leaves DNS protection suspended.
      if (s.state == VpnState::Failed) {
        ASSERT_FALSE(s.dns_suspended);
      }
      // Times set in this step lie ahead of now: additions saturate instead of wrapping.
      auto ahead = [&](std::optional<uint64_t> was, std::optional<uint64_t> is) {
        if (is && is != was) {
          ASSERT_GE(*is, now);
        }
      };
      ahead(before.connect_deadline_ms, s.connect_deadline_ms);
      ahead(before.disconnect_deadline_ms, s.disconnect_deadline_ms);
      ahead(before.suppress_arm_until_ms, s.suppress_arm_until_ms);
      ahead(before.pending ? std::optional(before.pending->due_at_ms) : std::nullopt,
            s.pending ? std::optional(s.pending->due_at_ms) : std::nullopt);
      // No action names a generation ahead of the session, and suspend and resume alternate
      // strictly. A retry's delay matches the next tick due time, and a retry is never emitted
      // while the session awaits a network. A fetch always names a well-formed region.
      for (const auto& a : got) {
        ASSERT_LE(a.generation, s.generation);
        if (a.kind == AK::SuspendDnsProtection) {
          ASSERT_FALSE(suspended);
          suspended = true;
        } else if (a.kind == AK::ResumeDnsProtection) {
          ASSERT_TRUE(suspended);
          suspended = false;
        } else if (a.kind == AK::ScheduleRetry) {
          const auto due = s.next_tick_due_ms();
          ASSERT_TRUE(due.has_value());
          ASSERT_EQ(a.delay_ms, *due > now ? *due - now : 0);
          ASSERT_FALSE(s.awaiting_network);
        } else if (a.kind == AK::FetchConfig) {
          ASSERT_TRUE(is_well_formed_region(a.region));
        }
      }
      // The caller's view, built only from the emitted actions, must agree with the session's own
      // suspension flag.
      ASSERT_EQ(suspended, s.dns_suspended);
      // Whatever state the run reached, it survives its own storage.
      auto back = vpnsm_json::deserialize_session(*json_text::parse(vpnsm_json::serialize(s).dump()));
      ASSERT_TRUE(back.ok()) << back.error();
      ASSERT_EQ(*back, s);
    }
  }
}

}  // namespace
}  // namespace norvale::vpnsm
