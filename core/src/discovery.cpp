/*
 * Reads the TXT answer to a discovery query and turns it into resolver address lists and a
 * local-authority flag. parse_discovered_servers checks the header with answers_our_query, then
 * parse_txt_records collects one text per TXT record, and parse_dns_servers scans each text for
 * server tokens and keeps those that pass is_strict_ipv4. Every read checks the remaining length
 * first, so truncated input ends the reading early instead of failing. The set functions all go
 * through normalize_set, so their results are sorted and free of duplicates, and comparisons
 * ignore input order.
 */
#include "discovery.h"

#include <algorithm>

#include "dns.h"
#include "utf8.h"

namespace norvale::discovery {

namespace {

constexpr size_t kHeaderLen = 12;

// Does no bounds check; callers must make sure that at + 1 is inside the message.
uint16_t be16(View m, size_t at) { return static_cast<uint16_t>((m[at] << 8) | m[at + 1]); }

// Skips a name from `at`: labels up to a zero byte, or up to a compression pointer (two bytes).
// Nothing when the message ends first.
std::optional<size_t> skip_name(View m, size_t at) {
  while (true) {
    if (at >= m.size()) return std::nullopt;
    uint8_t len = m[at];
    if (len == 0) return at + 1;
    // A byte with both top bits set starts a two-byte pointer. The pointer ends the name and is
    // not followed, because only the offset past the name is needed.
    if (len >= 192) {
      if (m.size() - at < 2) return std::nullopt;
      return at + 2;
    }
    // at is below size here, so size - at - 1 cannot wrap.
    if (m.size() - at - 1 < len) return std::nullopt;
    at += 1 + static_cast<size_t>(len);
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Matches "dns" digits "=" d+ "." d+ "." d+ "." d+ at `at`; on a match gives the address text's
// start and end (the fourth group runs to the first non-digit).
bool match_server_token(std::string_view t, size_t at, size_t& addr_start, size_t& addr_end) {
  if (t.substr(at, 3) != "dns") return false;
  size_t i = at + 3;
  size_t digits = i;
  while (i < t.size() && is_digit(t[i])) ++i;
  if (i == digits || i >= t.size() || t[i] != '=') return false;
  ++i;
  addr_start = i;
  // A group may have any number of digits; range and length are checked later by is_strict_ipv4.
  // For example, "dns1=1.2.3.4567" matches but its address is rejected there.
  for (int group = 0; group < 4; ++group) {
    size_t g = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    if (i == g) return false;
    if (group < 3) {
      if (i >= t.size() || t[i] != '.') return false;
      ++i;
    }
  }
  addr_end = i;
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<Bytes> build_txt_query(uint16_t txid, std::string_view name) {
  // The encoder trusts its caller; a name from outside that cannot be encoded would otherwise
  // produce a corrupt question.
  if (!dns::name_encodable(name)) return std::nullopt;
  return dns::build_query(txid, name, kTypeTxt);
}

std::optional<uint16_t> read_txid(View message) {
  if (message.size() < 2) return std::nullopt;
  return be16(message, 0);
}

bool answers_our_query(View r, uint16_t txid) {
  if (r.size() < kHeaderLen) return false;
  const bool qr = (r[2] & 0x80) != 0;
  const uint8_t rcode = r[3] & 0x0F;
  // Offset 4 holds QDCOUNT and offset 6 holds ANCOUNT.
  return be16(r, 0) == txid && qr && rcode == 0 && be16(r, 4) == 1 && be16(r, 6) != 0;
}

std::vector<std::string> parse_txt_records(View r) {
  std::vector<std::string> texts;
  if (r.size() < kHeaderLen) return texts;
  const uint16_t ancount = be16(r, 6);
  if (ancount == 0) return texts;

  // Skips exactly one question: its name plus 4 bytes of type and class.
  auto q = skip_name(r, kHeaderLen);
  if (!q || r.size() - *q < 4) return texts;
  size_t at = *q + 4;

  for (uint16_t n = 0; n < ancount; ++n) {
    auto owner = skip_name(r, at);
    // The 10 fixed bytes are type, class, TTL and RDLENGTH; RDLENGTH sits at offset 8.
    if (!owner || r.size() - *owner < 10) break;
    at = *owner;
    const uint16_t type = be16(r, at);
    const size_t rdlen = be16(r, at + 8);
    at += 10;
    if (r.size() - at < rdlen) break;  // the record runs past the message: nothing more to read
    if (type == kTypeTxt) {
      std::string text;
      const size_t end = at + rdlen;
      size_t p = at;
      while (p < end) {
        const size_t len = r[p];
        // p is below end, so end - p - 1 cannot wrap.
        if (end - p - 1 < len) break;  // this string runs past the record: keep what came before
        utf8::append_lossy(text, std::string_view(reinterpret_cast<const char*>(r.data() + p + 1), len));
        p += 1 + len;
      }
      if (!text.empty()) texts.push_back(std::move(text));
    }
    at += rdlen;
  }
  return texts;
}

AddressList parse_dns_servers(std::string_view text) {
  AddressList out;
  size_t i = 0;
  while (i < text.size()) {
    size_t a = 0, b = 0;
    if (match_server_token(text, i, a, b)) {
      std::string_view addr = text.substr(a, b - a);
      if (is_strict_ipv4(addr)) out.emplace_back(addr);
      // After a match the scan resumes past the address, even if that address was rejected.
      // Otherwise it moves one byte, so in "xdns1=..." the token is still found at offset 1.
      i = b;
    } else {
      ++i;
    }
  }
  return out;
}

AddressList parse_discovered_servers(View response, uint16_t txid) {
  AddressList out;
  if (!answers_our_query(response, txid)) return out;
  for (const auto& text : parse_txt_records(response)) {
    auto found = parse_dns_servers(text);
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

std::optional<bool> parse_local_authority_policy(std::string_view text) {
  for (std::string_view word : utf8::split_white_space(text)) {
    // A word with an unrecognised value is skipped. For example, "la=maybe la=on" gives true.
    if (!word.starts_with("la=")) continue;
    const std::string value = ascii_lower(utf8::trim(word.substr(3)));
    if (value == "1" || value == "on" || value == "true") return true;
    if (value == "0" || value == "off" || value == "false") return false;
  }
  return std::nullopt;
}

bool is_strict_ipv4(std::string_view text) {
  size_t i = 0;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    const size_t start = i;
    unsigned value = 0;
    // Reads at most three digits. In "1234.0.0.0" the first group stops at "123", then the next
    // group finds '4' instead of '.' and the check fails.
    while (i < text.size() && is_digit(text[i]) && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const size_t len = i - start;
    // "0" is accepted, but "01" is rejected as a leading zero.
    if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return false;
  }
  return i == text.size();
}

AddressList normalize_set(const AddressList& list) {
  AddressList out;
  out.reserve(list.size());
  for (const auto& entry : list) {
    if (!utf8::trim(entry).empty()) out.push_back(entry);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

AddressList effective_set(const AddressList& a, const AddressList& b) {
  AddressList all(a);
  all.insert(all.end(), b.begin(), b.end());
  return normalize_set(all);
}

AddressList retained_effective_set(const AddressList& discovered, const AddressList& baked,
                                   const AddressList& previous) {
  // binary_search looks only at the sorted merged prefix. Appended previous entries cannot repeat
  // each other, because previous was already normalised. For example, with 15 merged entries and 3
  // new previous ones, only 1 is added.
  AddressList e = effective_set(discovered, baked);
  const size_t merged = e.size();
  for (const auto& p : normalize_set(previous)) {
    if (e.size() >= kRetainLimit) break;
    if (!std::binary_search(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(merged), p)) e.push_back(p);
  }
  // Sorting again is needed because the appended entries sit after the sorted prefix.
  return normalize_set(e);
}

bool set_changed(const AddressList& a, const AddressList& b) { return normalize_set(a) != normalize_set(b); }

}  // namespace norvale::discovery
