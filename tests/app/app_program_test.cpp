// The real program as a person runs it: idle while nothing happens, started at login the way it
// was run, and stopped at once, saying why, when it is given a state folder it cannot write or a
// tunnel host program it cannot run; and every program's answer to "--help".
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness/child_process.h"
#include "harness/temp_dir.h"
#include "platform/login_items.h"
#include "platform/process_runner.h"

namespace norvale::app {
namespace {

using namespace std::chrono_literals;
using testing::readText;
namespace fs = std::filesystem;

// A loopback TCP listener that counts the connections it accepts, closing each at once.
class CountingListener {
 public:
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd_, 128) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no loopback listener";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0) continue;
        const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        ++accepted_;
        ::close(connection);
      }
    });
  }
  ~CountingListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// User and system CPU time of a running process, in clock ticks.
std::optional<long> cpuTicks(int pid) {
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  const size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) return std::nullopt;
  // After the name: the state (field 3) ... utime (14) and stime (15).
  std::istringstream fields(stat.substr(nameEnd + 1));
  std::string field;
  long ticks = 0;
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number >= 14) ticks += std::stol(field);
  }
  return ticks;
}

void stop(testing::ChildProcess& app) {
  app.signal(SIGTERM);
  const auto status = app.wait(60s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// The program run to its end. The deadline is there for a program that hangs: a start of the
// sanitized program that takes a second on a loaded machine once took over 20 s.
platform::ProcessResult runToEnd(const std::vector<std::string>& argv, const fs::path& root) {
  platform::ProcessRequest request;
  request.argv = argv;
  request.environment = testing::environmentUnder(root);
  request.deadline = 60s;
  platform::ProcessResult result = platform::PosixProcessRunner().run(request);
  EXPECT_FALSE(result.timed_out) << argv.back() << ": still running after " << request.deadline.count() << " ms";
  return result;
}

// Protected and idle, the application prints its menu once more and then waits: it uses a small
// share of a core and asks the API host only what its launch and its timers ask.
TEST(AppProgramTest, AnIdleProtectedApplicationUsesLittleCpuAndFewConnections) {
  CountingListener api;
  testing::TempDir dir;
  const fs::path out = dir / "out.txt";
  const fs::path program = testing::ownCopyOf(NORVALE_APP_EXE, dir.path());
  testing::ChildProcess app({program.string(), "--state", (dir / "state").string(), "--simulate-tunnel", "--api-origin",
                             api.origin()},
                            testing::environmentUnder(dir.path()), out);
  ASSERT_TRUE(testing::eventually(
      [&] { return readText(out).find("Protected \u2014 Encrypted") != std::string::npos; }, 60s))
      << readText(out);

  const auto before = cpuTicks(app.pid());
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  const auto after = cpuTicks(app.pid());
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(before && after);
  const double cpu = static_cast<double>(*after - *before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  EXPECT_LT(cpu, 0.1 * wall.count()) << cpu << " s of CPU in " << wall.count() << " s";
  EXPECT_LE(api.accepted(), 10);

  // A second start on the same state folder leaves it running and says so, as it ends.
  const platform::ProcessResult second = runToEnd(
      {program.string(), "--state", (dir / "state").string()}, dir.path());
  EXPECT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(second.err, "norvale-app: another instance of Norvale runs (pid " + std::to_string(app.pid()) +
                            ") with the same state; it stays, and this one ends\n");
  EXPECT_EQ(second.out, "");
  stop(app);
}

// The autostart entry starts the program with the options of the run that wrote it, and the next
// run, started otherwise, writes it anew.
TEST(AppProgramTest, TheAutostartEntryCarriesTheOptionsOfTheRun) {
  testing::TempDir dir;
  const fs::path program = testing::ownCopyOf(NORVALE_APP_EXE, dir.path());
  const fs::path state = dir / "state";
  const fs::path entry = state / "home/.config/autostart/com.norvale.Norvale.desktop";
  const auto run = [&](const std::vector<std::string>& options, const std::string& exec) {
    std::vector<std::string> argv = {program.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    testing::ChildProcess app(argv, testing::environmentUnder(dir.path()), dir / "out.txt");
    EXPECT_TRUE(testing::eventually(
        [&] { return platform::XdgAutostartLoginItem::entryExec(readText(entry)) == exec; }, 60s))
        << readText(entry);
    stop(app);
  };
  const std::string quotedProgram = "\"" + program.string() + "\"";
  const std::string quotedState = "\"--state\" \"" + state.string() + "\"";
  run({"--simulate-tunnel", "--state", state.string(), "--connect-to", "api.test:443:127.0.0.1:9", "--api-origin",
       "https://api.test/"},
      quotedProgram + " " + quotedState +
          " \"--simulate-tunnel\" \"--api-origin\" \"https://api.test\" \"--connect-to\" \"api.test:443:127.0.0.1:9\"");
  run({"--state", state.string()}, quotedProgram + " " + quotedState);
}

// A state folder that cannot be made or written stops the program before anything starts: why,
// naming the folder, on standard error, and exit status 1. The second case is the read-only mount
// of a person's report; it needs a mount namespace (root) and is skipped with the reason without.
TEST(AppProgramTest, AStateFolderThatCannotBeWrittenStopsTheProgramWithWhy) {
  testing::TempDir dir;
  const fs::path program = testing::ownCopyOf(NORVALE_APP_EXE, dir.path());
  std::ofstream(dir / "file") << "not a folder";
  const fs::path underAFile = dir / "file" / "state";
  const platform::ProcessResult made = runToEnd({program.string(), "--state", underAFile.string()}, dir.path());
  EXPECT_EQ(made.exit_status, 1) << made.out << made.err;
  EXPECT_EQ(made.err, "norvale-app: the state folder " + underAFile.string() +
                          " cannot be used: it cannot be created (Not a directory)\n");
  EXPECT_EQ(made.out, "");  // no menu: the application never ran

  // A link to a place that does not exist says so, not that the folder "exists".
  const fs::path dangling = dir / "dangling";
  fs::create_symlink(dir / "nowhere" / "state", dangling);
  const platform::ProcessResult linked = runToEnd({program.string(), "--state", dangling.string()}, dir.path());
  EXPECT_EQ(linked.exit_status, 1) << linked.out << linked.err;
  EXPECT_EQ(linked.err, "norvale-app: the state folder " + dangling.string() +
                            " cannot be used: it is a link to a place that does not exist (" +
                            (dir / "nowhere" / "state").string() + ")\n");
  EXPECT_EQ(linked.out, "");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  const fs::path readOnly = dir / "read-only";
  fs::create_directories(readOnly);
  const platform::ProcessResult written =
      runToEnd({"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                "mount --bind -r \"$1\" \"$1\" || exit 99; exec \"$2\" --state \"$1\"", "sh", readOnly.string(),
                program.string()},
               dir.path());
  // A program that ran on (the fault) meets the deadline; anything else that did not come from
  // the program is the mount's failure.
  if (!written.timed_out && !written.err.starts_with("norvale-app: ")) {
    GTEST_SKIP() << "no read-only mount can be made here: " << written.error << written.err;
  }
  EXPECT_EQ(written.exit_status, 1) << written.out << written.err;
  EXPECT_EQ(written.err, "norvale-app: the state folder " + readOnly.string() +
                             " cannot be used: it cannot be written (Read-only file system)\n");
}

// "--tunnel-host" names a program that cannot be the tunnel host: the program says which and why,
// gives 2 and starts nothing (its state folder is not even made).
TEST(AppProgramTest, ATunnelHostProgramThatCannotRunStopsTheProgramWithWhy) {
  testing::TempDir dir;
  const fs::path program = testing::ownCopyOf(NORVALE_APP_EXE, dir.path());
  std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
  const struct {
    std::string host;
    std::string why;
  } cases[] = {
      {(dir / "missing" / "norvale-tunnel").string(), "cannot be found (No such file or directory)"},
      {"build/norvale-tunnel", "is not an absolute path"},
      {dir.path().string(), "is not a file"},
      {(dir / "not-executable").string(), "cannot be executed (Permission denied)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const fs::path state = dir / "state";
    const platform::ProcessResult result =
        runToEnd({program.string(), "--state", state.string(), "--tunnel-host", c.host}, dir.path());
    EXPECT_EQ(result.exit_status, 2) << result.out << result.err;
    EXPECT_EQ(result.err, "norvale-app: the tunnel host program " + c.host + " " + c.why + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(fs::exists(state));
  }
}

// A wrong argument is named with what is wrong with it, then the usage, on standard error; the
// program gives 2 and starts nothing (its state folder is not even made).
TEST(AppProgramTest, AWrongArgumentIsNamedWithWhatIsWrong) {
  testing::TempDir dir;
  const fs::path program = testing::ownCopyOf(NORVALE_APP_EXE, dir.path());
  const fs::path state = dir / "state";
  const std::string usage = runToEnd({program.string(), "--help"}, dir.path()).out;
  ASSERT_TRUE(usage.starts_with("usage: norvale-app ")) << usage;
  const struct {
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      {{"--bogus"}, "unknown argument --bogus"},
      {{"--simulate-tunel"}, "unknown argument --simulate-tunel"},
      {{"--state"}, "--state needs a value"},
      {{"--tunnel-host", ""}, "--tunnel-host needs a value"},
      {{"--api-origin"}, "--api-origin needs a value"},
      {{"--api-origin", "http://api.test"}, "--api-origin must be https://HOST[:PORT], not http://api.test"},
      {{"--api-origin", "https://"}, "--api-origin must be https://HOST[:PORT], not https://"},
      {{"--api-origin", "https://api.example:0"},
       "--api-origin https://api.example:0 names port 0; a port is one from 1 to 65535"},
      {{"--api-origin", "https://host:"}, "--api-origin https://host: has no port after its ':'"},
      {{"--api-origin", "https://[::1]:/v1"}, "--api-origin https://[::1]:/v1 has no port after its ':'"},
      {{"--connect-to", "api.example:443:1.2.3:443"},
       "--connect-to api.example:443:1.2.3:443: its ADDRESS 1.2.3 is not an IP address (an IPv6 address in brackets)"},
      {{"--connect-to", "api.example:443:[::1:443"},
       "--connect-to api.example:443:[::1:443: its ADDRESS [::1 is not an IP address (an IPv6 address in brackets)"},
      {{"--connect-to", "api.test:443:127.0.0.1"},
       "--connect-to must be HOST:PORT:ADDRESS:PORT, not api.test:443:127.0.0.1"},
      {{"--connect-to", "api.test:443:127.0.0.1:0"},
       "--connect-to must be HOST:PORT:ADDRESS:PORT, not api.test:443:127.0.0.1:0"},
      {{"--simulate-tunnel", "--tunnel-host", NORVALE_TUNNEL_EXE},
       "--simulate-tunnel and --tunnel-host cannot be used together"},
      {{"--steer-resolver"}, "--steer-resolver needs --tunnel-host"},
      {{"--simulate-tunnel", "--steer-resolver"}, "--steer-resolver needs --tunnel-host"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {program.string(), "--state", state.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(argv.back());
    const platform::ProcessResult result = runToEnd(argv, dir.path());
    EXPECT_EQ(result.exit_status, 2) << result.out << result.err;
    EXPECT_EQ(result.err, "norvale-app: " + c.why + "\n" + usage);
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(fs::exists(state));
  }
}

// Every program's "--help" prints its usage, naming each of its options, on standard output and
// exits 0; a wrong argument gives the same usage on standard error and a failing status.
TEST(AppProgramTest, EveryProgramAnswersHelpWithItsUsage) {
  testing::TempDir dir;
  const struct {
    fs::path program;
    std::vector<std::string> options;
    std::vector<std::string> wrong;
    int wrongStatus;
  } cases[] = {
      {NORVALE_APP_EXE,
       {"--state", "--api-origin", "--connect-to", "--simulate-tunnel", "--tunnel-host", "--steer-resolver", "--help"},
       {"--bogus"},
       2},
      {NORVALE_TUNNEL_EXE,
       {"--state-dir", "--notify-dir", "--resolver", "--ca-file", "--interface", "--steer-resolver", "--app-state",
        "--help"},
       {"--bogus"},
       2},
      {NORVALE_UPDATE_INSTALL_EXE, {"--sha256", "--target", "--help"}, {"--bogus"}, 64},
      {NORVALE_MENU_DEMO, {"--print", "--help"}, {}, 2},
  };
  for (const auto& c : cases) {
    const std::string name = c.program.filename().string();
    SCOPED_TRACE(name);
    const platform::ProcessResult help = runToEnd({c.program.string(), "--help"}, dir.path());
    EXPECT_EQ(help.exit_status, 0) << help.err;
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(help.out.starts_with("usage: " + name + " ")) << help.out;
    for (const std::string& option : c.options) EXPECT_NE(help.out.find(option), std::string::npos) << option;

    std::vector<std::string> argv = {c.program.string()};
    argv.insert(argv.end(), c.wrong.begin(), c.wrong.end());
    const platform::ProcessResult wrong = runToEnd(argv, dir.path());
    EXPECT_EQ(wrong.exit_status, c.wrongStatus) << wrong.err;
    EXPECT_EQ(wrong.out, "");
    EXPECT_NE(wrong.err.find(help.out), std::string::npos) << wrong.err;
  }
}

}  // namespace
}  // namespace norvale::app
