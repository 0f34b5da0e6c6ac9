/*
 * Splits a URL or relative reference into its five components and resolves it against a base.
 * parse first rejects the whole text on any character outside the allowed set or on a malformed
 * percent escape. It then peels off the scheme, the fragment, the query and the authority in that
 * order, and what is left is the path. host() and portText() split the stored authority again on
 * each call; no host or port field is kept. resolvedAgainst applies the generic resolution rules
 * and runs every path it takes from the reference, or from a merge, through removeDotSegments.
 */
#include "protection/url_reference.h"

#include <vector>

namespace norvale::app::protection {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "%" passes here; parse checks separately that two hexadecimal digits follow it.
bool isUrlCharacter(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  static constexpr std::string_view others = "-._~:/?#[]@!$&'()*+,;=%";
  return others.find(c) != std::string_view::npos;
}

// The authority's host and port texts.
struct HostPort {
  std::string host;
  std::optional<std::string> port;
};

HostPort splitAuthority(std::string_view authority) {
  // User information is dropped up to the last "@", so "a@b@host:80" leaves "host:80".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  HostPort out;
  // In an IPv6 literal the port can only follow the "]": "[::1]:8080" gives host "::1" and port
  // "8080". An unclosed bracket makes the whole rest the host, with no port.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      out.host = std::string(authority.substr(1));
      return out;
    }
    out.host = std::string(authority.substr(1, close - 1));
    const std::string_view rest = authority.substr(close + 1);
    if (rest.starts_with(':')) out.port = std::string(rest.substr(1));
    return out;
  }
  // Without brackets the last ":" separates the port, so "host:" yields an empty port text and
  // "example.com" yields none.
  if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    out.host = std::string(authority.substr(0, colon));
    out.port = std::string(authority.substr(colon + 1));
  } else {
    out.host = std::string(authority);
  }
  return out;
}

// The standard's remove_dot_segments, segment by segment.
std::string removeDotSegments(std::string_view path) {
  std::string input(path);
  std::string output;
  while (!input.empty()) {
    // Each branch consumes a prefix of input. A leading "../" or "./" is simply dropped, so "../a"
    // becomes "a".
    if (input.starts_with("../")) {
      input.erase(0, 3);
    } else if (input.starts_with("./")) {
      input.erase(0, 2);
    } else if (input.starts_with("/./")) {
      input.erase(0, 2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      input = input == "/.." ? "/" : input.substr(3);
      const size_t last = output.rfind('/');
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input.clear();
    } else {
      // A segment is copied with its leading "/", up to but not including the next "/".
      const size_t next = input.find('/', input.starts_with('/') ? 1 : 0);
      output += input.substr(0, next);
      input.erase(0, next == std::string::npos ? input.size() : next);
    }
  }
  return output;
}

}  // namespace

std::optional<UrlReference> UrlReference::parse(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!isUrlCharacter(c)) return std::nullopt;
    // A "%" in either of the last two positions rejects the text, as in "%4" or a trailing "%".
    if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) return std::nullopt;
  }
  UrlReference out;
  std::string_view rest = text;
  // A scheme: letters, digits, "+", "-", "." before the first ":", ahead of any "/", "?", "#".
  const size_t colon = rest.find(':');
  const size_t delimiter = rest.find_first_of("/?#");
  // A ":" ends a scheme only when it comes before any "/", "?" or "#", so "a/b:c" has no scheme.
  // "1a:b" is rejected because the scheme does not start with a letter.
  if (colon != std::string_view::npos && (delimiter == std::string_view::npos || colon < delimiter)) {
    const std::string_view scheme = rest.substr(0, colon);
    if (scheme.empty() || !isAlpha(scheme.front())) return std::nullopt;
    for (const char c : scheme) {
      if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    out.scheme = std::string(scheme);
    rest.remove_prefix(colon + 1);
  }
  // The fragment is cut off first, so a "?" after the "#" stays in the fragment.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    out.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    out.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  // The authority runs to the next "/". Only its port is checked for digits; the host is kept as
  // written.
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    out.authority = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    const HostPort hp = splitAuthority(*out.authority);
    if (hp.port) {
      for (const char c : *hp.port) {
        if (!isDigit(c)) return std::nullopt;
      }
    }
  }
  out.path = std::string(rest);
  return out;
}

std::optional<std::string> UrlReference::host() const {
  if (!authority) return std::nullopt;
  return splitAuthority(*authority).host;
}

std::optional<std::string> UrlReference::portText() const {
  if (!authority) return std::nullopt;
  return splitAuthority(*authority).port;
}

std::optional<uint16_t> UrlReference::port() const {
  const std::optional<std::string> text = portText();
  // Empty text and more than five digits return none before stoul. "65536" passes this test but
  // fails the range test below.
  if (!text || text->empty() || text->size() > 5) return std::nullopt;
  const unsigned long value = std::stoul(*text);
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

UrlReference UrlReference::resolvedAgainst(const UrlReference& base) const {
  UrlReference target;
  // A reference with its own scheme keeps all of its components; only its path loses its dot
  // segments.
  if (scheme) {
    target = *this;
    target.path = removeDotSegments(path);
    return target;
  }
  target.scheme = base.scheme;
  target.fragment = fragment;
  if (authority) {
    target.authority = authority;
    target.path = removeDotSegments(path);
    target.query = query;
    return target;
  }
  target.authority = base.authority;
  if (path.empty()) {
    target.path = base.path;
    target.query = query ? query : base.query;
    return target;
  }
  target.query = query;
  if (path.starts_with('/')) {
    target.path = removeDotSegments(path);
    return target;
  }
  // Merge: the base's path up to its last "/", or "/" for a base with an authority and no path.
  std::string merged;
  if (base.authority && base.path.empty()) {
    merged = "/" + path;
  } else {
    const size_t last = base.path.rfind('/');
    merged = (last == std::string::npos ? std::string() : base.path.substr(0, last + 1)) + path;
  }
  target.path = removeDotSegments(merged);
  return target;
}

// An absent component adds nothing. A present but empty query or fragment still adds its "?" or
// "#".
std::string UrlReference::text() const {
  std::string out;
  if (scheme) out += *scheme + ":";
  if (authority) out += "//" + *authority;
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

}  // namespace norvale::app::protection
