/*
 * Table-driven tests for two functions. is_local_qname decides whether a DNS name belongs on the
 * local network, using fixed special names and suffixes, private IPv4 reverse zones, a
 * connectivity-check host list and the search domains passed in. printable_name turns raw name
 * bytes into bounded, printable ASCII. Each test checks its rows independently, with no shared
 * state.
 */
#include "local.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "consts.h"

namespace norvale::local {
namespace {

// One row: the name under test, the search domains passed with it, and the expected verdict.
struct Case {
  std::string name;
  std::vector<std::string> search;
  bool local;
};

TEST(LocalNames, Table) {
  // The rows pin boundaries. The 172 reverse zone covers second labels 16 through 31 only, and a
  // bare zone apex such as "10.in-addr.arpa" is not local. A search domain matches itself or a
  // dot-separated suffix but not a bare string suffix ("nasbranch.example"). Search entries are
  // compared without case and with outer dots ignored, and empty or all-dot entries are skipped.
  // The search entry "com" gives false for "a.com", while "example" gives true for "a.example".
  const std::vector<Case> cases = {
      // Special names and suffixes, any case, trailing dots dropped.
      {"LAN.", {}, true},
      {"Printer.Local", {}, true},
      {"router.lan.", {}, true},
      {"router.lan...", {}, true},
      {"localhost", {}, true},
      {"x.localdomain", {}, true},
      {"lanparty", {}, false},
      {"xlan", {}, false},
      {".lan", {}, true},  // a leading dot is not removed: ".lan" ends with ".lan"
      {"localhost.example", {}, false},
      {"home.arpa", {}, true},
      {"nas.home.arpa", {}, true},
      {"arpa", {}, false},
      // Private IPv4 reverse zones: only names below the zone.
      {"5.16.172.in-addr.arpa", {}, true},
      {"5.31.172.in-addr.arpa", {}, true},
      {"5.15.172.in-addr.arpa", {}, false},
      {"5.32.172.in-addr.arpa", {}, false},
      {"10.in-addr.arpa", {}, false},
      {"16.172.in-addr.arpa", {}, false},
      {"4.3.2.10.in-addr.arpa", {}, true},
      {"1.1.168.192.in-addr.arpa", {}, true},
      {"1.1.169.192.in-addr.arpa", {}, false},
      {"1.0.254.169.in-addr.arpa", {}, false},
      // Empty names.
      {"", {}, false},
      {"...", {}, false},
      // Search domains.
      {"nas.corp.example.com", {"corp.example.com"}, false},
      {"branch.example", {"branch.example"}, true},
      {"nas.branch.example", {"branch.example"}, true},
      {"nasbranch.example", {"branch.example"}, false},
      {"wiki.office.internal", {"Office.Internal."}, true},
      {"wiki.office.acme", {"..Office.ACME.."}, true},
      {"wiki.office.acme", {"", "...", "x.co", "office.acme"}, true},
      {"wiki.office.acme", {"", "..."}, false},
      {"a.example", {"example"}, true},
      {"a.com", {"com"}, false},
  };
  // The name goes into the failure message so a failing row identifies itself among the many.
  for (const Case& c : cases) {
    EXPECT_EQ(is_local_qname(c.name, c.search), c.local) << "name '" << c.name << "'";
  }
}

// Each listed host must match in any case and with a trailing dot. A subdomain of it, or the host
// with its first character cut off, must not match. The size assertion pins the list at 16
// entries.
TEST(LocalNames, ConnectivityCheckHostsMatchExactlyInAnyCase) {
  ASSERT_EQ(consts::kConnectivityCheckHosts.size(), 16u);
  for (std::string_view host : consts::kConnectivityCheckHosts) {
    std::string h(host);
    EXPECT_TRUE(is_local_qname(h, {})) << h;
    std::string upper = h;
    // The cast to unsigned char keeps bytes above 0x7F from reaching std::toupper as negative
    // values, which it does not accept.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(is_local_qname(upper + ".", {})) << upper;
    EXPECT_FALSE(is_local_qname("sub." + h, {})) << h;
    EXPECT_FALSE(is_local_qname(h.substr(1), {})) << h;
  }
}

// Spaces, control bytes and DEL each become "?". A whole non-ASCII character, or a run of invalid
// bytes, becomes a single "?". Output is capped at 253 characters, counted after substitution.
TEST(LocalNames, PrintableName) {
  EXPECT_EQ(printable_name("a b"), "a?b");
  EXPECT_EQ(printable_name("mail.example.org"), "mail.example.org");
  EXPECT_EQ(printable_name(std::string(300, 'x')), std::string(253, 'x'));
  // One non-ASCII character is one "?", not one per byte; so is each run of invalid UTF-8.
  EXPECT_EQ(printable_name("caf\xc3\xa9.example"), "caf?.example");
  EXPECT_EQ(printable_name("\xe2\x82\xac\xf0\x9f\x98\x80!"), "?" "?!");
  EXPECT_EQ(printable_name("a\xff\xc3"), "a??");
  // A three-byte lead with only one continuation byte, then ASCII: the cut sequence collapses to
  // one "?" and the "x" survives.
  EXPECT_EQ(printable_name("\xe2\x82x"), "?x");
  EXPECT_EQ(printable_name(std::string("a\0b\x7f", 4)), "a?b?");
  // The limit counts characters: 300 two-byte characters give 253 "?".
  std::string wide;
  // 300 two-byte characters make 600 bytes, yet the output is 253 "?", so the cap applies to
  // characters and not to input bytes.
  for (int i = 0; i < 300; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(printable_name(wide), std::string(253, '?'));
  EXPECT_EQ(printable_name(""), "");
}

}  // namespace
}  // namespace norvale::local
