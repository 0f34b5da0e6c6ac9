/*
 * Runs each plain DNS query as one blocking exchange on its own detached worker thread and hands
 * the outcome back through the Shared record, whose channel poll drains. send picks the next
 * server in the rotation, takes a slot in in_flight, registers the id in cancelled and only then
 * starts the thread. The worker's Done guard removes that entry and gives the slot back on each of
 * the worker's returns. cancel only flips the entry's flag, and the worker checks it after its
 * exchange, so a cancelled or unknown query stays silent.
 */
#include "transport_udp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "dns.h"
#include "server_addr.h"
#include "threads.h"
#include "udp_socket.h"

namespace norvale::transport_udp {

namespace {

constexpr char kThreadName[] = "norvale-udp53";

// Releases the worker's slot however the worker ends.
struct Done {
  // Holding the record by shared pointer keeps the channel, map and counters alive for a detached
  // worker that outlives the transport.
  std::shared_ptr<Shared> shared;
  uint64_t id;
  // Runs on every return of run_worker: after an emit, after a discard and after a TimedOut
  // outcome.
  ~Done() {
    {
      std::lock_guard lock(shared->mu);
      shared->cancelled.erase(id);
    }
    shared->in_flight.fetch_sub(1, std::memory_order_acq_rel);
  }
};

void run_worker(std::shared_ptr<Shared> shared, uint64_t id, netaddr::SocketAddr server, Bytes query,
                uint64_t exchange_ms, clock::SharedBootClock clock) {
  // Counts each worker that began; dial_count reports it, and relaxed order is enough for a plain
  // tally.
  shared->started.fetch_add(1, std::memory_order_relaxed);
  Done done{shared, id};
  ExchangeOutcome outcome = udp_exchange(server, query, exchange_ms, *clock);
  bool discard;
  {
    std::lock_guard lock(shared->mu);
    auto it = shared->cancelled.find(id);
    // A missing entry also discards: two sends with the same id share one entry, so the first
    // worker to finish can erase it and leave the other silent.
    discard = it == shared->cancelled.end() || it->second;
  }
  // The check comes after the blocking exchange, so a cancel that arrives while recv waits still
  // suppresses the outcome.
  if (discard) return;
  switch (outcome.status) {
    case ExchangeStatus::Reply: shared->emit(TransportEvent::answer(id, std::move(outcome.reply))); break;
    case ExchangeStatus::Failed: shared->emit(TransportEvent::failed(id, TransportErrorClass::Timeout)); break;
    case ExchangeStatus::TimedOut: break;
  }
}

}  // namespace

ExchangeOutcome udp_exchange(const netaddr::SocketAddr& server, std::span<const uint8_t> query,
                             uint64_t deadline_ms, const clock::BootClock& clock) {
  // Blocking mode, and the query has already gone out when this returns, so the deadline below
  // counts from after the send.
  const int fd = udp_socket::open_query_socket(server, query, false);
  if (fd < 0) return {ExchangeStatus::Failed, {}};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  const uint64_t start = clock.now_ms();
  // Saturating add: with start at UINT64_MAX - 10 and 4500 ms the deadline becomes UINT64_MAX
  // instead of wrapping to a small value that would time out at once.
  const uint64_t deadline = start > UINT64_MAX - deadline_ms ? UINT64_MAX : start + deadline_ms;
  // recv truncates any datagram longer than this buffer.
  Bytes buf(kReceiveBuffer, 0);
  while (true) {
    const uint64_t now = clock.now_ms();
    if (now >= deadline) return {ExchangeStatus::TimedOut, {}};
    const uint64_t left = deadline - now;
    timeval tv{};
    // The remaining time split for the socket timer, for example 4500 ms left gives 4 s and 500000
    // µs; left is at least 1 here, so the timer is never the all-zero value that means no timeout.
    tv.tv_sec = static_cast<time_t>(left / 1000);
    tv.tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
    // Re-armed on every pass so each wait is bounded by the time still left.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return {ExchangeStatus::Failed, {}};
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      // The receive timer ran out, or a signal came: the clock decides whether the deadline has
      // passed (the socket's timer neither counts a suspended system nor follows another clock).
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return {ExchangeStatus::Failed, {}};
    }
    std::span<const uint8_t> datagram(buf.data(), static_cast<size_t>(n));
    // A datagram that does not match (another id or question) is dropped and the loop waits again
    // with less time left.
    if (dns::response_matches_query_with(datagram, query, false)) {
      return {ExchangeStatus::Reply, Bytes(datagram.begin(), datagram.end())};
    }
  }
}

// Keeps the order of the texts; an empty result makes send fail every query at once.
std::vector<netaddr::SocketAddr> collect_udp_servers(const std::vector<std::string>& texts) {
  std::vector<netaddr::SocketAddr> out;
  for (const auto& t : texts) {
    if (auto a = server_addr::parse_server_addr(t, kDefaultPort)) out.push_back(*a);
  }
  return out;
}

void Shared::emit(TransportEvent event) {
  // Queued before the wake so a poll woken by it finds the event.
  results.send(std::move(event));
  wake.wake();
}

LiveUdp::LiveUdp(const CoreConfig& config, SharedDelegate delegate, channel::WakeSender wake, Options options)
    : servers_(collect_udp_servers(config.anycast_servers)),
      shared_(std::make_shared<Shared>()),
      delegate_(std::move(delegate)),
      options_(std::move(options)) {
  // The receiver stays with the transport for poll; the sender moves into the shared record so
  // workers can report.
  auto [tx, rx] = channel::open<TransportEvent>();
  results_ = std::move(rx);
  shared_->results = std::move(tx);
  shared_->wake = std::move(wake);
  if (!options_.clock) options_.clock = std::make_shared<clock::OsBootClock>();
}

void LiveUdp::send(uint64_t id, Bytes query, uint64_t) {
  if (servers_.empty()) {
    shared_->emit(TransportEvent::failed(id, TransportErrorClass::Timeout));
    return;
  }
  // The rotation moves before the capacity check, so a refused query still advances it: with two
  // servers and next_ at 1, server 1 is used and next_ becomes 0.
  const netaddr::SocketAddr server = servers_[next_];
  next_ = (next_ + 1) % servers_.size();
  // fetch_add returns the count before this query, so with 64 already running it returns 64, the
  // increment is undone and the query fails at once.
  if (shared_->in_flight.fetch_add(1, std::memory_order_acq_rel) >= kMaxWorkers) {
    shared_->in_flight.fetch_sub(1, std::memory_order_acq_rel);
    shared_->emit(TransportEvent::failed(id, TransportErrorClass::Timeout));
    return;
  }
  {
    std::lock_guard lock(shared_->mu);
    // Registered before the thread starts so the worker finds an entry that cancel can mark.
    shared_->cancelled[id] = false;
  }
  // Thread creation reports failure with std::system_error; the entry and the slot are then given
  // back and the query fails like a refused one.
  try {
    std::thread([shared = shared_, id, server, query = std::move(query), ms = options_.exchange_ms,
                 clk = options_.clock]() mutable {
      threads::name_this_thread(kThreadName);
      run_worker(std::move(shared), id, server, std::move(query), ms, std::move(clk));
    }).detach();
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(shared_->mu);
      shared_->cancelled.erase(id);
    }
    shared_->in_flight.fetch_sub(1, std::memory_order_acq_rel);
    shared_->emit(TransportEvent::failed(id, TransportErrorClass::Timeout));
  }
}

void LiveUdp::cancel(uint64_t id, uint64_t) {
  std::lock_guard lock(shared_->mu);
  // An id without an entry is ignored, so a cancel before send has no effect.
  if (auto it = shared_->cancelled.find(id); it != shared_->cancelled.end()) it->second = true;
}

std::vector<TransportEvent> LiveUdp::poll(uint64_t) {
  std::vector<TransportEvent> out;
  while (auto e = results_.try_recv()) out.push_back(std::move(*e));
  return out;
}

void LiveUdp::advance() {
  // No socket outlives a query, so reopen and rebuild only skip to the next server.
  if (!servers_.empty()) next_ = (next_ + 1) % servers_.size();
}

void LiveUdp::reopen(uint64_t) { advance(); }
void LiveUdp::rebuild_socket(uint64_t) { advance(); }

uint64_t LiveUdp::dial_count() const { return shared_->started.load(std::memory_order_relaxed); }
uint64_t LiveUdp::in_flight() const { return shared_->in_flight.load(std::memory_order_acquire); }

}  // namespace norvale::transport_udp
