// The VPN policy commands: "vpn.session" runs one step of the session machine on the session the
// caller keeps and hands back each time; "vpn.config_failure" classifies a failed configuration
// request; "vpn.guards" checks a region name and whether a keepalive lets staleness be judged.
// Each takes the parsed request and returns the answer object (keys in byte order when written).
// Request fields that are missing or of another JSON type take their defaults (0, false, "").
#pragma once

#include <nlohmann/json.hpp>

namespace norvale::policy {

// An unreadable stored session is answered {"error": "session: …", "reset": true}: the caller
// drops it. An unknown or missing event kind is {"error": "unknown vpn event: <kind>"}.
nlohmann::json vpn_session(const nlohmann::json& request);
nlohmann::json vpn_config_failure(const nlohmann::json& request);
nlohmann::json vpn_guards(const nlohmann::json& request);

}  // namespace norvale::policy
