// A long-running program started from this process and left to run on its own: the tunnel host.
// It is started by path with an argument vector only (never a shell string), in a session of its
// own (a terminal's signals do not reach it), with default signal handling and mask, no
// descriptor of ours but the three standard ones: standard input carries `input` and then ends,
// standard output and error go to `outputFile` (appended, created 0600) or /dev/null.
// Nobody kills it when this object goes: a program that outlives this process keeps running.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvale::app::platform {

class SpawnedProcess {
 public:
  static constexpr size_t maxInputBytes = 64 * 1024;

  struct Request {
    std::vector<std::string> argv;                          // argv[0] is the program's path
    std::optional<std::vector<std::string>> environment{};  // none: this process's environment
    std::string input{};  // written to its standard input; at most maxInputBytes
    std::optional<std::filesystem::path> outputFile{};
  };

  // The process, or why it could not be started.
  static std::optional<SpawnedProcess> spawn(const Request& request, std::string& error);

  SpawnedProcess(SpawnedProcess&& other) noexcept;
  SpawnedProcess& operator=(SpawnedProcess&& other) noexcept;
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;
  ~SpawnedProcess() = default;

  int pid() const { return pid_; }
  // Never blocks: the wait status once it has ended (it is then reaped), none while it runs.
  std::optional<int> poll();
  bool signal(int sig) const;

 private:
  explicit SpawnedProcess(int pid) : pid_(pid) {}
  int pid_ = -1;
  std::optional<int> status_;
};

// This process's id.
int currentProcessId();

}  // namespace norvale::app::platform
