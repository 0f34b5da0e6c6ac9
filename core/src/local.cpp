#include "local.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "local_consts.h"

namespace norvale::local {
namespace {

constexpr std::array<std::string_view, 10> kSpecialNames = {
    "lan",      "home",      "local",       "corp",     "private",
    "internal", "intranet",  "localhost",   "localdomain", "home.arpa",
};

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

bool equals_or_below(std::string_view n, std::string_view domain) {
  if (n == domain) return true;
  return n.size() > domain.size() && n.ends_with(domain) && n[n.size() - domain.size() - 1] == '.';
}

// Length of the UTF-8 scalar value starting at s[i], or 0 when the bytes there are not one.
size_t utf8_scalar_len(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  uint8_t c = b(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

bool is_local_qname(std::string_view name, std::span<const std::string> search_domains) {
  std::string n = ascii_lower(name);
  while (!n.empty() && n.back() == '.') n.pop_back();
  if (n.empty()) return false;

  if (one_of(n, kSpecialNames)) return true;
  if (one_of(std::string_view(n), consts::kConnectivityCheckHosts)) return true;
  for (std::string_view suffix : kLocalSuffixes) {
    if (n.ends_with(suffix)) return true;
  }
  for (std::string_view zone : kReverseZones) {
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
    if (one_of(last, kPublicSuffixes)) continue;
    if (equals_or_below(n, d)) return true;
  }
  return false;
}

std::string printable_name(std::string_view name) {
  constexpr size_t kMaxChars = 253;
  std::string out;
  out.reserve(std::min(name.size(), kMaxChars));
  size_t i = 0;
  while (i < name.size() && out.size() < kMaxChars) {
    size_t len = utf8_scalar_len(name, i);
    if (len == 0) {
      // An invalid byte counts as one character of its own.
      out.push_back('?');
      ++i;
      continue;
    }
    char c = name[i];
    out.push_back(len == 1 && c >= '!' && c <= '~' ? c : '?');
    i += len;
  }
  return out;
}

}  // namespace norvale::local
