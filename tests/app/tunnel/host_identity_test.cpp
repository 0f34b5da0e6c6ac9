// The tunnel host's identity: the application's certificate goes to the core before the first
// tick, and stopping never waits on an address lookup that hangs.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "harness/child_process.h"
#include "harness/recording_core.h"
#include "tunnel/host_identity.h"

namespace norvale::app::tunnel {
namespace {

using namespace std::chrono_literals;

HostIdentity::Parts partsFor(std::shared_ptr<testing::RecordingCore> core, std::string deviceId,
                             std::string certificate, platform::AbandonableLookups::Lookup lookup) {
  return {
      .core = std::move(core),
      .deviceId = std::move(deviceId),
      .certificate = platform::Bytes(certificate.begin(), certificate.end()),
      .apiHost = "api.norvale.test",
      .tickStamp = std::nullopt,
      .lookup = std::move(lookup),
  };
}

TEST(HostIdentityTest, TheApplicationsCertificateGoesToTheCoreBeforeTheFirstTick) {
  const struct {
    const char* name;
    std::string deviceId;
    std::string certificate;
    std::vector<std::string> calls;
  } rows[] = {
      {"enrolled, a certificate held", "dev-1", "leaf", {"adopt leaf", "tick 192.0.2.9"}},
      {"enrolled, no certificate", "dev-1", "", {"tick 192.0.2.9"}},
      // Without a device the core keeps no identity: nothing to adopt into, nothing to tick.
      {"not enrolled", "", "leaf", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto core = std::make_shared<testing::RecordingCore>();
    {
      HostIdentity identity(partsFor(core, row.deviceId, row.certificate, [](const std::string& host) {
        return host == "api.norvale.test" ? std::vector<std::string>{"192.0.2.9"} : std::vector<std::string>{};
      }));
      EXPECT_TRUE(testing::eventually([&] { return core->identityCalls().size() >= row.calls.size(); }, 10s));
    }
    EXPECT_EQ(core->identityCalls(), row.calls);
  }
}

// The system's resolver cannot be interrupted: a lookup that hangs is left behind, and no tick
// follows it.
TEST(HostIdentityTest, StoppingWalksAwayFromALookupThatHangs) {
  struct Lookup {
    std::atomic<bool> entered{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  auto hanging = std::make_shared<Lookup>();
  auto core = std::make_shared<testing::RecordingCore>();
  auto identity = std::make_unique<HostIdentity>(partsFor(core, "dev-1", "", [hanging](const std::string&) {
    hanging->entered = true;
    hanging->released.wait();
    return std::vector<std::string>{"192.0.2.9"};
  }));
  ASSERT_TRUE(testing::eventually([&] { return hanging->entered.load(); }, 10s));
  auto stopped = std::async(std::launch::async, [&] {
    identity->stopTicks();
    identity.reset();
  });
  const bool stoppedInTime = stopped.wait_for(5s) == std::future_status::ready;
  hanging->release.set_value();  // the lookup ends now, in any case
  EXPECT_TRUE(stoppedInTime) << "the stop waited for the lookup";
  stopped.get();
  EXPECT_TRUE(core->identityCalls().empty());
}

}  // namespace
}  // namespace norvale::app::tunnel
