// CorePolicy: the application's bridge to the core's stateless policy commands (a kind and a
// request JSON text in, a response JSON text out, through the binding's corePolicy). It turns
// JSON objects into text and back, logs the core's refusals and gives three callers typed
// answers:
//   call            any kind; the response object, or nothing when the request cannot be
//                   written, the response is not a JSON object, or the core refused (a text
//                   under "error"; logged once as a "warning" of component "CorePolicy":
//                   kind + " refused: " + the text).
//   regionAllowed   "vpn.guards"' "region_ok", or the same rule applied locally when the core
//                   gives no such answer.
//   vpnSessionStep  one step of the VPN session machine ("vpn.session") on the stored session;
//                   a stored text that is not JSON is left out (the core starts afresh). It logs
//                   nothing: every failure is `unavailable`, a refusal asking for it `reset`.
// It keeps no state: each operation runs on the caller's thread, from any thread, and blocks it
// for the core call.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_binding.h"
#include "support/support_log.h"

namespace norvale::app {

class CorePolicy {
 public:
  // The core's decision about an update, by its wire text.
  enum class UpdateDecision : uint8_t {
    upToDate,
    available,
    forced,
    forcedUnavailable,
    skipped,
    patchSuppressed,
    manifestRefused
  };
  static bool isForced(UpdateDecision decision) {
    return decision == UpdateDecision::forced || decision == UpdateDecision::forcedUnavailable;
  }

  // One action of a session step: an object with a single key naming the action, whose value
  // holds its fields. Missing or mistyped fields read as 0 or empty.
  struct VpnSessionAction {
    std::string kind;
    uint64_t generation = 0;
    std::string region;
    int64_t delayMs = 0;
    std::string reason;  // a text reason, or the single key of an object reason
    bool operator==(const VpnSessionAction&) const = default;
  };

  struct VpnSessionStep {
    std::string sessionJson;  // the new session, compact JSON, to be stored unread
    std::vector<VpnSessionAction> actions;
    std::string state;
    uint64_t generation = 0;
    uint64_t attempts = 0;
    bool dnsSuspended = false;
    bool awaitingNetwork = false;
    std::optional<int64_t> nextTickDueMs;  // nothing when the session has no due time
    bool operator==(const VpnSessionStep&) const = default;
  };
  // The core could not be asked, or refused without asking for a reset.
  struct Unavailable {
    bool operator==(const Unavailable&) const = default;
  };
  // The core could not read the stored session: drop it and start afresh.
  struct Reset {
    bool operator==(const Reset&) const = default;
  };
  using VpnSessionResult = std::variant<VpnSessionStep, Unavailable, Reset>;

  // The policy entry point: kind and request text in, response text out.
  using Entry = std::function<std::string(std::string_view kind, std::string_view requestJson)>;

  // Refusals are logged to `log`. Without `entry` the core answers, through the binding.
  explicit CorePolicy(support::SupportLogBuffer& log, Entry entry = {});

  std::optional<nlohmann::json> call(std::string_view kind, const nlohmann::json& request) const;
  bool regionAllowed(std::string_view region) const;
  // `now` is boot-clock milliseconds; `event` holds "kind" and the event's fields.
  VpnSessionResult vpnSessionStep(std::string_view policy, int64_t now, const nlohmann::json& event,
                                  const std::optional<std::string>& storedSession) const;

  // 1 to 32 bytes, each "a"-"z", "0"-"9" or "-": the rule the core applies for "region_ok".
  static bool isPlausibleRegionId(std::string_view region);

 private:
  // The response text, or nothing when the texts cannot be handed to the core.
  std::optional<std::string> ask(std::string_view kind, const nlohmann::json& request) const;

  support::SupportLogBuffer& log_;
  Entry entry_;
};

template <>
struct RawValues<CorePolicy::UpdateDecision> {
  static constexpr std::array<std::string_view, 7> texts{
      "up_to_date", "available", "forced", "forced_unavailable", "skipped", "patch_suppressed", "manifest_refused"};
};

}  // namespace norvale::app
