// Exit classification: how the host's previous run ended (reboot, upgrade, unclean end, clean
// shutdown, or nobody can tell), from the facts the host gathered at start: its run marker, boot
// identifiers, file times and, where the platform records them, the operating system's exit
// reason and status. Exit-reason codes are numbered as Android's application exit reasons.
// Pure functions; missing facts lead to Unknown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvale::exitclass {

struct ExitFacts {
  bool marker_present = false;  // the previous run's marker is still there (a clean end removes it)
  std::string marker_boot_id;   // boot identifier recorded in the marker; may be empty
  std::string current_boot_id;  // boot identifier of the running system; may be empty
  int64_t marker_mtime_unix_ms = 0;    // last change of the marker; 0 when unknown
  int64_t package_update_unix_ms = 0;  // last install or update of the package; 0 when unknown
  std::optional<uint32_t> os_exit_reason;
  std::optional<int32_t> os_exit_status;  // recorded with the reason
};

enum class ExitClass : uint8_t { Reboot = 0, Upgrade = 1, Unclean = 2, CleanShutdown = 3, Unknown = 4 };

// The exit reason that marks an end by a package update, and the one of an orderly self exit.
inline constexpr uint32_t kReasonExitSelf = 1;
inline constexpr uint32_t kReasonPackageUpdated = 16;

ExitClass classify(const ExitFacts& facts);

// "reboot", "upgrade", "unclean", "clean_shutdown", "unknown".
std::string_view wire_text(ExitClass c);

// The name of an exit-reason code 1 to 16 ("EXIT_SELF" … "PACKAGE_UPDATED"), else "UNKNOWN".
std::string_view reason_name(uint32_t code);

}  // namespace norvale::exitclass
