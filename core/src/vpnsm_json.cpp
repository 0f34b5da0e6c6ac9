/*
 * Converts the state machine's records (VpnSession, PendingDial, VpnAction, TerminalReason and the
 * state and policy enums) to JSON and back. Serializing always writes object forms: enums as their
 * variant name, and variants with fields as a single-key object holding a field object. Reading is
 * strict and returns a Failure whose text names what was found and what was expected. Records read
 * through read_record, which accepts an object by key or, for a session or a pending dial, an
 * array by position. Enum-like values read through read_variant, which turns a name into an index
 * that is cast straight to the enum, so each name table must follow its enum's declaration order.
 */
#include "vpnsm_json.h"

#include <array>
#include <bitset>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "json_text.h"

namespace norvale::vpnsm_json {
namespace {

using json = nlohmann::json;
using namespace vpnsm;

// Indexed by the VpnState value in both directions (state_name and read_unit_enum), so the order
// must match the enum declaration.
constexpr std::array<std::string_view, 6> kStateNames = {"Idle",     "Connecting",    "Connected",
                                                         "Switching", "Disconnecting", "Failed"};
constexpr std::array<std::string_view, 2> kPolicyNames = {"Ladder", "DnsFallbackOnly"};
constexpr std::array<std::string_view, 7> kReasonNames = {
    "CertRejected", "ServerRefused", "ZeroDnsServers", "IncompleteConfig", "ReconnectBudgetExhausted",
    "Revoked",      "NoRegion"};
// Only ServerRefused, at index 1, carries fields (its status); every other reason is written and
// read as a bare name.
constexpr std::array<bool, 7> kReasonHasFields = {false, true, false, false, false, false, false};
constexpr std::array<std::string_view, 9> kActionNames = {
    "FetchConfig",  "BringUpTunnel",  "TearDownTunnel", "ResumeDnsProtection", "SuspendDnsProtection",
    "ScheduleRetry", "AwaitNetwork", "ReportTerminal", "None"};
// Every action but None carries at least a generation, so None is the only unit variant and the
// only one that may appear as a plain string.
constexpr std::array<bool, 9> kActionHasFields = {true, true, true, true, true, true, true, true, false};

// Session keys in declaration order (the order of the positional form and of the missing-field
// check), and which of them must be present.
constexpr size_t kSessionFields = 24;
constexpr std::array<std::string_view, kSessionFields> kSessionKeys = {
    "state",           "policy",           "max_attempts",           "generation",
    "region",          "dns_suspended",    "attempts",               "backoff_ms",
    "pending",         "awaiting_network", "network_validated",      "connect_deadline_ms",
    "disconnect_deadline_ms", "connected_at_ms", "stale_streak",     "last_evidence_ms",
    "handshake_stamp", "handshake_seen_at_ms", "suppress_arm_until_ms", "handshake_arm_supported",
    "cert_retry_used", "last_event_ms",    "last_armed_due",         "queued"};
// Keys marked false here may be absent; they then keep the default of a default-constructed
// VpnSession, which is nullopt for region, pending, the deadlines, the handshake stamps and the
// guard times.
constexpr std::array<bool, kSessionFields> kSessionRequired = {
    true, true, true,  true,  false, true,  true,  true,  false, true, true,  false,
    false, false, true, false, false, false, false, true,  true,  false, false, true};
constexpr std::array<std::string_view, 2> kPendingKeys = {"due_at_ms", "consumes_budget"};
// Shared by PendingDial and by the two-field action variants; both of their fields must be
// present.
constexpr std::array<bool, 2> kAllRequired2 = {true, true};
constexpr std::array<bool, 1> kAllRequired1 = {true};

// ---- error texts ----

std::string found(const json& v) {
  // Describes a value for an error text; scalars show their value, while strings, arrays and
  // objects show only their type.
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      // A number that json_text::is_oversized_integer flags is reported as an integer beyond 64
      // bits rather than as floating point, so the text points at the range and not the type.
      return json_text::is_oversized_integer(v) ? "integer beyond 64 bits" : "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    // Every remaining value type is reported as binary.
    default: return "binary";
  }
}

Failure type_error(std::string_view what, std::string_view expected) {
  return fail("invalid type: " + std::string(what) + ", expected " + std::string(expected));
}
Failure wrong_type(const json& v, std::string_view expected) { return type_error(found(v), expected); }
Failure value_error(std::string_view what, std::string_view expected) {
  return fail("invalid value: " + std::string(what) + ", expected " + std::string(expected));
}
Failure missing_field(std::string_view key) { return fail("missing field `" + std::string(key) + "`"); }
Failure length_error(size_t length, size_t expected) {
  return fail("invalid length " + std::to_string(length) + ", expected " + std::to_string(expected) + " elements");
}
// Lists every accepted name in table order, e.g. unknown variant `Foo`, expected one of `Ladder`,
// `DnsFallbackOnly`.
Failure unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string text = "unknown variant `" + std::string(name) + "`, expected one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) text += ", ";
    text += "`" + std::string(names[i]) + "`";
  }
  return fail(std::move(text));
}

// ---- scalar readers ----

// An integer of the given range; anything else with a fraction or exponent is a type error.
Expected<int64_t> read_signed(const json& v, int64_t lo, int64_t hi, std::string_view width) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    // A value stored as unsigned can only break the upper bound; e.g. 2147483648 read as i32 gives
    // invalid value: integer `2147483648`, expected i32.
    if (u > static_cast<uint64_t>(hi)) return value_error(found(v), width);
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i < lo || i > hi) return value_error(found(v), width);
    return i;
  }
  // An oversized integer is a value error (out of range), while anything else that is not an
  // integer, such as 1.5 or a string, is a type error.
  if (json_text::is_oversized_integer(v)) return value_error(found(v), width);
  return wrong_type(v, width);
}

Expected<uint64_t> read_unsigned(const json& v, uint64_t hi, std::string_view width) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > hi) return value_error(found(v), width);
    return u;
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    // Negative integers are rejected here, e.g. -1 for a u32 gives invalid value: integer `-1`,
    // expected u32.
    if (i < 0 || static_cast<uint64_t>(i) > hi) return value_error(found(v), width);
    return static_cast<uint64_t>(i);
  }
  if (json_text::is_oversized_integer(v)) return value_error(found(v), width);
  return wrong_type(v, width);
}

Expected<void> read(const json& v, uint64_t& out) {
  auto r = read_unsigned(v, std::numeric_limits<uint64_t>::max(), "u64");
  if (!r) return std::move(r).failure();
  out = *r;
  return {};
}
Expected<void> read(const json& v, uint32_t& out) {
  auto r = read_unsigned(v, std::numeric_limits<uint32_t>::max(), "u32");
  if (!r) return std::move(r).failure();
  // The range check in read_unsigned keeps the value within uint32_t, so the narrowing cast leaves
  // it unchanged.
  out = static_cast<uint32_t>(*r);
  return {};
}
Expected<void> read(const json& v, int32_t& out) {
  auto r = read_signed(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), "i32");
  if (!r) return std::move(r).failure();
  out = static_cast<int32_t>(*r);
  return {};
}
Expected<void> read(const json& v, bool& out) {
  if (!v.is_boolean()) return wrong_type(v, "a boolean");
  out = v.get<bool>();
  return {};
}
Expected<void> read(const json& v, std::string& out) {
  if (!v.is_string()) return wrong_type(v, "a string");
  out = v.get_ref<const std::string&>();
  return {};
}
// JSON null clears the optional. Otherwise the inner value is read, and on failure the optional
// keeps whatever it held before.
template <class T>
Expected<void> read(const json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  auto r = read(v, inner);
  if (r) out = std::move(inner);
  return r;
}
// Moves a successful result into `out`; on failure `out` is left as it was and the failure is
// passed on.
template <class T>
Expected<void> assign(T& out, Expected<T> r) {
  if (!r) return std::move(r).failure();
  out = std::move(*r);
  return {};
}

// ---- records ----

// Reads an object by key (members in the object's ascending key order, unknown keys skipped,
// then the required keys checked in declaration order) or, when `positional` allows, an array by
// position. `field(i, value)` reads the value of field i.
template <size_t N, class ReadField>
Expected<void> read_record(const json& v, const std::array<std::string_view, N>& keys,
                           const std::array<bool, N>& required, std::string_view what, bool positional,
                           ReadField&& field) {
  if (v.is_object()) {
    std::bitset<N> seen;
    // Members come in the object's ascending key order, so when several fields are bad, the error
    // reported is for the one whose key sorts first. Keys not in the table are skipped without
    // error.
    for (auto member = v.begin(); member != v.end(); ++member) {
      for (size_t i = 0; i < N; ++i) {
        if (keys[i] != member.key()) continue;
        if (auto r = field(i, member.value()); !r) return r;
        seen.set(i);
        break;
      }
    }
    for (size_t i = 0; i < N; ++i) {
      // Runs only after every present member has been read, so a bad value in a present field is
      // reported ahead of a missing field.
      if (required[i] && !seen.test(i)) return missing_field(keys[i]);
    }
    return {};
  }
  if (positional && v.is_array()) {
    for (size_t i = 0; i < N; ++i) {
      // An array must have exactly N elements. A short one fails at the first absent index after
      // the earlier elements are read, e.g. [5] for PendingDial gives invalid length 1, expected 2
      // elements. A long one fails only after all N fields have been read.
      if (i == v.size()) return length_error(i, N);
      if (auto r = field(i, v[i]); !r) return r;
    }
    if (v.size() > N) return length_error(v.size(), N);
    return {};
  }
  return wrong_type(v, what);
}

// An enum value: a variant's name, or an object with the name as its only key and null (a
// variant without fields) or an object of fields as its value. Gives the variant's index and,
// for a variant with fields, the object that holds them.
template <size_t N>
Expected<std::pair<size_t, const json*>> read_variant(const json& v, const std::array<std::string_view, N>& names,
                                                      const std::array<bool, N>& has_fields) {
  auto index_of = [&](std::string_view name) -> std::optional<size_t> {
    for (size_t i = 0; i < N; ++i) {
      if (names[i] == name) return i;
    }
    return std::nullopt;
  };
  if (v.is_string()) {
    const auto& name = v.get_ref<const std::string&>();
    const auto i = index_of(name);
    if (!i) return unknown_variant(name, names);
    // The bare-string form is only for unit variants; a name that carries fields must come as
    // {"Name": {...}}.
    if (has_fields[*i]) return type_error("unit variant", "struct variant");
    return std::pair<size_t, const json*>{*i, nullptr};
  }
  if (v.is_object()) {
    // An object must hold exactly one member, the variant name, e.g. {} gives invalid value:
    // object with 0 members.
    if (v.size() != 1) {
      return value_error("object with " + std::to_string(v.size()) + " members", "an object with a single key");
    }
    const auto member = v.begin();
    const std::string& name = member.key();
    const json& inner = member.value();
    const auto i = index_of(name);
    if (!i) return unknown_variant(name, names);
    if (!has_fields[*i]) {
      // In object form a unit variant needs null as its value, e.g. {"Idle": null}; any other
      // value is a type error.
      if (!inner.is_null()) return wrong_type(inner, "unit variant");
      return std::pair<size_t, const json*>{*i, nullptr};
    }
    if (!inner.is_object()) return wrong_type(inner, "struct variant");
    return std::pair<size_t, const json*>{*i, &inner};
  }
  return wrong_type(v, "a string or an object");
}

template <size_t N, class E>
Expected<E> read_unit_enum(const json& v, const std::array<std::string_view, N>& names) {
  // With every flag false, each name counts as a unit variant, so both "Idle" and {"Idle": null}
  // are accepted.
  constexpr std::array<bool, N> no_fields{};
  auto r = read_variant(v, names, no_fields);
  if (!r) return std::move(r).failure();
  return static_cast<E>(r->first);
}

// `i` is the position in kSessionKeys; the default case is index 23, `queued`.
Expected<void> read_session_field(VpnSession& s, size_t i, const json& v) {
  switch (i) {
    case 0: return assign(s.state, deserialize_state(v));
    case 1: return assign(s.policy, deserialize_policy(v));
    case 2: return read(v, s.max_attempts);
    case 3: return read(v, s.generation);
    case 4: return read(v, s.region);
    case 5: return read(v, s.dns_suspended);
    case 6: return read(v, s.attempts);
    case 7: return read(v, s.backoff_ms);
    case 8: {
      // Handled inline because there is no read overload for PendingDial to back the optional
      // template; null clears the pending redial.
      if (v.is_null()) {
        s.pending.reset();
        return {};
      }
      auto p = deserialize_pending(v);
      if (!p) return std::move(p).failure();
      s.pending = *p;
      return {};
    }
    case 9: return read(v, s.awaiting_network);
    case 10: return read(v, s.network_validated);
    case 11: return read(v, s.connect_deadline_ms);
    case 12: return read(v, s.disconnect_deadline_ms);
    case 13: return read(v, s.connected_at_ms);
    case 14: return read(v, s.stale_streak);
    case 15: return read(v, s.last_evidence_ms);
    case 16: return read(v, s.handshake_stamp);
    case 17: return read(v, s.handshake_seen_at_ms);
    case 18: return read(v, s.suppress_arm_until_ms);
    case 19: return read(v, s.handshake_arm_supported);
    case 20: return read(v, s.cert_retry_used);
    case 21: return read(v, s.last_event_ms);
    case 22: return read(v, s.last_armed_due);
    default: {
      if (!v.is_array()) return wrong_type(v, "an array of actions");
      // The old queue is cleared before reading; if an element fails, the whole session read
      // fails, so a partly filled queue is never returned.
      s.queued.clear();
      for (const auto& element : v) {
        auto a = deserialize_action(element);
        if (!a) return std::move(a).failure();
        s.queued.push_back(std::move(*a));
      }
      return {};
    }
  }
}

// Writes an absent time as JSON null, which the optional reader turns back into nullopt.
json opt(const std::optional<uint64_t>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

std::string_view state_name(VpnState state) { return kStateNames[static_cast<size_t>(state)]; }
std::string_view action_name(VpnAction::Kind kind) { return kActionNames[static_cast<size_t>(kind)]; }

json serialize(VpnState state) { return std::string(state_name(state)); }
json serialize(ReconnectPolicy policy) { return std::string(kPolicyNames[static_cast<size_t>(policy)]); }

json serialize(const PendingDial& pending) {
  // Always written as an object, even though the reader also accepts the positional form.
  return json::object({{"consumes_budget", pending.consumes_budget}, {"due_at_ms", pending.due_at_ms}});
}

json serialize(const TerminalReason& reason) {
  const std::string name(kReasonNames[static_cast<size_t>(reason.kind)]);
  // Only ServerRefused is written with its status. Other kinds are written as bare names, and
  // reading them rebuilds the reason with status 0.
  if (reason.kind == TerminalReason::Kind::ServerRefused) {
    return json::object({{name, json::object({{"status", reason.status}})}});
  }
  return name;
}

json serialize(const VpnAction& action) {
  const std::string name(action_name(action.kind));
  // None is written as a bare string. Every other kind becomes {"Name": {"generation": g, ...}},
  // with region, delay_ms or reason added only for the kinds that carry them.
  if (action.kind == VpnAction::Kind::None) return name;
  json fields = json::object({{"generation", action.generation}});
  switch (action.kind) {
    case VpnAction::Kind::FetchConfig: fields["region"] = action.region; break;
    case VpnAction::Kind::ScheduleRetry: fields["delay_ms"] = action.delay_ms; break;
    case VpnAction::Kind::ReportTerminal: fields["reason"] = serialize(action.reason); break;
    default: break;
  }
  return json::object({{name, std::move(fields)}});
}

// Writes all 24 keys, with absent optionals as null; the positional array form is never produced,
// only read.
json serialize(const VpnSession& s) {
  json queued = json::array();
  for (const auto& a : s.queued) queued.push_back(serialize(a));
  json out = json::object();
  out["state"] = serialize(s.state);
  out["policy"] = serialize(s.policy);
  out["max_attempts"] = s.max_attempts;
  out["generation"] = s.generation;
  out["region"] = s.region ? json(*s.region) : json(nullptr);
  out["dns_suspended"] = s.dns_suspended;
  out["attempts"] = s.attempts;
  out["backoff_ms"] = s.backoff_ms;
  out["pending"] = s.pending ? serialize(*s.pending) : json(nullptr);
  out["awaiting_network"] = s.awaiting_network;
  out["network_validated"] = s.network_validated;
  out["connect_deadline_ms"] = opt(s.connect_deadline_ms);
  out["disconnect_deadline_ms"] = opt(s.disconnect_deadline_ms);
  out["connected_at_ms"] = opt(s.connected_at_ms);
  out["stale_streak"] = s.stale_streak;
  out["last_evidence_ms"] = opt(s.last_evidence_ms);
  out["handshake_stamp"] = opt(s.handshake_stamp);
  out["handshake_seen_at_ms"] = opt(s.handshake_seen_at_ms);
  out["suppress_arm_until_ms"] = opt(s.suppress_arm_until_ms);
  out["handshake_arm_supported"] = s.handshake_arm_supported;
  out["cert_retry_used"] = s.cert_retry_used;
  out["last_event_ms"] = opt(s.last_event_ms);
  out["last_armed_due"] = opt(s.last_armed_due);
  out["queued"] = std::move(queued);
  return out;
}

Expected<VpnState> deserialize_state(const json& v) { return read_unit_enum<6, VpnState>(v, kStateNames); }

Expected<ReconnectPolicy> deserialize_policy(const json& v) {
  return read_unit_enum<2, ReconnectPolicy>(v, kPolicyNames);
}

Expected<PendingDial> deserialize_pending(const json& v) {
  PendingDial p;
  // Positional form allowed, e.g. [1500, true] is due_at_ms 1500 with consumes_budget true.
  auto r = read_record(v, kPendingKeys, kAllRequired2, "struct PendingDial", true, [&](size_t i, const json& f) {
    return i == 0 ? read(f, p.due_at_ms) : read(f, p.consumes_budget);
  });
  if (!r) return std::move(r).failure();
  return p;
}

Expected<TerminalReason> deserialize_reason(const json& v) {
  auto variant = read_variant(v, kReasonNames, kReasonHasFields);
  if (!variant) return std::move(variant).failure();
  const auto kind = static_cast<TerminalReason::Kind>(variant->first);
  if (!variant->second) return TerminalReason::of(kind);
  int32_t status = 0;
  constexpr std::array<std::string_view, 1> keys = {"status"};
  // The field object of ServerRefused must be an object (positional not allowed) holding an i32
  // `status`; extra keys are skipped.
  auto r = read_record(*variant->second, keys, kAllRequired1, "struct variant", false,
                       [&](size_t, const json& f) { return read(f, status); });
  if (!r) return std::move(r).failure();
  return TerminalReason::server_refused(status);
}

Expected<VpnAction> deserialize_action(const json& v) {
  auto variant = read_variant(v, kActionNames, kActionHasFields);
  if (!variant) return std::move(variant).failure();
  VpnAction a;
  a.kind = static_cast<VpnAction::Kind>(variant->first);
  if (!variant->second) return a;
  const json& fields = *variant->second;
  // Used for kinds whose only field is the generation.
  auto generation = [&](size_t, const json& f) { return read(f, a.generation); };
  Expected<void> r;
  switch (a.kind) {
    case VpnAction::Kind::FetchConfig: {
      constexpr std::array<std::string_view, 2> keys = {"generation", "region"};
      r = read_record(fields, keys, kAllRequired2, "struct variant", false, [&](size_t i, const json& f) {
        return i == 0 ? read(f, a.generation) : read(f, a.region);
      });
      break;
    }
    case VpnAction::Kind::ScheduleRetry: {
      constexpr std::array<std::string_view, 2> keys = {"generation", "delay_ms"};
      r = read_record(fields, keys, kAllRequired2, "struct variant", false, [&](size_t i, const json& f) {
        return i == 0 ? read(f, a.generation) : read(f, a.delay_ms);
      });
      break;
    }
    case VpnAction::Kind::ReportTerminal: {
      constexpr std::array<std::string_view, 2> keys = {"generation", "reason"};
      r = read_record(fields, keys, kAllRequired2, "struct variant", false, [&](size_t i, const json& f) {
        return i == 0 ? read(f, a.generation) : assign(a.reason, deserialize_reason(f));
      });
      break;
    }
    // Covers BringUpTunnel, TearDownTunnel, ResumeDnsProtection, SuspendDnsProtection and
    // AwaitNetwork. None never gets here because it has no field object.
    default: {
      constexpr std::array<std::string_view, 1> keys = {"generation"};
      r = read_record(fields, keys, kAllRequired1, "struct variant", false, generation);
      break;
    }
  }
  if (!r) return std::move(r).failure();
  return a;
}

Expected<VpnSession> deserialize_session(const json& v) {
  // Starts from a default-constructed VpnSession rather than fresh(), so any optional key left out
  // keeps its default while the required keys are checked by read_record.
  VpnSession s;
  auto r = read_record(v, kSessionKeys, kSessionRequired, "struct VpnSession", true,
                       [&](size_t i, const json& f) { return read_session_field(s, i, f); });
  if (!r) return std::move(r).failure();
  return s;
}

}  // namespace norvale::vpnsm_json
