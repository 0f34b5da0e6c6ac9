// Local names: names that only the attached network can answer (special-use and customary
// private suffixes, private IPv4 reverse zones, the path's own search domains) and the
// connectivity-check hosts of operating systems. Such names bypass the filtering resolvers
// and go to the network's own resolvers. Pure functions; no state.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace norvale::local {

// True when `name` (a question name as parsed; case and trailing dots do not matter) belongs
// to the attached network, given the search domains of the current path (empty without one).
bool is_local_qname(std::string_view name, std::span<const std::string> search_domains);

// The form in which a name goes into an event text: at most 253 characters, every character
// outside "!".."~" (spaces, controls, non-ASCII, invalid UTF-8 bytes) replaced by "?".
std::string printable_name(std::string_view name);

}  // namespace norvale::local
