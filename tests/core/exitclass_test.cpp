/*
 * Checks that the previous run's exit gets the same class from the module's classify and from the
 * policy command "exit.classify", and that reason codes map to names. request_of turns an
 * ExitFacts into the command's JSON request. marker and no_marker build facts with and without a
 * marker, filling unused fields with empty ids and zero times. Each table row is checked three
 * ways: the class returned directly, the class text in the command's answer, and a severity that
 * is "warning" only for Unclean.
 */
#include "exitclass.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "policy.h"

namespace norvale::exitclass {
namespace {

using nlohmann::json;

// The command's request for a set of facts; the optional codes only when present.
json request_of(const ExitFacts& f) {
  // The keys follow the ExitFacts fields one for one. The two optional codes are added below only
  // when set, so an unset code leaves its key out of the request.
  json r = {{"marker_present", f.marker_present},
            {"marker_boot_id", f.marker_boot_id},
            {"current_boot_id", f.current_boot_id},
            {"marker_mtime_unix_ms", f.marker_mtime_unix_ms},
            {"package_update_unix_ms", f.package_update_unix_ms}};
  if (f.os_exit_reason) r["os_exit_reason"] = *f.os_exit_reason;
  if (f.os_exit_status) r["os_exit_status"] = *f.os_exit_status;
  return r;
}

ExitFacts marker(std::string boot, std::string current, int64_t mtime = 0, int64_t pkg = 0,
                 std::optional<uint32_t> reason = {}) {
  // Aggregate order matters here: the values follow ExitFacts' field order, and the trailing {}
  // leaves os_exit_status unset.
  return {true, std::move(boot), std::move(current), mtime, pkg, reason, {}};
}

ExitFacts no_marker(std::optional<uint32_t> reason, std::optional<int32_t> status = {}) {
  // Empty boot ids and zero times fill the marker fields, so these rows turn only on the reason
  // and the status.
  return {false, "", "", 0, 0, reason, status};
}

// Each row runs through the module and through "exit.classify".
TEST(ExitClassTest, ClassifiesThePreviousRun) {
  struct Case {
    std::string_view what;
    ExitFacts facts;
    ExitClass expected;
  };
  // The rows fix the precedence. Differing boot ids give Reboot even with reason 16 and a marker
  // older than the package. Boot ids are compared after blanks are trimmed, so " A " and "A\t"
  // count as the same boot. A marker boot id of "1" or "" gives Unknown. Reason 16 turns a newer
  // marker into Upgrade. Without a marker, reason 1 needs status 0 for CleanShutdown and gives
  // Unknown with no status at all.
  const Case cases[] = {
      {"different boots", marker("A", "B", 1000, 2000, 16), ExitClass::Reboot},
      {"boot ids with blanks", marker(" A ", "A\t"), ExitClass::Unclean},
      {"marker boot id 1 is not compared", marker("1", "B"), ExitClass::Unknown},
      {"same boot", marker("A", "A"), ExitClass::Unclean},
      {"marker older than the package", marker("", "", 1000, 2000), ExitClass::Upgrade},
      {"marker newer than the package", marker("", "", 2000, 1000), ExitClass::Unclean},
      {"one time unknown", marker("", "", 1000, 0), ExitClass::Unknown},
      {"reason 16, marker newer", marker("A", "A", 2000, 1000, 16), ExitClass::Upgrade},
      {"reason 4 with marker", marker("", "", 0, 0, 4), ExitClass::Unclean},
      {"empty marker boot id", marker("", "B"), ExitClass::Unknown},
      {"no marker, reason 1 status 0", no_marker(1, 0), ExitClass::CleanShutdown},
      {"no marker, reason 1 status 9", no_marker(1, 9), ExitClass::Unclean},
      {"no marker, reason 1 no status", no_marker(1), ExitClass::Unknown},
      {"no marker, user requested", no_marker(10), ExitClass::Unknown},
      {"no marker, reason 17", no_marker(17), ExitClass::Unknown},
      {"no marker, reason 0", no_marker(0), ExitClass::Unknown},
      {"no marker, package updated", no_marker(16), ExitClass::Upgrade},
      {"no marker, not responding", no_marker(6), ExitClass::Unclean},
      {"no marker, excessive resources", no_marker(9), ExitClass::Unclean},
      {"no marker, signaled", no_marker(2), ExitClass::Unknown},
      {"no marker, no reason", no_marker(std::nullopt), ExitClass::Unknown},
  };
  for (const auto& c : cases) {
    // Labels any failure with the row's text, since one loop runs every row.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(classify(c.facts), c.expected);
    // The request is serialised to text and the answer parsed back, so the command path is checked
    // through the same text form a caller uses.
    const json answer = json::parse(policy::core_policy("exit.classify", request_of(c.facts).dump()));
    EXPECT_EQ(answer["class"], wire_text(c.expected));
    // Only Unclean is a warning; Reboot, Upgrade, CleanShutdown and Unknown are all reported as
    // info.
    EXPECT_EQ(answer["severity"], c.expected == ExitClass::Unclean ? "warning" : "info");
  }
}

TEST(ExitClassTest, ReasonNames) {
  // 0, 17 and the largest 32-bit value all give "UNKNOWN", so codes without a name fall back to it
  // instead of failing.
  const std::pair<uint32_t, std::string_view> cases[] = {
      {0, "UNKNOWN"},  {1, "EXIT_SELF"},           {2, "SIGNALED"},         {6, "ANR"},
      {9, "EXCESSIVE_RESOURCE"}, {15, "PACKAGE_STATE_CHANGE"}, {16, "PACKAGE_UPDATED"}, {17, "UNKNOWN"},
      {4294967295u, "UNKNOWN"},
  };
  for (auto [code, name] : cases) EXPECT_EQ(reason_name(code), name) << code;
}

}  // namespace
}  // namespace norvale::exitclass
