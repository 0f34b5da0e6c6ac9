// norvale-tunnel: the tunnel host program (tunnel_host.h).
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include "platform/signals.h"
#include "platform/spawned_process.h"
#include "tunnel/tunnel_host.h"

namespace {

// The start options: one small JSON object on standard input, read to its end. A termination
// signal while it is read ends the program (the signals are blocked, so without this a person at
// a terminal could not stop it); its status is then 128 + the signal's number.
std::variant<std::string, int> readStartOptions() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, s);
  const int signals = ::signalfd(-1, &stops, SFD_CLOEXEC);
  if (signals < 0) {
    std::cerr << "norvale-tunnel: cannot wait for signals: " << std::strerror(errno) << "\n";
    return 1;
  }
  // At a terminal a person would otherwise see nothing happen and not know what is awaited.
  if (::isatty(STDIN_FILENO) == 1) {
    std::cerr << "norvale-tunnel: reading the start options (one JSON object, {} for none) from standard input "
                 "until its end (Ctrl-D)\n";
  }
  std::string options;
  char buffer[4096];
  while (true) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        ::close(signals);
        std::cerr << "norvale-tunnel: stopped by signal " << info.ssi_signo
                  << " before the start options were read; nothing was started\n";
        return 128 + static_cast<int>(info.ssi_signo);
      }
      continue;
    }
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    options.append(buffer, static_cast<size_t>(n));
    if (options.size() > norvale::app::platform::SpawnedProcess::maxInputBytes) {
      ::close(signals);
      std::cerr << "norvale-tunnel: the start options are too long\n";
      return 2;
    }
  }
  ::close(signals);
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  norvale::app::platform::TerminationSignals::block();
  const std::vector<std::string> args(argv + 1, argv + argc);
  constexpr const char* usage =
      "usage: norvale-tunnel --state-dir DIR [--notify-dir DIR] [--resolver ADDR[:PORT]]... [--ca-file PEM]\n"
      "                      [--interface NAME] [--steer-resolver] [--app-state DIR] < start-options.json\n"
      "       norvale-tunnel --help\n";
  auto parsed = norvale::app::tunnel::parseTunnelHostArguments(args);
  if (const std::string* error = std::get_if<std::string>(&parsed)) {
    std::cerr << "norvale-tunnel: " << *error << "\n" << usage;
    return 2;
  }
  if (std::get<norvale::app::tunnel::TunnelHostArguments>(parsed).help) {
    std::cout << usage;
    return 0;
  }
  const std::variant<std::string, int> options = readStartOptions();
  if (const int* status = std::get_if<int>(&options)) return *status;
  return norvale::app::tunnel::runTunnelHost(std::get<norvale::app::tunnel::TunnelHostArguments>(parsed),
                                             std::get<std::string>(options));
}
