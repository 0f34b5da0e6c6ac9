// A program a test starts and stops itself (the application, the helper), with the user's
// folders inside a temporary folder.
#pragma once

#include <chrono>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norvale::app::testing {

// HOME and the XDG folders under `root`, with this process's PATH and sanitizer options.
std::vector<std::string> environmentUnder(const std::filesystem::path& root);

// `program` under its own name in `folder` (a hard link, else a copy): tests running at the same
// time must not take each other's copies for another instance of theirs (instances are told
// apart by their program file).
std::filesystem::path ownCopyOf(const std::filesystem::path& program, const std::filesystem::path& folder);

class ChildProcess {
 public:
  // The child starts with every signal at its default and none blocked, whatever this process
  // inherited. With `output`, the child's standard output goes to that file (made anew).
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               const std::optional<std::filesystem::path>& output = std::nullopt);
  // Kills and reaps the child if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  void signal(int sig);
  // Waits up to `limit` (real time) for the child to end; its wait status, or none.
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  int pid_ = -1;
  std::optional<int> status_;
};

// Waits up to `limit` for `condition`, looking every few milliseconds.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace norvale::app::testing
