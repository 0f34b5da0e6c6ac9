// A program run by a test as a child process, its standard output and error read into one text
// by a thread of its own. The destructor kills (SIGKILL) and reaps a child still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace norvale::testing {

class ChildProcess {
 public:
  struct Result {
    int exit_code = -1;    // -1 when ended by a signal
    int term_signal = 0;   // the signal that ended it, or 0
    std::string output;    // standard output and error, interleaved as written
  };

  // argv[0] is the program's path. Throws std::runtime_error when it cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void signal(int sig);
  // Waits until the output holds `text` (true) or the limit passed (false); a guard against
  // hangs, not a timing check.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::string output() const;
  // Waits for the child to end and for its output to close; a child still running after the
  // limit is killed (the result then says SIGKILL).
  Result finish(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  void read_output(int fd);

  pid_t pid_ = -1;
  bool reaped_ = false;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool closed_ = false;
  std::thread reader_;
};

// Runs the program to its end: ChildProcess(argv).finish().
ChildProcess::Result run_program(const std::vector<std::string>& argv);

}  // namespace norvale::testing
