/*
 * Tests the system extension manager against a scripted extension service and a recording URL
 * opener, on a test platform whose loop advances simulated time. Each test scripts the callbacks
 * the service will deliver and starts activate or deactivate as a coroutine through the fixture's
 * start helper. It then advances the loop and checks the recorded answer, the manager's approval
 * and error fields, and the log lines read back from the platform log. Activation answers its
 * waiting callers with the first outcome, or after 60 s, while deactivation takes its own limit in
 * seconds.
 */
#include "protection/system_extension_manager.h"

#include <gtest/gtest.h>

#include "harness/test_platform.h"
#include "protection_fixture.h"

namespace norvale::app::protection {
namespace {

using namespace std::chrono_literals;
using platform::PlatformError;
using Callback = platform::ScriptedSystemExtensionService::Callback;

using RecordingOpener = testing::RecordingUrlOpener;

// Deactivation reads kNotFound as nothing installed and answers true, while kCanceled is a failure
// whose message becomes lastError during activation.
const PlatformError kNotFound{"SystemExtensionErrorDomain", 4, "The extension was not found."};
const PlatformError kCanceled{"SystemExtensionErrorDomain", 11, "The request was canceled."};

// The manager is built from the service, the opener and p's log, so p must be declared before it:
// member order sets construction order.
class SystemExtensionManagerTest : public ::testing::Test {
 protected:
  // Starts a call and records its result when it comes.
  void start(platform::Task<bool> call, std::optional<bool>* result) {
    // The task is moved into a shared_ptr so the copyable lambda can own it; the spawned coroutine
    // awaits it and writes the outcome through result, which must outlive the run.
    platform::spawn([call = std::make_shared<platform::Task<bool>>(std::move(call)), result]() -> platform::Task<void> {
      *result = co_await std::move(*call);
    });
    // Running until idle submits the request before the caller advances time; result stays empty
    // until a callback or a time limit answers.
    p.loop.run_until_idle();
  }
  // Reads up to 100 recent entries as "level component: message", the form every expectation here
  // uses.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& e : p.log.snapshot(100)) out.push_back(e.level + " " + e.component + ": " + e.message);
    return out;
  }

  testing::TestPlatform p;
  std::shared_ptr<platform::ScriptedSystemExtensionService> service = platform::ScriptedSystemExtensionService::create();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<SystemExtensionManager> manager = SystemExtensionManager::create(service, opener, p.log);
};

// Each case first advances 59 s, just under the activation limit, so its answer comes from the
// script; the further 61 s passes the limit to show that it logs nothing and leaves the fields as
// the later callbacks set them.
TEST_F(SystemExtensionManagerTest, TheFirstOutcomeDecidesAndLaterCallbacksOnlyChangeTheFields) {
  struct Case {
    const char* name;
    std::vector<Callback> script;
    bool result;
    bool needsApproval;
    std::optional<std::string> lastError;
  };
  // With approval needed first, the answer is false and the flag stays set after a later finish; a
  // later failure also puts its text in lastError.
  const Case cases[] = {
      {"finished", {Callback::finish(0, 5s)}, true, false, std::nullopt},
      {"finished after reboot", {Callback::replacementQuestion(), Callback::finish(1, 5s)}, true, false, std::nullopt},
      {"approval, then finished", {Callback::needsApproval(1s), Callback::finish(0, 30s)}, false, true, std::nullopt},
      {"approval, then failed", {Callback::needsApproval(1s), Callback::fail(kCanceled, 1s)}, false, true,
       "The request was canceled."},
      {"failed", {Callback::fail(kCanceled, 1s)}, false, false, "The request was canceled."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->scriptActivation(c.script);
    std::optional<bool> result;
    start(manager->activate(), &result);
    p.loop.advance(59s);
    EXPECT_EQ(result, c.result);
    p.loop.advance(61s);  // the time limit finds nothing left to answer
    EXPECT_EQ(manager->needsUserApproval(), c.needsApproval);
    EXPECT_EQ(manager->lastError(), c.lastError);
  }
  // Answers given by callbacks write no log lines.
  EXPECT_TRUE(lines().empty());
  // Only the second case asks the replacement question, and it was answered with replace.
  EXPECT_EQ(service->replacementAnswers(), std::vector<platform::ReplacementAction>{platform::ReplacementAction::replace});
  // One request is submitted per case, five in all.
  ASSERT_EQ(service->submitted().size(), 5u);
  EXPECT_EQ(service->submitted()[0].identifier, "com.norvale.Norvale.network-extension");
}

// The finish is scripted at 70 s, so the 60 s limit answers first: one nanosecond before it the
// result is still empty.
TEST_F(SystemExtensionManagerTest, NoAnswerWithinSixtySecondsIsFalseWithTheTimeOutText) {
  service->scriptActivation({Callback::finish(0, 70s)});
  std::optional<bool> result;
  start(manager->activate(), &result);
  p.loop.advance(60s - 1ns);
  EXPECT_FALSE(result);
  p.loop.advance(1ns);
  EXPECT_EQ(result, false);
  ASSERT_TRUE(manager->lastError());
  // The stored error is the manager's published timeout text, pinned here at 192 characters.
  EXPECT_EQ(manager->lastError()->size(), 192u);
  EXPECT_EQ(*manager->lastError(), SystemExtensionManager::activationTimeoutText);
  EXPECT_EQ(lines(), std::vector<std::string>{"error SysExt: activation timed out after 60s"});

  // The finish at 70 s comes after the limit answered; it changes neither the result nor the error
  // and logs no line.
  p.loop.advance(20s);  // the late finish changes nothing
  EXPECT_EQ(result, false);
  EXPECT_EQ(*manager->lastError(), SystemExtensionManager::activationTimeoutText);
  EXPECT_EQ(lines().size(), 1u);
}

// The first request's finish at 10 s answers both callers, though the second was submitted at 5 s;
// waitingActivations then counts zero.
TEST_F(SystemExtensionManagerTest, OverlappingActivationsAreAllAnswered) {
  // Two waiting callers share the first outcome, whichever request gives it.
  service->scriptActivation({Callback::finish(0, 10s)});
  std::optional<bool> first, second;
  start(manager->activate(), &first);
  p.loop.advance(5s);
  start(manager->activate(), &second);
  p.loop.advance(5s);
  EXPECT_EQ(first, true);
  EXPECT_EQ(second, true);
  EXPECT_EQ(manager->waitingActivations(), 0u);

  p.loop.advance(10s);  // the second request's own finish arrives with nobody waiting

  // Each call's time limit answers that call alone, 60 s after it began.
  service->scriptActivation({});
  std::optional<bool> third, fourth;
  start(manager->activate(), &third);
  p.loop.advance(30s);
  start(manager->activate(), &fourth);
  p.loop.advance(30s);
  EXPECT_EQ(third, false);
  EXPECT_FALSE(fourth);
  p.loop.advance(30s);
  EXPECT_EQ(fourth, false);
  EXPECT_EQ(lines(), std::vector<std::string>(2, "error SysExt: activation timed out after 60s"));
}

TEST_F(SystemExtensionManagerTest, AnEarlierCallsTimeLimitLeavesALaterCallWaiting) {
  // The first call ends at 1 s (approval needed); the second starts at 40 s and the system
  // finishes it at 70 s, after the first call's time limit has passed.
  service->scriptActivation({Callback::needsApproval(1s)});
  std::optional<bool> first, second;
  start(manager->activate(), &first);
  p.loop.advance(40s);
  EXPECT_EQ(first, false);
  service->scriptActivation({Callback::finish(0, 30s)});
  start(manager->activate(), &second);
  p.loop.advance(25s);
  // At 65 s the first call's limit, due at 60 s, has passed without answering the second call or
  // setting an error.
  EXPECT_FALSE(second) << "the first call's time limit is not the second's";
  EXPECT_EQ(manager->lastError(), std::nullopt);
  p.loop.advance(5s);
  EXPECT_EQ(second, true);
  EXPECT_FALSE(manager->needsUserApproval());
  p.loop.advance(2min);
  EXPECT_TRUE(lines().empty());
}

// Once the manager is destroyed, neither the finish at 10 s nor the 60 s limit answers the caller
// or logs, and the service counts the finish as one orphaned callback.
TEST_F(SystemExtensionManagerTest, ATimeLimitOrCallbackAfterTheManagerIsGoneDoesNothing) {
  service->scriptActivation({Callback::finish(0, 10s)});
  std::optional<bool> result;
  start(manager->activate(), &result);
  manager.reset();
  p.loop.advance(2min);
  EXPECT_FALSE(result);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(service->orphanedCallbacks(), 1u);
}

TEST_F(SystemExtensionManagerTest, Deactivation) {
  struct Case {
    const char* name;
    std::vector<Callback> script;
    // The deactivation limit in seconds; the log line shows only its whole seconds, so 2.9 is
    // reported as 2s.
    double timeout;
    bool result;
    std::vector<std::string> lines;
    size_t orphaned = 0;  // callbacks after the handler was let go (the request holds it weakly)
  };
  const std::string timedOut90 =
      "warning SysExt: deactivation timed out after 90s \u2014 the removal prompt was probably dismissed; leaving the "
      "app in place so it can be retried";
  // A case's orphaned count is the callbacks that arrive after the first answer let the handler
  // go: the late finish after the 90 s limit, or the failure after a finish.
  const Case cases[] = {
      {"finished", {Callback::replacementQuestion(), Callback::finish(1, 3s)}, 90, true,
       {"info SysExt: deactivation finished (result 1)"}},
      {"not installed", {Callback::fail(kNotFound, 1s)}, 90, true, {"info SysExt: deactivation: no extension installed"}},
      {"failed", {Callback::fail(kCanceled, 1s)}, 90, false, {"warning SysExt: deactivation failed: The request was canceled."}},
      {"prompt ignored, finished late",
       {Callback::needsApproval(1s), Callback::finish(0, 100s)},
       90,
       false,
       {"info SysExt: deactivation awaiting user approval", timedOut90},
       1},
      {"a fraction of a second is dropped",
       {},
       2.9,
       false,
       {"warning SysExt: deactivation timed out after 2s \u2014 the removal prompt was probably dismissed; leaving "
        "the app in place so it can be retried"}},
      {"finished, then failed", {Callback::finish(0, 1s), Callback::fail(kCanceled, 1s)}, 90, true,
       {"info SysExt: deactivation finished (result 0)"}, 1},
  };
  // The log accumulates across cases, so mark confines each case's expectations to the lines it
  // added.
  size_t mark = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t orphanedBefore = service->orphanedCallbacks();
    service->scriptDeactivation(c.script);
    std::optional<bool> result;
    start(manager->deactivate(c.timeout), &result);
    // Three minutes passes every limit used here, including 90 s.
    p.loop.advance(3min);
    EXPECT_EQ(result, c.result);
    const auto all = lines();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end()), c.lines);
    EXPECT_EQ(service->orphanedCallbacks() - orphanedBefore, c.orphaned);
    mark = all.size();
  }
  EXPECT_EQ(service->replacementAnswers(), std::vector<platform::ReplacementAction>{platform::ReplacementAction::replace});

  // A time limit that is not a finite positive number of seconds answers at once, with no request.
  const size_t requests = service->submitted().size();
  // Zero, negative, infinite and NaN limits each answer false at once.
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    std::optional<bool> result;
    start(manager->deactivate(bad), &result);
    EXPECT_EQ(result, false) << bad;
  }
  EXPECT_EQ(service->submitted().size(), requests);
}

// The first request's finish at 10 s must release only its own handler: the second, submitted at 5
// s, still gets its not-found failure 20 s later, read as success, and no callback is orphaned.
TEST_F(SystemExtensionManagerTest, ALaterDeactivationKeepsItsHandlerWhenAnEarlierOneEnds) {
  // The first request finishes after the second was submitted: the second must still get its answer.
  service->scriptDeactivation({Callback::finish(0, 10s)});
  std::optional<bool> first, second;
  start(manager->deactivate(90), &first);
  p.loop.advance(5s);
  service->scriptDeactivation({Callback::fail(kNotFound, 20s)});
  start(manager->deactivate(90), &second);
  p.loop.advance(30s);
  EXPECT_EQ(first, true);
  EXPECT_EQ(second, true);
  EXPECT_EQ(service->orphanedCallbacks(), 0u);
}

// Settings links are tried in order until the opener accepts one: accepting the second stops
// before the third, and accepting none tries all three; nothing is logged either way.
TEST_F(SystemExtensionManagerTest, OpenExtensionSettingsStopsAtTheFirstLinkTheDesktopTakes) {
  opener->accepts = {"x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension"};
  manager->openExtensionSettings();
  EXPECT_EQ(opener->tried, (std::vector<std::string>{"x-apple.systempreferences:com.apple.LoginItems-Settings.extension",
                                                      "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension"}));
  opener->accepts.clear();
  opener->tried.clear();
  manager->openExtensionSettings();
  EXPECT_EQ(opener->tried.size(), 3u);
  EXPECT_EQ(opener->tried[2], "x-apple.systempreferences:com.apple.preference.security?Privacy");
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace norvale::app::protection
