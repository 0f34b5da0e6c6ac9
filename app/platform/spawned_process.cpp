/*
 * Starts a program with posix_spawn and hands it its standard input in one go. spawn checks the
 * request, builds argv and an optional environment, sets up the file actions and signal
 * attributes, spawns, then sends the input over a socket pair and closes our end. The object only
 * tracks the pid: poll reaps without blocking and keeps the status, and signal stops working once
 * a status is known.
 */
#include "platform/spawned_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace norvale::app::platform {

std::optional<SpawnedProcess> SpawnedProcess::spawn(const Request& request, std::string& error) {
  if (request.argv.empty()) {
    error = "no program";
    return std::nullopt;
  }
  if (request.input.size() > maxInputBytes) {
    error = "input too long";
    return std::nullopt;
  }
  // A socket pair rather than a pipe: writing to a program that is already gone must give an
  // error, not SIGPIPE.
  int pipeFds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipeFds) != 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  std::vector<char*> argv;
  for (const std::string& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (request.environment) {
    for (const std::string& e : *request.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  const std::string output = request.outputFile ? request.outputFile->string() : "/dev/null";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's socket end is copied to 0 before closefrom_np closes everything from 3 up, which
  // includes both original ends of the pair.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
  // Standard error is a copy of the descriptor opened for standard output, so both append to the
  // one file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigset_t all;
  sigemptyset(&empty);
  sigfillset(&all);
  // The child starts with nothing blocked and every signal at its default, undoing the termination
  // signals this process blocks; SETSID gives it a session of its own.
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), request.environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipeFds[0]);
  if (rc != 0) {
    ::close(pipeFds[1]);
    error = std::strerror(rc);
    return std::nullopt;
  }
  // The input fits the socket's buffer (maxInputBytes), so this never waits for the program.
  size_t done = 0;
  while (done < request.input.size()) {
    const ssize_t n =
        ::send(pipeFds[1], request.input.data() + done, request.input.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // A full buffer or a peer that has gone stops the send early, leaving the input partly sent.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(pipeFds[1]);
  return SpawnedProcess(pid);
}

SpawnedProcess::SpawnedProcess(SpawnedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

SpawnedProcess& SpawnedProcess::operator=(SpawnedProcess&& other) noexcept {
  pid_ = std::exchange(other.pid_, -1);
  status_ = other.status_;
  return *this;
}

std::optional<int> SpawnedProcess::poll() {
  // With a status already kept, or on a moved-from object (pid -1), the kept value comes back
  // without a system call.
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  const pid_t rc = ::waitpid(pid_, &status, WNOHANG);
  if (rc == pid_) status_ = status;
  // The status then reads as a normal exit with code 0.
  if (rc < 0 && errno == ECHILD) status_ = 0;  // reaped elsewhere
  return status_;
}

bool SpawnedProcess::signal(int sig) const {
  // Once reaped, the pid may belong to another process, so nothing is sent.
  if (pid_ <= 0 || status_) return false;
  return ::kill(pid_, sig) == 0;
}

int currentProcessId() { return static_cast<int>(::getpid()); }

}  // namespace norvale::app::platform
