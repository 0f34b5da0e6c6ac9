/*
 * Sends one DNS query over plain UDP to a list of resolvers and returns the first datagram that
 * matches it within an overall time budget. Sockets open one resolver at a time, a stagger apart,
 * and all of them keep listening until one answers. Pool runs each exchange on its own detached
 * thread and caps the number of concurrent workers with an atomic counter. It shares that counter
 * with each worker through a shared_ptr, so the release still works after the Pool is gone. A
 * worker that succeeds sends its result to the sink's channel and then wakes the sink; one that
 * fails sends nothing.
 */
#include "plain_forward.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <thread>

#include "dns.h"
#include "server_addr.h"
#include "threads.h"
#include "udp_socket.h"

namespace norvale::plain_forward {

namespace {

constexpr char kThreadName[] = "norvale-plainfwd";

struct OpenSocket {
  int fd;
  netaddr::SocketAddr server;
};

// Closes every socket still open on any return from exchange, including the early returns.
struct Sockets {
  std::vector<OpenSocket> open;
  ~Sockets() {
    for (const auto& s : open) ::close(s.fd);
  }
};

// Gives the worker's slot back however the worker ends.
struct Slot {
  // The defaulted move leaves the source's pointer empty, so only the final holder gives the slot
  // back.
  explicit Slot(std::shared_ptr<std::atomic<uint64_t>> c) : in_flight(std::move(c)) {}
  Slot(Slot&& o) noexcept = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  std::shared_ptr<std::atomic<uint64_t>> in_flight;
  ~Slot() {
    if (in_flight) in_flight->fetch_sub(1, std::memory_order_acq_rel);
  }
};

}  // namespace

std::optional<WorkerReply> exchange(const std::vector<std::string>& servers, std::span<const uint8_t> query,
                                    bool id_only, const clock::BootClock& clock, Timing timing) {
  std::vector<netaddr::SocketAddr> addrs;
  for (const auto& s : servers) {
    if (auto a = server_addr::parse_server_addr(s, kDefaultPort)) addrs.push_back(*a);
  }
  // Servers that fail to parse are skipped; if none is left there is nothing to ask.
  if (addrs.empty()) return std::nullopt;

  const uint64_t start = clock.now_ms();
  // The deadline saturates at UINT64_MAX instead of wrapping past the start time.
  const uint64_t deadline = start > UINT64_MAX - timing.budget_ms ? UINT64_MAX : start + timing.budget_ms;
  Bytes buf(kReceiveBuffer);
  Sockets sockets;
  auto& open = sockets.open;
  size_t next = 0;
  uint64_t next_open = 0;

  while (true) {
    const uint64_t now = clock.now_ms();
    if (now >= deadline) return std::nullopt;

    // The first socket opens at once. Another opens only when none is open or its stagger time has
    // come, and a failed open moves on without waiting. Example with a 200 ms stagger: A opens at
    // 0, B at 200 or later, C at 400 or later, and all three listen together.
    while (next < addrs.size()) {
      if (!open.empty() && now < next_open) break;
      const netaddr::SocketAddr server = addrs[next++];
      const int fd = udp_socket::open_query_socket(server, query, true);
      if (fd < 0) continue;  // this resolver cannot be asked: try the next one at once
      open.push_back({fd, server});
      next_open = now > UINT64_MAX - timing.stagger_ms ? UINT64_MAX : now + timing.stagger_ms;
    }
    if (open.empty()) return std::nullopt;

    // Poll wakes at the next stagger time while resolvers remain, otherwise at the deadline.
    uint64_t limit = next < addrs.size() ? next_open : deadline;
    limit = std::min(limit, deadline);
    // Capped at INT_MAX because poll takes an int timeout.
    const uint64_t wait = std::min<uint64_t>(clock::elapsed(limit, now), INT_MAX);

    std::vector<pollfd> fds;
    fds.reserve(open.size());
    for (const auto& s : open) fds.push_back({s.fd, POLLIN, 0});
    const int r = ::poll(fds.data(), fds.size(), static_cast<int>(wait));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (r == 0) continue;

    std::vector<bool> drop(open.size(), false);
    for (size_t i = 0; i < open.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // All sockets share one buffer; a datagram longer than it is cut short by recv.
      const ssize_t n = ::recv(open[i].fd, buf.data(), buf.size(), 0);
      if (n < 0) {
        // Transient errors keep the socket, other errors remove it after this pass.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) drop[i] = true;
        continue;
      }
      std::span<const uint8_t> datagram(buf.data(), static_cast<size_t>(n));
      // A datagram that does not match is ignored, and its socket keeps listening.
      if (dns::response_matches_query_with(datagram, query, id_only)) {
        return WorkerReply{Bytes(datagram.begin(), datagram.end()), open[i].server.ip};
      }
    }
    // Erasing from the back keeps the indexes into drop valid.
    for (size_t i = open.size(); i-- > 0;) {
      if (drop[i]) {
        ::close(open[i].fd);
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
}

Pool::Pool(PlainSink sink, clock::SharedBootClock clock, Timing timing)
    : sink_(std::move(sink)), clock_(std::move(clock)), timing_(timing) {
  if (!clock_) clock_ = std::make_shared<clock::OsBootClock>();
}

Admission Pool::spawn(std::vector<std::string> servers, Bytes query, uint64_t id, bool id_only) {
  // Adding before checking reserves a slot atomically; when the previous count was already at the
  // cap, the add is undone.
  if (in_flight_->fetch_add(1, std::memory_order_acq_rel) >= kMaxWorkers) {
    in_flight_->fetch_sub(1, std::memory_order_acq_rel);
    return Admission::Rejected;
  }
  Slot slot{in_flight_};
  try {
    // The worker captures its own copies of sink, clock and timing, so it does not use the Pool
    // after spawning.
    std::thread([slot = std::move(slot), servers = std::move(servers), query = std::move(query), id, id_only,
                 sink = sink_, clk = clock_, timing = timing_]() {
      threads::name_this_thread(kThreadName);
      auto got = exchange(servers, query, id_only, *clk, timing);
      // On timeout or failure the worker sends nothing, so the caller receives no result for this
      // id.
      if (!got) return;
      sink.results.send(PlainResult{std::move(got->reply), id, netaddr::to_string(got->from)});
      sink.wake.wake();
    }).detach();
  } catch (const std::system_error&) {
    return Admission::SpawnFailed;  // the slot went back with the unstarted worker's state
  }
  return Admission::Started;
}

}  // namespace norvale::plain_forward
