// norvale_query: a small host for the core object. It creates a core whose resolvers are the
// servers given with --server (by default a DNS responder embedded in this program, bound to
// 127.0.0.1 only), hands it one tunnel DNS query packet per name given on the command line, and
// prints each reply packet and the protection state the core reports. Like a real host it
// speaks to the core only through norvale/core.h: it builds the tunnel packets itself and reads
// the replies itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "norvale/core.h"

namespace {

using norvale::Bytes;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAaaa = 28;
constexpr int kReplyWaitMs = 5'000;

// ---- DNS wire form --------------------------------------------------------------------------

void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

uint16_t get16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// The encoded name, or nothing when a label is empty or longer than 63 bytes, or the whole
// name exceeds 255 bytes.
std::optional<Bytes> encode_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  Bytes out;
  while (!name.empty()) {
    const size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) return std::nullopt;
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  out.push_back(0);
  if (out.size() > 255) return std::nullopt;
  return out;
}

std::optional<Bytes> build_query(uint16_t id, std::string_view name, uint16_t qtype) {
  auto encoded = encode_name(name);
  if (!encoded) return std::nullopt;
  Bytes q;
  put16(q, id);
  put16(q, 0x0100);  // recursion desired
  put16(q, 1);
  put16(q, 0);
  put16(q, 0);
  put16(q, 0);
  q.insert(q.end(), encoded->begin(), encoded->end());
  put16(q, qtype);
  put16(q, 1);
  return q;
}

// Offset just past the name at `at`, or nothing when it runs off the message.
std::optional<size_t> skip_name(std::span<const uint8_t> m, size_t at) {
  for (int labels = 0; labels < 128; ++labels) {
    if (at >= m.size()) return std::nullopt;
    const uint8_t len = m[at];
    if (len == 0) return at + 1;
    if ((len & 0xC0) == 0xC0) return at + 2 <= m.size() ? std::optional<size_t>(at + 2) : std::nullopt;
    if (len > 63) return std::nullopt;
    at += 1 + len;
  }
  return std::nullopt;
}

// The question of a query: (name in lower case, type), or nothing.
std::optional<std::pair<std::string, uint16_t>> read_question(std::span<const uint8_t> m) {
  if (m.size() < 12 || get16(m, 4) != 1) return std::nullopt;
  std::string name;
  size_t at = 12;
  while (true) {
    if (at >= m.size()) return std::nullopt;
    const uint8_t len = m[at++];
    if (len == 0) break;
    if (len > 63 || at + len > m.size()) return std::nullopt;
    if (!name.empty()) name.push_back('.');
    for (size_t i = 0; i < len; ++i) {
      char c = static_cast<char>(m[at + i]);
      name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    at += len;
  }
  if (at + 4 > m.size()) return std::nullopt;
  return std::make_pair(name, get16(m, at));
}

const char* rcode_name(unsigned rcode) {
  static const char* const kNames[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED"};
  return rcode < 6 ? kNames[rcode] : "RCODE?";
}

// "NOERROR 192.0.2.1 2001:db8::1 (ttl 300)" for a reply.
std::string describe_reply(std::span<const uint8_t> m) {
  if (m.size() < 12) return "malformed reply";
  std::string text = rcode_name(m[3] & 0x0F);
  auto at = skip_name(m, 12);
  if (get16(m, 4) != 1 || !at || *at + 4 > m.size()) return text;
  size_t pos = *at + 4;
  std::optional<uint32_t> ttl;
  for (uint16_t i = 0, n = get16(m, 6); i < n; ++i) {
    auto end = skip_name(m, pos);
    if (!end || *end + 10 > m.size()) break;
    const uint16_t type = get16(m, *end);
    const uint32_t record_ttl = static_cast<uint32_t>(get16(m, *end + 4)) << 16 | get16(m, *end + 6);
    const uint16_t rdlen = get16(m, *end + 8);
    const size_t rdata = *end + 10;
    if (rdata + rdlen > m.size()) break;
    char buf[INET6_ADDRSTRLEN] = {};
    if (type == kTypeA && rdlen == 4) inet_ntop(AF_INET, &m[rdata], buf, sizeof buf);
    if (type == kTypeAaaa && rdlen == 16) inet_ntop(AF_INET6, &m[rdata], buf, sizeof buf);
    if (buf[0]) {
      text += ' ';
      text += buf;
      ttl = ttl ? std::min(*ttl, record_ttl) : record_ttl;
    }
    pos = rdata + rdlen;
  }
  if (ttl) text += " (ttl " + std::to_string(*ttl) + ")";
  return text;
}

// ---- Tunnel packets -------------------------------------------------------------------------

struct Addr {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};
};

Addr parse_addr(const char* text) {
  Addr a;
  a.v6 = std::strchr(text, ':') != nullptr;
  inet_pton(a.v6 ? AF_INET6 : AF_INET, text, a.bytes.data());
  return a;
}

// "10.0.0.2:53" or "[fd00::2]:53".
std::string endpoint_text(const Addr& a, uint16_t port) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes.data(), buf, sizeof buf);
  return a.v6 ? "[" + std::string(buf) + "]:" + std::to_string(port) : std::string(buf) + ":" + std::to_string(port);
}

uint32_t sum_words(std::span<const uint8_t> b, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += get16(b, i);
  if (b.size() % 2) sum += static_cast<uint32_t>(b.back()) << 8;
  return sum;
}

uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// One IPv4 or IPv6 UDP packet with its checksums, as a client in the tunnel sends it.
Bytes udp_packet(const Addr& src, uint16_t sport, const Addr& dst, uint16_t dport, std::span<const uint8_t> data) {
  const size_t alen = src.v6 ? 16 : 4;
  Bytes udp;
  put16(udp, sport);
  put16(udp, dport);
  put16(udp, static_cast<uint16_t>(8 + data.size()));
  put16(udp, 0);
  udp.insert(udp.end(), data.begin(), data.end());
  uint32_t sum = sum_words({src.bytes.data(), alen});
  sum = sum_words({dst.bytes.data(), alen}, sum) + 17 + static_cast<uint32_t>(udp.size());
  uint16_t check = static_cast<uint16_t>(~fold(sum_words(udp, sum)));
  if (check == 0) check = 0xFFFF;
  udp[6] = static_cast<uint8_t>(check >> 8);
  udp[7] = static_cast<uint8_t>(check);

  const size_t header = src.v6 ? 40 : 20;
  Bytes ip(header + udp.size(), 0);
  if (!src.v6) {
    ip[0] = 0x45;
    ip[2] = static_cast<uint8_t>(ip.size() >> 8);
    ip[3] = static_cast<uint8_t>(ip.size());
    ip[6] = 0x40;  // don't fragment
    ip[8] = 64;
    ip[9] = 17;
    std::memcpy(&ip[12], src.bytes.data(), 4);
    std::memcpy(&ip[16], dst.bytes.data(), 4);
    const uint16_t hsum = static_cast<uint16_t>(~fold(sum_words({ip.data(), 20})));
    ip[10] = static_cast<uint8_t>(hsum >> 8);
    ip[11] = static_cast<uint8_t>(hsum);
  } else {
    ip[0] = 0x60;
    ip[4] = static_cast<uint8_t>(udp.size() >> 8);
    ip[5] = static_cast<uint8_t>(udp.size());
    ip[6] = 17;
    ip[7] = 64;
    std::memcpy(&ip[8], src.bytes.data(), 16);
    std::memcpy(&ip[24], dst.bytes.data(), 16);
  }
  std::memcpy(&ip[header], udp.data(), udp.size());
  return ip;
}

struct ReadPacket {
  Addr src, dst;
  uint16_t sport = 0, dport = 0;
  Bytes payload;
};

std::optional<ReadPacket> read_udp_packet(std::span<const uint8_t> p) {
  ReadPacket r;
  size_t header;
  if (p.size() >= 20 && p[0] >> 4 == 4 && p[9] == 17) {
    header = (p[0] & 0x0F) * 4u;
    std::copy(p.begin() + 12, p.begin() + 16, r.src.bytes.begin());
    std::copy(p.begin() + 16, p.begin() + 20, r.dst.bytes.begin());
  } else if (p.size() >= 40 && p[0] >> 4 == 6 && p[6] == 17) {
    header = 40;
    r.src.v6 = r.dst.v6 = true;
    std::copy(p.begin() + 8, p.begin() + 24, r.src.bytes.begin());
    std::copy(p.begin() + 24, p.begin() + 40, r.dst.bytes.begin());
  } else {
    return std::nullopt;
  }
  if (p.size() < header + 8) return std::nullopt;
  r.sport = get16(p, header);
  r.dport = get16(p, header + 2);
  r.payload.assign(p.begin() + header + 8, p.end());
  return r;
}

// ---- The embedded resolver ------------------------------------------------------------------

// Answers A and AAAA questions with addresses from the documentation ranges (192.0.2.0/24,
// 2001:db8::/32), the same address for the same name; other types get an empty NOERROR.
class LoopbackResponder {
 public:
  LoopbackResponder() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never reachable from outside this machine
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      std::perror("norvale_query: embedded resolver");
      std::exit(1);
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackResponder() {
    const char b = 1;
    (void)!::write(stop_[1], &b, 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static Bytes answer(std::span<const uint8_t> query) {
    auto q = read_question(query);
    if (!q) return {};
    uint32_t h = 2166136261u;
    for (char c : q->first) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
    const uint8_t host = static_cast<uint8_t>(h % 254 + 1);
    const size_t question_end = *skip_name(query, 12) + 4;
    Bytes r(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(question_end));
    r[2] = static_cast<uint8_t>(0x80 | (query[2] & 0x01));  // a response, RD echoed
    r[3] = 0x80;                                           // recursion available, NOERROR
    r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
    Bytes rdata;
    if (q->second == kTypeA) rdata = {192, 0, 2, host};
    if (q->second == kTypeAaaa) rdata = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, host};
    if (!rdata.empty()) {
      r[7] = 1;
      put16(r, 0xC00C);
      put16(r, q->second);
      put16(r, 1);
      put16(r, 0);
      put16(r, 300);
      put16(r, static_cast<uint16_t>(rdata.size()));
      r.insert(r.end(), rdata.begin(), rdata.end());
    }
    return r;
  }

  void run() {
    Bytes buf(65'535);
    while (true) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents) return;
      sockaddr_storage peer{};
      socklen_t plen = sizeof peer;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &plen);
      if (n <= 0) continue;
      const Bytes reply = answer({buf.data(), static_cast<size_t>(n)});
      if (!reply.empty()) ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), plen);
    }
  }

  int fd_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
};

// ---- The host's callbacks -------------------------------------------------------------------

const char* state_name(norvale::ProtectionState s) {
  switch (s) {
    case norvale::ProtectionState::Protected: return "Protected";
    case norvale::ProtectionState::PortalPassthrough: return "PortalPassthrough";
    case norvale::ProtectionState::FailOpen: return "FailOpen";
    case norvale::ProtectionState::Disabled: return "Disabled";
    case norvale::ProtectionState::NoInternet: return "NoInternet";
    case norvale::ProtectionState::AwaitingSetup: return "AwaitingSetup";
  }
  return "?";
}

class Host final : public norvale::ShellDelegate {
 public:
  explicit Host(bool verbose) : verbose_(verbose) {}

  // The next packet the core wrote, waiting at most `ms`.
  std::optional<Bytes> next_packet(int ms) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !packets_.empty(); })) return std::nullopt;
    Bytes p = std::move(packets_.front());
    packets_.pop_front();
    return p;
  }
  std::optional<norvale::ProtectionState> state() const {
    std::lock_guard lock(mu_);
    return state_;
  }

  void write_packet(const Bytes& packet) override {
    {
      std::lock_guard lock(mu_);
      packets_.push_back(packet);
    }
    cv_.notify_all();
  }
  void apply_state(norvale::ProtectionState s) override {
    std::lock_guard lock(mu_);
    state_ = s;
    if (verbose_) std::fprintf(stderr, "[state] %s\n", state_name(s));
  }
  void emit_event(const norvale::TelemetryEvent& e) override {
    if (verbose_) std::fprintf(stderr, "[event] %s: %s\n", e.key.c_str(), e.message.c_str());
  }
  // Nothing is kept across runs and no keystore exists here: the refusals.
  bool protect_socket(int32_t) override { return false; }
  Bytes sign_tls(const Bytes&, norvale::SigScheme) override { return {}; }
  void request_revalidation(const std::string&) override {}
  void rebuild_tun() override {}
  void restart_service() override {}
  void persist(const std::string&, const Bytes&) override {}
  std::optional<Bytes> load(const std::string&) override { return std::nullopt; }
  Bytes generate_keypair() override { return {}; }
  bool install_identity(const Bytes&) override { return false; }
  bool delete_identity() override { return false; }

 private:
  const bool verbose_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> packets_;
  std::optional<norvale::ProtectionState> state_;
};

// The question types a user may name; any other type is given by its number.
constexpr std::pair<const char*, uint16_t> kTypeNames[] = {
    {"A", kTypeA}, {"NS", 2},   {"CNAME", 5}, {"SOA", 6},   {"PTR", 12},
    {"MX", 15},    {"TXT", 16}, {"AAAA", kTypeAaaa}, {"SRV", 33}, {"HTTPS", 65}};

std::optional<uint16_t> parse_type(const std::string& t) {
  for (const auto& [name, value] : kTypeNames) {
    if (strcasecmp(t.c_str(), name) == 0) return value;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(t.c_str(), &end, 10);
  if (t.empty() || t[0] < '0' || t[0] > '9' || *end != '\0' || errno != 0 || v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::string type_name(uint16_t qtype) {
  for (const auto& [name, value] : kTypeNames) {
    if (value == qtype) return name;
  }
  return "TYPE" + std::to_string(qtype);
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether the core will take `text` as a resolver: an IP address, optionally with a port
// ("192.0.2.53", "192.0.2.53:5353", "2001:db8::53", "[2001:db8::53]:5353"). The core resolves
// no names, so a host name would leave it without any resolver.
bool is_server_address(std::string_view text) {
  auto ip = [](std::string_view t, int family) {
    unsigned char buf[16];
    return t.size() < INET6_ADDRSTRLEN && inet_pton(family, std::string(t).c_str(), buf) == 1;
  };
  auto port = [](std::string_view t) { return all_digits(t) && t.size() <= 5 && std::stoul(std::string(t)) <= 65535; };
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || !ip(text.substr(1, close - 1), AF_INET6)) return false;
    const std::string_view rest = text.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && port(rest.substr(1)));
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return ip(text, AF_INET);
  if (text.find(':', colon + 1) != std::string_view::npos) return ip(text, AF_INET6);
  return ip(text.substr(0, colon), AF_INET) && port(text.substr(colon + 1));
}

// A complaint about the command line, then the usage.
int bad_usage(const std::string& complaint);

int usage(FILE* out) {
  std::fprintf(out,
               "usage: norvale_query [--server ADDR]... [--type TYPE] [--ipv6] [--verbose] NAME...\n"
               "  Sends one tunnel DNS query packet per NAME through the Norvale core and prints each reply.\n"
               "  --server ADDR  plain DNS resolver for the core (\"1.2.3.4\", \"1.2.3.4:53\", \"[::1]:5353\");\n"
               "                 by default a resolver inside this program on 127.0.0.1 answers\n"
               "  --type TYPE    question type: A (default), AAAA, CNAME, HTTPS, MX, NS, PTR, SOA, SRV,\n"
               "                 TXT or a number\n"
               "  --ipv6         send the tunnel packets over IPv6 (to fd00::ff:fe) instead of IPv4\n"
               "  --verbose      also print the core's state changes and events\n");
  return out == stdout ? 0 : 2;
}

int bad_usage(const std::string& complaint) {
  std::fprintf(stderr, "norvale_query: %s\n", complaint.c_str());
  return usage(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> servers, names;
  uint16_t qtype = kTypeA;
  bool ipv6 = false, verbose = false;
  // Results and --verbose lines (on stderr) appear in the order they happen, also in a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") return usage(stdout);
    if ((arg == "--server" || arg == "--type") && i + 1 >= argc) return bad_usage(arg + " needs a value");
    if (arg == "--server") {
      const std::string server = argv[++i];
      if (!is_server_address(server)) {
        return bad_usage("--server " + server + ": not an IP address (with an optional port); names are not resolved");
      }
      servers.push_back(server);
    } else if (arg == "--type") {
      const std::string t = argv[++i];
      auto parsed = parse_type(t);
      if (!parsed) return bad_usage("--type " + t + ": not a known type name or a number from 1 to 65535");
      qtype = *parsed;
    } else if (arg == "--ipv6") {
      ipv6 = true;
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return bad_usage("unknown option " + arg);
    } else {
      names.push_back(arg);
    }
  }
  if (names.empty()) return bad_usage("no NAME to look up");

  std::optional<LoopbackResponder> responder;
  if (servers.empty()) {
    responder.emplace();
    servers.push_back(responder->address());
    std::printf("resolver: %s (embedded, loopback only)\n", servers.back().c_str());
  } else {
    for (const auto& s : servers) std::printf("resolver: %s\n", s.c_str());
  }

  auto host = std::make_shared<Host>(verbose);
  norvale::CoreConfig config;
  config.anycast_servers = servers;
  norvale::CoreSettings settings;
  // Plain fall-through goes to the chosen resolvers too, never anywhere else.
  settings.public_resolvers = servers;
  norvale::Core core(config, host, settings);

  const Addr client = parse_addr(ipv6 ? "fd00::2" : "10.0.0.2");
  const Addr tunnel_dns = parse_addr(ipv6 ? "fd00::ff:fe" : "10.255.255.254");
  int failures = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const uint16_t id = static_cast<uint16_t>(0x4e00 + i);
    const uint16_t port = static_cast<uint16_t>(50000 + i % 10000);
    auto query = build_query(id, names[i], qtype);
    if (!query) {
      std::printf("%s: not a valid DNS name\n", names[i].c_str());
      ++failures;
      continue;
    }
    const auto start = Clock::now();
    core.submit_packet(udp_packet(client, port, tunnel_dns, 53, *query));
    std::optional<ReadPacket> reply;
    while (!reply) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      auto packet = host->next_packet(static_cast<int>(std::max<long>(0, kReplyWaitMs - waited)));
      if (!packet) break;
      reply = read_udp_packet(*packet);
      if (reply && (reply->dport != port || reply->payload.size() < 2 || get16(reply->payload, 0) != id)) reply.reset();
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (!reply) {
      std::printf("%s: no reply within %d ms\n", names[i].c_str(), kReplyWaitMs);
      ++failures;
      continue;
    }
    const std::string text = describe_reply(reply->payload);
    std::printf("%s %s: %s\n", names[i].c_str(), type_name(qtype).c_str(), text.c_str());
    std::printf("  reply packet %s -> %s, %zu bytes of DNS, %lld ms\n", endpoint_text(reply->src, reply->sport).c_str(),
                endpoint_text(reply->dst, reply->dport).c_str(), reply->payload.size(), static_cast<long long>(ms));
    if (text.rfind("NOERROR", 0) != 0) ++failures;
  }
  auto state = host->state();
  std::printf("protection state: %s\n", state ? state_name(*state) : "(not reported)");
  core.shutdown();
  return failures == 0 ? 0 : 1;
}
