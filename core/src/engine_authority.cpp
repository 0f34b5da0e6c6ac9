// Local-authority forwarding: names that only the network's own resolver can answer are
// learned by asking it when a filtered answer denies them.
#include <algorithm>
#include <limits>

#include "engine.h"
#include "local.h"
#include "local_authority.h"

namespace norvale {

namespace {

constexpr uint64_t kBudgetMarginMs = 150;      // a forward needs more time than this before its caller's deadline
constexpr uint64_t kAuthorityForwardMs = 1'500;  // the network's resolver gets at most this long
constexpr uint64_t kFloorVerifyMs = 1'651;     // a floor denial's forward: its own deadline is then 1,500
constexpr size_t kIndexPruneAt = 256;
constexpr uint32_t kRouterSilentAfter = 3;
constexpr uint64_t kRouterSilentMs = 60'000;
constexpr uint32_t kCappedTtl = 60;
constexpr uint64_t kAuthorityIdSalt = 0x5a5a0000;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kClassIn = 1;

uint32_t saturating_inc(uint32_t v) { return v == std::numeric_limits<uint32_t>::max() ? v : v + 1; }

// The AD flag: the upstream validated the answer, so its denial is not second-guessed.
bool authenticated(const Bytes& answer) { return answer.size() >= 4 && (answer[3] & 0x20) != 0; }

}  // namespace

bool Engine::local_authority_active() const {
  return switches_.local_authority_policy_on && switches_.protection_enabled && switches_.mode == CoreMode::DnsOnly && !portal_.passthrough &&
         !activity_.asleep && network_.path && network_.path->satisfied && !network_.path->expensive && !network_.path->dns_servers.empty();
}

bool Engine::is_block_answer(std::span<const uint8_t> answer) const { return block_log_.is_block_answer(answer); }

bool Engine::route_via_local_authority(std::vector<racer::Waiter>& waiters, const cache::CacheKey& question,
                                       Bytes query, std::optional<Bytes> held_answer, uint64_t deadline,
                                       bool speculative, bool confirm, bool from_floor, uint64_t now) {
  if (clock::elapsed(deadline, now) <= kBudgetMarginMs) {  // now + 150 >= deadline, without overflow
    telemetry_.count("local_authority.skip.budget");
    return false;
  }
  // Only the network's own resolvers can say that a name is theirs.
  if (!network_.path || network_.path->dns_servers.empty()) return false;
  std::vector<std::string> servers = network_.path->dns_servers;

  const uint64_t plain_id = plain_.next_id++;
  // The id is derived from the plain id, so replies cannot be matched by guessing the client's.
  if (query.size() >= 2) dns::set_txid(query, upstream_id(plain_id ^ kAuthorityIdSalt));

  PlainPending::Authority entry;
  entry.waiters = std::move(waiters);
  waiters.clear();
  entry.question = question;
  entry.query = query;
  entry.fingerprint = network_.fingerprint;
  entry.held_answer = std::move(held_answer);
  entry.deadline = std::min(deadline, now + kAuthorityForwardMs);
  entry.speculative = speculative;
  entry.confirm = confirm;
  entry.from_floor = from_floor;
  plain_.pending.insert_or_assign(plain_id, PlainPending{std::move(entry)});

  if (!confirm) {
    if (plain_.index.size() >= kIndexPruneAt)
      std::erase_if(plain_.index, [&](const auto& item) { return !plain_.pending.contains(item.second); });
    plain_.index.insert_or_assign(question, plain_id);
  }
  emit(EngineOut::PlainForward{std::move(servers), std::move(query), plain_id, false});
  telemetry_.count("local_authority.forward");
  return true;
}

bool Engine::verify_floor_denial(std::vector<racer::Waiter>& waiters, const Bytes& floor_query, const Bytes& reply,
                                 uint64_t now) {
  if (waiters.empty() || !local_authority_active()) return false;
  auto question = dns::parse_question(floor_query);
  if (!question || question->qclass != kClassIn || question->qtype != kTypeA) return false;
  if (!dns::is_negative_for_address(reply) || authenticated(reply)) return false;

  bool speculative = false;
  if (!local_authority_.exact(question->name)) {
    if (local_authority_.negative_recent(question->name, now)) return false;
    if (local_authority_.router_silent_until && *local_authority_.router_silent_until > now) return false;
    if (!local_authority_.under_suffix(question->name) && !local_authority_.try_take_token(now)) {
      telemetry_.count("local_authority.suppressed");
      return false;
    }
    speculative = true;
  }
  cache::CacheKey asked{question->name, kTypeA, kClassIn, dns::dnssec_ok(floor_query)};
  if (!route_via_local_authority(waiters, asked, floor_query, reply, now + kFloorVerifyMs, speculative, false, true,
                                 now))
    return false;
  telemetry_.count("local_authority.speculate.floor");
  return true;
}

void Engine::floor_served_by_authority(size_t waiter_count, std::string_view via, uint64_t now) {
  wedge_.clear_unserved();
  note_answered(now, false);
  telemetry_.count("floor_served", waiter_count);
  telemetry_.count(std::string("floor_served.") + std::string(via));
  failures_.clear_race_failures();
}

void Engine::on_authority_response(PlainPending::Authority entry, Bytes reply, uint64_t now) {
  const std::string& name = entry.question.name;
  auto stripped = dns::strip_to_answer(reply);
  if (!stripped) telemetry_.count("local_authority.reject.malformed");
  std::vector<netaddr::IpAddr> addresses;
  if (stripped) addresses = dns::answer_addresses(*stripped);
  // One public address is enough to refuse the answer: a local name has only private ones.
  const bool all_private =
      !addresses.empty() && std::all_of(addresses.begin(), addresses.end(), [](const netaddr::IpAddr& ip) {
        return netaddr::is_private_literal(ip);
      });

  // Any answer proves the resolver alive.
  local_authority_.router_timeouts = 0;
  local_authority_.router_silent_until.reset();

  if (entry.fingerprint != network_.fingerprint) {
    // Asked on another network: its answer proves nothing here.
    telemetry_.count("local_authority.stale_network");
    if (!entry.confirm) answer_waiters(entry.waiters, entry.held_answer, entry.query);
    return;
  }

  if (entry.confirm) {
    if (all_private) {
      if (local_authority_.admit(name, local_authority::Proof::Confirmed)) {
        telemetry_.count("local_authority.admit.confirmed");
        emit_admit_event("confirmed", name, now);
      }
    } else {
      local_authority_.evict(name);
      telemetry_.count("local_authority.confirm.dropped");
    }
    return;
  }

  if (!all_private) {
    telemetry_.count(addresses.empty() ? "local_authority.reject.empty" : "local_authority.reject.public");
    if (entry.speculative) {
      local_authority_.remember_negative(name, now);
    } else {
      local_authority_.evict(name);
      telemetry_.count("local_authority.evict");
    }
    if (entry.from_floor && entry.held_answer && !entry.waiters.empty())
      floor_served_by_authority(entry.waiters.size(), "public", now);
    answer_waiters(entry.waiters, entry.held_answer, entry.query);
    return;
  }

  // The network's resolver owns the name. Its answer is not cached, so a short TTL keeps
  // clients asking again soon.
  Bytes answer = std::move(*stripped);
  if (auto ttl = dns::min_ttl(answer); ttl && *ttl > kCappedTtl) dns::rewrite_ttls(answer, kCappedTtl);
  answer_waiters(entry.waiters, answer, entry.query);
  telemetry_.count("local_authority.served", entry.waiters.size());
  if (entry.from_floor && !entry.waiters.empty()) {
    floor_served_by_authority(entry.waiters.size(), "router", now);
  } else if (!entry.from_floor && !entry.held_answer) {
    wedge_.clear_unserved();
    note_answered(now, false);
  }
  if (entry.speculative) {
    if (local_authority_.admit(name, local_authority::Proof::Negative)) {
      telemetry_.count("local_authority.admit.negative");
      emit_admit_event("negative", name, now);
    }
  } else if (local_authority_.admit(name, local_authority::Proof::Portal)) {
    telemetry_.count("local_authority.admit.under_suffix");
  }
  portal_.router_alive_at = now;
}

void Engine::note_portal_host(std::string_view host) {
  const uint64_t now = read_clock();
  if (!switches_.local_authority_policy_on) {
    telemetry_.count("local_authority.portal.policy_off");
    return;
  }
  if (!network_.path) {
    telemetry_.count("local_authority.portal.no_path");
    return;
  }
  if (network_.path->expensive) {
    telemetry_.count("local_authority.portal.ignored_expensive");
    return;
  }
  const bool apple = config_.platform == Platform::Ios || config_.platform == Platform::Macos;
  if (!all_transports_failing() && (apple || network_.path->validated)) {
    telemetry_.count("local_authority.portal.ignored_healthy");
    return;
  }
  if (!local_authority_.admit_portal_host(host, now)) {
    telemetry_.count("local_authority.portal.dup");
    return;
  }
  telemetry_.count("local_authority.admit.portal");
  telemetry_.event(*delegate_, "local_authority.portal", "portal host admitted from the shell probe", now);
  emit_admit_event("portal", host, now);
}

void Engine::emit_admit_event(std::string_view kind, std::string_view name, uint64_t now) {
  std::string message = local::printable_name(name) + " (" + std::string(kind) + ")";
  delegate_->emit_event(TelemetryEvent{"local_authority.admit", std::move(message), 0, now});
}

// The network's resolver did not answer an authority forward in time: a small breaker stops
// speculation after three silences in a row, and the waiters get what was held for them.
void Engine::expire_authority(PlainPending::Authority& entry, uint64_t now) {
  telemetry_.count("local_authority.timeout");
  local_authority_.router_timeouts = saturating_inc(local_authority_.router_timeouts);
  if (local_authority_.router_timeouts >= kRouterSilentAfter && !local_authority_.router_silent_until) {
    local_authority_.router_silent_until = now + kRouterSilentMs;
    telemetry_.count("local_authority.router_silent");
  }
  if (entry.confirm) return;
  if (entry.from_floor && entry.held_answer && !entry.waiters.empty())
    floor_served_by_authority(entry.waiters.size(), "public", now);
  answer_waiters(entry.waiters, entry.held_answer, entry.query);
}

}  // namespace norvale
