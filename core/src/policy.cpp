#include "policy.h"

#include <exception>
#include <limits>

#include "json_text.h"
#include "policy_kinds.h"
#include "utf8.h"

namespace norvale::policy {

namespace {

struct Kind {
  std::string_view name;
  Handler handler;
};

// Every kind the dispatcher knows, matched exactly (case-sensitive).
constexpr Kind kKinds[] = {
    {"update.decision", update_decision},
    {"exit.classify", exit_classify},
    {"journal.level", journal_level},
    {"journal.upload", journal_upload},
    {"journal.commit", journal_commit},
    {"discovery.query", discovery_query},
    {"discovery.apply", discovery_apply},
    {"vpn.session", vpn_session},
    {"vpn.config_failure", vpn_config_failure},
    {"vpn.guards", vpn_guards},
};

Handler find_kind(std::string_view name) {
  for (const Kind& k : kKinds) {
    if (k.name == name) return k.handler;
  }
  return nullptr;
}

// Compact, keys in byte order (the object's map compares std::string bytes as unsigned char).
// Texts that reached the answer from outside unchecked (the kind, the reader's message quoting
// the request) have their invalid UTF-8 replaced, so the answer is always valid UTF-8.
std::string write(const Json& answer) { return answer.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json answer_for(std::string_view kind, std::string_view request_json, const PolicySettings& settings) {
  // An integer literal beyond 64 bits stays apart from a fraction in this parse (the VPN session
  // reader reports it as out of range); the typed field readers take both as missing.
  Expected<Json> parsed = json_text::parse(request_json);
  if (!parsed && !utf8::trim(request_json).empty()) {
    return error_answer("malformed request json: " + parsed.error());
  }
  const Json body = parsed ? std::move(*parsed) : Json::object();
  const Handler handler = find_kind(kind);
  if (handler == nullptr) return error_answer("unknown policy kind: " + utf8::decode_lossy(kind));
  return handler(Request(body), settings);
}

constexpr std::string_view kLastResort = R"({"error":"policy command failed"})";

}  // namespace

std::vector<std::string> PolicySettings::default_baked_servers() {
  return {consts::kBakedAnycastServers.begin(), consts::kBakedAnycastServers.end()};
}

std::string core_policy(std::string_view kind, std::string_view request_json) noexcept {
  try {
    static const PolicySettings defaults;
    return core_policy(kind, request_json, defaults);
  } catch (...) {
    return std::string(kLastResort);
  }
}

std::string core_policy(std::string_view kind, std::string_view request_json,
                        const PolicySettings& settings) noexcept {
  // Nothing below is expected to throw; this keeps a fault (memory exhaustion, a bug) from
  // crossing the C interface or the binding, where an exception would end the process.
  try {
    return write(answer_for(kind, request_json, settings));
  } catch (const std::exception& e) {
    try {
      return write(error_answer(std::string("policy command failed: ") + e.what()));
    } catch (...) {
    }
  } catch (...) {
  }
  return std::string(kLastResort);
}

// ---- Request ------------------------------------------------------------------------------

Json error_answer(std::string text) {
  Json answer = Json::object();
  answer["error"] = std::move(text);
  return answer;
}

const Json* Request::raw(std::string_view key) const {
  if (body_ == nullptr) return nullptr;
  auto it = body_->find(key);
  return it == body_->end() ? nullptr : &*it;
}

std::string Request::text(std::string_view key) const {
  const Json* v = raw(key);
  return v != nullptr && v->is_string() ? v->get_ref<const std::string&>() : std::string();
}

bool Request::boolean(std::string_view key) const {
  const Json* v = raw(key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

namespace {

std::optional<uint64_t> as_unsigned(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

std::optional<int64_t> as_signed(const Json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> Request::optional_unsigned(std::string_view key) const {
  const Json* v = raw(key);
  return v != nullptr ? as_unsigned(*v) : std::nullopt;
}

std::optional<int64_t> Request::optional_signed(std::string_view key) const {
  const Json* v = raw(key);
  return v != nullptr ? as_signed(*v) : std::nullopt;
}

uint64_t Request::unsigned_int(std::string_view key) const { return optional_unsigned(key).value_or(0); }

int64_t Request::signed_int(std::string_view key) const { return optional_signed(key).value_or(0); }

std::vector<std::string> Request::text_list(std::string_view key) const {
  std::vector<std::string> out;
  const Json* v = raw(key);
  if (v == nullptr || !v->is_array()) return out;
  for (const Json& e : *v) {
    if (e.is_string()) out.push_back(e.get_ref<const std::string&>());
  }
  return out;
}

std::vector<uint64_t> Request::unsigned_list(std::string_view key) const {
  std::vector<uint64_t> out;
  const Json* v = raw(key);
  if (v == nullptr || !v->is_array()) return out;
  out.reserve(v->size());
  for (const Json& e : *v) out.push_back(as_unsigned(e).value_or(0));
  return out;
}

}  // namespace norvale::policy
