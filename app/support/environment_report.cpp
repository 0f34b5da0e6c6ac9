#include "support/environment_report.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "identity/client_cert_manager.h"
#include "platform/address_text.h"
#include "platform/bytes.h"
#include "platform/operating_system.h"
#include "platform/url.h"
#include "support/report_text.h"

namespace norvale::app::support {

namespace {

using Anycast = std::array<std::string, 4>;

// ---------------------------------------------------------------------------------------------
// Sanitising: each pattern is a scanner that answers, for one position of the text, the length
// of the match starting there (0: none), with the leftmost-first, non-overlapping semantics of a
// regular-expression replace-all. Word characters are ASCII letters, digits and "_"; every other
// byte (a part of a non-ASCII character included) counts as a non-word character, which can only
// add matches at a word boundary, never lose one.

bool isWord(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

bool wordAt(std::string_view t, size_t i) { return i < t.size() && isWord(static_cast<unsigned char>(t[i])); }
bool boundaryAt(std::string_view t, size_t i) { return (i > 0 && wordAt(t, i - 1)) != wordAt(t, i); }
// Right after a letter or "_": an address glued to the word before it ("peer_192.0.2.7",
// "ether02:42:ac:11:00:02") begins there, where one after a digit would be the rest of a number.
bool afterLetterAt(std::string_view t, size_t i) {
  return i > 0 && wordAt(t, i - 1) && !isDigit(static_cast<unsigned char>(t[i - 1]));
}

// How many characters from `i` satisfy `pred`, counting no further than `cap`.
template <class Pred>
size_t runOf(std::string_view t, size_t i, size_t cap, Pred pred) {
  size_t n = 0;
  while (n < cap && i + n < t.size() && pred(static_cast<unsigned char>(t[i + n]))) ++n;
  return n;
}

// \b([0-9A-Fa-f]{2}[:-]){5}[0-9A-Fa-f]{2}\b, also glued to a word ("ether02:42:ac:11:00:02").
size_t macAt(std::string_view t, size_t i) {
  if (i + 17 > t.size() || !(boundaryAt(t, i) || afterLetterAt(t, i))) return 0;
  for (size_t k = 0; k < 6; ++k) {
    const size_t at = i + 3 * k;
    if (!isHex(static_cast<unsigned char>(t[at])) || !isHex(static_cast<unsigned char>(t[at + 1]))) return 0;
    if (k < 5 && t[at + 2] != ':' && t[at + 2] != '-') return 0;
  }
  return boundaryAt(t, i + 17) ? 17 : 0;
}

// \d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3} not followed by a word character.
size_t dottedQuadAt(std::string_view t, size_t i) {
  size_t at = i;
  for (int group = 0; group < 4; ++group) {
    const size_t digits = runOf(t, at, 4, isDigit);
    if (digits == 0 || digits > 3) return 0;
    at += digits;
    if (group < 3) {
      if (at >= t.size() || t[at] != '.') return 0;
      ++at;
    }
  }
  return wordAt(t, at) ? 0 : at - i;
}

// \b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b, also glued to a word ("peer_192.0.2.7", "ip192.168.1.1"):
// four parts, so that a version ("v1.2.3", "Qt5.15.8") stays.
size_t ipv4At(std::string_view t, size_t i) { return boundaryAt(t, i) || afterLetterAt(t, i) ? dottedQuadAt(t, i) : 0; }

// An IPv6 address in any of its forms, whole: groups of 1-4 hexadecimal digits with single colons
// between them, one "::" standing for the groups left out (at the start, inside or at the end),
// and a dotted IPv4 address as the last two groups ("::ffff:192.0.2.1"). It begins at a word
// boundary, or with its "::" after a character that is no word character, or inside a word when
// its first group holds a decimal digit (else the end of a word would go: "Board::add",
// "interface:…"): right after "_" ("peer_2001:db8::1", else its first group would stay), or right
// after a letter when that group has all four digits ("wg2001:db8::1", "wgfe80::1"). A shorter
// group after a letter is the end of a name ("eth0:fe80::1", "node1:…", "Vec3::add"), which stays
// whole. Hexadecimal letters leave a word's end unclear ("cafe2001:…"): the scan from the left
// takes the longest address there is. It ends before a character that is no word character (a
// zone "%eth0", a prefix length "/64", "]:443" and a sentence's ":" stay).
// Without "::" it needs four to eight groups: three are a time of day ("12:30:45"). Where the
// longest reading does not end at a boundary the groups give back one at a time, as a
// backtracking matcher's would. A bare "::" names nothing and stays. At most eight groups: the
// work at each position is bounded.
size_t ipv6At(std::string_view t, size_t i) {
  const bool fromColons = t.substr(i, 2) == "::" && (i == 0 || !wordAt(t, i - 1));
  const bool hexHere = i < t.size() && isHex(static_cast<unsigned char>(t[i]));
  const size_t firstGroup = hexHere ? runOf(t, i, 5, isHex) : 0;
  const bool groupHasDigit = firstGroup != runOf(t, i, 5, [](unsigned char c) { return isHex(c) && !isDigit(c); });
  const bool inWord = hexHere && afterLetterAt(t, i) && groupHasDigit && (t[i - 1] == '_' || firstGroup == 4);
  if (!fromColons && !(hexHere && (inWord || boundaryAt(t, i)))) return 0;
  struct End {
    size_t at;
    size_t groups;
    bool compressed;
  };
  End ends[10];  // where the address may end: after each group, and after its "::"
  size_t endCount = 0;
  size_t groups = 0;
  bool compressed = fromColons;
  size_t at = fromColons ? i + 2 : i;
  while (groups < 8) {
    // Only after a colon: at the start a dotted address is an IPv4 one.
    if (at > i) {
      if (const size_t quad = dottedQuadAt(t, at)) {
        groups += 2;
        ends[endCount++] = {at + quad, groups, compressed};
        break;
      }
    }
    const size_t hex = runOf(t, at, 5, isHex);
    if (hex == 0 || hex > 4) break;
    at += hex;
    ends[endCount++] = {at, ++groups, compressed};
    if (groups == 8 || at >= t.size() || t[at] != ':') break;
    if (at + 1 < t.size() && t[at + 1] == ':') {
      if (compressed) break;
      compressed = true;
      at += 2;
      ends[endCount++] = {at, groups, compressed};
    } else {
      ++at;
    }
  }
  for (size_t k = endCount; k-- > 0;) {
    const End& end = ends[k];
    if (end.groups >= (end.compressed ? 1u : 4u) && !wordAt(t, end.at)) return end.at - i;
  }
  return 0;
}

// MAC, IPv6 and IPv4 addresses in one pass, so that no rule sees what another left of an address
// ("[ipv6]::200e", "::ffff:[ip]"). Where a MAC address is all there is, it is one: six pairs
// with colons read as six IPv6 groups too.
std::string redactedNetworkAddresses(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t mac = macAt(text, i);
    const size_t v6 = ipv6At(text, i);
    if (mac != 0 && v6 <= mac) {
      out += "[mac]";
      i += mac;
    } else if (v6 != 0) {
      out += "[ipv6]";
      i += v6;
    } else if (const size_t v4 = ipv4At(text, i)) {
      out += "[ip]";
      i += v4;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// <prefix>[^/\s"']+
template <const std::string_view& prefix>
size_t homeFolderAt(std::string_view t, size_t i) {
  if (t.substr(i, prefix.size()) != prefix) return 0;
  const size_t name = runOf(t, i + prefix.size(), t.size(), [](unsigned char c) {
    return c != '/' && c != '"' && c != '\'' && c != ' ' && !(c >= '\t' && c <= '\r');
  });
  return name == 0 ? 0 : prefix.size() + name;
}
// The user folders of the reference system and of Linux: the folder's name is the user's.
constexpr std::string_view usersPrefix = "/Users/";
constexpr std::string_view homePrefix = "/home/";

template <class Scanner>
std::string replaceAll(std::string_view text, Scanner scanner, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (const size_t n = scanner(text, i)) {
      out += replacement;
      i += n;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Keys whose value names the user's network or organisation. "dns domain" is the Linux resolver
// tool's name for the search domains that the reference tool calls "search domain", and "dnssec
// nta" its list of domains left unvalidated; it lists them on one line, or with further domains on
// the indented lines below.
constexpr std::array<std::string_view, 2> domainListKeys = {"dns domain", "dnssec nta"};
constexpr std::array<std::string_view, 10> redactedKeys = {
    "search domain",    "domain",        "organization", "profile name",    "displayname",
    "organizationname", "hardware port", "device",       domainListKeys[0], domainListKeys[1]};

bool isDomainListKey(std::string_view key) {
  return std::find(domainListKeys.begin(), domainListKeys.end(), key) != domainListKeys.end();
}

// Domains a value may name and stay: the vendor's own (of its deployment and of its test hosts),
// the operating-system vendor's and its cloud service's, Google's and its static content's,
// Cloudflare's, and the special-use "local".
constexpr std::array<std::string_view, 8> keptDomains = {"norvale.example", "norvale.test", "apple.com", "icloud.com",
                                                         "google.com",      "gstatic.com",  "cloudflare.com", "local"};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// One domain name: a value of several words (blanks of any script between them) is never one,
// however its last word ends.
bool isKeptDomain(std::string_view value) {
  const auto domainCharacter = [](unsigned char c) { return isWord(c) || c == '-' || c == '.'; };
  if (!std::all_of(value.begin(), value.end(), domainCharacter)) return false;
  const std::string lower = platform::ascii_lower(value);
  for (std::string_view domain : keptDomains) {
    if (lower == domain) return true;
    if (lower.size() > domain.size() && std::string_view(lower).ends_with(domain) &&
        lower[lower.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// The words of a domain list, each judged by itself: "~corp.example" is a routing-only domain,
// "~." routes every name and names nothing.
std::string redactedDomainWords(std::string_view list) {
  std::string out;
  size_t i = 0;
  while (i < list.size()) {
    if (isBlank(list[i])) {
      out += list[i++];
      continue;
    }
    size_t end = i;
    while (end < list.size() && !isBlank(list[end])) ++end;
    std::string_view domain = list.substr(i, end - i);
    if (domain.starts_with('~')) domain.remove_prefix(1);
    out += domain == "." || isKeptDomain(domain) ? list.substr(i, end - i) : std::string_view("[redacted]");
    i = end;
  }
  return out;
}

// The key of the text's first named value: the text before its first colon, trimmed, lower-cased
// and cut at its first "[", skipping empty pieces ("[x]y" gives "x]y"); none without a colon.
std::optional<std::string> namedValueKey(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string key = platform::ascii_lower(trimmedBlanks(text.substr(0, colon)));
  const size_t start = key.find_first_not_of('[');
  if (start != std::string::npos) {
    const size_t end = key.find('[', start);
    key = key.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  return key;
}

std::string redactFirstNamedValue(std::string text) {
  const std::optional<std::string> key = namedValueKey(text);
  if (!key || std::find(redactedKeys.begin(), redactedKeys.end(), *key) == redactedKeys.end()) return text;
  const size_t colon = text.find(':');
  const std::string_view value = trimmedWhitespace(std::string_view(text).substr(colon + 1));
  if (value.empty() || isKeptDomain(value)) return text;
  if (isDomainListKey(*key)) return text.substr(0, colon + 1) + redactedDomainWords(std::string_view(text).substr(colon + 1));
  text.resize(colon + 1);
  return text + " [redacted]";
}

// A line the Linux resolver tool indents under a list's first line to give further values:
// indented, not empty, and no "key: value" or "key:" line of its own.
bool isListContinuation(std::string_view raw) {
  const std::string_view line = trimmedBlanks(raw);
  return !line.empty() && (raw.starts_with(' ') || raw.starts_with('\t')) && line.find(": ") == std::string_view::npos &&
         !line.ends_with(':');
}

// An address the Linux resolver tool writes with its TLS server name ("[ip]#dns.example.net",
// "[[ipv6]%2]:853#dns.example.net", after the address steps): the name goes too, unless kept.
std::string redactServerNames(std::string text) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) ++i;
    size_t end = i;
    while (end < text.size() && !isBlank(text[end])) ++end;
    const std::string_view word = std::string_view(text).substr(i, end - i);
    const size_t hash = word.find('#');
    const size_t marker = std::min(word.find("[ip]"), word.find("[ipv6]"));
    if (hash != std::string_view::npos && marker < hash && hash + 1 < word.size() &&
        !isKeptDomain(word.substr(hash + 1))) {
      constexpr std::string_view redacted = "[redacted]";
      text.replace(i + hash + 1, word.size() - hash - 1, redacted);
      end = i + hash + 1 + redacted.size();
    }
    i = end;
  }
  return text;
}

// Where the message of a system-log line begins, after its prefix: the time (a word that begins
// with a digit and holds a colon), perhaps a host name, the program's "ident[pid]:" (the first
// colon of the line is the time's, so the named value is looked for after the prefix), and the
// "level/Component:" that the support log's mirror writes before its messages; 0 for a line
// without that prefix.
size_t journalMessageStart(std::string_view line) {
  const auto wordEnd = [&](size_t i) {
    while (i < line.size() && !isBlank(line[i])) ++i;
    return i;
  };
  const auto nextWord = [&](size_t i) {
    while (i < line.size() && isBlank(line[i])) ++i;
    return i;
  };
  bool timed = false;
  size_t i = nextWord(0);
  // The time and host words (the "short" format's time takes three) before the program's.
  for (int word = 0; word < 5 && i < line.size(); ++word) {
    const size_t end = wordEnd(i);
    const std::string_view w = line.substr(i, end - i);
    if (timed && w.size() > 4 && w.ends_with("]:")) {
      const size_t open = w.rfind('[');
      const std::string_view pid = open == std::string_view::npos ? "" : w.substr(open + 1, w.size() - open - 3);
      if (open > 0 && !pid.empty() && std::all_of(pid.begin(), pid.end(), isDigit)) {
        size_t message = end;
        // The mirror's "info/Diag:".
        const size_t next = nextWord(end);
        const std::string_view tag = line.substr(next, wordEnd(next) - next);
        const size_t slash = tag.find('/');
        if (tag.ends_with(':') && slash != std::string_view::npos && slash > 0 && slash + 2 < tag.size() &&
            std::all_of(tag.begin(), tag.end() - 1, [](unsigned char c) { return isWord(c) || c == '/'; })) {
          message = next + tag.size();
        }
        return message;
      }
    }
    timed = timed || (isDigit(static_cast<unsigned char>(w.front())) && w.find(':') != std::string_view::npos);
    i = nextWord(end);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Resolver categories.

struct PublicResolver {
  std::string_view first, second, category;
};
constexpr std::array<PublicResolver, 5> publicResolvers = {{
    {"1.1.1.1", "1.0.0.1", "public_cloudflare"},
    {"8.8.8.8", "8.8.4.4", "public_google"},
    {"9.9.9.9", "149.112.112.112", "public_quad9"},
    {"208.67.222.222", "208.67.220.220", "public_opendns"},
    {"94.140.14.14", "94.140.15.15", "public_adguard"},
}};

// The two ingress hosts of the operating-system vendor's private relay.
constexpr std::array<std::string_view, 2> relayIngressHosts = {"mask.icloud.com", "mask-h2.icloud.com"};

// Process names of DNS, VPN and filtering products.
constexpr std::array<std::string_view, 27> dnsRelatedProcessNames = {
    "nextdns",   "cloudflared", "warp-svc",      "1.1.1.1",     "littlesnitch", "adguard",       "dnscloak",
    "lulu",      "mDNSResponder", "configd",     "openvpn",     "wireguard",    "wireguard-go",  "tunnelblick",
    "viscosity", "nordvpn",     "expressvpn",    "mullvad",     "surge",        "cleanbrowsing", "quad9",
    "dnscrypt-proxy", "stubby", "unbound",       "dnsmasq",     "tailscaled",   "pihole"};

constexpr std::array<std::string_view, 7> profileKeywords = {"dns",    "network", "vpn",    "proxy",
                                                             "firewall", "filter", "content"};

// ---------------------------------------------------------------------------------------------
// Reading tool output.

// The output's lines, without the empty piece after a final line feed (and none for no output).
std::vector<std::string_view> outputLines(std::string_view output) {
  if (output.empty()) return {};
  std::vector<std::string_view> lines = splitLines(output);
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

// Whitespace-separated words.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string replacedAll(std::string_view text, std::string_view what) {
  std::string out;
  size_t at = 0;
  for (size_t hit; (hit = text.find(what, at)) != std::string_view::npos; at = hit + what.size()) {
    out.append(text.substr(at, hit - at));
  }
  out.append(text.substr(at));
  return out;
}

// A resolver as the Linux tool writes it: "1.1.1.1#cloudflare-dns.com", "[fe80::1%2]:53", ...:
// the address alone.
std::string_view resolverAddress(std::string_view value) {
  if (const size_t hash = value.find('#'); hash != std::string_view::npos) value = value.substr(0, hash);
  if (value.starts_with('[')) {
    const size_t close = value.find(']');
    value = close == std::string_view::npos ? value.substr(1) : value.substr(1, close - 1);
  }
  return value;
}

std::vector<std::string> sortedFirst(const std::set<std::string>& entries, size_t limit) {
  std::vector<std::string> out;
  for (const std::string& e : entries) {
    if (out.size() == limit) break;
    out.push_back(e);
  }
  return out;
}

}  // namespace

// ---- settings ----

EnvironmentReportSettings EnvironmentReportSettings::referenceTools() {
  using std::chrono::seconds;
  EnvironmentReportSettings s;
  s.resolverState = {{"/usr/sbin/scutil", "--dns"}, seconds(10)};
  s.networkServices = {{"/usr/sbin/networksetup", "-listallnetworkservices"}, seconds(10)};
  s.serviceDnsServers = {{"/usr/sbin/networksetup", "-getdnsservers"}, seconds(10)};
  s.interfaces = {{"/sbin/ifconfig", "-a"}, seconds(10)};
  s.defaultRoute = {{"/sbin/route", "get", "default"}, seconds(10)};
  s.profiles = {{"/usr/bin/profiles", "list", "-verbose"}, seconds(15)};
  s.processes = {{"/bin/ps", "-axo", "comm"}, seconds(10)};
  s.proxies = {{"/usr/sbin/scutil", "--proxy"}, seconds(10)};
  s.logTail = [](int hours) -> std::vector<std::string> {
    return {"/usr/bin/log", "show", "--predicate", std::string(MacEnvironmentReport::logPredicate), "--last",
            std::to_string(hours) + "h", "--style", "compact"};
  };
  return s;
}

EnvironmentReportSettings EnvironmentReportSettings::linuxTools(const platform::AppEnvironment& env,
                                                                const DeploymentSettings& deployment) {
  using std::chrono::seconds;
  const auto tool = [&env](std::string_view path) { return env.observed_path(std::string(path)).string(); };
  EnvironmentReportSettings s;
  s.resolverState = {{tool("/usr/bin/resolvectl"), "status", "--no-pager"}, seconds(10), ToolFormat::linuxTool};
  // Both families: an interface may hold IPv6 addresses only.
  s.interfaces = {{tool("/sbin/ip"), "-o", "addr", "show"}, seconds(10), ToolFormat::linuxTool};
  s.defaultRoute = {{tool("/sbin/ip"), "-4", "route", "show", "default"}, seconds(10), ToolFormat::linuxTool};
  // With each process's parent, so that kernel threads can be told apart.
  s.processes = {{tool("/bin/ps"), "-ax", "-o", "pid=", "-o", "ppid=", "-o", "comm="}, seconds(10), ToolFormat::linuxTool};
  // The support logs' system-log mirrors of the application and of the tunnel host, as their
  // SyslogSystemLog identities name them (two matches of one field: either one); without the
  // host name, which names the machine.
  s.logTail = [journalctl = tool("/usr/bin/journalctl")](int hours) -> std::vector<std::string> {
    return {journalctl, "--no-pager", "--quiet", "--no-hostname", "--output=short-iso",
            "--since=-" + std::to_string(hours) + "h",
            "SYSLOG_IDENTIFIER=" + std::string(V2Constants::appBundleId) + "/support",
            "SYSLOG_IDENTIFIER=" + std::string(V2Constants::extensionBundleId) + "/tunnel"};
  };
  // The tunnel host runs as root, so its lines are the system's: an ordinary account reads them
  // only as a member of a group the journal lets read them, and journalctl then leaves them out
  // without a word (its hint is quieted).
  s.systemLogReadable = [root = env.is_root] {
    return root || platform::memberOfAnyGroup({"systemd-journal", "adm", "wheel"});
  };
  s.modelFile = env.observed_path("/sys/class/dmi/id/product_name");
  s.anycastServers = deployment.anycastServers;
  return s;
}

// ---- the report ----

MacEnvironmentReport::MacEnvironmentReport(EnvironmentSources sources, EnvironmentReportSettings settings)
    : sources_(std::move(sources)), settings_(std::move(settings)) {}

std::string MacEnvironmentReport::runCommand(const std::vector<std::string>& argv,
                                             std::chrono::milliseconds deadline) const {
  std::string ignored;
  return runCommand(argv, deadline, ignored);
}

std::string MacEnvironmentReport::runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds deadline,
                                             std::string& whyNotRun) const {
  if (argv.empty()) return {};
  platform::ProcessRequest request;
  request.argv = argv;
  request.deadline = deadline;
  request.kill_grace = settings_.killGrace;
  request.max_output_bytes = settings_.maxOutputBytes;
  platform::ProcessResult result = sources_.runner.run(request);
  if (!result.started) {
    whyNotRun = result.error.empty() ? "cannot run " + argv.front() : result.error;
    return {};
  }
  std::string& out = result.out;
  // A capped output may end inside a character: keep its whole lines.
  if (result.out_truncated) out.resize(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
  if (!platform::is_valid_utf8(out)) return {};
  return std::move(out);
}

std::string MacEnvironmentReport::run(const EnvironmentTool& tool, const std::vector<std::string>& extra) const {
  if (tool.argv.empty()) return {};
  std::vector<std::string> argv = tool.argv;
  argv.insert(argv.end(), extra.begin(), extra.end());
  return runCommand(argv, tool.deadline);
}

std::string MacEnvironmentReport::macModel() const {
  if (settings_.modelFile.empty()) return "unknown";
  std::ifstream in(settings_.modelFile, std::ios::binary);
  std::string text;
  char buffer[256];
  while (in && text.size() < 4096) {
    in.read(buffer, sizeof buffer);
    text.append(buffer, static_cast<size_t>(in.gcount()));
  }
  text = text.substr(0, std::min(text.find('\0'), size_t{256}));
  const std::string_view model = trimmedWhitespace(text);
  return model.empty() ? "unknown" : std::string(model);
}

int64_t MacEnvironmentReport::advisoryAgeSeconds(platform::PreferencesStore& preferences, platform::Date now) {
  const platform::Preferences suite = preferences.open(V2Constants::appGroupIdentifier);
  if (!suite.available()) return -1;
  const std::optional<double> stamp = suite.number(TlsInterceptionAdvisory::detectedKey);
  if (!stamp || !(*stamp > 0)) return -1;
  const double age = platform::unix_seconds(now) - *stamp / 1000;
  if (!(age >= 0)) return -1;
  return age >= 9.0e18 ? INT64_MAX : static_cast<int64_t>(age);
}

std::string MacEnvironmentReport::snapshotJSON(const AppFacts& app) const {
  using nlohmann::json;
  const Anycast& anycast = settings_.anycastServers;
  json s = json::object();
  s["protection_status"] = app.protectionStatus;
  s["extension_state"] = app.extensionState;
  s["doh_enabled"] = app.extensionState == "protectedDoH";
  s["doh_status"] = app.extensionState;
  s["login_item_status"] = app.loginItemStatus;
  s["conflicting_apps"] = app.conflictingApps;

  const Nameservers servers = nameservers(run(settings_.resolverState), settings_.resolverState.format, anycast);
  s["dns_servers"] = servers.categories;
  s["dns_server_count"] = servers.count;

  const platform::Preferences suite = sources_.preferences.open(V2Constants::appGroupIdentifier);
  const std::optional<std::string> serial = identity::sharedCertSerial(sources_.preferences);
  s["certificate_status"] = {
      {"root_ca_installed", suite.flag(V2Constants::DefaultsKeys::rootCAInstalled)},
      {"root_ca_trusted_locally", sources_.rootTrustedLocally && sources_.rootTrustedLocally()},
      {"client_cert_present", serial.has_value()},
      {"client_cert_serial", serial.value_or("")},
      {"client_cert_expiry", identity::sharedCertExpiry(sources_.preferences).value_or("")},
      {"mtls_ready", sources_.mtlsReady && sources_.mtlsReady()},
  };
  s["tls_interception_advisory"] = {
      {"active", sources_.advisory.isActive()},
      {"age_seconds", advisoryAgeSeconds(sources_.preferences, sources_.clocks->wall_now())},
  };
  s["mac_model"] = macModel();

  const std::vector<std::string> services = networkServices(run(settings_.networkServices));
  s["network_adapters"] = services;
  s["active_interfaces"] = activeInterfaces(run(settings_.interfaces), settings_.interfaces.format);
  s["primary_interface"] = primaryInterface(run(settings_.defaultRoute), settings_.defaultRoute.format);
  s["dns_resolver_state"] = resolverState(run(settings_.resolverState));

  std::vector<std::string> perService;
  const std::vector<std::string> again = networkServices(run(settings_.networkServices));
  for (size_t i = 0; i < again.size() && i < serviceLimit; ++i) {
    perService.push_back(serviceDnsLine(again[i], run(settings_.serviceDnsServers, {again[i]}), anycast));
  }
  s["all_dns_configurations"] = perService;
  s["configuration_profiles"] = configurationProfiles(run(settings_.profiles));
  s["running_dns_related_processes"] = dnsRelatedProcesses(run(settings_.processes), settings_.processes.format);

  const ProxySettings proxies = proxySettings(run(settings_.proxies));
  s["proxy_settings"] = {{"http_proxy_enabled", proxies.http},
                         {"https_proxy_enabled", proxies.https},
                         {"socks_proxy_enabled", proxies.socks},
                         {"pac_enabled", proxies.pac},
                         {"pac_discovery_enabled", proxies.pacDiscovery}};

  const std::optional<bool> relay = privateRelayEnabled(resolverState(run(settings_.resolverState)));
  s["privacy_settings"] = {{"icloud_private_relay_enabled", relay ? json(*relay) : json(nullptr)},
                           {"safari_private_browsing_dns", nullptr},
                           {"limit_ip_address_tracking", nullptr}};
  try {
    // Text that is not UTF-8 (a model name, a profile line) is repaired rather than lost.
    return s.dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception&) {
    return "{}";
  }
}

std::vector<std::string> MacEnvironmentReport::systemLogTail(int hours, size_t maxLines) const {
  std::string output;
  bool readable = true;
  if (settings_.logTail) {
    if (std::vector<std::string> argv = settings_.logTail(hours); !argv.empty()) {
      // A log tool that never ran found nothing either way: the tail says so, not "no entries".
      std::string whyNotRun;
      output = runCommand(argv, settings_.logTailDeadline, whyNotRun);
      if (!whyNotRun.empty()) return {sanitize("(system log unavailable: " + whyNotRun + ")")};
      readable = !settings_.systemLogReadable || settings_.systemLogReadable();
    }
  }
  return logTailLines(output, hours, maxLines, readable);
}

// ---- sanitising and classifying ----

std::string MacEnvironmentReport::redactAddresses(std::string_view text) {
  std::string out = redactedNetworkAddresses(text);
  out = replaceAll(out, homeFolderAt<usersPrefix>, "/Users/[user]");
  return replaceAll(out, homeFolderAt<homePrefix>, "/home/[user]");
}

std::string MacEnvironmentReport::sanitize(std::string_view text) {
  std::string out = redactServerNames(redactAddresses(text));
  const size_t message = journalMessageStart(out);
  if (message == 0) return redactFirstNamedValue(std::move(out));
  return out.substr(0, message) + redactFirstNamedValue(out.substr(message));
}

std::string MacEnvironmentReport::classifyResolver(std::string_view text, const Anycast& anycastServers) {
  const std::string_view value = trimmedBlanks(text);
  if (value.empty()) return "none";
  if (V2Constants::ownTunAddresses.contains(value)) return "norvale_tun";
  if (std::find(anycastServers.begin(), anycastServers.end(), value) != anycastServers.end()) return "norvale_anycast";
  const std::string lower = platform::ascii_lower(value);
  if (lower.find(':') != std::string::npos) {
    if (lower == "::1") return "loopback_v6";
    if (lower.starts_with("fe80")) return "link_local_v6";
    if (lower.starts_with("fc") || lower.starts_with("fd")) return "unique_local_v6";
    return "public_v6";
  }
  for (const PublicResolver& r : publicResolvers) {
    if (lower == r.first || lower == r.second) return std::string(r.category);
  }
  if (lower.starts_with("127.")) return "loopback";
  if (lower.starts_with("169.254.")) return "link_local";
  if (lower.starts_with("192.168.") || lower.starts_with("10.") || platform::isPrivate172Address(lower)) {
    return "private";
  }
  if (platform::isSharedAddressSpaceText(lower)) return "cgnat";
  return "public_other";
}

// ---- the tools' rules ----

MacEnvironmentReport::Nameservers MacEnvironmentReport::nameservers(std::string_view output, ToolFormat format,
                                                                    const Anycast& anycast) {
  Nameservers out;
  const auto add = [&](std::string_view value) {
    if (value.empty()) return;
    ++out.count;
    std::string category = classifyResolver(value, anycast);
    if (std::find(out.categories.begin(), out.categories.end(), category) == out.categories.end()) {
      out.categories.push_back(std::move(category));
    }
  };
  if (format == ToolFormat::reference) {
    for (std::string_view line : splitLines(output)) {
      line = trimmedBlanks(line);
      const size_t colon = line.find(':');
      if (line.starts_with("nameserver[") && colon != std::string_view::npos) add(trimmedBlanks(line.substr(colon + 1)));
    }
    return out;
  }
  // "DNS Servers: a b" and the indented lines of further addresses under it, per link; the
  // "Current DNS Server" repeats one of them and "Fallback DNS Servers" are not in use.
  bool inList = false;
  for (std::string_view raw : splitLines(output)) {
    const std::string_view line = trimmedBlanks(raw);
    std::string_view values;
    if (line.starts_with("DNS Servers:")) {
      inList = true;
      values = line.substr(std::string_view("DNS Servers:").size());
    } else if (inList && isListContinuation(raw)) {
      values = line;
    } else {
      inList = false;
      continue;
    }
    for (std::string_view word : words(values)) add(resolverAddress(word));
  }
  return out;
}

std::vector<std::string> MacEnvironmentReport::networkServices(std::string_view output) {
  std::vector<std::string> out;
  for (std::string_view line : splitLines(output)) {
    line = trimmedBlanks(line);
    if (line.empty() || line.starts_with("An asterisk") || line.starts_with('*')) continue;
    out.emplace_back(line);
  }
  return out;
}

std::vector<std::string> MacEnvironmentReport::activeInterfaces(std::string_view output, ToolFormat format) {
  std::vector<std::string> out;
  if (format == ToolFormat::linuxTool) {
    // "2: eth0    inet 192.168.1.5/24 brd ...", "2: eth0    inet6 2001:db8::5/64 scope global ...":
    // one line per address. Loopback addresses do not count, nor the link-local IPv6 address
    // (fe80::/10) that every interface gets once up.
    for (std::string_view line : splitLines(output)) {
      const std::vector<std::string_view> w = words(line);
      if (w.size() < 4 || (w[2] != "inet" && w[2] != "inet6")) continue;
      const std::string_view address = w[3].substr(0, w[3].find('/'));
      const std::string first = platform::ascii_lower(address.substr(0, address.find(':')));
      const bool linkLocalV6 =
          first.size() == 4 && first.starts_with("fe") && std::string_view("89ab").find(first[2]) != std::string_view::npos;
      const bool counts = w[2] == "inet" ? address != "127.0.0.1" : address != "::1" && !linkLocalV6;
      const std::string name(w[1]);
      if (counts && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
    return out;
  }
  std::optional<std::string> open;
  bool marked = false;
  const auto close = [&] {
    if (open && marked) out.push_back(*open);
  };
  for (std::string_view line : splitLines(output)) {
    const size_t colon = line.find(':');
    if (!line.starts_with('\t') && colon != std::string_view::npos) {
      close();
      open = std::string(line.substr(0, colon));
      marked = false;
    } else if (line.find("inet ") != std::string_view::npos && line.find("127.0.0.1") == std::string_view::npos) {
      marked = true;
    }
  }
  close();
  return out;
}

std::string MacEnvironmentReport::primaryInterface(std::string_view output, ToolFormat format) {
  for (std::string_view line : splitLines(output)) {
    if (format == ToolFormat::linuxTool) {
      // "default via 192.168.1.1 dev en0 proto dhcp ...".
      const std::vector<std::string_view> w = words(line);
      const auto dev = std::find(w.begin(), w.end(), "dev");
      if (dev != w.end() && std::next(dev) != w.end()) return std::string(*std::next(dev));
      continue;
    }
    if (line.find("interface:") != std::string_view::npos) {
      return std::string(trimmedWhitespace(replacedAll(line, "interface:")));
    }
  }
  return {};
}

std::vector<std::string> MacEnvironmentReport::resolverState(std::string_view output) {
  std::vector<std::string> out;
  // The domains of a domain list go on over its continuation lines, each judged by itself
  // ("DNS Domain: corp.example" and "            ~lab.corp.example" below it).
  bool inDomainList = false;
  for (std::string_view line : outputLines(output)) {
    if (out.size() == resolverStateLines) break;
    if (inDomainList && isListContinuation(line)) {
      out.push_back(redactedDomainWords(line));
      continue;
    }
    const std::optional<std::string> key = namedValueKey(line);
    inDomainList = key && isDomainListKey(*key);
    out.push_back(sanitize(line));
  }
  return out;
}

std::string MacEnvironmentReport::serviceDnsLine(std::string_view service, std::string_view output,
                                                 const Anycast& anycast) {
  if (output.find("There aren't any DNS Servers set") != std::string_view::npos) return std::string(service) + ": dhcp";
  std::string categories;
  for (std::string_view line : splitLines(output)) {
    line = trimmedBlanks(line);
    if (line.empty()) continue;
    if (!categories.empty()) categories += ", ";
    categories += classifyResolver(line, anycast);
  }
  return std::string(service) + ": manual [" + categories + "]";
}

std::vector<std::string> MacEnvironmentReport::configurationProfiles(std::string_view output) {
  if (output.empty()) return {"Unable to query profiles"};
  if (containsIgnoringAsciiCase(output, "only root may use")) return {"Profile query requires administrator privileges"};
  constexpr std::string_view nameMarker = "attribute: name:";
  std::optional<std::string> current;
  std::set<std::string> entries;
  for (std::string_view line : splitLines(output)) {
    line = trimmedBlanks(line);
    if (line.find(nameMarker) != std::string_view::npos) {
      current = std::string(trimmedWhitespace(replacedAll(line, nameMarker)));
    }
    const std::string lower = platform::ascii_lower(line);
    const bool related = std::any_of(profileKeywords.begin(), profileKeywords.end(),
                                     [&](std::string_view k) { return lower.find(k) != std::string::npos; });
    if (!related) continue;
    entries.insert(sanitize(current ? "Profile: " + *current + " - " + std::string(line) : std::string(line)));
  }
  if (entries.empty()) return {"No DNS-related configuration profiles found"};
  return sortedFirst(entries, listLimit);
}

std::vector<std::string> MacEnvironmentReport::dnsRelatedProcesses(std::string_view output, ToolFormat format) {
  static const std::vector<std::string> lowerNames = [] {
    std::vector<std::string> names;
    for (std::string_view n : dnsRelatedProcessNames) names.push_back(platform::ascii_lower(n));
    return names;
  }();
  std::set<std::string> entries;
  for (std::string_view line : splitLines(output)) {
    line = trimmedBlanks(line);
    if (format == ToolFormat::linuxTool) {
      // "pid ppid name": kernel threads (kthreadd, pid 2, and its children) are no programs,
      // though their names may hold a product's ("kworker/R-quota_events_unbound"). Kernel
      // threads are seen only in the first process namespace, where kthreadd is always pid 2.
      const std::vector<std::string_view> w = words(line);
      if (w.size() < 3) continue;
      if (w[0] == "2" || w[1] == "2") continue;
      const auto number = [](std::string_view n) { return std::all_of(n.begin(), n.end(), isDigit); };
      if (!number(w[0]) || !number(w[1])) continue;
      line = trimmedBlanks(line.substr(static_cast<size_t>(w[2].data() - line.data())));
    }
    if (line.empty()) continue;
    const std::string lower = platform::ascii_lower(line);
    if (std::any_of(lowerNames.begin(), lowerNames.end(),
                    [&](const std::string& n) { return lower.find(n) != std::string::npos; })) {
      entries.insert(sanitize(line));
    }
  }
  if (entries.empty()) return {"No DNS-related processes detected"};
  return sortedFirst(entries, listLimit);
}

MacEnvironmentReport::ProxySettings MacEnvironmentReport::proxySettings(std::string_view output) {
  const std::vector<std::string_view> lines = splitLines(output);
  const auto decides = [&](std::string_view name) {
    for (std::string_view line : lines) {
      line = trimmedBlanks(line);
      if (line.starts_with(name)) return line.ends_with('1');
    }
    return false;
  };
  return {decides("HTTPEnable"), decides("HTTPSEnable"), decides("SOCKSEnable"), decides("ProxyAutoConfigEnable"),
          decides("ProxyAutoDiscoveryEnable")};
}

std::optional<bool> MacEnvironmentReport::privateRelayEnabled(const std::vector<std::string>& lines) {
  std::string joined;
  for (const std::string& line : lines) {
    if (!joined.empty()) joined += ' ';
    joined += line;
  }
  joined = platform::ascii_lower(joined);
  for (std::string_view host : relayIngressHosts) {
    if (joined.find(host) != std::string::npos) return true;
  }
  return std::nullopt;
}

std::vector<std::string> MacEnvironmentReport::logTailLines(std::string_view output, int hours, size_t maxLines,
                                                          bool systemLinesReadable) {
  constexpr std::string_view unavailable = "(unified log unavailable: this account is not permitted to read it)";
  std::vector<std::string_view> kept;
  for (std::string_view line : splitLines(output)) {
    if (!line.empty()) kept.push_back(line);
  }
  std::vector<std::string> out;
  // Without the system's lines the account's own are only part of the tail: they follow the line
  // that says so, in the same count of lines.
  if (!systemLinesReadable) {
    out.emplace_back(unavailable);
    maxLines = maxLines > 0 ? maxLines - 1 : 0;
  }
  for (std::string_view line : lastLines(std::move(kept), maxLines)) out.push_back(sanitize(line));
  if (!out.empty()) return out;
  if (containsIgnoringAsciiCase(output, "not permitted") || containsIgnoringAsciiCase(output, "requires") ||
      containsIgnoringAsciiCase(output, "privile")) {
    return {std::string(unavailable)};
  }
  return {"(no Norvale log entries in the last " + std::to_string(hours) + "h)"};
}

}  // namespace norvale::app::support
