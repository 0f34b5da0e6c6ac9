/*
 * Reads WireGuard configuration text line by line into a WireGuardConfig, taking each value only
 * in the form its key allows. Small checkers for numbers, addresses, host names, endpoints and
 * keys back each key's test. Any failed test, unknown key or repeated key makes the whole parse
 * give nothing, never a partial config. No number check accepts a sign, so no value can begin with
 * "-".
 */
#include "tunnel/wireguard_config.h"

#include <algorithm>
#include <set>

#include "platform/bytes.h"

namespace norvale::app::tunnel {

namespace {

// Also drops carriage returns, so CRLF text reads like LF text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; });
  return out;
}

std::vector<std::string_view> list(std::string_view value) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t comma = value.find(',');
    out.push_back(trim(value.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

// 32 bytes in base64 are 44 characters; the length test runs before decoding.
bool isKey(std::string_view text) {
  if (text.size() != 44) return false;
  const std::optional<platform::Bytes> raw = platform::base64_decode(text);
  return raw && raw->size() == 32;
}

std::optional<int> number(std::string_view text, int low, int high) {
  // At most five digits keep the value under 100000, so the int cannot overflow; a sign or any
  // other non-digit fails.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

bool isIpv4(std::string_view text) {
  int parts = 0;
  while (true) {
    const size_t dot = text.find('.');
    // Parts longer than 3 characters fail, so "1.2.3.0004" is refused though its value is 4; an
    // empty part fails in number.
    if (!number(text.substr(0, dot), 0, 255) || text.substr(0, dot).size() > 3) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool isIpv6(std::string_view text) {
  // Checks only the length, a colon and the character set, not how the groups are arranged.
  if (text.size() < 2 || text.size() > 45 || text.find(':') == std::string_view::npos) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
  });
}

bool isHostName(std::string_view text) {
  if (text.empty() || text.size() > 253 || text.front() == '-' || text.front() == '.') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

bool isEndpoint(std::string_view text) {
  // The starts_with(':') test must come before substr(close + 2), which would throw if "]" were
  // the last character.
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    return close != std::string_view::npos && isIpv6(text.substr(1, close - 1)) &&
           text.substr(close + 1).starts_with(':') && number(text.substr(close + 2), 1, 65535);
  }
  // The last colon splits off the port; an unbracketed IPv6 address keeps colons in its host part
  // and fails isHostName.
  const size_t colon = text.rfind(':');
  return colon != std::string_view::npos && isHostName(text.substr(0, colon)) &&
         number(text.substr(colon + 1), 1, 65535);
}

}  // namespace

bool isAddressWithPrefix(std::string_view text, bool prefixRequired) {
  const size_t slash = text.find('/');
  const std::string_view address = text.substr(0, slash);
  const bool v4 = isIpv4(address);
  if (!v4 && !isIpv6(address)) return false;
  // With no slash the text passes only when no prefix is required: "fd00::2" is fine for Address,
  // not for AllowedIPs.
  if (slash == std::string_view::npos) return !prefixRequired;
  return number(text.substr(slash + 1), 0, v4 ? 32 : 128).has_value() && text.substr(slash + 1).size() <= 3;
}

std::optional<WireGuardConfig> parseWireGuardConfig(std::string_view text) {
  WireGuardConfig config;
  enum class Section { none, interface, peer } section = Section::none;
  std::set<std::string> seen;
  bool sawInterface = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // The whole trimmed line is compared lowercased, so "[PEER]" matches but "[ Peer ]" does
      // not; a second [Interface] lands in the else and rejects the text.
      const std::string name = lower(line);
      if (name == "[interface]" && !sawInterface) {
        section = Section::interface;
        sawInterface = true;
      } else if (name == "[peer]") {
        section = Section::peer;
        config.peers.emplace_back();
      } else {
        return std::nullopt;
      }
      // Repeats are counted per section, so each peer may have its own PublicKey.
      seen.clear();
      continue;
    }
    // The first "=" splits, so base64 padding stays in the value.
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos || section == Section::none) return std::nullopt;
    const std::string key = lower(trim(line.substr(0, equals)));
    const std::string_view value = trim(line.substr(equals + 1));
    if (!seen.insert(key).second) return std::nullopt;
    if (section == Section::interface) {
      // A known key with a badly formed value falls through to the final else, just like an
      // unknown key.
      if (key == "privatekey" && isKey(value)) {
        config.privateKey = std::string(value);
      } else if (key == "address") {
        for (const std::string_view a : list(value)) {
          if (!isAddressWithPrefix(a, false)) return std::nullopt;
          config.addresses.emplace_back(a);
        }
      } else if (key == "dns") {
        for (const std::string_view a : list(value)) {
          if (!isIpv4(a) && !isIpv6(a)) return std::nullopt;
          config.dns.emplace_back(a);
        }
      } else if (key == "mtu" && number(value, 576, 65535)) {
        config.mtu = number(value, 576, 65535);
      } else {
        return std::nullopt;
      }
    } else {
      WireGuardPeer& peer = config.peers.back();
      if (key == "publickey" && isKey(value)) {
        peer.publicKey = std::string(value);
      } else if (key == "presharedkey" && isKey(value)) {
        peer.presharedKey = std::string(value);
      } else if (key == "endpoint" && isEndpoint(value)) {
        peer.endpoint = std::string(value);
      } else if (key == "allowedips") {
        for (const std::string_view a : list(value)) {
          if (!isAddressWithPrefix(a, true)) return std::nullopt;
          peer.allowedIps.emplace_back(a);
        }
      } else if (key == "persistentkeepalive" && number(value, 0, 65535)) {
        peer.persistentKeepalive = number(value, 0, 65535);
      } else {
        return std::nullopt;
      }
    }
  }
  // Keys may come in any order, so the required ones are checked only once the whole text is read.
  if (config.privateKey.empty() || config.addresses.empty() || config.peers.empty()) return std::nullopt;
  for (const WireGuardPeer& peer : config.peers) {
    if (peer.publicKey.empty()) return std::nullopt;
  }
  return config;
}

}  // namespace norvale::app::tunnel
