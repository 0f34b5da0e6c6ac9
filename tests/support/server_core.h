// The workings the DNS-over-HTTPS and DNS-over-QUIC test servers share, for their .cpp files:
// - TLS: credentials from EncryptedServerOptions, the client-certificate request and check,
//   ALPN, the peer's leaf certificate;
// - the listening socket on a loopback address and an ephemeral port;
// - ServerCore: the loop thread woken through an eventfd, work the test's thread runs on it,
//   the scripted replies, recorded requests and stats under one lock (with waiting on the
//   stats), and replies held back or delayed per stream.
// Failures while setting up throw std::runtime_error starting with the server's name.
#pragma once

#include <gnutls/gnutls.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "norvale/types.h"
#include "support/encrypted_dns_server.h"

namespace norvale::testing {

using ServerClock = std::chrono::steady_clock;

// Allocates *cred (the caller frees it, also when this throws) with the chain and key, and,
// unless client certificates are not asked for, the client CA with `verify` as the check.
void load_server_credentials(gnutls_certificate_credentials_t* cred,
                             const EncryptedServerOptions& opts,
                             gnutls_certificate_verify_function* verify, std::string_view who);
// What a server's verify function answers: a certificate that is sent must chain to the CA; a
// missing one fails only when the mode requires one. 0 goes on, -1 fails the handshake.
int verify_client_cert(gnutls_session_t tls, ClientCertMode mode);
// Sets the credentials on the session and asks for a client certificate as the options say.
bool use_server_credentials(gnutls_session_t tls, gnutls_certificate_credentials_t cred,
                            const EncryptedServerOptions& opts);
// Offers exactly this protocol; a client that offers none of ours fails the handshake.
bool require_alpn(gnutls_session_t tls, std::string_view protocol);
// The peer's leaf certificate (DER); empty when none was sent.
Bytes peer_leaf_cert(gnutls_session_t tls);

struct BoundSocket {
  int fd = -1;
  sockaddr_storage addr{};  // as bound, with the port the system picked
  socklen_t len = 0;
  uint16_t port = 0;
};
// A non-blocking socket of `type` bound to the address (IPv4 or IPv6 text) and port (0: an
// ephemeral one); a stream socket reuses its address, so a fixed port can be bound again at once.
BoundSocket bind_server_socket(const std::string& address, uint16_t port, int type, std::string_view who);

// Milliseconds until `next` for poll(): -1 without one, 0 once it has passed.
int poll_timeout_ms(std::optional<ServerClock::time_point> next);
// Keeps the earlier of the two times in `next`.
void keep_earlier(std::optional<ServerClock::time_point>& next, ServerClock::time_point t);

// Stats has a `requests` count; StreamId is the protocol's stream id type.
template <typename Reply, typename Request, typename Stats, typename StreamId>
struct ServerCore {
  // A reply held back until it is due or released.
  struct Pending {
    uint64_t conn = 0;
    StreamId stream = 0;
    Reply reply;
    ServerClock::time_point due{};
  };

  std::thread thread;
  int wake_fd = -1;
  std::atomic<bool> stop{false};

  // Shared with the test's thread.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<Reply> scripted;
  Reply default_reply;
  std::vector<Request> recorded;
  Stats stats;
  std::vector<std::function<void()>> tasks;

  // The loop thread's own.
  std::vector<Pending> pending;

  ServerCore() = default;
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;
  ~ServerCore() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Runs `loop` on a thread of this name until finish(); the loop polls wake_fd.
  void start(std::string_view who, const char* thread_name, std::function<void()> loop) {
    wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0) throw std::runtime_error(std::string(who) + ": eventfd");
    thread = std::thread([thread_name, loop = std::move(loop)] {
      pthread_setname_np(pthread_self(), thread_name);
      loop();
    });
  }
  // Stops the loop and joins its thread; the server's destructor calls it before its state goes.
  void finish() {
    stop.store(true);
    wake();
    thread.join();
  }

  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }
  // Called by the loop when wake_fd was readable.
  void clear_wake() {
    uint64_t v;
    [[maybe_unused]] auto n = ::read(wake_fd, &v, sizeof v);
  }

  // Runs fn on the loop thread and returns once it has run.
  void run_on_loop(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    {
      std::lock_guard lock(mu);
      tasks.push_back([fn = std::move(fn), done] {
        fn();
        done->set_value();
      });
    }
    wake();
    fut.wait();
  }
  // Called by the loop each turn: runs what run_on_loop queued.
  void run_tasks() {
    std::vector<std::function<void()>> todo;
    {
      std::lock_guard lock(mu);
      todo.swap(tasks);
    }
    for (auto& t : todo) t();
  }

  // Changes the stats under the lock and wakes the waiters.
  template <typename F>
  void update(F&& f) {
    {
      std::lock_guard lock(mu);
      f(stats);
    }
    cv.notify_all();
  }
  // The reply for the request just recorded: the next scripted one, else the default. Under mu.
  Reply next_reply_locked() {
    if (scripted.empty()) return default_reply;
    Reply reply = std::move(scripted.front());
    scripted.pop_front();
    return reply;
  }

  // Keeps a held or delayed reply for later; false when it is to be acted on now.
  bool defer(uint64_t conn, StreamId stream, Reply& reply) {
    if (!reply.hold && reply.delay.count() == 0) return false;
    const auto due = ServerClock::now() + reply.delay;
    pending.push_back({conn, stream, std::move(reply), due});
    return true;
  }
  // Removes and returns the replies that are due.
  std::vector<Pending> take_due() {
    const auto now = ServerClock::now();
    std::vector<Pending> due;
    for (auto it = pending.begin(); it != pending.end();) {
      if (!it->reply.hold && it->due <= now) {
        due.push_back(std::move(*it));
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    return due;
  }
  std::optional<ServerClock::time_point> next_due() const {
    std::optional<ServerClock::time_point> next;
    for (const auto& p : pending) {
      if (!p.reply.hold) keep_earlier(next, p.due);
    }
    return next;
  }
  void drop_pending(uint64_t conn) {
    std::erase_if(pending, [conn](const Pending& p) { return p.conn == conn; });
  }
  void drop_pending(uint64_t conn, StreamId stream) {
    std::erase_if(pending, [&](const Pending& p) { return p.conn == conn && p.stream == stream; });
  }

  // ---- for the server's public functions, from the test's thread ----

  void set_default_reply(Reply reply) {
    std::lock_guard lock(mu);
    default_reply = std::move(reply);
  }
  void script(Reply reply) {
    std::lock_guard lock(mu);
    scripted.push_back(std::move(reply));
  }
  // Makes every held reply due now.
  void release_held() {
    run_on_loop([this] {
      for (auto& p : pending) {
        if (p.reply.hold) {
          p.reply.hold = false;
          p.due = ServerClock::now();
        }
      }
    });
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu);
    return recorded;
  }
  Stats stats_now() const {
    std::lock_guard lock(mu);
    return stats;
  }
  bool wait_for(const std::function<bool(const Stats&)>& pred,
                std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return pred(stats); });
  }
  bool wait_for_requests(size_t n, std::chrono::milliseconds limit) const {
    return wait_for([n](const Stats& s) { return s.requests >= n; }, limit);
  }
};

}  // namespace norvale::testing
