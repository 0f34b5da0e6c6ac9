/*
 * Tests two parts of the update check: reading an update manifest into VersionInfo and writing it
 * back, and the host allow-list that decides whether a download URL can be used. The first test
 * decodes a full manifest and requires encode to give back the identical text. It then runs a
 * table of good and bad inputs, and each accepted one must survive an encode-then-decode round
 * trip. The second test builds the list from a manifest URL and checks both hostAllowed and
 * downloadLocation on each candidate URL.
 */
#include "support/update_manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvale::app::support {
namespace {

// Every manifest key is set here, and encode must reproduce this exact text, so this string fixes
// encode's key order, spelling and lack of whitespace.
constexpr const char* full = R"({"version":"2.1.0","build_number":210,"release_date":"2025-02-01","download_url":)"
                             R"("https://downloads.norvale.example/macos/Norvale-2.1.0.pkg","sha256":"ab","release_notes":)"
                             R"("Fixes.","minimum_macos_version":"13.0","minimum_version":"2.0.0","is_signed":true})";

TEST(UpdateManifestTest, DecodesStrictlyAndWritesBackTheSameKeysInOrder) {
  const std::optional<VersionInfo> info = VersionInfo::decode(full);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->buildNumber, 210);
  EXPECT_EQ(info->isSigned, true);
  EXPECT_EQ(info->encode(), full);

  struct Case {
    const char* name;
    std::string json;
    bool readable;
  };
  // Only version and download_url are required, and both must be strings. Optional keys may be
  // null, but a wrong type anywhere rejects the whole manifest instead of dropping that key.
  for (const Case& c : std::vector<Case>{
           {"the two required keys", R"({"version":"2","download_url":"u"})", true},
           {"nulls read as absent", R"({"version":"2","download_url":"u","sha256":null,"is_signed":null,"build_number":null})", true},
           {"unknown keys are ignored", R"({"version":"2","download_url":"u","channel":["beta"]})", true},
           {"no version", R"({"download_url":"u"})", false},
           {"no download_url", R"({"version":"2"})", false},
           {"a null version", R"({"version":null,"download_url":"u"})", false},
           {"a numeric version", R"({"version":2,"download_url":"u"})", false},
           {"build_number as a string", R"({"version":"2","download_url":"u","build_number":"42"})", false},
           {"build_number as a fraction", R"({"version":"2","download_url":"u","build_number":4.5})", false},
           {"build_number beyond 64 bits", R"({"version":"2","download_url":"u","build_number":18446744073709551615})", false},
           {"is_signed as a string", R"({"version":"2","download_url":"u","is_signed":"false"})", false},
           {"is_signed as a number", R"({"version":"2","download_url":"u","is_signed":0})", false},
           {"sha256 as a number", R"({"version":"2","download_url":"u","sha256":12})", false},
           {"keys in another case", R"({"Version":"2","download_url":"u"})", false},
           {"an array", R"([{"version":"2","download_url":"u"}])", false},
           {"trailing text", R"({"version":"2","download_url":"u"} x)", false},
           {"not UTF-8", "{\"version\":\"2\xff\",\"download_url\":\"u\"}", false},
           {"empty", "", false},
       }) {
    SCOPED_TRACE(c.name);
    const std::optional<VersionInfo> decoded = VersionInfo::decode(c.json);
    EXPECT_EQ(decoded.has_value(), c.readable);
    if (decoded) {
      // Fields that were absent or null must encode in a form that decodes back to an equal value,
      // or this comparison fails.
      EXPECT_EQ(VersionInfo::decode(decoded->encode()), decoded);
    }
  }
}

TEST(UpdateManifestTest, TheAllowListHoldsTheManifestHostAndTheDownloadMustBeHttpsThere) {
  // The manifest host is lowercased and becomes the only entry in the list; the path is ignored.
  const UpdateHostAllowList list("https://Downloads.Norvale.Example/macos/version.json");
  EXPECT_EQ(list.hosts(), std::set<std::string>{"downloads.norvale.example"});
  struct Case {
    const char* url;
    bool hostAllowed;
    bool download;
  };
  // hostAllowed looks only at the host, so a port, http or ftp still passes it. downloadLocation
  // also requires https. Look-alike hosts fail both: a longer suffix, userinfo before an @, the
  // host only in a fragment, or a trailing dot. Relative and empty URLs fail both as well.
  for (const Case& c : std::vector<Case>{
           {"https://downloads.norvale.example/macos/Norvale.pkg", true, true},
           {"HTTPS://DOWNLOADS.NORVALE.EXAMPLE/macos/Norvale.pkg", true, true},
           {"https://downloads.norvale.example:8443/Norvale.pkg", true, true},
           {"http://downloads.norvale.example/Norvale.pkg", true, false},
           {"ftp://downloads.norvale.example/Norvale.pkg", true, false},
           {"https://downloads.norvale.example.evil.example/Norvale.pkg", false, false},
           {"https://downloads.norvale.example@evil.example/Norvale.pkg", false, false},
           {"https://evil.example/#https://downloads.norvale.example/", false, false},
           {"https://downloads.norvale.example./Norvale.pkg", false, false},
           {"/macos/Norvale.pkg", false, false},
           {"", false, false},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(list.hostAllowed(c.url), c.hostAllowed);
    const std::optional<platform::Url> location = list.downloadLocation(c.url);
    EXPECT_EQ(location.has_value(), c.download);
    if (location) {
      // The returned host is lowercase even when the input URL was uppercase.
      EXPECT_EQ(location->host(), "downloads.norvale.example");
    }
  }
  // A manifest URL that cannot be parsed leaves the list empty, so no host is allowed.
  EXPECT_FALSE(UpdateHostAllowList("not a url").hostAllowed("https://downloads.norvale.example/x"));
}

}  // namespace
}  // namespace norvale::app::support
