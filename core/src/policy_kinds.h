// Inside the policy commands: the request reader with the field rules every kind shares, and
// the kinds' handlers, which the dispatcher's kind table (policy.cpp) names. A handler reads only
// its own keys and returns the response object; the dispatcher writes it out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "policy.h"

namespace norvale::policy {

using Json = nlohmann::json;

// Typed reads of the request's keys. A key that is missing or holds another JSON type gives
// the default; a floating-point number is never an integer (1.0 reads as missing). A request
// that is valid JSON but not an object reads as an object without keys.
class Request {
 public:
  explicit Request(const Json& body) : body_(body.is_object() ? &body : nullptr) {}

  std::string text(std::string_view key) const;            // a string, else ""
  bool boolean(std::string_view key) const;                 // true or false, else false
  uint64_t unsigned_int(std::string_view key) const;        // an integer 0..2^64-1, else 0
  int64_t signed_int(std::string_view key) const;           // an integer -2^63..2^63-1, else 0
  std::optional<uint64_t> optional_unsigned(std::string_view key) const;
  std::optional<int64_t> optional_signed(std::string_view key) const;
  std::vector<std::string> text_list(std::string_view key) const;  // the string elements, in order
  std::vector<uint64_t> unsigned_list(std::string_view key) const;  // each element as unsigned_int
  // The key's raw value, for kinds that read nested objects; nullptr when missing.
  const Json* raw(std::string_view key) const;

 private:
  const Json* body_;
};

Json error_answer(std::string text);

using Handler = Json (*)(const Request& request, const PolicySettings& settings);

// "update.decision", "exit.classify", "journal.level", "journal.upload", "journal.commit".
Json update_decision(const Request& request, const PolicySettings& settings);
Json exit_classify(const Request& request, const PolicySettings& settings);
Json journal_level(const Request& request, const PolicySettings& settings);
Json journal_upload(const Request& request, const PolicySettings& settings);
Json journal_commit(const Request& request, const PolicySettings& settings);
// "discovery.query", "discovery.apply".
Json discovery_query(const Request& request, const PolicySettings& settings);
Json discovery_apply(const Request& request, const PolicySettings& settings);
// "vpn.session", "vpn.config_failure", "vpn.guards". An unreadable stored session is answered
// {"error": "session: …", "reset": true} (the caller drops it); an unknown or missing event kind
// {"error": "unknown vpn event: <kind>"}.
Json vpn_session(const Request& request, const PolicySettings& settings);
Json vpn_config_failure(const Request& request, const PolicySettings& settings);
Json vpn_guards(const Request& request, const PolicySettings& settings);

}  // namespace norvale::policy
