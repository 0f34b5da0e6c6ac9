// The update, exit and journal kinds: the request's fields read by the shared rules, handed to
// the pure decision modules, and their results written as the kinds' response objects.
#include <algorithm>
#include <limits>

#include "exitclass.h"
#include "journal.h"
#include "policy_kinds.h"
#include "version.h"

namespace norvale::policy {

Json update_decision(const Request& request, const PolicySettings&) {
  const version::Decision code =
      version::decide(request.text("current"), request.text("manifest_version"), request.text("minimum_version"),
                      request.text("skipped_version"), request.boolean("patch_suppressed"));
  const bool offers_package = code == version::Decision::Available || code == version::Decision::Forced;
  // A package is only offered from an allowed host and with a digest to check it against.
  const bool manifest_ok = request.boolean("sha256_present") && request.boolean("host_allowed");
  Json answer = Json::object();
  answer["decision"] = offers_package && !manifest_ok ? std::string_view("manifest_refused") : version::wire_text(code);
  return answer;
}

Json exit_classify(const Request& request, const PolicySettings&) {
  exitclass::ExitFacts facts;
  facts.marker_present = request.boolean("marker_present");
  facts.marker_boot_id = request.text("marker_boot_id");
  facts.current_boot_id = request.text("current_boot_id");
  facts.marker_mtime_unix_ms = request.signed_int("marker_mtime_unix_ms");
  facts.package_update_unix_ms = request.signed_int("package_update_unix_ms");
  // Out-of-range codes saturate rather than wrap: 2^32 + 16 must not read as "package updated",
  // nor a status of 2^32 as a clean 0.
  if (auto reason = request.optional_unsigned("os_exit_reason")) {
    facts.os_exit_reason = static_cast<uint32_t>(std::min<uint64_t>(*reason, std::numeric_limits<uint32_t>::max()));
  }
  if (auto status = request.optional_signed("os_exit_status")) {
    facts.os_exit_status = static_cast<int32_t>(std::clamp<int64_t>(*status, std::numeric_limits<int32_t>::min(),
                                                                    std::numeric_limits<int32_t>::max()));
  }
  const exitclass::ExitClass c = exitclass::classify(facts);
  Json answer = Json::object();
  answer["class"] = exitclass::wire_text(c);
  answer["severity"] = c == exitclass::ExitClass::Unclean ? "warning" : "info";
  answer["os_reason"] = facts.os_exit_reason ? exitclass::reason_name(*facts.os_exit_reason) : std::string_view();
  return answer;
}

Json journal_level(const Request& request, const PolicySettings&) {
  const std::string event_key = request.text("event_key");
  const journal::Level level =
      event_key.empty() ? journal::Level::for_upload(request.text("raw")) : journal::core_event_level(event_key);
  Json answer = Json::object();
  answer["level"] = level.wire_text();
  return answer;
}

Json journal_upload(const Request& request, const PolicySettings&) {
  const std::vector<uint64_t> stamps = request.unsigned_list("stamps");
  const uint64_t cursor = request.unsigned_int("cursor");
  // A cursor from the future (or a missing clock) restarts from the beginning.
  const uint64_t effective = cursor <= request.unsigned_int("now_wall_ms") ? cursor : 0;
  // Missing (or not an unsigned integer): no limit.
  const std::optional<uint64_t> max = request.optional_unsigned("max");
  const size_t limit = max ? static_cast<size_t>(std::min<uint64_t>(*max, stamps.size())) : stamps.size();
  const journal::UploadBatch batch = journal::select_for_upload(stamps, effective, limit);
  Json answer = Json::object();
  answer["cursor"] = effective;
  answer["dropped_older"] = static_cast<uint64_t>(batch.dropped_older);
  answer["end"] = static_cast<uint64_t>(batch.end);
  answer["next_cursor"] = batch.next_cursor;
  answer["start"] = static_cast<uint64_t>(batch.start);
  return answer;
}

Json journal_commit(const Request& request, const PolicySettings&) {
  journal::UploadBatch batch;
  batch.next_cursor = request.unsigned_int("next_cursor");
  const uint64_t status = std::min<uint64_t>(request.unsigned_int("http_status"), std::numeric_limits<uint16_t>::max());
  Json answer = Json::object();
  answer["cursor"] = journal::commit_cursor(batch, request.unsigned_int("cursor"), static_cast<uint16_t>(status));
  return answer;
}

}  // namespace norvale::policy
