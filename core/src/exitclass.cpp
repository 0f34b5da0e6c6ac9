/*
 * Classifies how the previous run ended from ExitFacts. classify takes one of two paths: with the
 * run marker still present, boot ids and file times are weighed before the OS exit reason; without
 * it, only the OS exit reason and status decide. reason_name and wire_text map codes and classes
 * to fixed texts.
 */
#include "exitclass.h"

#include <array>

#include "utf8.h"

namespace norvale::exitclass {

namespace {

constexpr std::array<std::string_view, 17> kReasonNames = {
    "UNKNOWN",         "EXIT_SELF",         "SIGNALED",           "LOW_MEMORY",     "CRASH",
    "CRASH_NATIVE",    "ANR",               "INIT_FAILURE",       "PERMISSION_CHANGE",
    "EXCESSIVE_RESOURCE", "USER_REQUESTED", "USER_STOPPED",       "DEPENDENCY_DIED", "OTHER",
    "FREEZER",         "PACKAGE_STATE_CHANGE", "PACKAGE_UPDATED",
};

// Order matters: two non-empty trimmed boot ids that differ give Reboot first, a marker older than
// the last package update gives Upgrade, then any OS reason other than a package update is
// Unclean. Example: equal trimmed boot ids, marker time 5,000 and update time 9,000 give Upgrade.
ExitClass with_marker(const ExitFacts& f) {
  const std::string_view marker_boot = utf8::trim(f.marker_boot_id);
  const std::string_view current_boot = utf8::trim(f.current_boot_id);
  bool same_boot = false;
  // A marker boot id of "1" identifies no boot: it is never compared.
  if (!marker_boot.empty() && !current_boot.empty() && marker_boot != "1") {
    if (marker_boot != current_boot) return ExitClass::Reboot;
    same_boot = true;
  }
  const bool both_times = f.marker_mtime_unix_ms > 0 && f.package_update_unix_ms > 0;
  if (both_times && f.marker_mtime_unix_ms < f.package_update_unix_ms) return ExitClass::Upgrade;
  if (f.os_exit_reason) return *f.os_exit_reason == kReasonPackageUpdated ? ExitClass::Upgrade : ExitClass::Unclean;
  return same_boot || both_times ? ExitClass::Unclean : ExitClass::Unknown;
}

// Only the OS reason decides; unlisted reasons such as SIGNALED give Unknown, and a self exit
// needs a status to be called clean (0) or unclean (anything else).
ExitClass without_marker(const ExitFacts& f) {
  if (!f.os_exit_reason) return ExitClass::Unknown;
  switch (*f.os_exit_reason) {
    case kReasonPackageUpdated:
      return ExitClass::Upgrade;
    case 3:  // low memory
    case 4:  // crash
    case 5:  // native crash
    case 6:  // not responding
    case 7:  // init failure
    case 9:  // excessive resource use
      return ExitClass::Unclean;
    case kReasonExitSelf:
      if (!f.os_exit_status) return ExitClass::Unknown;
      return *f.os_exit_status == 0 ? ExitClass::CleanShutdown : ExitClass::Unclean;
    default:
      return ExitClass::Unknown;
  }
}

}  // namespace

ExitClass classify(const ExitFacts& facts) { return facts.marker_present ? with_marker(facts) : without_marker(facts); }

std::string_view wire_text(ExitClass c) {
  switch (c) {
    case ExitClass::Reboot: return "reboot";
    case ExitClass::Upgrade: return "upgrade";
    case ExitClass::Unclean: return "unclean";
    case ExitClass::CleanShutdown: return "clean_shutdown";
    case ExitClass::Unknown: return "unknown";
  }
  return "unknown";
}

// Code 0 and codes past the table both give UNKNOWN.
std::string_view reason_name(uint32_t code) { return code < kReasonNames.size() ? kReasonNames[code] : "UNKNOWN"; }

}  // namespace norvale::exitclass
