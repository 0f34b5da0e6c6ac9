/*
 * Tests version handling: splitting version text into numeric components with a validity flag,
 * comparing two versions, and deciding whether a minimum version forces an update. The cases fix
 * how trimming, pre-release suffixes, malformed pieces and overflow behave, since comparison and
 * forcing build on that parse.
 */
#include "support/version_compare.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvale::app::support {
namespace {

TEST(VersionCompareTest, ParsesEveryTextIntoComponents) {
  struct Case {
    std::string text;
    std::vector<int64_t> components;
    bool valid;
  };
  // Outer spaces are trimmed and everything from the first '-' is dropped. A piece that is empty
  // or not wholly digits reads as 0. A value above 4294967295, a leading minus, or text with no
  // digits gives {0} and invalid.
  for (const Case& c : std::vector<Case>{
           {"2.4.1", {2, 4, 1}, true},
           {" 1.2.3\n", {1, 2, 3}, true},
           {"\xC2\xA0" "1.2\xE3\x80\x80", {1, 2}, true},  // no-break and ideographic spaces at the ends
           {"1. 2", {1, 0}, true},                          // inner white space stays and spoils the piece
           {"1.2.3-beta.4", {1, 2, 3}, true},
           {"1..2", {1, 0, 2}, true},
           {"1.", {1, 0}, true},
           {"+3.1", {3, 1}, true},
           {"07.010", {7, 10}, true},
           {"1.2a", {1, 0}, true},
           {"4294967295", {4294967295}, true},
           {"4294967296", {0}, false},
           {"99999999999999999999999", {0}, false},
           {"beta", {0}, false},
           {"", {0}, false},
           {"-1.2", {0}, false},
           {"+", {0}, false},
           {"-", {0}, false},
           {".", {0, 0}, false},
           {"1 .2", {0, 2}, true},
           {"\xD9\xA3", {0}, false},  // an Arabic-Indic digit is not an ASCII digit
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseVersionComponents(c.text), (ParsedVersion{c.components, c.valid}));
  }
}

TEST(VersionCompareTest, ComparesNumericallyPositionByPosition) {
  struct Case {
    std::string a;
    std::string b;
    bool aNewer;
    bool bNewer;
  };
  // Missing trailing components count as zero, so 1.2 equals 1.2.0. A text that fails to parse,
  // such as beta2 or 4294967296, compares as 0.
  for (const Case& c : std::vector<Case>{
           {"1.10", "1.9", true, false},
           {"2.0", "1.99.99", true, false},
           {"1.2", "1.2.0", false, false},
           {"1.2.3-beta", "1.2.3", false, false},
           {"1.2.4-rc1", "1.2.3", true, false},
           {"beta2", "1", false, true},
           {"1.0.0.1", "1", true, false},
           {"4294967295", "4294967296", true, false},
       }) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(VersionCompare::isNewer(c.a, c.b), c.aNewer);
    EXPECT_EQ(VersionCompare::isNewer(c.b, c.a), c.bNewer);
  }
}

TEST(VersionCompareTest, OnlyAReadableMinimumAboveTheRunningVersionForces) {
  struct Case {
    std::string current;
    std::string minimum;
    bool forced;
  };
  // Forcing needs a minimum that parses as valid and is strictly newer than the running version.
  // An empty or unreadable minimum never forces.
  for (const Case& c : std::vector<Case>{
           {"2.0.0", "", false},
           {"2.0.0", "soon", false},
           {"2.0.0", "2.0.1", true},
           {"2.0.1", "2.0.1", false},
           {"2.0.0", "2.1-rc1", true},
           {"beta", "0.1", true},  // an unreadable running version counts as 0
       }) {
    SCOPED_TRACE(c.current + " / " + c.minimum);
    EXPECT_EQ(VersionCompare::isForcedUpdate(c.current, c.minimum), c.forced);
  }
}

}  // namespace
}  // namespace norvale::app::support
