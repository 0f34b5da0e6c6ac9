// Addresses as texts, read without parsing them as addresses (the callers compare what other
// components wrote as text).
//
//   isPrivate172Address(text)  the text begins with "172." and its second dot-separated field
//                              (empty fields skipped) reads as a decimal integer from 16 to 31:
//                              the private block 172.16.0.0/12.
//   isSharedAddressSpaceText(text)
//                              the text begins with "100.", has exactly four non-empty
//                              dot-separated fields, and the second reads as a decimal integer
//                              from 64 to 127: the carrier-grade NAT block 100.64.0.0/10. Only
//                              that field must be numeric.
// Both are safe for any text.
#pragma once

#include <string_view>

namespace norvale::app::platform {

bool isPrivate172Address(std::string_view text);
bool isSharedAddressSpaceText(std::string_view text);

}  // namespace norvale::app::platform
