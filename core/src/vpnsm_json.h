// The JSON form of the VPN session record and the records inside it. The writer cannot fail and
// writes every field (an absent optional as null); objects keep their keys in ascending byte
// order. Variants without fields are strings, variants with fields one-member objects
// ({"ScheduleRetry": {"delay_ms": 30000, "generation": 7}}); every action but "None" has fields.
// The reader takes what the writer gives and also: a record as an array of its fields in
// declaration order, an enum given as {"Name": null}, members in any order and unknown keys
// (never looked at). It stops at the first fault with one text: a missing field, a wrong length,
// a wrong type, a value outside its width (an integer literal beyond 64 bits included), an enum
// object without exactly one member, or an unknown variant. The session comes from a file on
// disk: any value gives a session or an error, and nothing is sized from the numbers in it.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "expected.h"
#include "vpnsm.h"

namespace norvale::vpnsm_json {

nlohmann::json serialize(const vpnsm::VpnSession& session);
nlohmann::json serialize(const vpnsm::PendingDial& pending);
nlohmann::json serialize(vpnsm::VpnState state);
nlohmann::json serialize(vpnsm::ReconnectPolicy policy);
nlohmann::json serialize(const vpnsm::TerminalReason& reason);
nlohmann::json serialize(const vpnsm::VpnAction& action);

Expected<vpnsm::VpnSession> deserialize_session(const nlohmann::json& value);
Expected<vpnsm::PendingDial> deserialize_pending(const nlohmann::json& value);
Expected<vpnsm::VpnState> deserialize_state(const nlohmann::json& value);
Expected<vpnsm::ReconnectPolicy> deserialize_policy(const nlohmann::json& value);
Expected<vpnsm::TerminalReason> deserialize_reason(const nlohmann::json& value);
Expected<vpnsm::VpnAction> deserialize_action(const nlohmann::json& value);

// The variant's name as written ("Idle", "FetchConfig", …).
std::string_view state_name(vpnsm::VpnState state);
std::string_view action_name(vpnsm::VpnAction::Kind kind);

}  // namespace norvale::vpnsm_json
