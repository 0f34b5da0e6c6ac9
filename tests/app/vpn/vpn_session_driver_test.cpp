// The VPN session driver against the core's real session machine: the session file per state, a
// stored session the core rejects, a core that cannot be asked, and how each answer's actions
// reach the host.
#include <gtest/gtest.h>

#include <fstream>

#include "vpn_fixture.h"

namespace norvale::app::vpn {
namespace {

using nlohmann::json;

// Every host call as a line, in the order the main loop ran them.
class RecordingHost final : public VpnSessionHost {
 public:
  // Each override records its call as one line with its arguments, e.g. fetchConfig(1,
  // "eu-west-1") becomes "fetch 1 eu-west-1".
  void fetchConfig(uint64_t g, std::string region) override { add("fetch " + std::to_string(g) + " " + region); }
  void bringUpTunnel(uint64_t g) override { add("up " + std::to_string(g)); }
  void tearDownTunnel(uint64_t g) override { add("down " + std::to_string(g)); }
  void resumeDnsProtection(uint64_t g) override { add("resume " + std::to_string(g)); }
  // An absent due time is recorded as "arm none", so a cleared timer can be told apart from one
  // that was never armed.
  void armTick(std::optional<int64_t> due) override { add("arm " + (due ? std::to_string(*due) : std::string("none"))); }
  void awaitNetwork() override { add("await"); }
  void reportTerminal(uint64_t g, std::string reason) override { add("terminal " + std::to_string(g) + " " + reason); }

  // Hands over the calls recorded so far and empties the list with std::exchange, so each step
  // sees only the calls it caused.
  std::vector<std::string> take() {
    platform::assert_main_actor("RecordingHost.take");
    return std::exchange(calls_, {});
  }

 private:
  // The main-actor assertion makes any host call made off the main loop fail the test.
  void add(std::string line) {
    platform::assert_main_actor("RecordingHost");
    calls_.push_back(std::move(line));
  }
  std::vector<std::string> calls_;
};

// Builds one driver over the session file in the group container, with a recording host and a
// clock the test controls.
class VpnSessionDriverTest : public testing::VpnFixture {
 protected:
  void SetUp() override {
    VpnFixture::SetUp();
    // The session file lives in the group container, so the directory is created before the first
    // driver can write there.
    std::filesystem::create_directories(*p.env.group_container);
    makeDriver();
  }

  // A later call stands for a relaunch: a new driver opens the same file, while the clock and host
  // stay as they were.
  void makeDriver() {
    // Resetting first destroys the old driver before the new one is built; plain assignment would
    // build the new one first.
    driver.reset();
    driver = std::make_unique<VpnSessionDriver>(VpnSessionDriver::Parts{
        .host = host,
        .storage = VpnSessionDriver::sessionFile(p.env.group_container),
        .now = [this] { return now += 1000; },
        .core = corePolicy,
        .log = p.log,
    });
  }

  // Runs `event` and returns the host's calls it caused.
  std::vector<std::string> step(json event) {
    driver->submit(std::move(event));
    // Collects the host's calls only after the step has settled.
    return drain();
  }
  std::vector<std::string> drain() {
    // Waits for the driver's queued steps, then runs the loop until idle so the host calls those
    // steps posted are carried out.
    driver->waitForSteps();
    p.loop.run_until_idle();
    return host->take();
  }

  // Gives nullopt when the file is absent, which is how the tests see that a session was deleted.
  std::optional<std::string> storedText() {
    std::ifstream in(sessionFile());
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  json lastSession() { return core.lastAnswer().value()["session"]; }

  // rfind at position 0 acts as a prefix test: only log lines from mark on that begin "warning
  // VpnSession" are kept.
  std::vector<std::string> warningsSince(size_t mark) {
    std::vector<std::string> out;
    const std::vector<std::string> all = lines();
    for (size_t i = mark; i < all.size(); ++i) {
      if (all[i].rfind("warning VpnSession", 0) == 0) out.push_back(all[i]);
    }
    return out;
  }

  std::atomic<int64_t> now{0};
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  std::unique_ptr<VpnSessionDriver> driver;
};

TEST_F(VpnSessionDriverTest, TheFileHoldsTheSessionExactlyWhileItIsActive) {
  EXPECT_EQ(step({{"kind", "user_connect"}, {"region", "eu-west-1"}}),
            (std::vector<std::string>{"fetch 1 eu-west-1", "arm 91000"}));
  EXPECT_EQ(driver->state(), "Connecting");
  EXPECT_EQ(driver->generation(), 1u);
  ASSERT_TRUE(storedText());
  // The file holds exactly the session from the core's last answer.
  EXPECT_EQ(json::parse(*storedText()), lastSession());

  // SuspendDnsProtection is never carried out; no due time changed, so the tick is re-armed as is.
  EXPECT_EQ(step({{"kind", "config_fetched"}, {"generation", 1}, {"has_dns_servers", true}, {"has_endpoint", true},
                  {"keepalive_secs", 25}}),
            (std::vector<std::string>{"up 1", "arm 91000"}));
  // The disconnect moves the generation to 2, so the host calls carry 2.
  EXPECT_EQ(step({{"kind", "user_disconnect"}}), (std::vector<std::string>{"down 2", "resume 2", "arm 13000"}));
  EXPECT_EQ(driver->state(), "Disconnecting");
  EXPECT_TRUE(storedText());
  EXPECT_EQ(step({{"kind", "tunnel_down"}, {"generation", 2}, {"expected", false}}),
            (std::vector<std::string>{"arm none"}));
  EXPECT_EQ(driver->state(), "Idle");
  // Once the session is Idle, the file is removed.
  EXPECT_FALSE(storedText());

  // A failed session: written, then deleted; it stays in memory, and the next connect continues
  // from it rather than from a fresh session.
  EXPECT_EQ(step({{"kind", "user_connect"}, {"region", "Not A Region"}}),
            (std::vector<std::string>{"terminal 2 NoRegion", "arm none"}));
  EXPECT_EQ(driver->state(), "Failed");
  EXPECT_FALSE(storedText());
  // The failed session kept generation 2 in memory, so this connect moves it on to 3.
  EXPECT_EQ(step({{"kind", "user_connect"}, {"region", "us-east-1"}})[0], "fetch 3 us-east-1");
  EXPECT_EQ(core.requests().back()["session"]["state"], "Failed");
  EXPECT_EQ(driver->generation(), 3u);
  EXPECT_TRUE(storedText());

  // A new driver over the same file restores the session and steps it with "tick" at once.
  makeDriver();
  // The tick clears the announced due time, so the host is armed at a new due time instead.
  driver->restoreSession();
  EXPECT_EQ(drain(), std::vector<std::string>{"arm 96000"});  // "tick" cleared the announced due
  EXPECT_EQ(core.eventKinds().back(), "tick");
  EXPECT_EQ(driver->state(), "Connecting");
  EXPECT_EQ(driver->generation(), 3u);
}

TEST_F(VpnSessionDriverTest, ARejectedStoredSessionIsDeletedAndTheEventAppliedToAFreshOne) {
  {
    // A state the core does not know, so the core rejects the stored session.
    std::ofstream(sessionFile()) << R"({"state":"Nowhere"})";
  }
  makeDriver();
  const size_t mark = lines().size();
  driver->restoreSession();
  EXPECT_EQ(drain(), std::vector<std::string>{"arm none"});
  EXPECT_EQ(warningsSince(mark), std::vector<std::string>{
                                     "warning VpnSession: persisted session rejected by the core \u2014 starting a fresh one"});
  const std::vector<json> requests = core.requests();
  // One request with the stored session, which is rejected, then one retry with no session at all.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["session"], json::parse(R"({"state":"Nowhere"})"));
  EXPECT_FALSE(requests[1].contains("session"));
  EXPECT_EQ(requests[1]["policy"], "ladder");
  // The retry reads the clock again instead of reusing the first request's time.
  EXPECT_GT(requests[1]["now"].get<int64_t>(), requests[0]["now"].get<int64_t>()) << "now is read again";
  EXPECT_EQ(requests[1]["event"], (json{{"kind", "tick"}}));
  // A fresh session that stays idle is not written to the file.
  EXPECT_FALSE(storedText());  // the fresh session is idle

  // Text that is not JSON is not sent at all: the core starts afresh without a reset.
  {
    std::ofstream(sessionFile()) << "not json";
  }
  makeDriver();
  driver->restoreSession();
  EXPECT_EQ(drain(), std::vector<std::string>{"arm none"});
  // Text that is not JSON is never sent, so the only request made carries no session.
  EXPECT_FALSE(core.requests().back().contains("session"));
}

TEST_F(VpnSessionDriverTest, AnUnavailableCoreChangesNothing) {
  ASSERT_EQ(step({{"kind", "user_connect"}, {"region", "eu-west-1"}}).size(), 2u);
  const std::optional<std::string> stored = storedText();
  // Each row is a way the core can fail to give a usable answer. Only the last row uses the real
  // core, with an event that has no kind, which the warnings show as "?".
  const struct {
    const char* name;
    std::optional<std::string> answer;  // none: the real core's
    json event;
    const char* kind;
  } rows[] = {
      {"an error without a reset", R"({"error":"boom"})", {{"kind", "user_disconnect"}}, "user_disconnect"},
      {"no session in the answer", R"({"state":"Idle","actions":[]})", {{"kind", "tick"}}, "tick"},
      {"not an object", "[1]", {{"kind", "tick"}}, "tick"},
      {"an event without a kind", std::nullopt, {{"region", "eu-west-1"}}, "?"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The scripted text replaces the core's answer to the next request.
    if (row.answer) core.script(*row.answer);
    const size_t mark = lines().size();
    // An empty call list means the tick timer was not touched either.
    EXPECT_EQ(step(row.event), std::vector<std::string>{}) << "no action, and the timer is left alone";
    EXPECT_EQ(warningsSince(mark).back(),
              "warning VpnSession: core unavailable for " + std::string(row.kind) + " \u2014 legacy handling only");
    // end()[-2] is the second-to-last warning, logged just before the final one.
    EXPECT_EQ(warningsSince(mark).end()[-2],
              "warning VpnSession: core could not be asked \u2014 reconnect ladder inert for " + std::string(row.kind));
    EXPECT_EQ(driver->state(), "Connecting");
    EXPECT_EQ(driver->generation(), 1u);
    // Neither the state, the generation nor the file moves while the core cannot be asked.
    EXPECT_EQ(storedText(), stored);
  }
  // The session in memory is the one the core gave last.
  step({{"kind", "tick"}});
  // The next request still carries the session from the first connect, so none of the failed
  // answers replaced it in memory.
  EXPECT_EQ(core.requests().back()["session"], json::parse(*stored));
}

TEST_F(VpnSessionDriverTest, ActionsReachTheHostInOrderAndTheTickFollowsTheAnswersDueTime) {
  // Every scripted answer carries a Connecting session, so each answer is taken and only its
  // actions vary.
  const std::string session = R"("session":{"state":"Connecting"})";
  const struct {
    const char* name;
    std::string answer;
    std::vector<std::string> calls;
  } rows[] = {
      {"ScheduleRetry arms the answer's due time, not its delay",
       R"({"actions":[{"ScheduleRetry":{"generation":4,"delay_ms":30000}}],"next_tick_due_ms":5000,)" + session + "}",
       {"arm 5000"}},
      {"AwaitNetwork instead of the closing arm",
       R"({"actions":[{"AwaitNetwork":{"generation":4}}],"next_tick_due_ms":7000,)" + session + "}",
       {"await"}},
      {"every kind, in order, and the closing arm of a due time that may be absent",
       R"({"actions":["None",{"SuspendDnsProtection":{"generation":4}},{"TearDownTunnel":{"generation":4}},)"
       R"({"Teleport":{"generation":4}},{"ResumeDnsProtection":{"generation":5}},{"FetchConfig":{"generation":5,"region":"eu-west-1"}},)"
       R"({"BringUpTunnel":{"generation":5}},{"ReportTerminal":{"generation":5,"reason":{"ServerRefused":{"status":404}}}},)"
       R"({"ReportTerminal":{"generation":5,"reason":"CertRejected"}}],"next_tick_due_ms":null,)" + session + "}",
       {"down 4", "resume 5", "fetch 5 eu-west-1", "up 5", "terminal 5 ServerRefused", "terminal 5 CertRejected",
        "arm none"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core.script(row.answer);
    const size_t mark = lines().size();
    // In the last row, "None", SuspendDnsProtection and the unknown Teleport cause no host call. A
    // null due time ends the list with "arm none", while AwaitNetwork takes the place of the
    // closing arm.
    EXPECT_EQ(step({{"kind", "tick"}}), row.calls);
    // Only the row that contains Teleport should log the unknown-action warning.
    if (row.answer.find("Teleport") != std::string::npos) {
      EXPECT_EQ(warningsSince(mark), std::vector<std::string>{"warning VpnSession: unknown action from the core: Teleport"});
    }
  }
}

}  // namespace
}  // namespace norvale::app::vpn
