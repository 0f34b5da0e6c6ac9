// Dialing and connection reuse for the encrypted transports. Each transport keeps at most one
// upstream connection (a QUIC connection or an HTTP/2 request sender) in its DialContext and
// shares it among all its queries; at most one dial per transport is in flight, and queries
// that need a connection meanwhile wait for that dial's outcome (DialSignal). A reopen retires
// the cached connection at once by raising the transport's epoch: a cached connection serves
// only while its conn_epoch equals the epoch an acquire read when it began.
// An acquire that finds no dial running looks at the cache once more before it starts one, so
// a dial that ends between its two looks is reused rather than repeated. A dial stores its
// connection, leaves `inflight` and settles its outcome in one step under `inflight_mu`, so no
// acquire joins a dial that has already ended, and its waiters are handed that dial's connection
// itself: another acquire may have dropped it from the cache (or a later dial replaced it)
// before a waiter that was scheduled late gets to look.
// The code is generic over the connection (the Connection interface: its liveness, its close
// and its exchange) and over the connect procedure (a Connector), so protocols plug in and
// tests use fakes. `cached` and `inflight`
// are guarded by plain mutexes held only for a few instructions, never across a wait; when both
// are held, `inflight_mu` is taken first.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "expected.h"
#include "netaddr.h"
#include "norvale/types.h"
#include "runtime_asio.h"

namespace norvale::dial {

inline constexpr uint64_t kDialDeadlineMs = 3'500;  // the whole dial, over every server
inline constexpr std::string_view kHandshakeTimedOut = "handshake timed out";
inline constexpr std::string_view kDialEndedWithoutResult = "dial task ended without result";
inline constexpr std::string_view kInvalidatedByReopen = "connection invalidated by a concurrent reopen";
inline constexpr std::string_view kDohSenderNotReady = "cached DoH sender not ready";
inline constexpr std::string_view kNoDoqEndpoints = "no DoQ endpoints configured";
inline constexpr std::string_view kNoDohEndpoints = "no DoH endpoints configured";
inline constexpr std::string_view kReopenReason = "reopen";
inline constexpr std::string_view kRebuildReason = "rebuild";

// Whether an acquire failed only because the connection it found or waited for had gone away
// (a sender whose connection ended, twice): nothing was sent, so the query may go out again.
bool nothing_sent(std::string_view acquire_error);

// One cached upstream connection of a transport, shared by all its queries. Clones are
// shared_ptr copies of the same object.
class Connection {
 public:
  virtual ~Connection() = default;
  // Whether it can still take a new exchange (QUIC: the layer has reported no close; HTTP/2: a
  // new request stream can open now). acquire_doq asks before reusing a cached connection and
  // of a dial's connection; acquire_doh after the acquire, and dials again once when it is false.
  virtual bool alive() const = 0;
  // Called when a reopen or rebuild retires the connection: QUIC closes with application
  // code 0 and the reason ("reopen" or "rebuild"); an HTTP/2 connection is only released.
  virtual void close(std::string_view reason) = 0;
  // One DNS query: the response as received, or the error text to classify. A failed exchange
  // leaves the connection as it was.
  virtual asio::awaitable<Expected<Bytes>> exchange(Bytes query) = 0;
  // The same exchange without a task of its own: the outcome goes to `sink` (runtime.h).
  // Nothing when the connection cannot start it this way; the sink then never hears, and the
  // caller awaits exchange() instead.
  virtual std::shared_ptr<runtime::StartedExchange> start(std::span<const uint8_t> query,
                                                          std::shared_ptr<runtime::ExchangeSink> sink) {
    (void)query;
    (void)sink;
    return nullptr;
  }
};

using ConnPtr = std::shared_ptr<Connection>;
// A connection or the error text that explains why there is none.
using Outcome = Expected<ConnPtr>;

// The outcome of one dial as its waiters see it.
struct DialSignal {
  enum class State : uint8_t { Pending, Ready, Failed };
  State state = State::Pending;
  std::string error;  // Failed only
  ConnPtr conn;       // Ready only: the connection the dial stored
};

// The connect procedure bound to its inputs (servers, TLS configuration, ...): tries the servers
// and returns a connection or the joined error text. It must end when cancelled.
using Connector = std::function<asio::awaitable<Outcome>()>;
// Sleeps for a number of milliseconds; the dial deadline uses it. Tests give a virtual clock.
using Sleep = std::function<asio::awaitable<void>(uint64_t ms)>;

// The published outcome of one dial: one publisher, any number of waiters.
class DialWatch {
 public:
  DialSignal current() const;
  bool closed() const;
  // Publishing is two halves, so that the first can happen under `inflight_mu`: settle sets
  // the outcome (at most once; then the channel is closed), close marks the publisher gone,
  // and wake then wakes the waiters.
  void settle(DialSignal signal);
  void close();
  void wake();
  // Waits while the value is Pending. A closed channel with a Pending value gives Failed with
  // kDialEndedWithoutResult.
  asio::awaitable<DialSignal> outcome();

 private:
  mutable std::mutex mu_;
  DialSignal value_;
  bool closed_ = false;
  runtime::Notifier changed_;
};

// One per encrypted transport, shared with all its tasks.
class DialContext {
 public:
  explicit DialContext(asio::any_io_executor handle, Sleep sleep = {}, uint64_t deadline_ms = kDialDeadlineMs);

  asio::any_io_executor handle;  // where dial tasks are spawned
  Sleep sleep;
  uint64_t deadline_ms;

  std::mutex cached_mu;
  ConnPtr cached;  // guarded by cached_mu
  std::mutex inflight_mu;
  std::shared_ptr<DialWatch> inflight;  // guarded by inflight_mu; set while a dial runs
  std::atomic<uint64_t> epoch{0};       // +1 per reopen or rebuild, before its close task
  std::atomic<uint64_t> conn_epoch{0};  // epoch when `cached` was stored (written under cached_mu)

  bool dial_in_flight();
  ConnPtr peek_cached();
  // The cached connection when it serves an acquire that read `snapshot` from `epoch`: stored
  // in that epoch and, with `check_alive`, alive. Nothing otherwise.
  ConnPtr reusable(uint64_t snapshot, bool check_alive);
};

// One attempt, then the readiness rule of each protocol; both look again, once, when the
// connection an attempt got has ended (a dial's connection can end before a late waiter runs).
// Run on a strand.
asio::awaitable<Outcome> acquire_doq(std::shared_ptr<DialContext> ctx, Connector connect);  // <= 2, liveness
asio::awaitable<Outcome> acquire_doh(std::shared_ptr<DialContext> ctx, Connector connect);  // <= 2, readiness

// Moves the cached connection out, leaving `cached` empty.
ConnPtr take_cached(DialContext& ctx);

// The close step of reopen and rebuild (run after the epoch was raised): takes the cached
// connection and closes it with `reason`; true when one was cached. Touches neither `inflight`
// nor `conn_epoch` nor a running dial.
bool retire_cached(DialContext& ctx, std::string_view reason);

// Dials one server: a connection or the error description (without the server's address).
using ConnectOne = std::function<asio::awaitable<Outcome>(const netaddr::SocketAddr& server)>;

// The server rotation of both connect procedures: `empty_text` when there is no server; else
// the `dials` counter picks the start (its value before +1, modulo the count), each server is
// tried once, the first that accepts is reported through `on_connected` and returned, and when
// all fail the entries "A: error" are joined with "; " in the order tried.
asio::awaitable<Outcome> rotate(std::shared_ptr<const std::vector<netaddr::SocketAddr>> servers,
                                std::atomic<uint64_t>& dials, std::string_view empty_text, ConnectOne connect_one,
                                std::function<void()> on_connected);

}  // namespace norvale::dial
