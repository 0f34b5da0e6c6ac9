// UrlReference: a URL or relative reference split by the generic syntax (scheme, authority,
// path, query, fragment) without decoding anything, and reference resolution against a base
// URL: what the captive-portal probe needs to judge where a sign-in redirect leads.
//
//   parse(text)          none when the text holds a character no URL may hold (anything but
//                        ASCII letters, digits and -._~:/?#[]@!$&'()*+,;=), a "%" without two
//                        hexadecimal digits, a scheme that does not start with a letter, a
//                        first path segment with a ":" and no scheme, or a port that is not
//                        decimal digits. Nothing is lower-cased or normalised.
//   host()               the authority's host: user information and port removed, an IPv6
//                        literal without its brackets; none without an authority.
//   resolvedAgainst(b)   the target URL of this reference with `b` (an absolute URL) as base,
//                        with dot segments removed, as the standard's reference resolution does.
//   text()               the components put back together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvale::app::protection {

struct UrlReference {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  static std::optional<UrlReference> parse(std::string_view text);

  std::optional<std::string> host() const;
  // The port text written in the authority (possibly empty); none without one.
  std::optional<std::string> portText() const;
  // The port written in the authority; none when there is none, it is empty or exceeds 65535.
  std::optional<uint16_t> port() const;
  UrlReference resolvedAgainst(const UrlReference& base) const;
  std::string text() const;
  bool operator==(const UrlReference&) const = default;
};

}  // namespace norvale::app::protection
