/*
 * Tests the Linux tunnel system by running a helper host program under a temporary folder.
 * Configurations are saved and reloaded as numbered owner-only JSON files, and a host is started,
 * followed by polling and stopped. The tests also cover adopting a host left by an earlier run,
 * reporting why a host is absent, extension activation and deactivation, and the JSON codecs. The
 * fixture builds each system over the TestPlatform's folder, bus and main loop, and drives
 * coroutine tasks to completion on that loop. The betweenLookAndStatus hook in the settings lets a
 * test act inside a poll, after it has looked at the host and before it sets the status.
 */
#include "platform/linux_tunnel_system.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <variant>

#include "harness/child_process.h"
#include "harness/stuck_socket.h"
#include "harness/temp_dir.h"
#include "harness/test_platform.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/linux_system_extensions.h"
#include "platform/secure_folder.h"

namespace norvale::app::platform {
namespace {

using namespace std::chrono_literals;
using testing::modeOf;

// Most tests save this configuration, and equality checks compare against a fresh call, so it must
// come out the same each time. With enabled false, only isEnabled differs, which the start-refusal
// test relies on.
TunnelConfiguration providerConfiguration(bool enabled = true) {
  TunnelConfiguration c;
  c.localizedDescription = "Norvale Fraud Protection";
  c.protocolConfiguration =
      TunnelProtocol{TunnelProtocol::Kind::tunnelProvider, "com.norvale.Norvale.network-extension", "Norvale"};
  c.isEnabled = enabled;
  c.isOnDemandEnabled = true;
  c.onDemandRules = {{OnDemandRule::Action::connect, InterfaceTypeMatch::any}};
  return c;
}

// Reads at most 1 << 20 bytes, which is 1 MiB. When read_file gives no value, the text "<missing>"
// is returned instead, so a failed comparison prints something readable.
std::string fileText(const std::filesystem::path& path) {
  return read_file(path, 1 << 20).value_or("<missing>");
}

// What the system tells of its host's problems, from its thread.
class ToldProblems {
 public:
  // The system calls this from its own thread, so each push is made under the mutex. The lambda
  // captures this, so the ToldProblems must outlive the system that calls it.
  std::function<void(const std::string&)> listener() {
    return [this](const std::string& problem) {
      std::lock_guard lock(mu_);
      told_.push_back(problem);
    };
  }
  // Returns a copy made under the lock, so the test can compare it while the system keeps
  // appending.
  std::vector<std::string> all() const {
    std::lock_guard lock(mu_);
    return told_;
  }

 private:
  // Mutable so that the const all() can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> told_;
};

class LinuxTunnelSystemTest : public ::testing::Test {
 protected:
  // Each system keeps its state under p.dir/folder, so two systems made with the same folder share
  // configurations and host folder; that is how a test plays a later run of the application. The
  // 20 ms poll keeps status changes quick. adjust runs last, so it can override any of these
  // settings, including the host program. A separate bus lets a test destroy the bus before the
  // system.
  std::shared_ptr<LinuxTunnelSystem> makeSystem(std::vector<std::string> extra = {}, std::string folder = "tunnel",
                                                const std::function<void(LinuxTunnelSettings&)>& adjust = {},
                                                NotificationBus* bus = nullptr) {
    LinuxTunnelSettings settings;
    settings.stateFolder = p.dir / folder;
    settings.hostProgram = NORVALE_APP_TEST_HELPER;
    settings.hostArguments = std::move(extra);
    settings.pollInterval = 20ms;
    settings.replyTimeout = 5s;
    if (adjust) adjust(settings);
    return LinuxTunnelSystem::create(bus ? *bus : p.bus, settings);
  }
  template <class T>
  T await(Task<T> task) {
    std::optional<T> out;
    spawn([&]() -> Task<void> { out = co_await std::move(task); });
    EXPECT_TRUE(p.loop.run_until([&] { return out.has_value(); }));
    return std::move(*out);
  }
  // Expects saveManager to report no error, so each call adds one numbered configuration file.
  std::shared_ptr<TunnelManager> saved(const std::shared_ptr<LinuxTunnelSystem>& system, TunnelConfiguration c) {
    auto manager = system->makeManager();
    manager->setConfiguration(std::move(c));
    EXPECT_EQ(await(saveManager(manager)), std::nullopt);
    return manager;
  }
  bool waitForStatus(const std::shared_ptr<TunnelConnection>& connection, int status) {
    // Status is set by the system's poll thread, not by the caller, so the check is repeated for
    // up to 20 seconds.
    return testing::eventually([&] { return connection->status() == status; }, 20s);
  }

  // Supplies the temporary folder, the notification bus and the main loop that every system here
  // uses.
  testing::TestPlatform p;
};

// The first two saves become 1.json and 2.json. On load, a malformed 3.json and a file with no
// numeric name are skipped, so exactly two managers come back, in id order.
TEST_F(LinuxTunnelSystemTest, ConfigurationsAreOwnerOnlyFilesInCreationOrder) {
  auto system = makeSystem();
  auto first = saved(system, providerConfiguration());
  TunnelConfiguration other = providerConfiguration(false);
  // other differs in kind, description, rules and enabled flag, so the equality at load checks
  // that each of these fields survives the round trip.
  other.protocolConfiguration->kind = TunnelProtocol::Kind::other;
  other.localizedDescription.reset();
  other.onDemandRules.clear();
  auto second = saved(system, other);
  EXPECT_EQ(modeOf(system->configurationFolder()), 0700u);
  EXPECT_EQ(modeOf(system->configurationFolder() / "1.json"), 0600u);
  // Written with the same 0600 mode as the system's own files, so only the content or the name can
  // cause them to be skipped.
  write_file_atomically(system->configurationFolder() / "3.json", "{not json", 0600);
  write_file_atomically(system->configurationFolder() / "notes.json", encodeTunnelConfiguration(other), 0600);

  auto again = makeSystem();  // another run of the application
  LoadedManagers loaded = await(loadAllManagers(again));
  ASSERT_EQ(loaded.error, std::nullopt);
  ASSERT_EQ(loaded.managers.size(), 2u);
  EXPECT_EQ(loaded.managers[0]->configuration(), providerConfiguration());
  EXPECT_EQ(loaded.managers[1]->configuration(), other);
  EXPECT_EQ(loaded.managers[0]->connection()->status(), TunnelStatus::disconnected);

  EXPECT_EQ(await(removeManager(loaded.managers[0])), std::nullopt);
  // Loading a manager whose file was removed reports an error.
  EXPECT_NE(await(loadManager(loaded.managers[0])), std::nullopt);  // gone
  EXPECT_EQ(await(loadAllManagers(again)).managers.size(), 1u);
  auto third = saved(again, providerConfiguration());  // ids keep growing past the last one
  // Worked example: 1.json was removed, while 2.json and the malformed 3.json remain, so the new
  // save goes to 4.json and the malformed 3 is not reused.
  EXPECT_EQ(fileText(again->configurationFolder() / "4.json"), encodeTunnelConfiguration(providerConfiguration()));
}

TEST_F(LinuxTunnelSystemTest, TheHostGetsItsOptionsOnStandardInputAndItsStatusIsFollowed) {
  // These arguments follow the system's own; the args file below shows --state-dir and the host
  // folder come first, one argument per line.
  auto system = makeSystem({"--notify-dir", "/nowhere"});
  auto manager = saved(system, providerConfiguration());
  auto connection = manager->connection();
  std::atomic<int> changes{0};
  Subscription observer =
      p.bus.add_observer(std::string(vpnStatusDidChangeNotification), connection.get(), nullptr,
                         [&](const Notification&) { ++changes; });
  const TunnelOptions options{{"warningCaTrusted", true}, {"wgConfig", std::string("PrivateKey = SECRET")}};
  EXPECT_EQ(connection->startTunnel(options), std::nullopt);
  // The status changes as soon as startTunnel returns, before the host has come up.
  EXPECT_NE(connection->status(), TunnelStatus::disconnected);
  ASSERT_TRUE(waitForStatus(connection, TunnelStatus::connected));
  EXPECT_EQ(connection->startTunnel(options), std::nullopt);  // up already: nothing more starts

  const std::filesystem::path host = system->hostFolder();
  EXPECT_EQ(modeOf(host), 0700u);
  EXPECT_EQ(fileText(host / "args"), "--state-dir\n" + host.string() + "\n--notify-dir\n/nowhere\n");
  EXPECT_EQ(decodeTunnelOptions(fileText(host / "options.json")), options);
  // modeOf gives permission bits only, so 0140600 (socket type, mode 0600) masked with 07777
  // leaves 0600.
  EXPECT_EQ(modeOf(TunnelHostFiles::socket(host)), 0140600u & 07777u);

  std::mutex mu;
  std::vector<std::optional<Bytes>> replies;
  // Replies arrive on another thread, hence the mutex around the vector.
  const auto collect = [&](std::optional<Bytes> reply) {
    std::lock_guard lock(mu);
    replies.push_back(std::move(reply));
  };
  EXPECT_EQ(connection->sendProviderMessage(messageBytes("getExtensionState"), collect), std::nullopt);
  EXPECT_EQ(connection->sendProviderMessage(messageBytes("identityRejected"), collect), std::nullopt);
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(mu);
    return replies.size() == 2;
  }));
  EXPECT_EQ(replyText(replies[0]), "protectedVpn");  // started with a WireGuard configuration
  // identityRejected gets no answer, so its reply is nullopt, in the order the messages were sent.
  EXPECT_EQ(replies[1], std::nullopt);

  connection->stopTunnel();
  // stopTunnel sets disconnecting before it returns; disconnected comes only from a later poll.
  EXPECT_EQ(connection->status(), TunnelStatus::disconnecting);
  ASSERT_TRUE(waitForStatus(connection, TunnelStatus::disconnected));
  EXPECT_GE(changes.load(), 3);  // connecting, connected, disconnecting, disconnected (some may merge)
  // With no host left, the message is refused at once.
  EXPECT_NE(connection->sendProviderMessage(messageBytes("getExtensionState"), collect), std::nullopt);
}

// The first system goes out of scope with its host still running, and the pid file is read while
// it runs. The second system, sharing the folder, must find that host and stop it.
TEST_F(LinuxTunnelSystemTest, AHostLeftByAnEarlierRunIsFoundAndStoppedByItsPidFile) {
  int pid = 0;
  {
    auto system = makeSystem();
    auto connection = saved(system, providerConfiguration())->connection();
    ASSERT_EQ(connection->startTunnel({}), std::nullopt);
    ASSERT_TRUE(waitForStatus(connection, TunnelStatus::connected));
    pid = std::stoi(fileText(TunnelHostFiles::pid(system->hostFolder())));
  }  // the application quits; the tunnel stays up
  auto system = makeSystem();
  auto connection = await(loadAllManagers(system)).managers.at(0)->connection();
  // The status is already connected when the load answers, so the system's first look happened
  // before that.
  EXPECT_EQ(connection->status(), TunnelStatus::connected);  // looked at before the load answered
  connection->stopTunnel();
  int status = 0;
  // The host is a child of this test process, so this waitpid reaps it and its pid cannot be
  // reused while the test waits.
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);  // ours to reap: the first system started it
  ASSERT_TRUE(waitForStatus(connection, TunnelStatus::disconnected));
}

TEST_F(LinuxTunnelSystemTest, StartsAreRefusedWithoutAStoredEnabledConfigurationAndAQuitHostIsDisconnected) {
  // --exit-at-once makes the helper end as soon as it starts, so every start ends up disconnected.
  auto system = makeSystem({"--exit-at-once"});
  auto unsaved = system->makeManager();
  // A manager that was never saved has invalid status and refuses to start.
  EXPECT_EQ(unsaved->connection()->status(), TunnelStatus::invalid);
  EXPECT_EQ(unsaved->connection()->startTunnel({})->code, TunnelErrorCode::configurationInvalid);
  auto disabled = saved(system, providerConfiguration(false));
  EXPECT_EQ(disabled->connection()->startTunnel({})->code, TunnelErrorCode::configurationDisabled);
  // A message is refused when no host runs.
  EXPECT_NE(disabled->connection()->sendProviderMessage(messageBytes("getEvents"), nullptr), std::nullopt);

  auto enabled = saved(system, providerConfiguration());
  EXPECT_EQ(enabled->connection()->startTunnel({}), std::nullopt);
  EXPECT_TRUE(waitForStatus(enabled->connection(), TunnelStatus::disconnected));
  // Empty options are still written, as the empty JSON object.
  EXPECT_EQ(fileText(system->hostFolder() / "options.json"), "{}");
  enabled->connection()->stopTunnel();  // nothing runs: nothing happens
  EXPECT_EQ(enabled->connection()->status(), TunnelStatus::disconnected);
}

// Why the host is not there is told once per episode: a host that ends unasked, with its exit
// status and its own last error line, as often as the controller retries; again after a host has
// answered in between; never for a host asked to stop; and a program that cannot be started.
// Whoever waits for a start hears its reason for every start.
TEST_F(LinuxTunnelSystemTest, WhyTheHostIsNotThereIsToldOncePerEpisode) {
  // While this file exists, the helper started with --fail-if fails; removing it lets the host
  // come up.
  const std::filesystem::path failing = p.dir / "failing";
  ASSERT_TRUE(write_file_atomically(failing, "", 0600));
  ToldProblems problems;
  ToldProblems perStart;
  auto system = makeSystem({"--fail-if", failing.string()}, "tunnel", [&](LinuxTunnelSettings& s) {
    s.hostProblem = problems.listener();
    s.startProblem = perStart.listener();
  });
  auto connection = saved(system, providerConfiguration())->connection();
  // Each failed start returns to disconnected after the host ends.
  const auto failOnce = [&] {
    ASSERT_EQ(connection->startTunnel({}), std::nullopt);
    ASSERT_TRUE(waitForStatus(connection, TunnelStatus::disconnected));
  };
  const std::string ended = "the tunnel host ended with exit status 4: the tunnel cannot be configured: File exists";
  // Three failures in a row are one episode: hostProblem hears about it once, while startProblem
  // hears once per start.
  for (int attempt = 0; attempt < 3; ++attempt) failOnce();
  EXPECT_EQ(problems.all(), std::vector<std::string>{ended});
  EXPECT_EQ(perStart.all(), std::vector<std::string>(3, ended));

  std::filesystem::remove(failing);
  ASSERT_EQ(connection->startTunnel({}), std::nullopt);
  ASSERT_TRUE(waitForStatus(connection, TunnelStatus::connected));
  connection->stopTunnel();
  ASSERT_TRUE(waitForStatus(connection, TunnelStatus::disconnected));
  // An answering host ends the episode, and stopping it on request adds no report.
  EXPECT_EQ(problems.all(), std::vector<std::string>{ended});
  ASSERT_TRUE(write_file_atomically(failing, "", 0600));
  failOnce();
  // The failure after the host answered starts a new episode, so a second report is added.
  EXPECT_EQ(problems.all(), (std::vector<std::string>{ended, ended}));

  ToldProblems missing;
  auto without = makeSystem({}, "missing", [&](LinuxTunnelSettings& s) {
    // For a program that does not exist, startTunnel itself returns an error, and the report
    // carries the operating system's text for the failure.
    s.hostProgram = p.dir / "no-such-program";
    s.hostProblem = missing.listener();
  });
  auto nowhere = saved(without, providerConfiguration())->connection();
  EXPECT_NE(nowhere->startTunnel({}), std::nullopt);
  EXPECT_TRUE(testing::eventually([&] { return !missing.all().empty(); }));
  EXPECT_EQ(missing.all(), std::vector<std::string>{"the tunnel host cannot be started: No such file or directory"});
}

// A start made while a poll looks at the host decides the status: the poll's look, from before
// the start, does not turn the host just started into a disconnected one (a caller waiting for
// its end would take it as ended, and start another over it).
TEST_F(LinuxTunnelSystemTest, AStartDuringAPollIsNotUndoneByThatPoll) {
  std::shared_ptr<TunnelConnection> connection;
  // compare_exchange moves the stage exactly one step per poll, so the start happens in one gap
  // and the status is read in the next gap only.
  std::atomic<int> stage{0};  // 1: start in the next poll's gap; 2: started; 3: looked again
  std::optional<PlatformError> started;
  std::promise<int> seenByTheNextPoll;
  auto system = makeSystem({}, "tunnel", [&](LinuxTunnelSettings& s) {
    // Runs on the poll thread, between the poll's look at the host and its status update.
    s.betweenLookAndStatus = [&] {
      int expected = 1;
      if (stage.compare_exchange_strong(expected, 2)) {
        // Written on the poll thread and read by the test only after the future is ready, which
        // orders the two.
        started = connection->startTunnel({});
        return;
      }
      expected = 2;
      if (stage.compare_exchange_strong(expected, 3)) seenByTheNextPoll.set_value(connection->status());
    };
  });
  connection = saved(system, providerConfiguration())->connection();
  ASSERT_EQ(connection->status(), TunnelStatus::disconnected);
  stage = 1;
  auto seen = seenByTheNextPoll.get_future();
  ASSERT_EQ(seen.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(started, std::nullopt);
  // connecting rather than disconnected shows that the look taken before the start did not
  // overwrite the start.
  EXPECT_EQ(seen.get(), TunnelStatus::connecting);
  ASSERT_TRUE(waitForStatus(connection, TunnelStatus::connected));
  connection->stopTunnel();
  ASSERT_TRUE(waitForStatus(connection, TunnelStatus::disconnected));
}

// The bus's owner may go before the system (tasks still waiting hold it): once detached, a poll
// that is about to announce a change posts nothing to the bus, which is gone by then.
TEST_F(LinuxTunnelSystemTest, ADetachedSystemPostsNothingToItsBusThatIsGone) {
  // The host folder is made up front so the test can take the host's lock, which the system reads
  // as a running host.
  const std::filesystem::path host = p.dir / "tunnel" / "host";
  ASSERT_TRUE(SecureFolder(host).open(true).session);
  std::optional<LockedFile::Attempt> runningHost;  // a host of an earlier run, from a poll's gap on
  // The lock is taken in one poll's gap; the following poll sees the host, wants to post a change,
  // and is held in its gap.
  std::atomic<int> stage{0};  // 1: the host appears in the next poll's gap; 2: hold the next poll; 3: held
  std::promise<void> held;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  auto bus = std::make_unique<NotificationBus>();
  auto system = makeSystem(
      {}, "tunnel",
      [&](LinuxTunnelSettings& s) {
        s.betweenLookAndStatus = [&] {
          int expected = 1;
          if (stage.compare_exchange_strong(expected, 2)) {
            // Holding the host lock is enough for the next poll to count a host as running.
            runningHost = LockedFile::try_lock(TunnelHostFiles::lock(host), 0600);
            return;
          }
          expected = 2;
          if (stage.compare_exchange_strong(expected, 3)) {
            held.set_value();
            released.wait();
          }
        };
      },
      bus.get());
  auto connection = saved(system, providerConfiguration())->connection();
  ASSERT_EQ(connection->status(), TunnelStatus::disconnected);
  stage = 1;
  // If no poll got that far, release it first, so the system's end does not wait forever on a held
  // poll.
  if (held.get_future().wait_for(20s) != std::future_status::ready) {
    release.set_value();  // the system's end waits for its poll
    FAIL() << "no poll saw the host";
  }
  // Detach happens while the poll is held and before the bus is freed; only then is the poll
  // released to carry on without a bus.
  system->detach();
  bus.reset();
  release.set_value();
  EXPECT_TRUE(runningHost && runningHost->file);  // the held poll saw it
  // This load's answer is queued behind the held poll, so when it returns that poll has finished.
  EXPECT_EQ(await(loadAllManagers(system)).managers.size(), 1u);  // queued after that poll
  // The held poll still set the status it saw; it only did not post it.
  EXPECT_EQ(system->hostStatus(), TunnelStatus::connecting);       // the change it did not post
}

// A host that is alive (its lock held) but never accepts, its backlog full: the system is made,
// reads its status and refuses messages without waiting on it, and tells once that it does not
// answer.
TEST_F(LinuxTunnelSystemTest, AHostThatDoesNotAcceptReadsAsConnectingAndHoldsNobodyUp) {
  const std::filesystem::path host = p.dir / "tunnel" / "host";
  ASSERT_TRUE(SecureFolder(host).open(true).session);
  // A held lock makes the host look alive, and the stuck socket never accepts, so every request to
  // it can only time out.
  LockedFile::Attempt lock = LockedFile::try_lock(TunnelHostFiles::lock(host), 0600);
  ASSERT_TRUE(lock.file);
  testing::StuckSocket stuck(TunnelHostFiles::socket(host));
  ASSERT_TRUE(stuck.ready());

  ToldProblems problems;
  auto system = makeSystem({}, "tunnel", [&](LinuxTunnelSettings& s) {
    // answerLimit bounds each wait on the socket, so the checks below return quickly.
    s.answerLimit = 200ms;
    s.hostProblem = problems.listener();
  });
  auto connection = saved(system, providerConfiguration())->connection();  // after the first look
  EXPECT_EQ(connection->status(), TunnelStatus::connecting);
  EXPECT_NE(connection->sendProviderMessage(messageBytes("getExtensionState"), nullptr), std::nullopt);
  EXPECT_EQ(connection->startTunnel({}), std::nullopt);  // it runs already: nothing more starts
  EXPECT_EQ(connection->status(), TunnelStatus::connecting);
  ASSERT_TRUE(testing::eventually([&] { return !problems.all().empty(); }, 20s));
  // 300 ms is longer than the 200 ms answerLimit, so further unanswered looks happen here and
  // would show up as extra reports.
  std::this_thread::sleep_for(300ms);  // more looks, each one unanswered
  EXPECT_EQ(problems.all(), std::vector<std::string>{"the tunnel host runs but does not answer on its socket " +
                                                     TunnelHostFiles::socket(host).string()});
}

// Records each request's result or failure in order, always chooses to replace an existing
// extension, and ignores approval prompts.
class RecordingRequestDelegate final : public SystemExtensionRequestDelegate {
 public:
  ReplacementAction actionForReplacingExtension(const SystemExtensionRequest&, const SystemExtensionProperties&,
                                                const SystemExtensionProperties&) override {
    return ReplacementAction::replace;
  }
  void requestNeedsUserApproval(const SystemExtensionRequest&) override {}
  void requestDidFinish(const SystemExtensionRequest&, int result) override { answers.push_back(result); }
  void requestDidFail(const SystemExtensionRequest&, const PlatformError& error) override {
    answers.push_back(error);
  }
  std::vector<std::variant<int, PlatformError>> answers;
};

// On Linux the extension is the tunnel host: activation finds its program, deactivation stops a
// running host and removes the configurations, or answers why not and removes nothing.
TEST_F(LinuxTunnelSystemTest, TheExtensionServiceActivatesTheProgramAndRemovesTheHostOrSaysWhyNot) {
  // Submits one request and runs the loop for up to 60 s. The first answer is returned, or -1 if
  // none came, so a comparison fails instead of reading an empty vector.
  const auto answerTo = [&](SystemExtensionService& service, SystemExtensionRequest::Kind kind) {
    auto delegate = std::make_shared<RecordingRequestDelegate>();
    auto request = std::make_shared<SystemExtensionRequest>(kind, "com.norvale.Norvale.network-extension", p.loop);
    request->delegate = delegate;
    service.submitRequest(request);
    EXPECT_TRUE(p.loop.run_until([&] { return !delegate->answers.empty(); }, 60s));
    return delegate->answers.empty() ? std::variant<int, PlatformError>(-1) : delegate->answers.front();
  };
  using Kind = SystemExtensionRequest::Kind;
  {
    // Activation answers 0 when the program exists, and extensionNotFound when it does not.
    LinuxSystemExtensionService present(NORVALE_APP_TEST_HELPER, makeSystem({}, "activation"));
    EXPECT_EQ(answerTo(present, Kind::activation), (std::variant<int, PlatformError>(0)));
    LinuxSystemExtensionService missing(p.dir / "no-such-program", makeSystem({}, "activation"));
    const auto answer = answerTo(missing, Kind::activation);
    ASSERT_TRUE(std::holds_alternative<PlatformError>(answer));
    EXPECT_EQ(std::get<PlatformError>(answer).code, SystemExtensionErrorCode::extensionNotFound);
  }

  // Each case uses its own folder, so hosts and configurations from one case do not reach the
  // other.
  const struct {
    const char* name;
    std::string folder;
    std::vector<std::string> hostArguments;
    bool stops;
  } cases[] = {{"a host that stops", "stops", {}, true},
               {"a host that ignores SIGTERM", "stubborn", {"--ignore-term"}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto system = makeSystem(c.hostArguments, c.folder);
    auto connection = saved(system, providerConfiguration())->connection();
    ASSERT_EQ(connection->startTunnel({}), std::nullopt);
    ASSERT_TRUE(waitForStatus(connection, TunnelStatus::connected));
    const int pid = std::stoi(fileText(TunnelHostFiles::pid(system->hostFolder())));
    // The last argument is how long deactivation waits for the host to stop: 20 s for one that
    // stops, 500 ms so the stubborn host is given up on quickly.
    LinuxSystemExtensionService service(NORVALE_APP_TEST_HELPER, system, c.stops ? 20s : 500ms);
    const auto answer = answerTo(service, Kind::deactivation);
    if (c.stops) {
      EXPECT_EQ(answer, (std::variant<int, PlatformError>(SystemExtensionResult::completed)));
      EXPECT_EQ(connection->status(), TunnelStatus::disconnected);
      EXPECT_TRUE(await(loadAllManagers(system)).managers.empty());
      // With no host and no configurations left, a second deactivation answers 0, not completed.
      EXPECT_EQ(answerTo(service, Kind::deactivation), (std::variant<int, PlatformError>(0)));  // nothing left
    } else {
      ASSERT_TRUE(std::holds_alternative<PlatformError>(answer));
      EXPECT_EQ(std::get<PlatformError>(answer).localizedDescription,
                "The tunnel host could not be removed: the tunnel host did not stop");
      // When the host does not stop, the configuration is kept.
      EXPECT_EQ(await(loadAllManagers(system)).managers.size(), 1u);
      ::kill(pid, SIGKILL);
      // After the kill, the system's poll sees the host gone.
      EXPECT_TRUE(waitForStatus(connection, TunnelStatus::disconnected));
    }
  }
}

// Decoding accepts only an object whose values are booleans or strings. An empty input, an array,
// a number, null, a nested object, an unterminated object or a bare string each give nullopt.
TEST(TunnelOptionsTest, OptionsAndConfigurationsReadOnlyTheirOwnShape) {
  const TunnelOptions options{{"a", true}, {"b", std::string("text \"quoted\"\n")}};
  EXPECT_EQ(decodeTunnelOptions(encodeTunnelOptions(options)), options);
  for (const char* bad : {"", "[]", "{\"a\": 1}", "{\"a\": null}", "{\"a\": {}}", "{\"a\": true", "\"x\""}) {
    EXPECT_EQ(decodeTunnelOptions(bad), std::nullopt) << bad;
  }
  // An empty object gives empty options, not nullopt.
  EXPECT_EQ(decodeTunnelOptions("{}"), TunnelOptions{});
  EXPECT_EQ(decodeTunnelConfiguration(encodeTunnelConfiguration(providerConfiguration())), providerConfiguration());
  // A configuration is rejected when it is an empty object, when isEnabled is a number, or when a
  // rule has an unknown action.
  for (const char* bad : {"{}", "{\"localizedDescription\":null,\"protocol\":null,\"isEnabled\":1,"
                                "\"isOnDemandEnabled\":true,\"onDemandRules\":[]}",
                          "{\"localizedDescription\":null,\"protocol\":null,\"isEnabled\":true,"
                          "\"isOnDemandEnabled\":true,\"onDemandRules\":[{\"action\":\"run\","
                          "\"interfaceTypeMatch\":\"any\"}]}"}) {
    EXPECT_EQ(decodeTunnelConfiguration(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace norvale::app::platform
