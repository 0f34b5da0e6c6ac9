// The mirror types: raw texts, record defaults and equality, and the boot clock.
#include "core_binding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "clock.h"
#include "core_policy.h"

namespace norvale::app {
namespace {

using namespace std::chrono_literals;

// Checks that a mirror enum has exactly `cases` raw texts and that each value from 0 to cases-1
// turns into its text and back. This assumes the enum's values are contiguous from 0.
template <class E>
void expectRoundTrip(size_t cases) {
  ASSERT_EQ(RawValues<E>::texts.size(), cases);
  for (size_t i = 0; i < cases; ++i) {
    const auto value = static_cast<E>(i);
    EXPECT_EQ(fromRawValue<E>(rawValue(value)), value) << rawValue(value);
  }
}

// The counts pin each enum's size, so a case added without its text fails here.
TEST(CoreMirrorTypes, EveryCaseReadsBackFromItsRawText) {
  expectRoundTrip<CorePlatform>(4);
  expectRoundTrip<WakeSource>(4);
  expectRoundTrip<CoreMode>(2);
  expectRoundTrip<ProtectionState>(6);
  expectRoundTrip<SigScheme>(6);
  expectRoundTrip<CorePolicy::UpdateDecision>(7);
}

TEST(CoreMirrorTypes, RawTextsMatchExactly) {
  EXPECT_EQ(rawValue(CorePlatform::macos), "Macos");
  EXPECT_EQ(rawValue(ProtectionState::protected_), "Protected");
  EXPECT_EQ(rawValue(SigScheme::ecdsaP384Sha384), "EcdsaP384Sha384");
  EXPECT_EQ(rawValue(WakeSource::bg), "Bg");

  struct Case {
    std::string text;
    std::optional<ProtectionState> state;
  };
  // fromRawValue matches the whole text exactly. A different case, a trailing space and the empty
  // string all give nullopt.
  const Case cases[] = {
      {"PortalPassthrough", ProtectionState::portalPassthrough},
      {"portalPassthrough", std::nullopt},
      {"PORTALPASSTHROUGH", std::nullopt},
      {"Protected ", std::nullopt},
      {"protected", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(fromRawValue<ProtectionState>(c.text), c.state) << '"' << c.text << '"';
  EXPECT_EQ(fromRawValue<CorePlatform>("macOS"), std::nullopt);
  EXPECT_EQ(fromRawValue<CorePlatform>("Macos"), CorePlatform::macos);
  EXPECT_EQ(fromRawValue<CoreMode>("dnsOnly"), std::nullopt);
}

TEST(CoreMirrorTypes, IdentityStatusDefaultsToNoIdentity) {
  // The third field defaults to 0, and the -1 case shows that equality does compare it.
  EXPECT_EQ(IdentityStatus{}, (IdentityStatus{false, "", 0, false, false}));
  EXPECT_NE(IdentityStatus{}, (IdentityStatus{false, "", -1, false, false}));
}

TEST(CoreMirrorTypes, PathSnapshotsCompareEveryFieldInOrder) {
  const PathSnapshot path{"wifi:home", true, true, false, false, false, "en0", {"192.0.2.1", "192.0.2.2"}, {"lan"}};
  PathSnapshot same = path;
  EXPECT_EQ(path, same);

  PathSnapshot reordered = path;
  reordered.dnsServers = {"192.0.2.2", "192.0.2.1"};
  // Order within a list counts: the same servers in another order compare unequal.
  EXPECT_NE(path, reordered);

  PathSnapshot constrained = path;
  constrained.constrained = true;
  EXPECT_NE(path, constrained);

  PathSnapshot moreDomains = path;
  moreDomains.searchDomains.push_back("corp");
  EXPECT_NE(path, moreDomains);
}

// The core's OsBootClock reading is bracketed between two shell readings 10,000 times. This shows
// both read the same clock and that the shell reading never goes backwards.
TEST(ShellBootClock, IsTheCoresBootClockAndNeverGoesBack) {
  const clock::OsBootClock core;
  uint64_t previous = ShellBootClock::nowMs();
  for (int i = 0; i < 10'000; ++i) {
    const uint64_t before = ShellBootClock::nowMs();
    const uint64_t coreNow = core.now_ms();
    const uint64_t after = ShellBootClock::nowMs();
    ASSERT_LE(previous, before);
    ASSERT_LE(before, coreNow);
    ASSERT_LE(coreNow, after);
    previous = after;
  }
}

TEST(ShellBootClock, CountsTimeAsleep) {
  platform::VirtualClocks clocks;
  const uint64_t start = ShellBootClock::nowMs(clocks);
  // VirtualClocks starts with one hour of uptime, 3,600,000 ms.
  EXPECT_EQ(start, 3'600'000u);  // the virtual machine has been up for an hour
  // Time asleep is counted. 60 s of sleep adds 60,000 ms, and 1.5 s awake then adds 1,500 more,
  // giving start + 61,500.
  clocks.sleep_machine(60s);
  EXPECT_EQ(ShellBootClock::nowMs(clocks), start + 60'000);
  clocks.advance(1500ms);
  EXPECT_EQ(ShellBootClock::nowMs(clocks), start + 61'500);
}

}  // namespace
}  // namespace norvale::app
