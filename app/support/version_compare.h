// VersionCompare: dotted version texts ("2.4.1") compared numerically, the update checks' local
// rule when the core gives no decision. Every text yields a result:
//   parseVersionComponents  white space at both ends dropped, everything from the first "-" on
//                           dropped, pieces split at every "." (empty pieces kept); each piece an
//                           unsigned 32-bit decimal number (an optional "+", digits only), else 0.
//                           `valid` says that at least one piece was a number.
//   isVersionGreater(a, b)  the first differing position decides, a missing position counting
//                           as 0 ("1.2" equals "1.2.0"); validity plays no part.
//   isNewer(candidate, than)  candidate strictly greater.
//   isForcedUpdate(current, minimum)  a valid minimum strictly greater than current.
// Components are signed 64-bit values; this is not the core's own version module.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace norvale::app::support {

struct ParsedVersion {
  std::vector<int64_t> components;  // never empty
  bool valid = false;
  bool operator==(const ParsedVersion&) const = default;
};

ParsedVersion parseVersionComponents(std::string_view text);
bool isVersionGreater(std::string_view a, std::string_view b);

namespace VersionCompare {
bool isNewer(std::string_view candidate, std::string_view than);
bool isForcedUpdate(std::string_view current, std::string_view minimum);
}  // namespace VersionCompare

}  // namespace norvale::app::support
