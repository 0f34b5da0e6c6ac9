/*
 * Implements CorePolicy by writing each request object as compact JSON, handing the kind and the
 * text to the entry function, and parsing the reply text back into an object. The file-local
 * readers turn loosely typed response members into typed fields: a missing or mistyped member
 * reads as nothing, 0, empty or false rather than as an error. call() adds the refusal check and
 * its log line. vpnSessionStep() goes through ask() directly, so its refusals are never logged and
 * are sorted into Reset or Unavailable instead.
 */
#include "core_policy.h"

#include <cmath>
#include <limits>
#include <utility>

#include "norvale_core/core.h"
#include "platform/bytes.h"

namespace norvale::app {

using nlohmann::json;

namespace {

constexpr std::string_view kComponent = "CorePolicy";

const json* member(const json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A JSON number holding a whole value within the range, as a number; nothing otherwise.
std::optional<uint64_t> asU64(const json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) return std::nullopt;  // negative
  // A float counts only when it is whole and within [0, 2^64), so the cast is defined: 3.0 gives
  // 3, while 2.5, -1.0 and 1e20 give nothing.
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (d >= 0 && d < 18446744073709551616.0 && std::floor(d) == d) return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

std::optional<int64_t> asI64(const json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    // Unsigned values above the int64_t maximum read as nothing rather than wrapping to a negative
    // number.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    return std::nullopt;
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // The bounds are -2^63 inclusive and 2^63 exclusive, so every accepted double converts
    // exactly: 7.0 gives 7, and 7.5 gives nothing.
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && std::floor(d) == d) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::string asText(const json* v) { return v != nullptr && v->is_string() ? v->get<std::string>() : std::string(); }

bool asBool(const json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

// Compact JSON; nothing for text that is not UTF-8 (which the core could not take either).
std::optional<std::string> written(const json& value) {
  try {
    // dump() throws on a string that is not valid UTF-8, and that throw ends here as nothing.
    return value.dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// A JSON object read from the text; nothing for anything else.
std::optional<json> object(std::string_view text) {
  // Without exceptions, a parse failure yields a discarded value, which is not an object; bad text
  // and valid non-object JSON both give nothing.
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

CorePolicy::VpnSessionAction action(const std::string& kind, const json& fields) {
  CorePolicy::VpnSessionAction a;
  a.kind = kind;
  a.generation = asU64(member(fields, "generation")).value_or(0);
  a.region = asText(member(fields, "region"));
  a.delayMs = asI64(member(fields, "delay_ms")).value_or(0);
  // A reason may be a text or an object; for an object only its first key is kept and its value
  // dropped, so {"a":{}} gives "a". Any other shape leaves the reason empty.
  if (const json* reason = member(fields, "reason")) {
    if (reason->is_string()) {
      a.reason = reason->get<std::string>();
    } else if (reason->is_object() && !reason->empty()) {
      a.reason = reason->begin().key();
    }
  }
  return a;
}

}  // namespace

CorePolicy::CorePolicy(support::SupportLogBuffer& log, Entry entry) : log_(log), entry_(std::move(entry)) {
  // An empty function is replaced by the binding's corePolicy, so entry_ is always callable
  // afterwards.
  if (!entry_) {
    entry_ = [](std::string_view kind, std::string_view requestJson) { return bindings::corePolicy(kind, requestJson); };
  }
}

std::optional<std::string> CorePolicy::ask(std::string_view kind, const json& request) const {
  // The binding stops the process on text that is not UTF-8: such a call never reaches it.
  if (!platform::is_valid_utf8(kind)) return std::nullopt;
  const std::optional<std::string> text = written(request);
  if (!text) return std::nullopt;
  return entry_(kind, *text);
}

std::optional<json> CorePolicy::call(std::string_view kind, const json& request) const {
  const std::optional<std::string> text = ask(kind, request);
  if (!text) return std::nullopt;
  std::optional<json> response = object(*text);
  if (!response) return std::nullopt;
  // Only an "error" holding a text counts as a refusal; an "error" of another type passes through
  // with the rest of the response.
  if (const json* error = member(*response, "error"); error != nullptr && error->is_string()) {
    log_.warn(kComponent, std::string(kind) + " refused: " + error->get<std::string>());
    return std::nullopt;
  }
  return response;
}

bool CorePolicy::isPlausibleRegionId(std::string_view region) {
  // "eu-west-1" passes; the empty text, "EU" (uppercase) and any 33-byte text fail.
  if (region.empty() || region.size() > 32) return false;
  for (const char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool CorePolicy::regionAllowed(std::string_view region) const {
  // The core's answer is used only when the response carries a boolean "region_ok"; a refusal, an
  // unreadable reply or a missing field falls through to the local rule.
  if (const std::optional<json> response = call("vpn.guards", json{{"region", region}})) {
    if (const json* ok = member(*response, "region_ok"); ok != nullptr && ok->is_boolean()) return ok->get<bool>();
  }
  return isPlausibleRegionId(region);
}

CorePolicy::VpnSessionResult CorePolicy::vpnSessionStep(std::string_view policy, int64_t now, const json& event,
                                                        const std::optional<std::string>& storedSession) const {
  json request{{"policy", policy}, {"now", now}, {"event", event}};
  // An empty stored text is left out, and so is one that fails to parse; any JSON that parses,
  // even a non-object, is passed on as the session.
  if (storedSession && !storedSession->empty()) {
    json session = json::parse(*storedSession, nullptr, /*allow_exceptions=*/false);
    if (!session.is_discarded()) request["session"] = std::move(session);
  }

  const std::optional<std::string> text = ask("vpn.session", request);
  if (!text || text->empty()) return Unavailable{};
  const std::optional<json> response = object(*text);
  if (!response || response->empty()) return Unavailable{};
  // Any "error" member, whatever its type, is a failure; it becomes Reset only when "reset" is the
  // boolean true.
  if (member(*response, "error") != nullptr) {
    if (asBool(member(*response, "reset"))) return Reset{};
    return Unavailable{};
  }
  const json* session = member(*response, "session");
  if (session == nullptr) return Unavailable{};

  VpnSessionStep step;
  std::optional<std::string> sessionJson = written(*session);
  if (!sessionJson) return Unavailable{};
  step.sessionJson = std::move(*sessionJson);
  if (const json* actions = member(*response, "actions"); actions != nullptr && actions->is_array()) {
    for (const json& element : *actions) {
      // An action is an object whose single key names it; "None" and other shapes are skipped.
      if (!element.is_object() || element.empty() || !element.begin()->is_object()) continue;
      // Only the first key of each action object is read: {"k":{"generation":3}} becomes kind "k"
      // with generation 3 and every other field at 0 or empty.
      step.actions.push_back(action(element.begin().key(), *element.begin()));
    }
  }
  step.state = asText(member(*response, "state"));
  step.generation = asU64(member(*response, "generation")).value_or(0);
  step.attempts = asU64(member(*response, "attempts")).value_or(0);
  step.dnsSuspended = asBool(member(*response, "dns_suspended"));
  step.awaitingNetwork = asBool(member(*response, "awaiting_network"));
  step.nextTickDueMs = asI64(member(*response, "next_tick_due_ms"));
  return step;
}

}  // namespace norvale::app
