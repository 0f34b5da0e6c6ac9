// The running applications of the user, as the platform's workspace lists them.
//
// ProcWorkspace reads /proc: every process of the calling user, and of any user the processes
// running a program `program_identifiers` names, in ascending process id.
// Processes running the same program file as this process (the file may have been replaced
// since, as after an update) are instances of this application and carry its bundle
// identifier; the others carry the identifier `program_identifiers` gives their program file's
// name, if any (Linux programs have no bundle), unless its first argument begins with
// `own_helper_argument` (a program this application runs for itself, as the tunnel host runs
// wireguard-go for its own link). A process whose command line reads empty (one that is ending:
// its memory is gone, though its program file may still have read) carries none. The launch date is the process's start time (10 ms
// resolution), computed the same way for every process, so two instances order themselves
// alike. There is no window server here: activating an application does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clocks.h"

namespace norvale::app::platform {

struct RunningApplication {
  int pid = -1;
  std::optional<std::string> bundle_identifier;
  std::optional<Date> launch_date;
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  virtual std::vector<RunningApplication> running_applications() = 0;
  virtual RunningApplication current_application() = 0;
  // Brings the application to the front, ignoring other applications.
  virtual void activate(const RunningApplication& app) = 0;
  // kill(pid, 0) succeeds.
  virtual bool process_exists(int pid) = 0;
};

class ProcWorkspace final : public Workspace {
 public:
  // `bundle_identifier`: what this application's instances carry.
  explicit ProcWorkspace(std::string bundle_identifier,
                         std::map<std::string, std::string, std::less<>> program_identifiers = {},
                         std::string own_helper_argument = {});
  std::vector<RunningApplication> running_applications() override;
  RunningApplication current_application() override;
  void activate(const RunningApplication& app) override;
  bool process_exists(int pid) override;

 private:
  std::optional<Date> launch_date_of(int pid) const;
  std::string bundle_identifier_;
  std::map<std::string, std::string, std::less<>> program_identifiers_;
  std::string own_helper_argument_;
  std::string own_program_;  // resolved path of this process's program file
  std::optional<int64_t> boot_time_seconds_;
  long ticks_per_second_;
};

// The start time of the process in clock ticks since boot: field 22 of a /proc/<pid>/stat line,
// counted after the command name's closing parenthesis (the name may hold spaces and
// parentheses). Nothing for a line that does not have it.
std::optional<uint64_t> parse_proc_stat_start_ticks(std::string_view line);
// The "btime" value of /proc/stat.
std::optional<int64_t> parse_proc_stat_boot_time(std::string_view text);

}  // namespace norvale::app::platform
