// The real programs beside their tunnel host: norvale-app stops on SIGTERM even when the host it
// finds is alive but never accepts a connection; norvale-tunnel keeps running when the machine
// has an interface whose name is not UTF-8; when the host cannot set up its tunnel, its reason
// reaches the application's support log once; a host that cannot steer the resolver notes why
// among its events; an enrolled host stops at once on a network that answers nothing; and the
// host's VPN reaches a real WireGuard peer, stops clean and starts clean after a SIGKILL; and run
// by hand at a terminal, the host says what it reads there and ends on SIGINT or SIGTERM. The
// last five need root, TUN and network namespaces (the host runs in one of its own, where the
// test adds the interface or the route in its way); they are skipped with the reason otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "application.h"
#include "harness/child_process.h"
#include "harness/private_network.h"
#include "harness/stuck_socket.h"
#include "harness/temp_dir.h"
#include "platform/capabilities.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/linux_tunnel_system.h"
#include "platform/preferences.h"
#include "platform/provider_socket.h"
#include "platform/secure_folder.h"
#include "platform/spawned_process.h"
#include "platform/tun_device.h"
#include "platform/process_runner.h"
#include "platform/tunnel_system.h"
#include "tunnel/tunnel_network.h"
#include "v2_constants.h"

namespace norvale::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The program under a name of its own, so that no other test's copy counts as another instance.
fs::path ownCopyOf(const fs::path& program, const testing::TempDir& dir) {
  const fs::path copy = dir / program.filename();
  std::error_code ec;
  fs::create_hard_link(program, copy, ec);
  if (ec) fs::copy_file(program, copy);
  return copy;
}

std::optional<fs::path> firstExisting(std::initializer_list<const char*> paths) {
  for (const char* p : paths) {
    if (::access(p, X_OK) == 0) return fs::path(p);
  }
  return std::nullopt;
}

// Runs a tool to its end; whether it exited with 0.
bool run(const std::vector<std::string>& argv) {
  testing::ChildProcess tool(argv, testing::environmentUnder(fs::temp_directory_path()));
  const std::optional<int> status = tool.wait(60s);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// None where the real host can run in network namespaces of the test's own; else why not.
std::optional<std::string> whyNoHostHere() {
  if (!platform::TunDevice::available()) return "this kernel offers no TUN device (/dev/net/tun)";
  if (!platform::hasNetAdmin() || ::geteuid() != 0) return "network namespaces need root";
  return std::nullopt;
}

// The real host with its folder at dir/"host", the application's at dir/"app", its notifications
// in dir/"notifications" and its output in dir/"host.log"; `enter` (what takes it into the test's
// namespaces) runs it.
std::optional<platform::SpawnedProcess> startHost(const fs::path& dir, std::vector<std::string> enter,
                                                  const std::string& resolver, std::string input = "{}") {
  platform::SpawnedProcess::Request request;
  request.argv = std::move(enter);
  request.argv.insert(request.argv.end(), {NORVALE_TUNNEL_EXE, "--state-dir", (dir / "host").string(), "--app-state",
                                           (dir / "app").string(), "--resolver", resolver, "--notify-dir",
                                           (dir / "notifications").string()});
  request.environment = testing::environmentUnder(dir / "home");
  request.input = std::move(input);
  request.outputFile = dir / "host.log";
  std::string why;
  std::optional<platform::SpawnedProcess> process = platform::SpawnedProcess::spawn(request, why);
  EXPECT_TRUE(process) << why;
  return process;
}

std::string hostLogIn(const fs::path& dir) { return platform::read_file(dir / "host.log", 1 << 20).value_or(""); }

// Whether the host answers on its socket (rather than ending first).
bool serving(platform::SpawnedProcess& process, const fs::path& dir) {
  const fs::path socket = platform::TunnelHostFiles::socket(dir / "host");
  return testing::eventually([&] { return platform::probeProviderSocket(socket) || process.poll(); }, 60s) &&
         !process.poll();
}

// A host still running when the test ends is killed.
struct KillAtTheEnd {
  platform::SpawnedProcess& process;
  ~KillAtTheEnd() {
    if (!process.poll()) {
      process.signal(SIGKILL);
      testing::eventually([&] { return process.poll().has_value(); }, 30s);
    }
  }
};

// What a descriptor gives until `done` holds of it or the descriptor ends (then `ended` is set);
// a program that stays silent past the deadline (which a program that works never meets) gives
// what it said so far.
std::string readUntil(int fd, const std::function<bool(const std::string&)>& done, bool* ended = nullptr) {
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done(said)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      if (ended != nullptr) *ended = n == 0;
      break;
    }
    said.append(buffer, static_cast<size_t>(n));
  }
  return said;
}

// Run by hand with a terminal on standard input, the host says on standard error that it reads
// its start options there, and SIGINT or SIGTERM while it waits ends it at once, having started
// nothing (its state folder is not even looked at).
TEST(TunnelProgramTest, AtATerminalTheHostSaysWhatItReadsAndEndsOnASignal) {
  testing::TempDir dir;
  const std::string state = (dir / "host").string();
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    char name[128];
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    ASSERT_EQ(::ptsname_r(terminal, name, sizeof name), 0);
    int err[2];
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int other = ::open(name, O_RDWR | O_NOCTTY);
      if (other < 0 || ::dup2(other, STDIN_FILENO) < 0 || ::dup2(other, STDOUT_FILENO) < 0 ||
          ::dup2(err[1], STDERR_FILENO) < 0) {
        _exit(126);
      }
      ::execl(NORVALE_TUNNEL_EXE, NORVALE_TUNNEL_EXE, "--state-dir", state.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(err[1]);
    const std::string prompt = readUntil(err[0], [](const std::string& s) { return s.find('\n') != std::string::npos; });
    EXPECT_EQ(prompt,
              "norvale-tunnel: reading the start options (one JSON object, {} for none) from standard input until its "
              "end (Ctrl-D)\n");
    ::kill(pid, sig);
    bool ended = false;
    const std::string rest = readUntil(err[0], [](const std::string&) { return false; }, &ended);
    // A program that took no notice of the signal is ended here, so the test goes on.
    if (!ended) {
      ADD_FAILURE() << "the host still runs after the signal";
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig) << status;
    EXPECT_EQ(rest, "norvale-tunnel: stopped by signal " + std::to_string(sig) +
                        " before the start options were read; nothing was started\n");
    EXPECT_FALSE(fs::exists(state));
    ::close(err[0]);
    ::close(terminal);
  }
}

TEST(TunnelProgramTest, TheApplicationStopsOnSigtermBesideAHostThatNeverAccepts) {
  testing::TempDir dir;
  const fs::path state = dir / "state";
  const platform::AppEnvironment env =
      platform::AppEnvironment::under_root(state, std::string(V2Constants::appGroupIdentifier));
  // A host of an earlier run that still holds its lock but whose socket no longer accepts.
  const fs::path host = Application::tunnelStateFolder(env) / "host";
  ASSERT_TRUE(platform::SecureFolder(host).open(true).session);
  platform::LockedFile::Attempt lock = platform::LockedFile::try_lock(platform::TunnelHostFiles::lock(host), 0600);
  ASSERT_TRUE(lock.file);
  testing::StuckSocket stuck(platform::TunnelHostFiles::socket(host));
  ASSERT_TRUE(stuck.ready());

  testing::ChildProcess app({ownCopyOf(NORVALE_APP_EXE, dir).string(), "--state", state.string(), "--tunnel-host",
                             NORVALE_TUNNEL_EXE},
                            testing::environmentUnder(dir.path()), dir / "out.txt");
  ASSERT_GT(app.pid(), 0);
  // Until the launch has begun to enable protection, which looks at the host and asks it for its
  // state: a fixed wait was at times over before a loaded machine had even started the program.
  const auto printed = [&] { return platform::read_file(dir / "out.txt", 1 << 20).value_or(""); };
  ASSERT_TRUE(testing::eventually([&] { return printed().find("Enabling Protection") != std::string::npos; }, 60s))
      << printed();
  ASSERT_FALSE(app.wait(0ms)) << "the application ended on its own";
  app.signal(SIGTERM);
  const std::optional<int> status = app.wait(60s);
  ASSERT_TRUE(status) << "the application did not stop on SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "; it printed:\n" << printed();
}

TEST(TunnelProgramTest, TheHostKeepsRunningBesideAnInterfaceNamedWithBytesThatAreNotUtf8) {
  if (const std::optional<std::string> why = whyNoHostHere()) GTEST_SKIP() << *why;
  const auto unshare = firstExisting({"/usr/bin/unshare", "/bin/unshare"});
  const auto nsenter = firstExisting({"/usr/bin/nsenter", "/bin/nsenter"});
  const auto ip = firstExisting({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
  if (!unshare || !nsenter || !ip) GTEST_SKIP() << "unshare, nsenter or ip is missing";
  if (!run({unshare->string(), "--net", "--", "/bin/true"})) GTEST_SKIP() << "no network namespace can be made here";

  testing::TempDir dir;
  ASSERT_TRUE(platform::SecureFolder(dir / "host").open(true).session);
  // The host in a network namespace of its own, where nothing else of the tests' runs.
  std::optional<platform::SpawnedProcess> tunnel = startHost(dir.path(), {unshare->string(), "--net", "--"}, "127.0.0.1:9");
  ASSERT_TRUE(tunnel);
  const KillAtTheEnd guard{*tunnel};
  const auto hostLog = [&] { return hostLogIn(dir.path()); };
  ASSERT_TRUE(serving(*tunnel, dir.path())) << hostLog();

  const std::string name = "nv\xff" "0";
  const std::string netns = "--net=/proc/" + std::to_string(tunnel->pid()) + "/ns/net";
  if (!run({nsenter->string(), netns, ip->string(), "link", "add", "name", name, "type", "bridge"})) {
    GTEST_SKIP() << "no bridge interface can be made here";
  }
  ASSERT_TRUE(run({nsenter->string(), netns, ip->string(), "link", "set", "dev", name, "up"}));
  // The path monitor reads the interfaces again within a few hundred milliseconds of the change;
  // the relay hands the new path, the name in its signature, to the core.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(tunnel->poll()) << hostLog();
  const platform::ProviderSendResult state =
      platform::sendProviderMessage(platform::TunnelHostFiles::socket(dir / "host"),
                                    platform::messageBytes("getExtensionState"), 10s);
  EXPECT_EQ(state.error, std::nullopt);
  EXPECT_TRUE(state.reply) << hostLog();

  ASSERT_TRUE(tunnel->signal(SIGTERM));
  ASSERT_TRUE(testing::eventually([&] { return tunnel->poll().has_value(); }, 30s)) << hostLog();
  const std::optional<int> status = tunnel->poll();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << hostLog();
}

// Asked to steer the resolver on a machine without resolvectl (systemd-resolved is not there), the
// host runs on and notes why among its events, with what that means and what to do: the
// application asks for them and logs the reason. resolvectl is hidden in a mount namespace of the
// host's own where the machine has it.
TEST(TunnelProgramTest, AHostThatCannotSteerTheResolverNotesWhyAmongItsEvents) {
  if (const std::optional<std::string> why = whyNoHostHere()) GTEST_SKIP() << *why;
  const auto unshare = firstExisting({"/usr/bin/unshare", "/bin/unshare"});
  if (!unshare) GTEST_SKIP() << "unshare is missing";
  if (!run({unshare->string(), "--net", "--mount", "--", "/bin/true"})) {
    GTEST_SKIP() << "no network and mount namespaces can be made here";
  }
  testing::TempDir dir;
  ASSERT_TRUE(platform::SecureFolder(dir / "host").open(true).session);
  std::optional<platform::SpawnedProcess> tunnel = startHost(
      dir.path(),
      {unshare->string(), "--net", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
       "for d in /usr/sbin /sbin /usr/bin /bin; do\n"
       "  if [ -e \"$d/resolvectl\" ]; then mount --bind /dev/null \"$d/resolvectl\" || exit 99; fi\n"
       "done\n"
       "exec \"$@\" --steer-resolver",
       "sh"},
      "127.0.0.1:9");
  ASSERT_TRUE(tunnel);
  const KillAtTheEnd guard{*tunnel};
  const auto hostLog = [&] { return hostLogIn(dir.path()); };
  ASSERT_TRUE(serving(*tunnel, dir.path())) << hostLog();

  const platform::ProviderSendResult events = platform::sendProviderMessage(
      platform::TunnelHostFiles::socket(dir / "host"), platform::messageBytes("getEvents"), 10s);
  ASSERT_EQ(events.error, std::nullopt);
  ASSERT_TRUE(events.reply) << hostLog();
  const std::string text(events.reply->begin(), events.reply->end());
  const std::string sink(V2Constants::tunnelDnsSinkV4);
  const std::string reason = "the system's resolver was not steered to the tunnel (resolvectl not found): only names "
                             "sent to " + sink + " are filtered, so this machine is not protected until its resolver "
                             "is systemd-resolved or points at " + sink;
  EXPECT_NE(text.find(" resolver.unsteered: " + reason + "\n"), std::string::npos) << text;
  EXPECT_NE(hostLog().find("norvale-tunnel: warning: " + reason + "\n"), std::string::npos) << hostLog();

  ASSERT_TRUE(tunnel->signal(SIGTERM));
  ASSERT_TRUE(testing::eventually([&] { return tunnel->poll().has_value(); }, 30s)) << hostLog();
  const std::optional<int> status = tunnel->poll();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << hostLog();
}

// Another host's route to the tunnel's DNS address (as one left running for another state folder
// holds it) is in the way: each host the application starts fails, the application retries, and
// the host's reason is one error line of the application's support log. The menu shows the error
// state from the first failure on, not "connecting" again while the retries run.
TEST(TunnelProgramTest, AHostThatCannotSetUpItsTunnelSaysWhyInTheSupportLogOnce) {
  if (const std::optional<std::string> why = whyNoHostHere()) GTEST_SKIP() << *why;
  std::string why;
  // This thread, and the application it starts with its host, in a network of their own.
  const std::unique_ptr<testing::PrivateNetworkNamespace> network = testing::PrivateNetworkNamespace::enter(why);
  if (!network) GTEST_SKIP() << why;
  ASSERT_EQ(network->ip({"link", "set", "lo", "up"}), std::nullopt);
  ASSERT_EQ(network->ip({"route", "add", std::string(V2Constants::tunnelDnsSinkV4) + "/32", "dev", "lo"}),
            std::nullopt);

  testing::TempDir dir;
  const fs::path state = dir / "state";
  const platform::AppEnvironment env =
      platform::AppEnvironment::under_root(state, std::string(V2Constants::appGroupIdentifier));
  const fs::path hostLog = platform::TunnelHostFiles::log(Application::tunnelStateFolder(env) / "host");
  const fs::path supportLog = env.application_support / "Norvale" / "support-log.jsonl";
  const auto failures = [](const std::string& text) {  // in the host's log
    size_t count = 0;
    for (size_t at = text.find("the tunnel cannot be configured"); at != std::string::npos;
         at = text.find("the tunnel cannot be configured", at + 1)) {
      ++count;
    }
    return count;
  };
  testing::ChildProcess app({ownCopyOf(NORVALE_APP_EXE, dir).string(), "--state", state.string(), "--tunnel-host",
                             NORVALE_TUNNEL_EXE},
                            testing::environmentUnder(dir.path()), dir / "out.txt");
  // The launch's start and the first retry, 2 s later.
  ASSERT_TRUE(testing::eventually([&] { return failures(platform::read_file(hostLog, 1 << 20).value_or("")) >= 2; },
                                  60s))
      << platform::read_file(hostLog, 1 << 20).value_or("(no host log)");
  std::this_thread::sleep_for(1s);  // the application's next looks at its host
  app.signal(SIGTERM);
  const std::optional<int> status = app.wait(60s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  const std::string lines = platform::read_file(supportLog, 1 << 20).value_or("");
  std::vector<nlohmann::json> told;
  for (size_t at = 0; at < lines.size();) {
    const size_t end = std::min(lines.find('\n', at), lines.size());
    const nlohmann::json entry = nlohmann::json::parse(lines.substr(at, end - at), nullptr, false);
    if (entry.is_object() && entry.value("message", "").find("cannot be configured") != std::string::npos) {
      told.push_back(entry);
    }
    at = end + 1;
  }
  ASSERT_EQ(told.size(), 1u) << lines;
  EXPECT_EQ(told[0].value("level", ""), "error");
  EXPECT_EQ(told[0].value("component", ""), "Tunnel");
  const std::string message = told[0].value("message", "");
  EXPECT_TRUE(message.starts_with("the tunnel host ended with exit status 4: the tunnel cannot be configured: ip -4 "
                                  "route add " + std::string(V2Constants::tunnelDnsSinkV4) + "/32 "))
      << message;
  EXPECT_NE(message.find("File exists"), std::string::npos) << message;

  // The printed status item and menu: the last one printed is the error state.
  const std::string printed = platform::read_file(dir / "out.txt", 1 << 20).value_or("");
  const size_t last = printed.rfind("status item: ");
  ASSERT_NE(last, std::string::npos) << printed;
  const std::string shown = printed.substr(last);
  EXPECT_NE(shown.find("tool-tip: DNS protection has encountered errors - click to retry\nmenu:\nProtection Error "),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("Retry \u2192 tryDoHFallback"), std::string::npos) << shown;
}

// A UDP socket bound at `address`:53 that reads nothing and answers nothing.
struct SilentResolver {
  explicit SilentResolver(const char* address) : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
  }
  ~SilentResolver() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
  bool bound = false;
};

// An enrolled host, whose identity tick starts at once, on a network where every packet that
// leaves the machine is dropped (the system's resolver, the API host and the DNS resolvers alike
// never answer): SIGTERM a second after it is up ends it within a few seconds. Before, the tick's
// address lookup (5 s per try), its calls and the pauses between them held the stop 13-16 s.
TEST(TunnelProgramTest, AnEnrolledHostStopsAtOnceOnANetworkThatAnswersNothing) {
  if (const std::optional<std::string> why = whyNoHostHere()) GTEST_SKIP() << *why;
  std::string why;
  // This thread, and the host it starts, in a network of their own.
  const std::unique_ptr<testing::PrivateNetworkNamespace> network = testing::PrivateNetworkNamespace::enter(why);
  if (!network) GTEST_SKIP() << why;
  ASSERT_EQ(network->ip({"link", "set", "lo", "up"}), std::nullopt);
  // Everything bound off the machine goes into a TUN interface that nobody reads.
  const std::unique_ptr<platform::TunDevice> drop = platform::TunDevice::open("nvdrop%d", why);
  ASSERT_TRUE(drop) << why;
  ASSERT_EQ(network->ip({"link", "set", drop->name(), "up"}), std::nullopt);
  ASSERT_EQ(network->ip({"address", "add", "172.31.254.1/32", "dev", drop->name()}), std::nullopt);
  ASSERT_EQ(network->ip({"route", "add", "default", "dev", drop->name()}), std::nullopt);
  (void)network->ip({"-6", "route", "add", "default", "dev", drop->name()});  // where the kernel has IPv6
  // Where the system's resolver is on this machine's loopback, it is silent too.
  const SilentResolver stub("127.0.0.53"), local("127.0.0.1");
  ASSERT_TRUE(stub.bound && local.bound);

  testing::TempDir dir;
  ASSERT_TRUE(platform::SecureFolder(dir / "host").open(true).session);
  const platform::AppEnvironment env =
      platform::AppEnvironment::production_under(dir / "app", std::string(V2Constants::appGroupIdentifier));
  platform::FilePreferencesStore(env.preferences)
      .open(V2Constants::appGroupIdentifier)
      .set(V2Constants::DefaultsKeys::deviceId, "dev-silent-network");

  std::optional<platform::SpawnedProcess> tunnel = startHost(dir.path(), {}, "192.0.2.1");
  ASSERT_TRUE(tunnel);
  const KillAtTheEnd guard{*tunnel};
  const auto hostLog = [&] { return hostLogIn(dir.path()); };
  ASSERT_TRUE(serving(*tunnel, dir.path())) << hostLog();
  std::this_thread::sleep_for(1s);  // the tick is under way: its lookup alone waits 5 s per try

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(tunnel->signal(SIGTERM));
  // Normally 50-200 ms; a loaded 2-core machine under the sanitizers gets ample room, and the
  // first wait the tick would hold alone is 5 s longer.
  const bool ended = testing::eventually([&] { return tunnel->poll().has_value(); }, 5s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  ASSERT_TRUE(ended) << "still running " << took.count() << " ms after SIGTERM\n" << hostLog();
  const std::optional<int> status = tunnel->poll();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << hostLog();
  EXPECT_NE(hostLog().find("stopped"), std::string::npos) << hostLog();
}

// A namespace holder: a process in network and mount namespaces of its own, with a /run of its
// own (wireguard-go keeps its control socket under /var/run, which namespaces otherwise share).
class Namespaces {
 public:
  Namespaces(const fs::path& unshare, const fs::path& nsenter)
      : nsenter_(nsenter),
        holder_({unshare.string(), "--net", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                 "mount -t tmpfs tmpfs /run && ip link set lo up && exec sleep 600"},
                testing::environmentUnder(fs::temp_directory_path())) {}
  // Daemons started in them (wireguard-go) outlive whoever started them: every process there ends
  // with the holder.
  ~Namespaces() {
    // A network namespace by its inode (0: none can be seen). GCC 12 at -O3 misreads strings
    // made and compared here as left dangling.
    const auto networkOf = [](const std::string& pid) -> ino_t {
      struct stat info {};
      return ::stat(("/proc/" + pid + "/ns/net").c_str(), &info) == 0 ? info.st_ino : 0;
    };
    const int holder = pid();
    const ino_t network = networkOf(std::to_string(holder));
    if (network == 0 || network == networkOf("self")) return;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const int other = std::stoi(name);
      if (other != holder && networkOf(name) == network) ::kill(other, SIGKILL);
    }
  }
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;
  // Whether the holder is ready (its shell gave way to the sleep).
  bool ready() {
    return testing::eventually(
        [&] { return platform::read_file("/proc/" + std::to_string(pid()) + "/comm", 100) == "sleep\n"; }, 10s);
  }
  int pid() const { return holder_.pid(); }
  std::vector<std::string> enter() const {
    const std::string proc = "/proc/" + std::to_string(pid()) + "/ns/";
    return {nsenter_.string(), "--net=" + proc + "net", "--mount=" + proc + "mnt", "--"};
  }
  // Runs a program in them; its output when it exited with 0.
  std::optional<std::string> run(const std::vector<std::string>& argv) const {
    platform::ProcessRequest request;
    request.argv = enter();
    request.argv.insert(request.argv.end(), argv.begin(), argv.end());
    request.deadline = 60s;  // catches a hang, not a slow machine
    const platform::ProcessResult result = platform::PosixProcessRunner().run(request);
    if (result.started && result.exit_status == 0) return result.out;
    ADD_FAILURE() << argv.front() << " " << (argv.size() > 1 ? argv[1] : "") << ": " << result.err << result.error;
    return std::nullopt;
  }
  // Whether a program exits with 0 there and writes something.
  bool says(const std::vector<std::string>& argv) const {
    platform::ProcessRequest request;
    request.argv = enter();
    request.argv.insert(request.argv.end(), argv.begin(), argv.end());
    const platform::ProcessResult result = platform::PosixProcessRunner().run(request);
    return result.started && result.exit_status == 0 && !result.out.empty();
  }

 private:
  fs::path nsenter_;
  testing::ChildProcess holder_;
};

// This thread in a holder's network namespace while the object lives; sockets made then stay there.
class InNetwork {
 public:
  explicit InNetwork(int pid) : original_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    const int target = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::setns(target, CLONE_NEWNET), 0);
    ::close(target);
  }
  ~InNetwork() {
    EXPECT_EQ(::setns(original_, CLONE_NEWNET), 0);
    ::close(original_);
  }

 private:
  int original_;
};

// A datagram from the host's namespace to an address behind the peer, and its echo back; whether
// both arrived.
bool echoesThroughTheTunnel(const Namespaces& host, const Namespaces& peer) {
  sockaddr_in behind{};
  behind.sin_family = AF_INET;
  behind.sin_port = htons(7777);
  ::inet_pton(AF_INET, "10.9.0.1", &behind.sin_addr);
  int echo = -1;
  int sender = -1;
  {
    InNetwork in(peer.pid());
    echo = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::bind(echo, reinterpret_cast<sockaddr*>(&behind), sizeof behind) != 0) ADD_FAILURE() << "bind";
  }
  {
    InNetwork in(host.pid());
    sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  const auto receive = [](int fd, sockaddr_in* from) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return std::string();
    char buffer[64];
    socklen_t length = sizeof(sockaddr_in);
    const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(from), &length);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  };
  bool echoed = false;
  for (int attempt = 0; attempt < 5 && !echoed; ++attempt) {  // a lost datagram is not the fault sought
    ::sendto(sender, "through", 7, 0, reinterpret_cast<sockaddr*>(&behind), sizeof behind);
    sockaddr_in from{};
    if (receive(echo, &from) != "through") continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "10.8.0.2");  // the host's tunnel address: it came through WireGuard
    ::sendto(echo, "back", 4, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    sockaddr_in unused{};
    echoed = receive(sender, &unused) == "back";
  }
  ::close(echo);
  ::close(sender);
  return echoed;
}

// The real host with a VPN start option, in namespaces of its own, and a wireguard-go peer in
// others, a veth between them: the handshake, a datagram to an address behind the peer and back,
// a clean stop, and after a SIGKILL a host of the same folder that starts clean.
TEST(TunnelProgramTest, TheVpnReachesARealPeerAndStopsAndStartsCleanAfterAKill) {
  if (const std::optional<std::string> why = whyNoHostHere()) GTEST_SKIP() << *why;
  const auto unshare = firstExisting({"/usr/bin/unshare", "/bin/unshare"});
  const auto nsenter = firstExisting({"/usr/bin/nsenter", "/bin/nsenter"});
  const auto ip = firstExisting({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
  if (!unshare || !nsenter || !ip) GTEST_SKIP() << "unshare, nsenter or ip is missing";
  if (!run({unshare->string(), "--net", "--mount", "--", "/bin/true"})) {
    GTEST_SKIP() << "no network and mount namespaces can be made here";
  }
  const auto wg = firstExisting({"/usr/bin/wg", "/usr/sbin/wg", "/bin/wg", "/sbin/wg"});
  const auto wireguardGo = firstExisting({"/usr/bin/wireguard-go", "/usr/sbin/wireguard-go"});
  ASSERT_TRUE(wg && wireguardGo) << "wg or wireguard-go is missing: scripts/install-deps installs them";

  testing::TempDir dir;
  Namespaces host(*unshare, *nsenter);
  Namespaces peer(*unshare, *nsenter);
  ASSERT_TRUE(host.ready() && peer.ready());
  const std::string i = ip->string();
  ASSERT_TRUE(host.run({i, "link", "add", "nvhost", "type", "veth", "peer", "name", "nvpeer", "netns",
                        std::to_string(peer.pid())}));
  ASSERT_TRUE(host.run({i, "address", "add", "192.0.2.1/24", "dev", "nvhost"}));
  ASSERT_TRUE(host.run({i, "link", "set", "nvhost", "up"}));
  ASSERT_TRUE(peer.run({i, "address", "add", "192.0.2.2/24", "dev", "nvpeer"}));
  ASSERT_TRUE(peer.run({i, "link", "set", "nvpeer", "up"}));

  // Keys made now; the peer's private key reaches wg as an owner-only file.
  const auto key = [&](const std::string& script, const std::string& argument = "") {
    platform::ProcessRequest request;
    request.argv = {"/bin/sh", "-c", script, "sh", argument};
    const platform::ProcessResult result = platform::PosixProcessRunner().run(request);
    std::string out = result.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  const std::string hostKey = key(wg->string() + " genkey");
  const std::string peerKey = key(wg->string() + " genkey");
  const std::string hostPublic = key("printf '%s' \"$1\" | " + wg->string() + " pubkey", hostKey);
  const std::string peerPublic = key("printf '%s' \"$1\" | " + wg->string() + " pubkey", peerKey);
  ASSERT_EQ(peerPublic.size(), 44u);
  ASSERT_TRUE(platform::write_file_atomically(dir / "peer.key", peerKey + "\n", 0600));

  // The peer: wireguard-go, the host's key allowed from its tunnel address, and an address
  // behind it.
  ASSERT_TRUE(peer.run({wireguardGo->string(), "nvwgpeer"}));
  ASSERT_TRUE(peer.run({wg->string(), "set", "nvwgpeer", "listen-port", "51820", "private-key",
                        (dir / "peer.key").string(), "peer", hostPublic, "allowed-ips", "10.8.0.2/32"}));
  ASSERT_TRUE(peer.run({i, "address", "add", "10.8.0.1/32", "dev", "nvwgpeer"}));
  ASSERT_TRUE(peer.run({i, "link", "set", "nvwgpeer", "up"}));
  ASSERT_TRUE(peer.run({i, "route", "add", "10.8.0.2/32", "dev", "nvwgpeer"}));
  ASSERT_TRUE(peer.run({i, "address", "add", "10.9.0.1/32", "dev", "lo"}));  // not every kernel has dummy links

  // The host's VPN: every address through the tunnel, as the application asks for it.
  const std::string wgConfig = "[Interface]\nPrivateKey = " + hostKey +
                               "\nAddress = 10.8.0.2/32\nDNS = 10.8.0.1\n\n[Peer]\nPublicKey = " + peerPublic +
                               "\nEndpoint = 192.0.2.2:51820\nAllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 25";
  const fs::path folder = dir / "host";
  ASSERT_TRUE(platform::SecureFolder(folder).open(true).session);
  const tunnel::WireGuardNames names = tunnel::WireGuardNames::forStateFolder(folder);
  const auto hostLog = [&] { return hostLogIn(dir.path()); };
  const std::string startOptions = nlohmann::json{{"wgConfig", wgConfig}}.dump();
  const auto handshakes = [&] {
    const std::optional<std::string> shown = peer.run({wg->string(), "show", "nvwgpeer", "latest-handshakes"});
    return shown && shown->starts_with(hostPublic + "\t") && !shown->starts_with(hostPublic + "\t0");
  };
  const auto leftOver = [&] {
    std::string what;
    if (host.says({i, "link", "show", "dev", names.interface})) what += "the link; ";
    const std::string rules = host.run({i, "rule", "show"}).value_or("");
    if (rules.find("fwmark") != std::string::npos) what += "rules: " + rules + "; ";
    if (host.says({i, "route", "show", "table", names.table})) what += "the table; ";
    if (host.says({"/bin/sh", "-c", "ls /run/wireguard/" + names.interface + ".sock"})) {
      what += "wireguard-go's socket; ";
    }
    return what;
  };

  std::optional<platform::SpawnedProcess> first = startHost(dir.path(), host.enter(), "127.0.0.1:9", startOptions);
  ASSERT_TRUE(first);
  ASSERT_TRUE(serving(*first, dir.path())) << hostLog();
  EXPECT_TRUE(testing::eventually(handshakes, 15s)) << hostLog();
  EXPECT_TRUE(echoesThroughTheTunnel(host, peer)) << hostLog();
  ASSERT_TRUE(first->signal(SIGKILL));
  ASSERT_TRUE(testing::eventually([&] { return first->poll().has_value(); }, 10s));
  EXPECT_NE(leftOver(), "");  // what the next host must clear away

  std::optional<platform::SpawnedProcess> second = startHost(dir.path(), host.enter(), "127.0.0.1:9", startOptions);
  ASSERT_TRUE(second);
  ASSERT_TRUE(serving(*second, dir.path())) << hostLog();
  EXPECT_EQ(hostLog().find("the VPN cannot start"), std::string::npos) << hostLog();
  EXPECT_TRUE(echoesThroughTheTunnel(host, peer)) << hostLog();
  ASSERT_TRUE(second->signal(SIGTERM));
  ASSERT_TRUE(testing::eventually([&] { return second->poll().has_value(); }, 30s)) << hostLog();
  EXPECT_TRUE(WIFEXITED(*second->poll()) && WEXITSTATUS(*second->poll()) == 0) << hostLog();
  // The daemon ends with its link, and its socket goes with it.
  EXPECT_TRUE(testing::eventually([&] { return leftOver().empty(); }, 5s)) << leftOver();
}

}  // namespace
}  // namespace norvale::app
