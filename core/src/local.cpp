/*
 * Decides whether a question name is answered by the attached network, and renders names for event
 * texts. is_local_qname lower-cases the name and drops trailing dots. It then tests fixed names,
 * suffixes and reverse zones before the path's search domains. printable_name reduces any input to
 * printable ASCII.
 */
#include "local.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "consts.h"
#include "utf8.h"

namespace norvale::local {
namespace {

constexpr std::array<std::string_view, 10> kSpecialNames = {
    "lan",      "home",      "local",       "corp",     "private",
    "internal", "intranet",  "localhost",   "localdomain", "home.arpa",
};

// Each suffix starts with a dot, so "printer.lan" matches but "myplan" does not; the bare names
// are matched through kSpecialNames instead.
constexpr std::array<std::string_view, 10> kLocalSuffixes = {
    ".local",    ".home",     ".lan",      ".corp",        ".private",
    ".internal", ".intranet", ".localhost", ".localdomain", ".home.arpa",
};

// Reverse zones of 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16; only names below them match.
constexpr std::array<std::string_view, 18> kReverseZones = {
    ".10.in-addr.arpa",     ".16.172.in-addr.arpa", ".17.172.in-addr.arpa",
    ".18.172.in-addr.arpa", ".19.172.in-addr.arpa", ".20.172.in-addr.arpa",
    ".21.172.in-addr.arpa", ".22.172.in-addr.arpa", ".23.172.in-addr.arpa",
    ".24.172.in-addr.arpa", ".25.172.in-addr.arpa", ".26.172.in-addr.arpa",
    ".27.172.in-addr.arpa", ".28.172.in-addr.arpa", ".29.172.in-addr.arpa",
    ".30.172.in-addr.arpa", ".31.172.in-addr.arpa", ".168.192.in-addr.arpa",
};

// A search domain whose last label is one of these would make public names local.
constexpr std::array<std::string_view, 15> kPublicSuffixes = {
    "com", "org", "net", "edu", "gov", "io", "co", "uk", "de", "fr", "jp", "cn", "au", "ca", "in",
};

template <size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Matches on a label boundary: "a.corp.example" is below "corp.example", while "xcorp.example" is
// not.
bool equals_or_below(std::string_view n, std::string_view domain) {
  if (n == domain) return true;
  return n.size() > domain.size() && n.ends_with(domain) && n[n.size() - domain.size() - 1] == '.';
}

}  // namespace

bool is_local_qname(std::string_view name, std::span<const std::string> search_domains) {
  std::string n = ascii_lower(name);
  while (!n.empty() && n.back() == '.') n.pop_back();
  // An empty name, or one made only of dots, is never local.
  if (n.empty()) return false;

  if (one_of(n, kSpecialNames)) return true;
  if (one_of(std::string_view(n), consts::kConnectivityCheckHosts)) return true;
  for (std::string_view suffix : kLocalSuffixes) {
    if (n.ends_with(suffix)) return true;
  }
  for (std::string_view zone : kReverseZones) {
    // "5.1.168.192.in-addr.arpa" matches, while the zone apex "168.192.in-addr.arpa" itself does
    // not, for lack of the leading dot.
    if (n.ends_with(zone)) return true;
  }

  for (const std::string& raw : search_domains) {
    std::string lowered = ascii_lower(raw);
    std::string_view d = lowered;
    while (!d.empty() && d.front() == '.') d.remove_prefix(1);
    while (!d.empty() && d.back() == '.') d.remove_suffix(1);
    if (d.empty()) continue;
    size_t dot = d.rfind('.');
    std::string_view last = dot == std::string_view::npos ? d : d.substr(dot + 1);
    // Example: ".Example.COM." becomes "example.com", whose last label "com" is listed, so it is
    // skipped; "corp.example" is kept and makes "host.corp.example" local.
    if (one_of(last, kPublicSuffixes)) continue;
    if (equals_or_below(n, d)) return true;
  }
  return false;
}

std::string printable_name(std::string_view name) {
  constexpr size_t kMaxChars = 253;
  // Invalid UTF-8 becomes U+FFFD first, so every character, valid or not, yields one byte.
  const std::string text = utf8::decode_lossy(name);
  std::string out;
  out.reserve(std::min(text.size(), kMaxChars));
  // The cap counts output bytes, which equal characters here because each character becomes one
  // ASCII byte.
  for (size_t i = 0; i < text.size() && out.size() < kMaxChars; ++i) {
    const char c = text[i];
    // Example: "é" is a lead byte followed by a continuation byte; the continuation is skipped and
    // the lead becomes one "?".
    const bool continuation = (static_cast<uint8_t>(c) & 0xC0) == 0x80;
    if (continuation) continue;
    out.push_back(c >= '!' && c <= '~' ? c : '?');
  }
  return out;
}

}  // namespace norvale::local
