/*
 * Starts a program with posix_spawn, with its standard output and error sent into one pipe and its
 * standard input read from /dev/null, and a reader thread copies that pipe into a buffer guarded
 * by a mutex. The reader wakes a condition variable after each chunk and again when the pipe
 * closes, so wait_for_output and finish can block with a time limit. finish reaps the child and
 * joins the reader. The destructor kills and reaps a child that finish has not reaped, then joins
 * the reader.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace norvale::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::runtime_error("child process: no program");
  int fds[2];
  // O_CLOEXEC keeps the raw pipe ends out of the child; the dup2 copies made for its stdout and
  // stderr do not carry the flag, so those stay open in the child.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("child process: pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The parent's write end is already closed here, so the reader gets end-of-file once every
  // holder of the child's copies has closed them.
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("child process: cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  // The reader thread owns fds[0] from here and closes it when reading ends.
  reader_ = std::thread([this, fd = fds[0]] { read_output(fd); });
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void ChildProcess::read_output(int fd) {
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 (end of file) or any error other than EINTR ends the loop.
    if (n <= 0) break;
    {
      std::lock_guard lock(mu_);
      output_.append(buf, static_cast<size_t>(n));
    }
    cv_.notify_all();
  }
  ::close(fd);
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void ChildProcess::signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

bool ChildProcess::wait_for_output(std::string_view text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate also fires on closed_, so a child that exits without printing the text returns
  // false at once; the second find tells the two wake-ups apart.
  return cv_.wait_for(lock, limit, [&] { return output_.find(text) != std::string::npos || closed_; }) &&
         output_.find(text) != std::string::npos;
}

std::string ChildProcess::output() const {
  std::lock_guard lock(mu_);
  return output_;
}

ChildProcess::Result ChildProcess::finish(std::chrono::milliseconds limit) {
  Result result;
  {
    std::unique_lock lock(mu_);
    // Only the end of output is awaited here; if it does not come within the limit, the child is
    // killed so the waitpid below cannot block forever.
    if (!cv_.wait_for(lock, limit, [&] { return closed_; })) {
      lock.unlock();
      ::kill(pid_, SIGKILL);
    }
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Marks the pid as reaped so that signal() and the destructor do not send signals to a pid the
  // system may reuse.
  reaped_ = true;
  if (reader_.joinable()) reader_.join();
  // A child ended by a signal keeps exit_code at -1 and gets term_signal instead.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  result.output = output();
  return result;
}

ChildProcess::Result run_program(const std::vector<std::string>& argv) { return ChildProcess(argv).finish(); }

}  // namespace norvale::testing
