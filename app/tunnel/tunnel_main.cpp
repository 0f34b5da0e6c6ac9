// norvale-tunnel: the tunnel host program (tunnel_host.h).
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/signals.h"
#include "platform/spawned_process.h"
#include "tunnel/tunnel_host.h"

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
  // The start options: one small JSON object on standard input.
  std::string options;
  char buffer[4096];
  while (std::cin.read(buffer, sizeof buffer) || std::cin.gcount() > 0) {
    options.append(buffer, static_cast<size_t>(std::cin.gcount()));
    if (options.size() > norvale::app::platform::SpawnedProcess::maxInputBytes) {
      std::cerr << "norvale-tunnel: the start options are too long\n";
      return 2;
    }
  }
  return norvale::app::tunnel::runTunnelHost(std::get<norvale::app::tunnel::TunnelHostArguments>(parsed), options);
}
