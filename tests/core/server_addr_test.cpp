/*
 * Checks that parse_server_addr turns text into a socket address: surrounding whitespace, Unicode
 * spaces included, is dropped; a port in the text wins over the default; IPv6 may come bare or
 * bracketed; host names, stray or unbalanced brackets and bad ports give nothing.
 */
#include "server_addr.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace norvale::server_addr {
namespace {

struct Case {
  std::string text;
  uint16_t default_port;
  std::optional<std::string> expect;  // printed socket address, or nothing
};

TEST(ParseServerAddr, CasesTable) {
  const Case cases[] = {
      {" 9.9.9.9 ", 53, "9.9.9.9:53"},
      {"\t9.9.9.9\n", 443, "9.9.9.9:443"},
      {"9.9.9.9:853", 53, "9.9.9.9:853"},
      {"9.9.9.9:853", 443, "9.9.9.9:853"},
      {"[2001:db8::1]", 53, "[2001:db8::1]:53"},
      {"[2001:db8::1]:443", 53, "[2001:db8::1]:443"},
      {"2001:db8::1", 853, "[2001:db8::1]:853"},
      {"\xC2\xA0" "1.1.1.1\xE3\x80\x80", 53, "1.1.1.1:53"},  // no-break and ideographic spaces
      {"[", 53, std::nullopt},
      {"[]", 53, std::nullopt},
      {"[2001:db8::1", 53, std::nullopt},
      {"2001:db8::1]", 53, std::nullopt},
      {"dns.example", 53, std::nullopt},
      {"", 53, std::nullopt},
      {"   ", 53, std::nullopt},
      {"9.9.9.9:99999", 53, std::nullopt},
      {"9.9.9.9:", 53, std::nullopt},
      {"[9.9.9.9]:53", 53, std::nullopt},
      {"[[::1]]", 53, std::nullopt},
      {"::ffff:1.2.3.4", 53, "[::ffff:1.2.3.4]:53"},
  };
  for (const auto& c : cases) {
    auto got = parse_server_addr(c.text, c.default_port);
    if (!c.expect) {
      EXPECT_FALSE(got) << "'" << c.text << "' gave " << netaddr::to_string(*got);
      continue;
    }
    ASSERT_TRUE(got) << "'" << c.text << "'";
    EXPECT_EQ(netaddr::to_string(*got), *c.expect) << "'" << c.text << "'";
    // Every parsed address leaves flowinfo at zero.
    EXPECT_EQ(got->flowinfo, 0u);
  }
}

TEST(ParseServerAddr, BracketedScopeKeepsItsPort) {
  // The numeric zone after % becomes scope_id, and the port after the brackets still applies.
  auto got = parse_server_addr("[fe80::1%3]:5353", 53);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->port, 5353);
  EXPECT_EQ(got->scope_id, 3u);
}

}  // namespace
}  // namespace norvale::server_addr
