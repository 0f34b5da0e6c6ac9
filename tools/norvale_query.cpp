// norvale_query: a host for the Norvale core, as a packet-tunnel host would be, reaching the core
// only through its C interface (norvale/norvale.h, libnorvale.so). It creates a core whose
// resolvers are the servers given with --server (by default a DNS responder embedded in this
// program, bound to 127.0.0.1 only), reports one network path whose resolvers are those same
// servers, hands the core one tunnel DNS query packet per name and prints what each reply
// really is, the time it took and which transports answered. With --ca it pins roots, so the
// encrypted transports (DNS over QUIC and DNS over HTTPS) can run; with --cert and --key it
// answers the core's signing requests with that key, as a host's key store would. SIGINT and
// SIGTERM shut the core down (pending queries are answered, persisted values are written).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "norvale/norvale.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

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

// A name as it appears in a message: printable ASCII as is, any other byte as \xNN, so a tab or
// a stray control byte shows.
std::string shown(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b != 0x7F) {
      out.push_back(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
  }
  return out;
}

// What keeps a command-line NAME from being asked, or nothing when it can be: an ASCII host
// name (letters, digits, '-' and '_'; labels of 1 to 63 characters; at most 253 in all without
// the final dot), or "." for the root. Bytes such as a space or '/' would go out as they are and
// ask a question nobody meant.
std::optional<std::string> name_problem(std::string_view name) {
  if (name.empty()) return "empty (\".\" asks for the root)";
  if (name == ".") return std::nullopt;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) return "not ASCII: give an internationalised name in its xn-- form";
  }
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_' || c == '.';
    if (!allowed) {
      return "'" + shown(std::string_view(&c, 1)) + "' is not allowed in a name (letters, digits, '-' and '_' only)";
    }
  }
  std::string_view rest = name;
  if (rest.back() == '.') rest.remove_suffix(1);
  if (rest.size() > 253) return std::to_string(rest.size()) + " characters, more than 253";
  while (true) {
    const size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (label.empty()) return "an empty label";
    if (label.size() > 63) return "a label of " + std::to_string(label.size()) + " characters, more than 63";
    if (dot == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(dot + 1);
  }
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
  return rcode < 6 ? kNames[rcode] : nullptr;
}

std::string rcode_text(unsigned rcode) {
  const char* name = rcode_name(rcode);
  return name ? name : "RCODE" + std::to_string(rcode);
}

// What a reply really is, and whether it is a complete NOERROR answer to the question asked.
struct ReplyText {
  std::string text;
  bool ok = false;
};

// "NOERROR 192.0.2.1 2001:db8::1 (ttl 300)", "NXDOMAIN", "truncated reply (TC set, rcode
// NOERROR)", "malformed reply: …". Only a complete, untruncated NOERROR reply to the question
// asked starts with "NOERROR".
ReplyText describe_reply(std::span<const uint8_t> m, const std::pair<std::string, uint16_t>& asked) {
  auto malformed = [](const std::string& why) { return ReplyText{"malformed reply: " + why, false}; };
  if (m.size() < 12) return malformed("shorter than a DNS header (" + std::to_string(m.size()) + " bytes)");
  if ((m[2] & 0x80) == 0) return malformed("not a response (QR clear)");
  const uint16_t qdcount = get16(m, 4);
  size_t at = 12;
  for (uint16_t i = 0; i < qdcount; ++i) {
    auto end = skip_name(m, at);
    if (!end || *end + 4 > m.size()) return malformed("question section runs past the end");
    at = *end + 4;
  }
  if (qdcount == 1) {
    auto question = read_question(m);
    if (!question || *question != asked) return malformed("it answers another question");
  }
  std::string addresses;
  std::optional<uint32_t> ttl;
  const uint16_t ancount = get16(m, 6);
  const uint32_t records = static_cast<uint32_t>(ancount) + get16(m, 8) + get16(m, 10);
  for (uint32_t i = 0; i < records; ++i) {
    auto end = skip_name(m, at);
    if (!end || *end + 10 > m.size()) return malformed("record " + std::to_string(i + 1) + " runs past the end");
    const uint16_t type = get16(m, *end);
    const uint32_t record_ttl = static_cast<uint32_t>(get16(m, *end + 4)) << 16 | get16(m, *end + 6);
    const uint16_t rdlen = get16(m, *end + 8);
    const size_t rdata = *end + 10;
    if (rdata + rdlen > m.size()) return malformed("record " + std::to_string(i + 1) + " runs past the end");
    char buf[INET6_ADDRSTRLEN] = {};
    if (i < ancount && type == kTypeA && rdlen == 4) inet_ntop(AF_INET, &m[rdata], buf, sizeof buf);
    if (i < ancount && type == kTypeAaaa && rdlen == 16) inet_ntop(AF_INET6, &m[rdata], buf, sizeof buf);
    if (buf[0]) {
      addresses += ' ';
      addresses += buf;
      ttl = ttl ? std::min(*ttl, record_ttl) : record_ttl;
    }
    at = rdata + rdlen;
  }
  const unsigned rcode = m[3] & 0x0F;
  if (m[2] & 0x02) return {"truncated reply (TC set, rcode " + rcode_text(rcode) + ")", false};
  if (rcode != 0) return {rcode_text(rcode), false};
  if (addresses.empty()) return {"NOERROR, " + std::to_string(ancount) + " answer records, no address", true};
  return {"NOERROR" + addresses + " (ttl " + std::to_string(*ttl) + ")", true};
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


// ---- Credentials ----------------------------------------------------------------------------

// A bad command line or input file: one line on stderr, then a non-zero exit.
struct Refusal {
  std::string text;
};

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Refusal{path + ": cannot read: " + std::strerror(errno)};
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) throw Refusal{path + ": cannot read: " + std::strerror(errno)};
  const std::string s = content.str();
  return Bytes(s.begin(), s.end());
}

gnutls_datum_t datum(const Bytes& b) {
  return {const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}

// Every certificate of a PEM file, as DER.
std::vector<Bytes> read_pem_certificates(const std::string& path) {
  const Bytes pem = read_file(path);
  const gnutls_datum_t data = datum(pem);
  gnutls_x509_crt_t* list = nullptr;
  unsigned count = 0;
  if (gnutls_x509_crt_list_import2(&list, &count, &data, GNUTLS_X509_FMT_PEM, 0) < 0 || count == 0) {
    throw Refusal{path + ": no PEM certificate in it"};
  }
  std::vector<Bytes> out;
  for (unsigned i = 0; i < count; ++i) {
    gnutls_datum_t der{};
    if (gnutls_x509_crt_export2(list[i], GNUTLS_X509_FMT_DER, &der) >= 0) {
      out.emplace_back(der.data, der.data + der.size);
      gnutls_free(der.data);
    }
    gnutls_x509_crt_deinit(list[i]);
  }
  gnutls_free(list);
  if (out.size() != count) throw Refusal{path + ": a certificate in it cannot be read"};
  return out;
}

// The SHA-256 key id of a public key, or empty.
Bytes key_id(gnutls_pubkey_t key) {
  Bytes id(64);
  size_t size = id.size();
  if (gnutls_pubkey_get_key_id(key, GNUTLS_KEYID_USE_SHA256, id.data(), &size) < 0) return {};
  id.resize(size);
  return id;
}

// The private key of a PEM file, checked against the client certificate it goes with.
gnutls_privkey_t read_matching_key(const std::string& key_path, const Bytes& cert_der, const std::string& cert_path) {
  const Bytes pem = read_file(key_path);
  const gnutls_datum_t data = datum(pem);
  gnutls_privkey_t key = nullptr;
  gnutls_privkey_init(&key);
  if (gnutls_privkey_import_x509_raw(key, &data, GNUTLS_X509_FMT_PEM, nullptr, 0) < 0) {
    gnutls_privkey_deinit(key);
    throw Refusal{key_path + ": no unencrypted PEM private key in it"};
  }
  gnutls_x509_crt_t crt = nullptr;
  gnutls_pubkey_t from_cert = nullptr, from_key = nullptr;
  gnutls_x509_crt_init(&crt);
  gnutls_pubkey_init(&from_cert);
  gnutls_pubkey_init(&from_key);
  const gnutls_datum_t der = datum(cert_der);
  Bytes cert_id, own_id;
  if (gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER) >= 0 && gnutls_pubkey_import_x509(from_cert, crt, 0) >= 0) {
    cert_id = key_id(from_cert);
  }
  if (gnutls_pubkey_import_privkey(from_key, key, 0, 0) >= 0) own_id = key_id(from_key);
  gnutls_pubkey_deinit(from_key);
  gnutls_pubkey_deinit(from_cert);
  gnutls_x509_crt_deinit(crt);
  if (cert_id.empty() || cert_id != own_id) {
    gnutls_privkey_deinit(key);
    throw Refusal{key_path + ": the key does not match the certificate in " + cert_path};
  }
  return key;
}

std::string base64(std::span<const uint8_t> in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    const uint32_t n = static_cast<uint32_t>(in[i]) << 16 | (i + 1 < in.size() ? in[i + 1] << 8 : 0) |
                       (i + 2 < in.size() ? in[i + 2] : 0);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += i + 1 < in.size() ? kAlphabet[n >> 6 & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// ---- The host's callbacks -------------------------------------------------------------------

const char* state_name(uint8_t s) {
  static const char* const kNames[] = {"Protected", "PortalPassthrough", "FailOpen",
                                       "Disabled",  "NoInternet",        "AwaitingSetup"};
  return s < 6 ? kNames[s] : "?";
}

gnutls_sign_algorithm_t sign_algorithm(uint32_t scheme) {
  switch (scheme) {
    case NORVALE_CORE_SIG_RSA_PSS_SHA256: return GNUTLS_SIGN_RSA_PSS_RSAE_SHA256;
    case NORVALE_CORE_SIG_RSA_PSS_SHA384: return GNUTLS_SIGN_RSA_PSS_RSAE_SHA384;
    case NORVALE_CORE_SIG_ECDSA_P256_SHA256: return GNUTLS_SIGN_ECDSA_SECP256R1_SHA256;
    case NORVALE_CORE_SIG_ECDSA_P384_SHA384: return GNUTLS_SIGN_ECDSA_SECP384R1_SHA384;
    case NORVALE_CORE_SIG_ED25519: return GNUTLS_SIGN_EDDSA_ED25519;
    case NORVALE_CORE_SIG_PKCS1_SHA256: return GNUTLS_SIGN_RSA_SHA256;
    default: return GNUTLS_SIGN_UNKNOWN;
  }
}

// Keys of persisted values are the core's own ("p95.doq"); anything that could name another
// file than one inside the folder is refused all the same.
bool plain_file_name(const char* key) {
  const std::string_view k(key);
  return !k.empty() && k[0] != '.' &&
         k.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
             std::string_view::npos;
}

struct Host {
  bool verbose = false;
  std::string persist_dir;          // empty: nothing is kept between runs
  gnutls_privkey_t key = nullptr;   // signs for the core; none: every signing is refused

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Bytes> packets;
  std::map<std::string, uint64_t> counters;  // summed over every "health.counters" event
  std::map<std::string, std::string> tls_unavailable;  // by ALPN ("doq", "h2"): the core's reason
  bool certificate_refused = false;           // an encrypted resolver's certificate was not trusted
  int signal = 0;                            // SIGINT or SIGTERM once one came

  // Waits at most `ms` for a packet or a signal; the packet, if one came.
  std::optional<Bytes> next_packet(int ms) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !packets.empty() || signal != 0; });
    if (packets.empty()) return std::nullopt;
    Bytes p = std::move(packets.front());
    packets.pop_front();
    return p;
  }
  int signalled() {
    std::lock_guard lock(mu);
    return signal;
  }
};

Host& host_of(void* user_data) { return *static_cast<Host*>(user_data); }

void on_write_packet(void* user_data, const uint8_t* packet, size_t len) {
  Host& h = host_of(user_data);
  {
    std::lock_guard lock(h.mu);
    h.packets.emplace_back(packet, packet + len);
  }
  h.cv.notify_all();
}

int32_t on_sign_tls(void* user_data, const uint8_t* message, size_t message_len, uint32_t scheme, uint8_t* signature,
                    size_t signature_cap, size_t* signature_len) {
  Host& h = host_of(user_data);
  if (h.key == nullptr) return 1;
  const gnutls_datum_t data{const_cast<unsigned char*>(message), static_cast<unsigned>(message_len)};
  gnutls_datum_t sig{};
  if (gnutls_privkey_sign_data2(h.key, sign_algorithm(scheme), 0, &data, &sig) < 0) return 1;
  const bool fits = sig.size <= signature_cap;
  if (fits) {
    std::memcpy(signature, sig.data, sig.size);
    *signature_len = sig.size;
  }
  gnutls_free(sig.data);
  return fits ? 0 : 1;
}

void on_request_revalidation(void* user_data, const char* reason) {
  if (host_of(user_data).verbose) std::fprintf(stderr, "[revalidate] network %s\n", reason);
}

void on_rebuild_tun(void* user_data) {
  if (host_of(user_data).verbose) std::fprintf(stderr, "[repair] rebuild the tunnel (nothing to rebuild here)\n");
}

void on_restart_service(void* user_data) {
  if (host_of(user_data).verbose) std::fprintf(stderr, "[repair] restart the service (nothing to restart here)\n");
}

void on_apply_state(void* user_data, uint8_t state) {
  if (host_of(user_data).verbose) std::fprintf(stderr, "[state] %s\n", state_name(state));
}

void on_emit_event(void* user_data, const char* event_json) {
  Host& h = host_of(user_data);
  const json event = json::parse(event_json, nullptr, false);
  if (!event.is_object()) return;
  const std::string kind = event.value("kind", "");
  const json payload = event.value("payload", json::object());
  const std::string message = payload.is_object() ? payload.value("message", "") : "";
  if (kind == "transport.tls_config_unavailable") {
    // "doq transport unavailable: no CA roots configured (…)"
    const size_t space = message.find(' ');
    const size_t colon = message.find(": ");
    std::lock_guard lock(h.mu);
    h.tls_unavailable[message.substr(0, space)] = colon == std::string::npos ? message : message.substr(colon + 2);
  }
  if (kind == "tls_interception") {
    std::lock_guard lock(h.mu);
    h.certificate_refused = true;
  }
  if (kind == "health.counters") {
    std::lock_guard lock(h.mu);
    std::istringstream items(message);
    for (std::string item; items >> item;) {
      const size_t eq = item.rfind('=');
      if (eq != std::string::npos) h.counters[item.substr(0, eq)] += std::strtoull(item.c_str() + eq + 1, nullptr, 10);
    }
  }
  if (h.verbose) {
    const uint64_t suppressed = payload.is_object() ? payload.value("suppressed", uint64_t{0}) : 0;
    std::fprintf(stderr, "[event] %s: %s", kind.c_str(), message.c_str());
    if (suppressed) std::fprintf(stderr, " (%llu more suppressed)", static_cast<unsigned long long>(suppressed));
    std::fprintf(stderr, "\n");
  }
}

void on_persist(void* user_data, const char* key, const uint8_t* value, size_t value_len) {
  Host& h = host_of(user_data);
  if (h.persist_dir.empty() || !plain_file_name(key)) return;
  // Written aside, then moved into place: a reader never sees half a value.
  const std::string path = h.persist_dir + "/" + key;
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(value), static_cast<std::streamsize>(value_len));
    if (!out) {
      std::fprintf(stderr, "norvale_query: cannot write %s\n", temp.c_str());
      return;
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) std::fprintf(stderr, "norvale_query: cannot write %s\n", path.c_str());
}

int32_t on_load(void* user_data, const char* key, uint8_t* buffer, size_t capacity, size_t* length) {
  Host& h = host_of(user_data);
  if (h.persist_dir.empty() || !plain_file_name(key)) return 1;
  std::ifstream in(h.persist_dir + "/" + key, std::ios::binary);
  if (!in) return 1;
  const std::string value((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  *length = value.size();
  if (value.size() > capacity) return 2;
  std::memcpy(buffer, value.data(), value.size());
  return 0;
}

// SIGINT and SIGTERM are blocked in every thread and taken here, so that the main thread shuts
// the core down itself (never from a signal handler). The watcher writes to the Host, so it is
// stopped and joined before the Host goes away; a signal that comes after that stays blocked and
// is dropped at exit.
class SignalWatcher {
 public:
  SignalWatcher(Host& host, const sigset_t& signals) : host_(host) {
    signal_fd_ = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (signal_fd_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      std::perror("norvale_query: signal watcher");
      std::exit(1);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~SignalWatcher() {
    stop();
    ::close(signal_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // From here on no signal is taken; once it returns the watcher touches nothing.
  void stop() {
    if (!thread_.joinable()) return;
    const char b = 1;
    (void)!::write(stop_[1], &b, 1);
    thread_.join();
  }

 private:
  void run() {
    while (true) {
      pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      signalfd_siginfo info{};
      if (::read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      {
        std::lock_guard lock(host_.mu);
        if (host_.signal == 0) host_.signal = static_cast<int>(info.ssi_signo);
      }
      host_.cv.notify_all();
    }
  }

  Host& host_;
  int signal_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// ---- The command line -----------------------------------------------------------------------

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

bool is_ip(std::string_view t, int family) {
  unsigned char buf[16];
  return t.size() < INET6_ADDRSTRLEN && inet_pton(family, std::string(t).c_str(), buf) == 1;
}

// The address part of a server text, as a URI host ("192.0.2.53", "[2001:db8::53]"), or
// nothing when the text is not an IP address with an optional port ("192.0.2.53:853",
// "2001:db8::53", "[2001:db8::53]:853"). The core resolves no names, so a host name would leave
// it without any resolver.
std::optional<std::string> server_host(std::string_view text) {
  auto port = [](std::string_view t) {
    if (!all_digits(t) || t.size() > 5) return false;
    const unsigned long value = std::stoul(std::string(t));
    return value >= 1 && value <= 65535;
  };
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || !is_ip(text.substr(1, close - 1), AF_INET6)) return std::nullopt;
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && port(rest.substr(1)))) return std::nullopt;
    return std::string(text.substr(0, close + 1));
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    if (!is_ip(text, AF_INET)) return std::nullopt;
    return std::string(text);
  }
  if (text.find(':', colon + 1) != std::string_view::npos) {
    if (!is_ip(text, AF_INET6)) return std::nullopt;
    return "[" + std::string(text) + "]";
  }
  if (!is_ip(text.substr(0, colon), AF_INET) || !port(text.substr(colon + 1))) return std::nullopt;
  return std::string(text.substr(0, colon));
}

// What is wrong with the port of a server text whose address is an IP address but whose port
// cannot be asked ("192.0.2.53:0", "[2001:db8::53]:"), or nothing.
std::optional<std::string> server_port_problem(std::string_view text) {
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || !is_ip(text.substr(1, close - 1), AF_INET6)) return std::nullopt;
    if (close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    port = text.substr(close + 2);
  } else {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    if (!is_ip(text.substr(0, colon), AF_INET)) return std::nullopt;
    port = text.substr(colon + 1);
  }
  if (port.empty()) return "no port after the ':'";
  if (!all_digits(port)) return std::nullopt;
  return "port " + std::string(port) + " is not one from 1 to 65535";
}

void usage(FILE* out) {
  std::fprintf(
      out,
      "usage: norvale_query [OPTION]... NAME...\n"
      "  Runs the Norvale core through its C interface: sends one tunnel DNS query packet per NAME\n"
      "  and prints what each reply is (rcode, address records, the TC flag, or a malformed reply),\n"
      "  the time it took, and how many answers each transport gave (from the core's counters).\n"
      "  NAME is an ASCII host name: letters, digits, '-' and '_', labels of 1 to 63 characters, at\n"
      "  most 253 in all (a final dot allowed); \".\" asks for the root. Any other NAME is refused;\n"
      "  an internationalised name is not converted: give it in its ASCII (xn--) form.\n"
      "  --server ADDR        a resolver of the core, repeatable: \"192.0.2.53\", \"192.0.2.53:8853\",\n"
      "                       \"2001:db8::53\" or \"[2001:db8::53]:8853\". Without a port the core asks\n"
      "                       DNS over QUIC (UDP) and DNS over HTTPS (TCP) on 443 and plain DNS on 53;\n"
      "                       a port given is used for all three. The same servers are reported to the\n"
      "                       core as the network's own resolvers. Without --server a resolver inside\n"
      "                       this program answers on 127.0.0.1 (plain DNS only).\n"
      "  --ca FILE            PEM file of root certificates the encrypted transports accept, repeatable;\n"
      "                       without it they stay unavailable and answers come over plain DNS\n"
      "  --cert FILE          PEM client certificate presented to the encrypted resolvers\n"
      "  --key FILE           its PEM private key (unencrypted); this program signs with it when the\n"
      "                       core asks, as a host's key store would; must match --cert\n"
      "  --discovery-domain NAME\n"
      "                       the :authority of DNS over HTTPS requests (default: the first server's\n"
      "                       address)\n"
      "  --persist DIR        keep what the core persists in DIR between runs (default: nothing kept)\n"
      "  --type TYPE          question type: A (default), AAAA, CNAME, HTTPS, MX, NS, PTR, SOA, SRV,\n"
      "                       TXT or a number\n"
      "  --ipv6               send the tunnel packets over IPv6 (to fd00::ff:fe) instead of IPv4\n"
      "  --verbose            also print the core's state changes and events (on stderr)\n"
      "  -h, --help           this text\n"
      "  SIGINT or SIGTERM shuts the core down: pending queries are answered, persisted values written.\n"
      "  Exit status: 0 when every name got a complete NOERROR reply, 1 otherwise, 2 for bad input\n"
      "  (refused before the core starts, with one line on standard error), 128 + the signal's number\n"
      "  after SIGINT or SIGTERM. A signal that comes once the core has shut down at the end of the run\n"
      "  leaves the status at 0 or 1.\n");
}

struct Options {
  std::vector<std::string> servers, names, ca_files;
  std::string cert_file, key_file, discovery_domain, persist_dir;
  uint16_t qtype = kTypeA;
  bool ipv6 = false, verbose = false, help = false;
};

Options parse_options(int argc, char** argv) {
  Options o;
  static const std::vector<std::string> kWithValue = {"--server", "--ca",      "--cert", "--key",
                                                      "--type",   "--persist", "--discovery-domain"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      o.help = true;
      return o;
    }
    const bool takes_value = std::find(kWithValue.begin(), kWithValue.end(), arg) != kWithValue.end();
    if (takes_value && i + 1 >= argc) throw Refusal{arg + " needs a value"};
    if (arg == "--server") {
      const std::string server = argv[++i];
      if (!server_host(server)) {
        if (auto problem = server_port_problem(server)) throw Refusal{"--server " + server + ": " + *problem};
        throw Refusal{"--server " + server + ": not an IP address (with an optional port); names are not resolved"};
      }
      o.servers.push_back(server);
    } else if (arg == "--ca") {
      // An empty path is no file: read, it fails without naming the option; as --cert and --key,
      // it would pass for no client certificate at all.
      o.ca_files.push_back(argv[++i]);
      if (o.ca_files.back().empty()) throw Refusal{"--ca needs a file"};
    } else if (arg == "--cert") {
      o.cert_file = argv[++i];
      if (o.cert_file.empty()) throw Refusal{"--cert needs a file"};
    } else if (arg == "--key") {
      o.key_file = argv[++i];
      if (o.key_file.empty()) throw Refusal{"--key needs a file"};
    } else if (arg == "--discovery-domain") {
      o.discovery_domain = argv[++i];
      if (o.discovery_domain.empty()) throw Refusal{"--discovery-domain needs a name"};
    } else if (arg == "--persist") {
      o.persist_dir = argv[++i];
      if (o.persist_dir.empty()) throw Refusal{"--persist needs a folder"};
    } else if (arg == "--type") {
      const std::string t = argv[++i];
      auto parsed = parse_type(t);
      if (!parsed) throw Refusal{"--type " + t + ": not a known type name or a number from 1 to 65535"};
      o.qtype = *parsed;
    } else if (arg == "--ipv6") {
      o.ipv6 = true;
    } else if (arg == "--verbose") {
      o.verbose = true;
    } else if (!arg.empty() && arg[0] == '-') {
      throw Refusal{"unknown option " + arg};
    } else {
      if (auto problem = name_problem(arg)) throw Refusal{"name \"" + shown(arg) + "\": " + *problem};
      o.names.push_back(arg);
    }
  }
  if (o.names.empty()) throw Refusal{"no NAME to look up"};
  if (o.cert_file.empty() != o.key_file.empty()) throw Refusal{"--cert and --key go together"};
  return o;
}

void prepare_persist_dir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw Refusal{"--persist " + dir + ": cannot create it: " + std::strerror(errno)};
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw Refusal{"--persist " + dir + ": not a folder"};
}

std::string counter_summary(const std::map<std::string, uint64_t>& counters) {
  auto count = [&](const char* name) {
    auto it = counters.find(name);
    return std::to_string(it == counters.end() ? 0 : it->second);
  };
  return "answers by transport: doq=" + count("answered.doq") + " doh=" + count("answered.doh") +
         " udp=" + count("answered.udp") + "; from the cache: " + count("cache_fresh") +
         "; synthesised SERVFAIL: " + count("servfail_synth");
}

// Why names got SERVFAIL or no reply, from what the core reported through its interface (its
// counters and events): the resolvers, then what each transport did over the run. One line.
std::string failure_reason(const Host& host, const Options& o, const std::vector<std::string>& servers) {
  auto count = [&](const std::string& name) {
    auto it = host.counters.find(name);
    return it == host.counters.end() ? uint64_t{0} : it->second;
  };
  std::string line = std::string(servers.size() == 1 ? "resolver " : "resolvers ");
  for (size_t i = 0; i < servers.size(); ++i) line += (i ? ", " : "") + servers[i];
  const std::pair<const char*, const char*> kinds[] = {{"doq", "doq"}, {"doh", "h2"}, {"udp", nullptr}};
  for (const auto& [kind, alpn] : kinds) {
    line += std::string("; ") + kind + ": ";
    if (alpn != nullptr) {
      if (auto it = host.tls_unavailable.find(alpn); it != host.tls_unavailable.end()) {
        line += o.ca_files.empty() ? "not tried (no pinned root: give --ca)" : "not tried (" + it->second + ")";
        continue;
      }
    }
    const std::pair<std::string, const char*> outcomes[] = {
        {"answered.", "answered"},
        {"timeout.", "timed out"},
        {"hard_failure.", "failed (refused, unreachable, or another error)"},
        {"path_unreachable.", "found no route"},
        {"conn_lost.", "lost the connection"},
        {"sign_fail.", "could not sign with the client key"},
        {"dial.killswitch.", "stopped dialling after repeated failures"},
    };
    std::string done;
    for (const auto& [prefix, what] : outcomes) {
      if (const uint64_t n = count(prefix + kind)) done += (done.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    }
    line += done.empty() ? "not tried" : done;
  }
  if (host.certificate_refused) line += "; a resolver's certificate is not signed by a pinned root";
  return line;
}

// One name's query through the tunnel: what the reply is and how long it took. `unanswered` is
// set when no transport gave an answer: the reply is SERVFAIL or none came.
int ask(norvale_core_handle* core, Host& host, const Options& o, size_t index, bool& unanswered) {
  const std::string& name = o.names[index];
  const Addr client = parse_addr(o.ipv6 ? "fd00::2" : "10.0.0.2");
  const Addr tunnel_dns = parse_addr(o.ipv6 ? "fd00::ff:fe" : "10.255.255.254");
  const uint16_t id = static_cast<uint16_t>(0x4e00 + index);
  const uint16_t port = static_cast<uint16_t>(50000 + index % 10000);
  auto query = build_query(id, name, o.qtype);
  if (!query) {
    std::printf("%s: not a valid DNS name\n", name.c_str());
    return 1;
  }
  const auto asked = read_question(*query);
  const Bytes packet = udp_packet(client, port, tunnel_dns, 53, *query);
  const auto start = Clock::now();
  norvale_core_submit_packet(core, packet.data(), packet.size());
  auto elapsed_ms = [&] {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };
  std::optional<ReadPacket> reply;
  bool at_shutdown = false;
  while (!reply) {
    if (host.signalled() && !at_shutdown) {
      // Shutting down answers every pending query; this one's answer is among them.
      norvale_core_shutdown(core);
      at_shutdown = true;
    }
    auto p = host.next_packet(at_shutdown ? 0 : static_cast<int>(std::max<long long>(0, kReplyWaitMs - elapsed_ms())));
    if (!p) {
      if (host.signalled() && !at_shutdown) continue;
      break;
    }
    reply = read_udp_packet(*p);
    if (reply && (reply->dport != port || reply->payload.size() < 2 || get16(reply->payload, 0) != id)) reply.reset();
  }
  const long long ms = elapsed_ms();
  if (!reply) {
    std::printf("%s: no reply within %d ms\n", name.c_str(), kReplyWaitMs);
    unanswered = true;
    return 1;
  }
  const ReplyText text = describe_reply(reply->payload, *asked);
  // A SERVFAIL given because the run was stopped says nothing about the resolvers.
  if (text.text == "SERVFAIL" && !at_shutdown) unanswered = true;
  std::printf("%s %s: %s%s\n", name.c_str(), type_name(o.qtype).c_str(), text.text.c_str(),
              at_shutdown ? " (answered at shutdown)" : "");
  std::printf("  reply packet %s -> %s, %zu bytes of DNS, %lld ms\n", endpoint_text(reply->src, reply->sport).c_str(),
              endpoint_text(reply->dst, reply->dport).c_str(), reply->payload.size(), ms);
  return text.ok ? 0 : 1;
}

int run(const Options& o) {
  // Everything the command line names is read and checked before the core starts.
  std::vector<Bytes> roots;
  for (const auto& file : o.ca_files) {
    for (auto& der : read_pem_certificates(file)) roots.push_back(std::move(der));
  }
  Bytes client_cert;
  Host host;
  host.verbose = o.verbose;
  host.persist_dir = o.persist_dir;
  if (!o.cert_file.empty()) {
    client_cert = read_pem_certificates(o.cert_file).front();
    host.key = read_matching_key(o.key_file, client_cert, o.cert_file);
  }
  if (!o.persist_dir.empty()) prepare_persist_dir(o.persist_dir);

  // From here on signals are taken by the watcher: block them before any other thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  SignalWatcher watcher(host, signals);

  std::optional<LoopbackResponder> responder;
  std::vector<std::string> servers = o.servers;
  if (servers.empty()) {
    responder.emplace();
    servers.push_back(responder->address());
    std::printf("resolver: %s (embedded, loopback only)\n", servers.back().c_str());
  } else {
    for (const auto& s : servers) std::printf("resolver: %s\n", s.c_str());
  }

  json config = {
      {"anycast_servers", servers},
      {"discovery_domain", o.discovery_domain.empty() ? *server_host(servers.front()) : o.discovery_domain},
      {"client_cert_der", base64(client_cert)},
      {"persist_dir", o.persist_dir},
      // The one platform whose fall-backs stay on the network's own resolvers: the core then
      // sends nothing to the built-in public resolvers, only to the servers named here.
      {"platform", "windows"},
      {"ca_certs_der", json::array()},
  };
  for (const auto& der : roots) config["ca_certs_der"].push_back(base64(der));
  const norvale_core_callbacks callbacks = {
      on_write_packet, nullptr,         on_sign_tls,   on_request_revalidation, on_rebuild_tun,
      on_restart_service, on_apply_state, on_emit_event, on_persist,              on_load,
  };
  norvale_core_handle* core =
      norvale_core_new(config.dump(-1, ' ', false, json::error_handler_t::replace).c_str(), &callbacks, &host);
  if (core == nullptr) throw Refusal{"the core refused its configuration"};

  // A real host reports its network path; here it is the resolvers given and nothing else.
  const json path = {
      {"network_id", "norvale_query"}, {"satisfied", true},   {"validated", true},
      {"captive_portal", false},       {"expensive", false},  {"constrained", false},
      {"interface_signature", "norvale_query"}, {"dns_servers", servers},
  };
  norvale_core_on_path_update(core, path.dump(-1, ' ', false, json::error_handler_t::replace).c_str());

  int failures = 0;
  size_t asked = 0;
  bool unanswered = false;
  for (; asked < o.names.size() && host.signalled() == 0; ++asked) failures += ask(core, host, o, asked, unanswered);
  norvale_core_shutdown(core);  // a second call after a signal does nothing more
  norvale_core_free(core);
  watcher.stop();  // the run has finished: a later signal no longer changes its status
  const int sig = host.signalled();
  if (sig != 0 && asked < o.names.size()) std::printf("not asked: %zu names\n", o.names.size() - asked);
  {
    std::lock_guard lock(host.mu);
    std::printf("%s\n", counter_summary(host.counters).c_str());
    // The core has shut down, so its counters are all in: say why without --verbose.
    if (unanswered) std::fprintf(stderr, "norvale_query: why no answer: %s\n", failure_reason(host, o, servers).c_str());
  }
  if (host.key) gnutls_privkey_deinit(host.key);
  if (sig != 0) return 128 + sig;
  return failures == 0 ? 0 : 1;
}

// Test-only, with NORVALE_QUERY_TEST_HOLD_AT_END set: once the run has ended, waits until a
// SIGINT or SIGTERM is pending, so that a test can signal exactly at the end and see that
// nothing takes it any more.
void hold_at_end() {
  std::fprintf(stderr, "norvale_query: holding at the end\n");
  sigset_t pending;
  while (sigpending(&pending) == 0 && !sigismember(&pending, SIGINT) && !sigismember(&pending, SIGTERM)) {
    ::poll(nullptr, 0, 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Results and --verbose lines (on stderr) appear in the order they happen, also in a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    const Options options = parse_options(argc, argv);
    if (options.help) {
      usage(stdout);
      return 0;
    }
    const int status = run(options);
    if (std::getenv("NORVALE_QUERY_TEST_HOLD_AT_END") != nullptr) hold_at_end();
    return status;
  } catch (const Refusal& r) {
    std::fprintf(stderr, "norvale_query: %s\n", r.text.c_str());
    return 2;
  }
}
