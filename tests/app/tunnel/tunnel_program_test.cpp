// The real programs beside their tunnel host: norvale-app stops on SIGTERM even when the host it
// finds is alive but never accepts a connection; norvale-tunnel keeps running when the machine
// has an interface whose name is not UTF-8; when the host cannot set up its tunnel, its reason
// reaches the application's support log once; and an enrolled host stops at once on a network
// that answers nothing. The last three need root, TUN and network namespaces (the host runs in
// one of its own, where the test adds the interface or the route in its way); they are skipped
// with the reason otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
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
#include "platform/tunnel_system.h"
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
  const std::optional<int> status = tool.wait(30s);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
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
  // Long enough for the launch to look at the host and ask it for its state.
  std::this_thread::sleep_for(1500ms);
  ASSERT_FALSE(app.wait(0ms)) << "the application ended on its own";
  app.signal(SIGTERM);
  const std::optional<int> status = app.wait(15s);
  ASSERT_TRUE(status) << "the application did not stop on SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(TunnelProgramTest, TheHostKeepsRunningBesideAnInterfaceNamedWithBytesThatAreNotUtf8) {
  if (!platform::TunDevice::available()) GTEST_SKIP() << "this kernel offers no TUN device (/dev/net/tun)";
  if (!platform::hasNetAdmin() || ::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  const auto unshare = firstExisting({"/usr/bin/unshare", "/bin/unshare"});
  const auto nsenter = firstExisting({"/usr/bin/nsenter", "/bin/nsenter"});
  const auto ip = firstExisting({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
  if (!unshare || !nsenter || !ip) GTEST_SKIP() << "unshare, nsenter or ip is missing";
  if (!run({unshare->string(), "--net", "--", "/bin/true"})) GTEST_SKIP() << "no network namespace can be made here";

  testing::TempDir dir;
  const fs::path folder = dir / "host";
  ASSERT_TRUE(platform::SecureFolder(folder).open(true).session);
  // The host in a network namespace of its own, where nothing else of the tests' runs.
  platform::SpawnedProcess::Request request;
  request.argv = {unshare->string(), "--net", "--", NORVALE_TUNNEL_EXE, "--state-dir", folder.string(),
                  "--app-state", (dir / "app").string(),
                  "--resolver", "127.0.0.1:9", "--notify-dir", (dir / "notifications").string()};
  request.environment = testing::environmentUnder(dir / "home");
  request.input = "{}";
  request.outputFile = dir / "host.log";
  std::string why;
  std::optional<platform::SpawnedProcess> tunnel = platform::SpawnedProcess::spawn(request, why);
  ASSERT_TRUE(tunnel) << why;
  struct KillAtTheEnd {
    platform::SpawnedProcess& process;
    ~KillAtTheEnd() {
      if (!process.poll()) {
        process.signal(SIGKILL);
        testing::eventually([&] { return process.poll().has_value(); }, 10s);
      }
    }
  } guard{*tunnel};
  const auto hostLog = [&] { return platform::read_file(dir / "host.log", 1 << 20).value_or(""); };
  const fs::path socket = platform::TunnelHostFiles::socket(folder);
  ASSERT_TRUE(testing::eventually([&] { return platform::probeProviderSocket(socket) || tunnel->poll(); }, 60s));
  ASSERT_FALSE(tunnel->poll()) << hostLog();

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
      platform::sendProviderMessage(socket, platform::messageBytes("getExtensionState"), 10s);
  EXPECT_EQ(state.error, std::nullopt);
  EXPECT_TRUE(state.reply) << hostLog();

  ASSERT_TRUE(tunnel->signal(SIGTERM));
  ASSERT_TRUE(testing::eventually([&] { return tunnel->poll().has_value(); }, 30s)) << hostLog();
  const std::optional<int> status = tunnel->poll();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << hostLog();
}

// Another host's route to the tunnel's DNS address (as one left running for another state folder
// holds it) is in the way: each host the application starts fails, the application retries, and
// the host's reason is one error line of the application's support log.
TEST(TunnelProgramTest, AHostThatCannotSetUpItsTunnelSaysWhyInTheSupportLogOnce) {
  if (!platform::TunDevice::available()) GTEST_SKIP() << "this kernel offers no TUN device (/dev/net/tun)";
  if (!platform::hasNetAdmin() || ::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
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
  const std::optional<int> status = app.wait(30s);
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
  if (!platform::TunDevice::available()) GTEST_SKIP() << "this kernel offers no TUN device (/dev/net/tun)";
  if (!platform::hasNetAdmin() || ::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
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
  const fs::path folder = dir / "host";
  ASSERT_TRUE(platform::SecureFolder(folder).open(true).session);
  const fs::path appState = dir / "app";
  const platform::AppEnvironment env =
      platform::AppEnvironment::production_under(appState, std::string(V2Constants::appGroupIdentifier));
  platform::FilePreferencesStore(env.preferences)
      .open(V2Constants::appGroupIdentifier)
      .set(V2Constants::DefaultsKeys::deviceId, "dev-silent-network");

  platform::SpawnedProcess::Request request;
  request.argv = {NORVALE_TUNNEL_EXE, "--state-dir", folder.string(), "--app-state", appState.string(),
                  "--resolver", "192.0.2.1", "--notify-dir", (dir / "notifications").string()};
  request.environment = testing::environmentUnder(dir / "home");
  request.input = "{}";
  request.outputFile = dir / "host.log";
  std::optional<platform::SpawnedProcess> tunnel = platform::SpawnedProcess::spawn(request, why);
  ASSERT_TRUE(tunnel) << why;
  struct KillAtTheEnd {
    platform::SpawnedProcess& process;
    ~KillAtTheEnd() {
      if (!process.poll()) {
        process.signal(SIGKILL);
        testing::eventually([&] { return process.poll().has_value(); }, 30s);
      }
    }
  } guard{*tunnel};
  const auto hostLog = [&] { return platform::read_file(dir / "host.log", 1 << 20).value_or(""); };
  const fs::path socket = platform::TunnelHostFiles::socket(folder);
  ASSERT_TRUE(testing::eventually([&] { return platform::probeProviderSocket(socket) || tunnel->poll(); }, 60s));
  ASSERT_FALSE(tunnel->poll()) << hostLog();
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

}  // namespace
}  // namespace norvale::app
