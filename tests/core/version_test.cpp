#include "version.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "policy.h"

namespace norvale::version {
namespace {

using Components = std::vector<uint32_t>;

TEST(VersionTest, ReadsComponentsLeniently) {
  struct Case {
    std::string_view text;
    Components components;
    bool valid;
  };
  const Case cases[] = {
      {"1.4.10", {1, 4, 10}, true},
      {" 1.5.0-rc1 ", {1, 5, 0}, true},
      {"2.0.0-beta.3", {2, 0, 0}, true},
      {"+7", {7}, true},
      {"1.+2", {1, 2}, true},
      {"4294967295", {4294967295u}, true},
      {"4294967296", {0}, false},
      {"1.4294967296.3", {1, 0, 3}, true},
      {"007", {7}, true},
      {"", {0}, false},
      {"-1.2", {0}, false},
      {"+", {0}, false},
      {"abc", {0}, false},
      {"1.x", {1, 0}, true},
      {"1..2", {1, 0, 2}, true},
      {"1 .2", {0, 2}, true},
      {"\xc2\xa0" "3.1\xe2\x80\x83", {3, 1}, true},  // Unicode blanks are trimmed
  };
  for (const auto& c : cases) {
    const Version v = parse(c.text);
    EXPECT_EQ(v.components, c.components) << c.text;
    EXPECT_EQ(v.valid, c.valid) << c.text;
  }
}

// Each row runs through the module and through the "update.decision" command with a manifest
// that has a digest and an allowed host, so both give the same decision.
TEST(VersionTest, DecidesAsTheTableSays) {
  struct Case {
    std::string_view current, manifest, minimum, skipped;
    bool patch_suppressed;
    Decision expected;
  };
  const Case cases[] = {
      {"1.4.2", "1.4.10", "", "", false, Decision::Available},  // numeric, not text, comparison
      {"1.4.10", "1.4.9", "", "", false, Decision::UpToDate},
      {"1.4", "1.4.0", "", "", false, Decision::UpToDate},
      {"1.4.2", "1.6.0", "1.5", "", false, Decision::Forced},
      {"1.4.2", "1.4.2", "1.5", "", false, Decision::ForcedUnavailable},
      {"1.4.2", "1.4.2", "", "", false, Decision::UpToDate},
      {"1.4.2", "1.4.2", "1.4.2", "", false, Decision::UpToDate},  // the minimum is the running version
      {"1.4.2", "1.4.2", "abc", "", false, Decision::UpToDate},    // an unreadable minimum never forces
      {"1.4.2", "1.6.0", "1.5", "1.6.0", true, Decision::Forced},  // the minimum wins over skip and patch
      {"2.0.0-beta", "2.0.0", "", "", false, Decision::UpToDate},
      {"1.4.2", "1.5.0-RC1", "", " 1.5.0-rc1 ", false, Decision::Skipped},
      {"1.4.2", "1.5.0", "", "1.5", false, Decision::Available},  // skip texts compare whole
      {"1.4.2", "1.5.0", "", "   ", false, Decision::Available},
      {"1.4.2", "1.4.3", "", "", true, Decision::PatchSuppressed},
      {"1.4.2", "1.5.0", "", "", true, Decision::Available},
      {"1.4.2", "2.0", "", "", true, Decision::Available},
      {"1.4.2", "2", "", "", true, Decision::Available},
      {"1.4.2", "1", "", "", true, Decision::UpToDate},
      {"1", "1.1", "", "", true, Decision::Available},   // the current's missing minor is 0
      {"1", "1.0.1", "", "", true, Decision::PatchSuppressed},
      {"1.4.2", "1.4.+3", "", "", false, Decision::Available},
      {"1.4.2", "1.4.4294967296", "", "", false, Decision::UpToDate},  // too large: reads as 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " -> " + std::string(c.manifest) + " min " + std::string(c.minimum));
    EXPECT_EQ(decide(c.current, c.manifest, c.minimum, c.skipped, c.patch_suppressed), c.expected);
    const nlohmann::json request = {{"current", c.current},         {"manifest_version", c.manifest},
                                    {"minimum_version", c.minimum}, {"skipped_version", c.skipped},
                                    {"patch_suppressed", c.patch_suppressed},
                                    {"sha256_present", true},       {"host_allowed", true}};
    EXPECT_EQ(policy::core_policy("update.decision", request.dump()),
              R"({"decision":")" + std::string(wire_text(c.expected)) + R"("})");
  }
}

}  // namespace
}  // namespace norvale::version
