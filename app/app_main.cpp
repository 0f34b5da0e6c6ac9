#include "app_main.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <iostream>
#include <optional>
#include <memory>
#include <string>

#include "application.h"
#include "menu_printer.h"
#include "platform/files.h"
#include "platform/runtime.h"
#include "platform/signals.h"
#include "platform/system_log.h"
#include "platform/url.h"
#include "single_instance.h"
#include "ui/desktop.h"
#include "v2_constants.h"

namespace norvale::app {

int appMain(const platform::AppEnvironment& env, platform::Workspace& workspace, support::SupportLogBuffer& log,
            const std::function<void()>& runApplication) {
  InstanceDecision decision = decideSingleInstance(env, workspace, log);
  if (decision.yield) {
    // Otherwise a person who started it sees nothing happen and learns why only from the log.
    std::cerr << "norvale-app: another instance of Norvale runs"
              << (decision.yieldedTo ? " (pid " + std::to_string(*decision.yieldedTo) + ")" : std::string())
              << " with the same state; it stays, and this one ends\n";
    return 0;
  }
  runApplication();
  log.flush();
  return 0;
}

namespace {

// The application without a display: the real main loop until a termination signal or a quit.
void runHeadless(const platform::AppEnvironment& env, support::SupportLogBuffer& log, ApplicationOptions options) {
  platform::RealMainLoop loop;
  platform::TerminationSignals signals([&](int signal) {
    loop.post([&, signal] {
      log.info("Instance", "stopping on signal " + std::to_string(signal));
      loop.stop();
    });
  });
  log.info("Instance", "running without a user interface (pid " + std::to_string(getpid()) + ")");
  // Destroyed before the loop, which then ends the tasks still waiting on its objects.
  Application application(env, log, std::move(options));
  application.desktop().onTerminate = [&loop] { loop.stop(); };
  MenuPrinter printer(application, std::cout);
  application.launch();
  printer.schedule();
  loop.run();
}

bool isIpAddress(std::string_view text) {
  unsigned char bytes[16];
  const std::string copy(text);
  return inet_pton(AF_INET, copy.c_str(), bytes) == 1 || inet_pton(AF_INET6, copy.c_str(), bytes) == 1;
}

// What is wrong with a --connect-to rule whose shape reads but whose ADDRESS is no IP address
// ("1.2.3", "[::1"): the rule would only fail later, at the first connection. Nothing otherwise.
std::optional<std::string> connectToAddressProblem(std::string_view text) {
  const size_t last = text.rfind(':');
  const size_t first = text.find(':');
  const size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (last == std::string_view::npos || second == std::string_view::npos || second >= last) return std::nullopt;
  std::string_view address = text.substr(second + 1, last - second - 1);
  if (address.empty()) return std::nullopt;
  const std::string shown(address);
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
  if (isIpAddress(address)) return std::nullopt;
  return "its ADDRESS " + shown + " is not an IP address (an IPv6 address in brackets)";
}

// What is wrong with the port of an --api-origin that parses: port 0, or a ':' with no port
// after it (which would quietly mean 443). Nothing otherwise.
std::optional<std::string> apiOriginPortProblem(std::string_view text, const platform::Url& url) {
  std::string_view authority = text.substr(std::string_view("https://").size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.ends_with(':')) return std::string("has no port after its ':'");
  if (url.port() == 0) return std::string("names port 0; a port is one from 1 to 65535");
  return std::nullopt;
}

// "HOST:PORT:ADDRESS:PORT" (an IPv6 address in brackets).
std::optional<platform::ConnectTo> parseConnectTo(std::string_view text) {
  auto takePort = [](std::string_view digits) -> std::optional<uint16_t> {
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    uint32_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
  };
  platform::ConnectTo out;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  out.host = std::string(text.substr(0, colon));
  text.remove_prefix(colon + 1);
  colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = takePort(text.substr(0, colon));
  if (!port) return std::nullopt;
  out.port = *port;
  text.remove_prefix(colon + 1);
  const size_t last = text.rfind(':');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  std::string_view address = text.substr(0, last);
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  const auto toPort = takePort(text.substr(last + 1));
  if (!toPort || address.empty() || !isIpAddress(address)) return std::nullopt;
  out.to_address = std::string(address);
  out.to_port = *toPort;
  for (char& c : out.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Where the application keeps what it must remember (its preferences, its support log and
// tunnel, its instance lock) cannot hold files: why, naming the folder. Without them it would run
// with protection off, forget every choice and log nothing.
std::optional<std::string> unwritableState(const platform::AppEnvironment& env,
                                           const std::optional<std::filesystem::path>& state) {
  std::vector<std::filesystem::path> folders;
  if (state) folders.push_back(*state);
  folders.push_back(SingleInstanceLock::lockFileURL(env).parent_path());
  folders.push_back(env.application_support / "Norvale");
  folders.push_back(env.preferences);
  for (const std::filesystem::path& folder : folders) {
    const std::optional<std::string> why = platform::why_folder_cannot_be_written(folder);
    if (!why) continue;
    if (!state) return "the application's folder " + folder.string() + " " + *why;
    return "the state folder " + state->string() + " cannot be used: " +
           (folder == *state ? std::string("it") : folder.string()) + " " + *why;
  }
  return std::nullopt;
}

std::string usage(bool withGui) {
  return std::string("usage: norvale-app [--state FOLDER] [--api-origin https://HOST[:PORT]] "
                     "[--connect-to HOST:PORT:ADDRESS:PORT]\n"
                     "                   [--simulate-tunnel | --tunnel-host /path/to/norvale-tunnel [--steer-resolver]]") +
         (withGui ? " [--gui]\n" : "\n") + "       norvale-app --help\n";
}

}  // namespace

int runProgram(const std::vector<std::string>& args, const GuiRunner& gui, const std::function<bool()>& hasDisplay) {
  ApplicationOptions options;
  std::optional<std::filesystem::path> state;
  bool withGui = false;
  bool apiOriginGiven = false;
  std::vector<std::string> connectTo;
  // A wrong argument is named with what is wrong with it, then the usage.
  const auto refuse = [&](const std::string& why) {
    std::cerr << "norvale-app: " << why << "\n" << usage(static_cast<bool>(gui));
    return 2;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help") {
      std::cout << usage(static_cast<bool>(gui));
      return 0;
    } else if (arg == "--simulate-tunnel") {
      options.simulateTunnel = true;
      continue;
    } else if (arg == "--gui" && gui) {
      withGui = true;
      continue;
    } else if (arg == "--steer-resolver") {
      options.steerResolver = true;
      continue;
    }
    if (arg != "--tunnel-host" && arg != "--state" && arg != "--api-origin" && arg != "--connect-to") {
      return refuse("unknown argument " + arg);
    }
    if (i + 1 >= args.size() || args[i + 1].empty()) return refuse(arg + " needs a value");
    const std::string& value = args[++i];
    if (arg == "--tunnel-host") {
      options.tunnelHost = value;
    } else if (arg == "--state") {
      state = std::filesystem::absolute(value);
    } else if (arg == "--api-origin") {
      const std::optional<platform::Url> url = platform::Url::parse(value);
      if (!value.starts_with("https://") || !url || url->host().empty()) {
        return refuse("--api-origin must be https://HOST[:PORT], not " + value);
      }
      if (const auto why = apiOriginPortProblem(value, *url)) return refuse("--api-origin " + value + " " + *why);
      options.deployment.apiOrigin = value;
      while (options.deployment.apiOrigin.ends_with('/')) options.deployment.apiOrigin.pop_back();
      apiOriginGiven = true;
    } else {
      const std::optional<platform::ConnectTo> rule = parseConnectTo(value);
      if (!rule) {
        if (const auto why = connectToAddressProblem(value)) return refuse("--connect-to " + value + ": " + *why);
        return refuse("--connect-to must be HOST:PORT:ADDRESS:PORT, not " + value);
      }
      options.connectTo.push_back(*rule);
      connectTo.push_back(value);
    }
  }
  // One tunnel at a time: the scripted one or the host's.
  if (options.simulateTunnel && options.tunnelHost) {
    return refuse("--simulate-tunnel and --tunnel-host cannot be used together");
  }
  // Only the tunnel host steers the resolver: without one the machine would not be what it says.
  if (options.steerResolver && !options.tunnelHost) return refuse("--steer-resolver needs --tunnel-host");
  // A tunnel host that cannot run would leave protection off behind a misleading menu: say so now,
  // before anything starts.
  if (options.tunnelHost) {
    if (const auto why = platform::why_program_cannot_run(*options.tunnelHost)) {
      std::cerr << "norvale-app: the tunnel host program " << options.tunnelHost->string() << " " << *why << "\n";
      return 2;
    }
  }
  // Start at login starts this run again: with the options that define it, in one order.
  std::vector<std::string>& again = options.programArguments;
  if (withGui) again.emplace_back("--gui");
  if (state) again.insert(again.end(), {"--state", state->string()});
  if (options.simulateTunnel) again.emplace_back("--simulate-tunnel");
  if (options.tunnelHost) again.insert(again.end(), {"--tunnel-host", options.tunnelHost->string()});
  if (options.steerResolver) again.emplace_back("--steer-resolver");
  if (apiOriginGiven) again.insert(again.end(), {"--api-origin", options.deployment.apiOrigin});
  for (const std::string& rule : connectTo) again.insert(again.end(), {"--connect-to", rule});
  if (withGui && hasDisplay && !hasDisplay()) {
    std::cerr << "norvale-app: --gui needs a desktop session (DISPLAY or WAYLAND_DISPLAY is not set); "
                 "without --gui it runs without a user interface\n";
    return 1;
  }
  // Every folder the application writes in the chosen one; the resources stay the program's.
  platform::AppEnvironment env =
      state ? platform::AppEnvironment::production_under(*state, std::string(V2Constants::appGroupIdentifier))
            : platform::AppEnvironment::production(std::string(V2Constants::appGroupIdentifier));
  options.stateRoot = state;
  env.bundle_identifier = std::string(V2Constants::appBundleId);
  env.short_version = NORVALE_APP_VERSION;
  if (const auto problem = unwritableState(env, state)) {
    std::cerr << "norvale-app: " << *problem << "\n";
    return 1;
  }
  auto systemLog = std::make_shared<platform::SyslogSystemLog>(std::string(V2Constants::appBundleId), "support");
  support::SupportLogBuffer log(env.application_support / "Norvale", platform::system_clocks(), systemLog);
  platform::ProcWorkspace workspace(*env.bundle_identifier);
  return appMain(env, workspace, log, [&] {
    if (withGui) {
      gui(env, log, options);
    } else {
      runHeadless(env, log, options);
    }
  });
}

}  // namespace norvale::app
