// The environment report reads the output of other programs and of the system log. Any output
// must be read without fault: the redaction and the resolver categories scan each line once, a
// category is always one of the known ones, and every list keeps to its limit. On short texts
// without colons the redaction's scanners give what the regular expressions they stand for give;
// every word that is an IPv6 address (in brackets, with a port, zone or prefix length or not)
// comes out as one "[ipv6]" with the rest of the word around it, also after word characters
// ("peer_2001:db8::1", "wg2001:db8::1", "wgfe80::1"), while a name's own end stays
// ("eth0:fe80::1"). MAC and IPv4 addresses glued to a word ("ether02:42:ac:11:00:02",
// "ip192.168.1.1") go as well: they may begin at a boundary or after a letter or "_", so after
// anything but a digit.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "support/environment_report.h"

namespace {

using norvale::app::support::MacEnvironmentReport;
using norvale::app::support::ToolFormat;

constexpr std::array<std::string_view, 17> categories = {
    "none",          "norvale_tun",    "norvale_anycast", "loopback_v6",   "link_local_v6", "unique_local_v6",
    "public_v6",     "public_cloudflare", "public_google", "public_quad9", "public_opendns", "public_adguard",
    "loopback",      "link_local",     "private",         "cgnat",         "public_other"};

void check(bool ok) {
  if (!ok) std::abort();
}

// The redaction's MAC, IPv4 and user-folder steps as regular expressions (which recurse per
// character: short texts only); without a colon in the text no IPv6 address can be there. An
// address begins at the start or after a character that is no digit, which stays.
std::string addressesByRegex(std::string text) {
  static const std::array<std::pair<std::regex, const char*>, 4> steps = {{
      {std::regex(R"((^|[^0-9])([0-9A-Fa-f]{2}[:-]){5}[0-9A-Fa-f]{2}\b)"), "$1[mac]"},
      {std::regex(R"((^|[^0-9])\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b)"), "$1[ip]"},
      {std::regex(R"(/Users/[^/\s"']+)"), "/Users/[user]"},
      {std::regex(R"(/home/[^/\s"']+)"), "/home/[user]"},
  }};
  for (const auto& [pattern, replacement] : steps) text = std::regex_replace(text, pattern, replacement);
  return text;
}

bool isDigitByte(char c) { return c >= '0' && c <= '9'; }
bool isHexByte(char c) { return isDigitByte(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isWordByte(char c) { return isDigitByte(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// An IPv6 address by the C library's reading; the unspecified address "::" names nothing and is
// kept. The C library reads only up to a zero byte: a text with one is no address.
bool isIpv6(const std::string& text) {
  unsigned char address[16];
  return text != "::" && text.find('\0') == std::string::npos && ::inet_pton(AF_INET6, text.c_str(), address) == 1;
}

// Each blank-separated word that holds an address as "[a]", "[a]:port", "a%zone", "a/prefix" or
// "a" alone, the last three also after a name ("peer_a"), has it redacted to one "[ipv6]" in its
// place.
void checkWholeAddresses(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = std::min(text.find_first_of(" \t\r\n", i), text.size());
    const std::string word(text.substr(i, end - i));
    i = end + 1;
    size_t from = 0;
    size_t to = word.size();
    if (word.starts_with('[')) {
      from = 1;
      to = word.find(']');
      if (to == std::string::npos) continue;
    } else {
      to = std::min(word.find_first_of("%/"), word.size());
      // Or after word characters, when its first group (the hexadecimal digits that end the
      // word's first run of word characters) holds a decimal digit: all of them after "_"
      // ("peer_"), or the last four after a letter ("wg2001:", "wgfe80::", "cafe2001:"); a name's
      // end ("eth0:", "Vec3::") stays.
      size_t group = 0;
      while (group < to && isWordByte(word[group])) ++group;
      size_t lead = group;
      while (lead > 0 && isHexByte(word[lead - 1])) --lead;
      const auto hasDigit = [&](size_t start) {
        return std::any_of(word.begin() + start, word.begin() + group, isDigitByte);
      };
      if (lead > 0 && word[lead - 1] == '_' && group - lead <= 4 && hasDigit(lead)) {
        from = lead;
      } else if (group >= lead + 4 && group > 4 && !isDigitByte(word[group - 5]) && hasDigit(group - 4)) {
        from = group - 4;
      }
    }
    if (!isIpv6(word.substr(from, to - from))) continue;
    // What follows the address begins with "]", "%" or "/", where nothing can begin: the rest is
    // redacted as if alone.
    const std::string expected =
        word.substr(0, from) + "[ipv6]" + MacEnvironmentReport::redactAddresses(word.substr(to));
    check(MacEnvironmentReport::redactAddresses(word) == expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Report = MacEnvironmentReport;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::array<std::string, 4> anycast = {"192.0.2.1", "192.0.2.2", "198.51.100.1", "203.0.113.1"};

  (void)Report::sanitize(text);
  if (size <= 256 && text.find(':') == std::string_view::npos) {
    check(Report::redactAddresses(text) == addressesByRegex(std::string(text)));
  }
  checkWholeAddresses(text);
  const std::string category = Report::classifyResolver(text, anycast);
  check(std::find(categories.begin(), categories.end(), category) != categories.end());

  for (ToolFormat format : {ToolFormat::reference, ToolFormat::linuxTool}) {
    const Report::Nameservers servers = Report::nameservers(text, format, anycast);
    check(servers.categories.size() <= static_cast<size_t>(servers.count));
    for (const std::string& c : servers.categories) {
      check(std::find(categories.begin(), categories.end(), c) != categories.end());
    }
    (void)Report::activeInterfaces(text, format);
    (void)Report::primaryInterface(text, format);
    const auto processes = Report::dnsRelatedProcesses(text, format);
    check(!processes.empty() && processes.size() <= Report::listLimit);
  }
  const auto state = Report::resolverState(text);
  check(state.size() <= Report::resolverStateLines);
  (void)Report::privateRelayEnabled(state);
  (void)Report::networkServices(text);
  check(Report::serviceDnsLine("Wi-Fi", text, anycast).starts_with("Wi-Fi: "));
  const auto profiles = Report::configurationProfiles(text);
  check(!profiles.empty() && profiles.size() <= Report::listLimit);
  (void)Report::proxySettings(text);
  const size_t maxLines = size % 7;
  const auto tail = Report::logTailLines(text, 24, maxLines);
  check(!tail.empty() && tail.size() <= std::max<size_t>(maxLines, 1));
  const auto partial = Report::logTailLines(text, 24, maxLines, false);
  check(partial.size() <= std::max<size_t>(maxLines, 1) &&
        partial.front() == "(unified log unavailable: this account is not permitted to read it)");
  return 0;
}
