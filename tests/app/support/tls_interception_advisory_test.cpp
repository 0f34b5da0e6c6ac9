/*
 * Tests the TLS interception advisory: record() logs a warning and stores a millisecond wall-clock
 * stamp in the suite, ignores recordings within 30 s after that stamp, and clear() drops it so the
 * next recording goes through. isActive() holds for ten minutes after the stamp. The advisory
 * shares the loop's virtual clocks, so advancing p.clocks moves its time.
 */
#include "support/tls_interception_advisory.h"

#include <gtest/gtest.h>

#include "harness/test_platform.h"

namespace norvale::app::support {
namespace {

using namespace std::chrono_literals;

class TlsInterceptionAdvisoryTest : public ::testing::Test {
 protected:
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    // Up to the last 100 log entries, each as "level component: message".
    for (const auto& e : p.log.snapshot(100)) out.push_back(e.level + " " + e.component + ": " + e.message);
    return out;
  }
  std::optional<double> stamp() { return p.suite().number(TlsInterceptionAdvisory::detectedKey); }
  double nowMs() { return static_cast<double>(platform::unix_ms(p.clocks.wall_now())); }

  testing::TestPlatform p;
  TlsInterceptionAdvisory advisory{p.preferences, p.loop.shared_virtual_clocks(), p.log};
};

TEST_F(TlsInterceptionAdvisoryTest, RecordingsWithin30SecondsAreDroppedWholeUntilCleared) {
  advisory.record("api.norvale.test", "server-trust pin failed");
  const double first = nowMs();
  p.clocks.advance(29s);
  advisory.record("other.norvale.test", "server-trust pin failed");
  // The second host within 29 s is dropped whole: no new stamp and no log line.
  EXPECT_EQ(stamp(), first);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "warning TLS: interception suspected: host=api.norvale.test \u2014 server-trust pin failed"}));

  p.clocks.advance(1s);  // 30 s after the first: recorded again
  advisory.record("api.norvale.test");
  EXPECT_EQ(stamp(), nowMs());
  advisory.clear();
  EXPECT_EQ(stamp(), std::nullopt);
  advisory.record("api.norvale.test", "");  // at once after clear(); an empty detail adds nothing
  EXPECT_EQ(stamp(), nowMs());
  EXPECT_EQ(lines().size(), 3u);
  EXPECT_EQ(lines().back(), "warning TLS: interception suspected: host=api.norvale.test");

  // A wall clock set back is not inside the window.
  p.clocks.set_wall(p.clocks.wall_now() - 1h);
  // The window only covers later times, so an earlier wall clock records again.
  advisory.record("api.norvale.test");
  EXPECT_EQ(lines().size(), 4u);
}

TEST_F(TlsInterceptionAdvisoryTest, ActiveForTenMinutesAfterTheStamp) {
  const struct {
    const char* name;
    std::optional<double> ageMs;  // none: no stamp
    bool active;
  } rows[] = {
      {"no stamp", std::nullopt, false},  {"599,999 ms old", 599'999, true}, {"600,000 ms old", 600'000, false},
      {"in the future", -5'000, true},    {"just now", 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    p.suite().remove(TlsInterceptionAdvisory::detectedKey);
    if (row.ageMs) p.suite().set(TlsInterceptionAdvisory::detectedKey, nowMs() - *row.ageMs);
    EXPECT_EQ(advisory.isActive(), row.active);
  }
  p.suite().set(TlsInterceptionAdvisory::detectedKey, 0.0);
  EXPECT_FALSE(advisory.isActive());
  advisory.clear();  // a stored 0 stays
  EXPECT_EQ(stamp(), 0.0);

  p.suite().set(TlsInterceptionAdvisory::detectedKey, nowMs());
  // With the app-group store unavailable the advisory reads no stamp and writes none.
  p.preferences.set_unavailable(V2Constants::appGroupIdentifier, true);
  EXPECT_FALSE(advisory.isActive());
  advisory.record("api.norvale.test");  // logged, nothing written
  // One line: that recording is this test's only log entry.
  EXPECT_EQ(lines().size(), 1u);
}

}  // namespace
}  // namespace norvale::app::support
