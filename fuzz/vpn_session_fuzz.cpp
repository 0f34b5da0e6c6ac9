// The stored VPN session comes from a file on disk ("vpn_session.json") that anything may have
// written: any bytes must read as a session or an error, never a crash, a hang or an allocation
// sized from a number in them. What reads must write back to the same session, survive every
// event, and pass through the "vpn.session" command to a well-formed answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json_text.h"
#include "policy.h"
#include "vpnsm.h"
#include "vpnsm_json.h"

namespace vs = norvale::vpnsm;
namespace vj = norvale::vpnsm_json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Through the command, as the application hands the stored text in.
  const std::string request = R"({"now":100000,"event":{"kind":"tick"},"session":)" + std::string(text) + "}";
  const auto answer = nlohmann::json::parse(norvale::policy::core_policy("vpn.session", request));
  if (answer.contains("error")) {
    const std::string& error = answer.at("error").get_ref<const std::string&>();
    const bool reset = answer.size() == 2 && answer.value("reset", false) && error.starts_with("session: ");
    // The text may also end the request early or replace its event with one of its own.
    const bool malformed = answer.size() == 1 && error.starts_with("malformed request json: ");
    const bool unknown_event = answer.size() == 1 && error.starts_with("unknown vpn event: ");
    if (!reset && !malformed && !unknown_event) __builtin_trap();
    if (malformed && norvale::json_text::parse(request)) __builtin_trap();
  } else if (answer.size() != 8 || !answer.at("actions").is_array() || answer.at("session").size() != 24) {
    __builtin_trap();
  }

  auto value = norvale::json_text::parse(text);
  if (!value) return 0;
  auto session = vj::deserialize_session(*value);
  if (!session) {
    if (session.error().empty()) __builtin_trap();
    return 0;
  }
  auto again = vj::deserialize_session(vj::serialize(*session));
  if (!again || !(*again == *session)) __builtin_trap();

  // Every kind of event on what was read, with the session's own generation.
  for (int kind = 0; kind < 11; ++kind) {
    vs::VpnSession s = *session;
    vs::VpnEvent ev;
    ev.kind = static_cast<vs::VpnEvent::Kind>(kind);
    ev.region = s.region.value_or("de-1");
    ev.generation = s.generation;
    ev.has_dns_servers = ev.has_endpoint = true;
    ev.keepalive_secs = 25;
    ev.status = size % 2 ? 503 : 401;
    ev.handshake_stamp = s.handshake_stamp;
    ev.validated = true;
    const uint64_t now = s.last_event_ms.value_or(0) + size;
    const size_t before = s.queued.size();
    (void)s.on_event(ev, now);
    if (s.queued.size() > before + 8) __builtin_trap();  // a step emits a handful of actions at most
    (void)vj::serialize(s).dump();
  }
  return 0;
}
