// Running a program and collecting what it writes.
//
// The program is given as an argument vector only — there is never a shell string — and is
// started by path (no search of PATH), with standard input on /dev/null, every other descriptor
// closed, default signal handling and its own process group. Standard output and standard error
// are drained together, so a program that fills one pipe while the other is read never hangs.
// At the deadline the process group gets SIGTERM, and SIGKILL after the grace period; the child
// is always reaped before run() returns, and signalled only while it is seen unreaped (a reaped
// id may be another process's). A child that someone else reaped (in a process that ignores
// SIGCHLD, say) counts as ended, with no status. Output beyond the cap is read and dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace norvale::app::platform {

struct ProcessRequest {
  std::vector<std::string> argv{};  // argv[0] is the program's path
  std::chrono::milliseconds deadline{30'000};
  std::chrono::milliseconds kill_grace{2'000};
  // The child's environment ("NAME=value"); none: this process's environment.
  std::optional<std::vector<std::string>> environment{};
  std::optional<std::filesystem::path> working_directory{};
  size_t max_output_bytes = 16 << 20;  // per stream
  // Called on the calling thread with the child's process id (also its group's) as soon as it
  // started, before its output is read; none: nobody needs it.
  std::function<void(int pid)> on_started{};
  // When the program has ended, whatever is left of its process group is killed (SIGKILL) before
  // its output is read to the end: nothing it started runs on, nor keeps its output open.
  bool end_group_with_program = false;
  // Called on the calling thread once the program has ended and been reaped, to end what it left
  // running (also outside its group). Then what its pipes hold is read and run() returns: a
  // process that still holds them open does not keep it waiting. None: the pipes are read to
  // their end (at most two grace periods past the deadline).
  std::function<void(int pid)> on_ended{};
};

struct ProcessResult {
  bool started = false;
  std::string error;               // why it did not start
  int pid = -1;
  std::optional<int> exit_status;   // when it exited
  std::optional<int> signal;       // when a signal ended it
  bool timed_out = false;           // the deadline passed and it was signalled
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Blocks until the program has ended and been reaped: call it off the main loop.
  virtual ProcessResult run(const ProcessRequest& request) = 0;
};

class PosixProcessRunner final : public ProcessRunner {
 public:
  ProcessResult run(const ProcessRequest& request) override;
};

// Starts a program that outlives this process: after `delay` it runs argv (by path, argument
// vector only), with standard streams on /dev/null, no other descriptor, default signal
// handling and a session of its own; nobody waits for it. False when the helper process that
// waits could not be made; whether the program itself starts is not reported.
bool spawn_detached(const std::vector<std::string>& argv, std::chrono::milliseconds delay);

}  // namespace norvale::app::platform
