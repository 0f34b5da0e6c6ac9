/*
 * Checks isPrivate172Address against a table of texts. A text is private when it starts with
 * "172." and its next non-empty dot field is a decimal number from 16 to 31.
 */
#include "platform/address_text.h"

#include <gtest/gtest.h>

namespace norvale::app::platform {
namespace {

TEST(AddressTextTest, OnlyTheSecondFieldOf172AddressesDecides) {
  const struct {
    const char* text;
    bool isPrivate;
  } rows[] = {
      {"172.16.0.1", true},   {"172.31.255.254", true}, {"172.16.5.9", true},
      {"172.15.0.1", false},  {"172.32.0.9", false},    {"172.1.0.1", false},
      {"172..20.0.1", true},  // empty fields are skipped: 20 is the second field
      {"172.016.0.1", true},  {"172.16", true},         {"172.", false},
      {"172.x.0.1", false},   {"172.-16.0.1", false},   {"172.99999999999999999999.0.1", false},
      {"10.16.0.1", false},   {"192.168.1.1", false},   {"1172.16.0.1", false},
      {" 172.16.0.1", false}, {"", false},
  };
  // A leading zero, as in 016, is accepted, while a sign, letters or a number too large to hold
  // are rejected.
  for (const auto& row : rows) EXPECT_EQ(isPrivate172Address(row.text), row.isPrivate) << row.text;
}

}  // namespace
}  // namespace norvale::app::platform
