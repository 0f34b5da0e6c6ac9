/*
 * Runs one receive thread on a loopback UDP socket. Each datagram is recorded in received_ with
 * its steady-clock time, then answered from the shared DnsTable unless replies are held. The
 * test-set flags silent_, hold_ and decoy_, along with the recorded and held queries, live under
 * mu_, which both the receive thread and release() take. Replies go out through reply(), called
 * either from the receive thread or, for held queries, from whichever thread calls release(). A
 * write to the pipe wakes the thread's poll for shutdown.
 */
#include "support/udp_dns_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "fatal.h"
#include "netaddr.h"

namespace norvale::testing {

namespace {

bool is_loopback(const netaddr::IpAddr& ip) {
  if (!ip.v6) return ip.bytes[0] == 127;
  static constexpr std::array<uint8_t, 16> kLoop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kLoop;
}

}  // namespace

// Milliseconds on the monotonic clock, comparable only with other steady_ms values.
uint64_t UdpDnsServer::steady_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

UdpDnsServer::UdpDnsServer(std::shared_ptr<DnsTable> table, std::string bind_ip, uint16_t port)
    : table_(std::move(table)), ip_(std::move(bind_ip)) {
  auto ip = netaddr::parse_ip(ip_);
  // A parse failure and a non-loopback address both end in fatal, before any socket is made.
  if (!ip || !is_loopback(*ip)) fatal("test DNS server may bind loopback addresses only");
  v6_ = ip->v6;
  fd_ = ::socket(v6_ ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fatal("test DNS server: socket failed");
  sockaddr_storage ss{};
  unsigned len = 0;
  netaddr::to_sockaddr(netaddr::SocketAddr{*ip, port, 0, 0}, &ss, &len);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) fatal("test DNS server: bind failed");
  // Read back so that port 0 resolves to the port the kernel chose.
  socklen_t got = sizeof ss;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &got);
  port_ = netaddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss))->port;
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) fatal("test DNS server: pipe failed");
  thread_ = std::thread([this] { run(); });
}

// The pipe write makes run() return. The socket is closed only after the join, so the thread never
// uses a closed fd.
UdpDnsServer::~UdpDnsServer() {
  const char b = 1;
  (void)!::write(stop_pipe_[1], &b, 1);
  thread_.join();
  ::close(fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string UdpDnsServer::address() const {
  return v6_ ? "[" + ip_ + "]:" + std::to_string(port_) : ip_ + ":" + std::to_string(port_);
}

void UdpDnsServer::set_silent(bool silent) {
  std::lock_guard lock(mu_);
  silent_ = silent;
}

void UdpDnsServer::set_decoy(Decoy decoy) {
  std::lock_guard lock(mu_);
  decoy_ = decoy;
}

void UdpDnsServer::set_hold(bool hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
}

// Held queries are taken out under the lock and answered after it is released, since reply() takes
// mu_ itself. silent_ and decoy_ apply as they stand at release time.
void UdpDnsServer::release() {
  std::vector<Held> held;
  {
    std::lock_guard lock(mu_);
    hold_ = false;
    held.swap(held_);
  }
  for (const auto& h : held) reply(h.query, h.peer);
}

size_t UdpDnsServer::query_count() const {
  std::lock_guard lock(mu_);
  return received_.size();
}

std::vector<ReceivedQuery> UdpDnsServer::queries() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool UdpDnsServer::wait_for_queries(size_t n, int timeout_ms) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return received_.size() >= n; });
}

// silent_ and decoy_ are read once under the lock, and an empty answer from the table sends
// nothing. Any decoy goes first, then the real answer. WrongId sends the real answer with id plus
// 1, so 0xFFFF wraps to 0. WrongQuestion sends an A reply for another name that carries the real
// id.
void UdpDnsServer::reply(const Bytes& query, const std::vector<uint8_t>& peer) {
  Decoy decoy;
  {
    std::lock_guard lock(mu_);
    if (silent_) return;
    decoy = decoy_;
  }
  const Bytes answer = table_->answer(query);
  if (answer.empty()) return;
  auto send = [&](const Bytes& msg) {
    ::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(peer.data()),
             static_cast<socklen_t>(peer.size()));
  };
  // The query id is its first two bytes, big-endian.
  const uint16_t id = static_cast<uint16_t>(query[0] << 8 | query[1]);
  if (decoy == Decoy::WrongId) send(dns_with_id(answer, static_cast<uint16_t>(id + 1)));
  if (decoy == Decoy::WrongQuestion) send(dns_with_id(dns_reply_a("decoy.invalid", {192, 0, 2, 99}), id));
  send(answer);
}

// A poll error other than EINTR ends the thread, and the stop pipe wins over a pending datagram.
void UdpDnsServer::run() {
  std::vector<uint8_t> buf(65'535);
  while (true) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &plen);
    if (n < 0) continue;
    Bytes query(buf.begin(), buf.begin() + n);
    // The sender's address is kept as raw sockaddr bytes, so a reply, even a delayed one, is sent
    // straight back to it.
    std::vector<uint8_t> peer_bytes(reinterpret_cast<uint8_t*>(&peer), reinterpret_cast<uint8_t*>(&peer) + plen);
    bool hold;
    {
      std::lock_guard lock(mu_);
      // Recorded even when the server is silent or holding, so counts and wait_for_queries cover
      // every datagram.
      received_.push_back({query, steady_ms()});
      hold = hold_;
      if (hold) held_.push_back({query, peer_bytes});
    }
    cv_.notify_all();
    // Datagrams shorter than two bytes are recorded but get no reply here, since they carry no
    // full id.
    if (!hold && query.size() >= 2) reply(query, peer_bytes);
  }
}

}  // namespace norvale::testing
