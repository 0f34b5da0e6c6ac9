// The VPN kinds of the policy commands: "vpn.session" runs one step of the session machine on the
// session the caller keeps and hands back each time; "vpn.config_failure" classifies a failed
// configuration request; "vpn.guards" checks a region name and whether a keepalive lets
// staleness be judged.
#include "policy_kinds.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vpnsm.h"
#include "vpnsm_json.h"

namespace norvale::policy {
namespace {

using namespace vpnsm;

// A status outside 32 bits is no HTTP status; clamping keeps it from wrapping into one (2^32 + 401
// must not read as 401).
int32_t status_of(const Request& f) {
  return static_cast<int32_t>(std::clamp<int64_t>(f.signed_int("status"), std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// Likewise a keepalive beyond 32 bits is a long one, never the short one its low bits would make.
uint32_t keepalive_of(const Request& f) {
  return static_cast<uint32_t>(std::min<uint64_t>(f.unsigned_int("keepalive_secs"), std::numeric_limits<uint32_t>::max()));
}

// min(t, now + window), the addition saturating: t - now is computed only when t lies ahead.
uint64_t capped(uint64_t t, uint64_t now, uint64_t window) { return t > now && t - now > window ? now + window : t; }

void cap(std::optional<uint64_t>& t, uint64_t now, uint64_t window) {
  if (t) t = capped(*t, now, window);
}

// A stored session may come from another boot, or from a clock that jumped: no deadline may lie
// further ahead than a fresh one would.
void cap_stored_times(VpnSession& s, uint64_t now) {
  cap(s.disconnect_deadline_ms, now, kDisconnectDeadlineMs);
  cap(s.connect_deadline_ms, now, kConnectDeadlineMs);
  if (s.pending) s.pending->due_at_ms = capped(s.pending->due_at_ms, now, kMaxBackoffMs);
  cap(s.suppress_arm_until_ms, now, kConnectDeadlineMs);
}

ReconnectPolicy policy_from_text(std::string_view text) {
  return text == "dns_only" || text == "dns_fallback_only" ? ReconnectPolicy::DnsFallbackOnly
                                                            : ReconnectPolicy::Ladder;
}

// Every field an event may carry; the machine looks only at its kind's own.
VpnEvent read_event(VpnEvent::Kind kind, const Request& f) {
  VpnEvent ev;
  ev.kind = kind;
  ev.region = f.text("region");
  ev.generation = f.unsigned_int("generation");
  ev.keepalive_secs = keepalive_of(f);
  ev.has_dns_servers = f.boolean("has_dns_servers");
  ev.has_endpoint = f.boolean("has_endpoint");
  ev.status = status_of(f);
  ev.expected = f.boolean("expected");
  ev.handshake_stamp = f.optional_unsigned("handshake_stamp");
  ev.cadence_ms = f.unsigned_int("cadence_ms");
  ev.rx_progress = f.boolean("rx_progress");
  ev.validated = f.boolean("validated");
  return ev;
}

}  // namespace

Json vpn_session(const Request& req, const PolicySettings&) {
  static const Json kNoEvent = Json::object();
  VpnSession session;
  const Json* stored = req.raw("session");
  const uint64_t now = req.unsigned_int("now");
  if (stored == nullptr || stored->is_null()) {
    session = VpnSession::fresh(policy_from_text(req.text("policy")));
  } else {
    auto read = vpnsm_json::deserialize_session(*stored);
    if (!read) {
      Json answer = error_answer("session: " + read.error());
      answer["reset"] = true;
      return answer;
    }
    session = std::move(*read);
    cap_stored_times(session, now);
  }

  const Json* event_body = req.raw("event");
  const Request event(event_body != nullptr ? *event_body : kNoEvent);
  const std::string kind_name = event.text("kind");
  const auto kind = event_kind_from_name(kind_name);
  if (!kind) return error_answer("unknown vpn event: " + kind_name);

  Json actions = Json::array();
  actions.push_back(vpnsm_json::serialize(session.on_event(read_event(*kind, event), now)));
  // Hand out everything queued, so that the stored session never holds actions; a None met in
  // a stored queue ends the hand-out and is dropped.
  for (VpnAction a = session.next_action(); a.kind != VpnAction::Kind::None; a = session.next_action()) {
    actions.push_back(vpnsm_json::serialize(a));
  }

  Json answer = Json::object();
  answer["actions"] = std::move(actions);
  answer["attempts"] = session.attempts;
  answer["awaiting_network"] = session.awaiting_network;
  answer["dns_suspended"] = session.dns_suspended;
  answer["generation"] = session.generation;
  const auto due = session.next_tick_due_ms();
  answer["next_tick_due_ms"] = due ? Json(*due) : Json(nullptr);
  answer["state"] = std::string(vpnsm_json::state_name(session.state));
  answer["session"] = vpnsm_json::serialize(session);
  return answer;
}

Json vpn_config_failure(const Request& req, const PolicySettings&) {
  const int32_t status = status_of(req);
  Json answer = Json::object();
  switch (classify_config_failure(status)) {
    case ConfigFailure::CertRejected:
      answer["outcome"] = "cert_rejected";
      answer["reason"] = "cert_rejected";
      break;
    case ConfigFailure::Retryable:
      answer["outcome"] = "retryable";
      answer["reason"] = "";
      break;
    case ConfigFailure::Terminal:
      answer["outcome"] = "terminal";
      answer["reason"] = "server_refused";
      break;
  }
  answer["status"] = status;
  return answer;
}

Json vpn_guards(const Request& req, const PolicySettings&) {
  Json answer = Json::object();
  answer["region_ok"] = is_well_formed_region(req.text("region"));
  answer["staleness_arm_supported"] = keepalive_arms_staleness(keepalive_of(req));
  return answer;
}

}  // namespace norvale::policy
