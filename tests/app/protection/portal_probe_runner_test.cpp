/*
 * Tests PortalProbeRunner, which decides from path changes and fail-open notices when to start a
 * captive-portal probe, reports portal hosts to the core and exposes its state through snapshot().
 * Only satisfied, inexpensive Wi-Fi paths are probed. A new signature is probed at once, while a
 * repeated one or a fail-open notice waits 120 s after the last probe started, and only one probe
 * runs at a time. The prober lambda checks the 3 s timeout, records the URL and keeps each
 * completion, so tests answer probes by hand, and settle() drains the runner's queue so every call
 * takes effect before the checks.
 */
#include "protection/portal_probe_runner.h"

#include <gtest/gtest.h>

#include "harness/recording_core.h"
#include "harness/test_platform.h"

namespace norvale::app::protection {
namespace {

using namespace std::chrono_literals;
using platform::InterfaceType;
using platform::NetworkPath;

// Builds a one-interface path; only its status, type and expense vary.
NetworkPath path(InterfaceType type, bool satisfied = true, bool expensive = false) {
  NetworkPath out;
  out.status = satisfied ? NetworkPath::Status::satisfied : NetworkPath::Status::unsatisfied;
  out.availableInterfaces = {{"if0", type}};
  out.isExpensive = expensive;
  return out;
}

class PortalProbeRunnerTest : public ::testing::Test {
 protected:
  void settle() { runner.queue().sync([] {}); }
  // Answers the last probe started.
  void answer(PortalProbeVerdict verdict) {
    // Answers only the newest probe. Earlier completions are never called.
    probes.back()(std::move(verdict));
    settle();
  }

  testing::TestPlatform p;
  std::shared_ptr<testing::RecordingCore> core = std::make_shared<testing::RecordingCore>();
  std::vector<std::string> urls;
  std::vector<std::function<void(PortalProbeVerdict)>> probes;
  PortalProbeRunner runner{core,
                           {.probeURL = "http://198.51.100.80/probe", .vendorDomain = "norvale.test"},
                           p.loop.shared_virtual_clocks(),
                           [this](const std::string& url, platform::Nanos timeout,
                                  std::function<void(PortalProbeVerdict)> done) {
                             // Runs inside the prober, so every probe start checks the fixed 3 s
                             // limit.
                             EXPECT_EQ(timeout, 3s);
                             urls.push_back(url);
                             probes.push_back(std::move(done));
                             return std::shared_ptr<void>();
                           }};
};

TEST_F(PortalProbeRunnerTest, OnlySatisfiedInexpensiveWifiPathsAreProbed) {
  runner.pathChanged(path(InterfaceType::wiredEthernet), "wired:eth0[--s]@a");
  runner.pathChanged(path(InterfaceType::wifi, true, true), "wifi:en0[x-s]@a");
  runner.pathChanged(path(InterfaceType::wifi, false), "wifi:en0[--u]@a");
  settle();
  EXPECT_TRUE(probes.empty());
  // Paths that are not probed are not recorded as seen either.
  EXPECT_EQ(runner.snapshot().lastSignature, std::nullopt);
  runner.noteFailOpen();  // no network seen yet
  settle();
  EXPECT_TRUE(probes.empty());

  runner.pathChanged(path(InterfaceType::wifi), "wifi:en0[--s]@a");
  settle();
  // The probe goes to the configured URL unchanged.
  ASSERT_EQ(urls, std::vector<std::string>{"http://198.51.100.80/probe"});
  EXPECT_TRUE(runner.snapshot().inFlight);
}

TEST_F(PortalProbeRunnerTest, ANewNetworkDuringAProbeIsRecordedAndRecheckedAfterTheCooldown) {
  runner.pathChanged(path(InterfaceType::wifi), "A");
  settle();
  // A portal verdict sends its host to the core and keeps the URL in the snapshot.
  answer(PortalProbeVerdict::portal("http://portal.example/", "portal.example"));
  EXPECT_EQ(core->portalHosts(), std::vector<std::string>{"portal.example"});
  EXPECT_EQ(runner.snapshot().lastPortalURL, "http://portal.example/");

  p.clocks.advance(10s);
  runner.pathChanged(path(InterfaceType::wifi), "A");  // a recheck within 120 s
  settle();
  EXPECT_EQ(probes.size(), 1u);
  runner.pathChanged(path(InterfaceType::wifi), "B");  // a new network: at once
  settle();
  ASSERT_EQ(probes.size(), 2u);
  const platform::Date secondStart = p.clocks.wall_now();
  // Starting a probe for a new network clears the previous portal URL.
  EXPECT_EQ(runner.snapshot().lastPortalURL, std::nullopt);

  runner.pathChanged(path(InterfaceType::wifi), "C");  // new again while a probe runs
  settle();
  EXPECT_EQ(probes.size(), 2u);
  // The signature is recorded while the probe runs, so once the probe ends, C counts as a recheck
  // and waits out the cool-down.
  EXPECT_EQ(runner.snapshot().lastSignature, "C");
  // An unknown verdict ends the probe without reporting a host.
  answer(PortalProbeVerdict::unknown());
  EXPECT_FALSE(runner.snapshot().inFlight);

  // Now 119 s after the second probe started, which is still inside the cool-down.
  p.clocks.advance(119s);
  runner.pathChanged(path(InterfaceType::wifi), "C");
  settle();
  EXPECT_EQ(probes.size(), 2u);
  p.clocks.advance(1s);  // 120 s after the running probe started
  runner.pathChanged(path(InterfaceType::wifi), "C");
  settle();
  EXPECT_EQ(probes.size(), 3u);
  // The third probe starts exactly 120 s after secondStart.
  EXPECT_EQ(runner.snapshot().lastRun, secondStart + 120s);
  // Still only the host from the first answer.
  EXPECT_EQ(core->portalHosts().size(), 1u);
}

TEST_F(PortalProbeRunnerTest, FailOpenNewsProbesWithTheCooldownAndAClockSetBackWaits) {
  runner.pathChanged(path(InterfaceType::wifi), "A");
  settle();
  answer(PortalProbeVerdict::noPortal());
  // Made at the same instant the first probe started and was answered, so the cool-down blocks it.
  runner.noteFailOpen();
  settle();
  EXPECT_EQ(probes.size(), 1u);
  p.clocks.advance(120s);
  runner.noteFailOpen();
  settle();
  EXPECT_EQ(probes.size(), 2u);
  answer(PortalProbeVerdict::noPortal());
  p.clocks.set_wall(p.clocks.wall_now() - 1h);  // now before the last start: still cooling down
  runner.noteFailOpen();
  settle();
  EXPECT_EQ(probes.size(), 2u);
  // Every answer was noPortal, so no host was reported.
  EXPECT_TRUE(core->portalHosts().empty());
}

}  // namespace
}  // namespace norvale::app::protection
