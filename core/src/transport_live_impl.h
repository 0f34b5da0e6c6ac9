// The inside of LiveDoq and LiveDoh (transport_live.h), for the protocol modules and tests.
// A transport is a LiveEncrypted shell (the nine Transport operations, the result channel, the
// abort handles, the dial context, the TLS configuration) plus a Protocol: how one server is
// dialed, giving a connection (a dial::Connection) that knows how to exchange one query. The
// shell owns the server rotation, the dial deadline, single-flight and reuse (dial.h), error
// classification and reporting; the protocol owns its connection type and its sockets.
//
// A query task: acquire (acquire_doq: up to two attempts with the liveness test; acquire_doh:
// up to two with the liveness check after), then the connection's exchange, then exactly one
// Answer or Failed whose class comes from classify_transport_error(text, beacon.failed). An
// exchange the server did not process (Protocol::not_processed), or an acquire that failed only
// because its connection went away (dial::nothing_sent), is tried again, acquiring afresh, up
// to kUnprocessedRetries times in all before it counts as failed. An aborted task reports nothing.
// A query sent while a live connection of the current epoch is cached skips the task: it starts
// on that connection at once (Connection::start) and the connection's driver hands its outcome
// back, with the same texts, classes, retries and abort rule. Protocols must end their awaits
// when cancelled, take coroutine arguments by value, and never report events themselves.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "channel.h"
#include "dial.h"
#include "runtime_asio.h"
#include "tls.h"
#include "transport.h"
#include "transport_live.h"

namespace norvale::transport_live {

// Shared between one transport and all its tasks.
class LiveShared {
 public:
  // The record and the receiving end of its result channel.
  static std::pair<std::shared_ptr<LiveShared>, channel::Receiver<TransportEvent>> create(channel::WakeSender wake);
  LiveShared(channel::Sender<TransportEvent> results, channel::WakeSender wake);

  // Queues the event (dropped when the receiver is gone), then sends one wake.
  void emit(TransportEvent event);

  std::mutex aborts_mu;
  // The running query's task, or its exchange when it runs without one; guarded by aborts_mu.
  std::unordered_map<uint64_t, std::shared_ptr<runtime::Stoppable>> aborts;
  std::atomic<uint64_t> dials{0};  // dials started; picks each dial's first server

 private:
  channel::Sender<TransportEvent> results_;
  channel::WakeSender wake_;
};

// What a dial needs besides the context; the TLS configuration is the one current when the
// task that started the dial began.
struct DialInputs {
  std::shared_ptr<const std::vector<netaddr::SocketAddr>> servers;
  std::shared_ptr<LiveShared> shared;
  tls::ClientConfigPtr tls;
};

// How often a query the server did not process (or that lost its connection before it was
// sent) is tried again before its failure is reported.
inline constexpr int kUnprocessedRetries = 3;

class Protocol {
 public:
  virtual ~Protocol() = default;
  // Whether an exchange's error says that the server did not process the query, so that it
  // may be sent again (an HTTP/2 stream refused or cut off by GOAWAY).
  virtual bool not_processed(std::string_view error) const {
    (void)error;
    return false;
  }
  // Dials one server of the rotation. Failure: the error description without the address
  // (the rotation prefixes "A: "), for example "bind: <system text>".
  virtual asio::awaitable<dial::Outcome> connect_one(netaddr::SocketAddr server, DialInputs inputs) = 0;
  // Rebuild: closes and empties the protocol's sockets (QUIC endpoints) with the reason.
  virtual void close_endpoints(std::string_view reason) { (void)reason; }
  // Whether the protocol can run on this TLS configuration (the QUIC layer may refuse one).
  virtual bool accepts(const tls::ClientConfig& config) const {
    (void)config;
    return true;
  }
};

// The protocol modules provide these.
std::unique_ptr<Protocol> make_doq_protocol(const CoreConfig& config);
std::unique_ptr<Protocol> make_doh_protocol(const CoreConfig& config);

// Where the tasks run and how the dial deadline is timed; tests substitute both.
struct LiveOptions {
  asio::any_io_executor handle;  // the shared runtime when empty
  dial::Sleep sleep;             // steady timers when empty
  uint64_t deadline_ms = dial::kDialDeadlineMs;
};

class LiveEncrypted : public Transport {
 public:
  LiveEncrypted(TransportKind kind, const CoreConfig& config, SharedDelegate delegate, channel::WakeSender wake,
                std::unique_ptr<Protocol> protocol, LiveOptions options = {});
  ~LiveEncrypted() override;

  TransportKind kind() const override { return kind_; }
  void send(uint64_t id, Bytes query, uint64_t now_ms) override;
  void cancel(uint64_t id, uint64_t now_ms) override;
  std::vector<TransportEvent> poll(uint64_t now_ms) override;
  void reopen(uint64_t now_ms) override;
  void rebuild_socket(uint64_t now_ms) override;
  void prewarm(uint64_t now_ms) override;
  uint64_t dial_count() const override;
  void update_identity(const Bytes& leaf, uint64_t now_ms) override;

  // For tests and diagnostics.
  std::string_view alpn() const { return alpn_; }
  tls::ClientConfigPtr tls_config() const;
  const std::shared_ptr<dial::DialContext>& dial_context() const { return ctx_; }
  const std::shared_ptr<LiveShared>& shared() const { return shared_; }
  const std::shared_ptr<SignFailBeacon>& beacon() const { return beacon_; }
  const std::vector<netaddr::SocketAddr>& servers() const { return *servers_; }

 private:
  void install_tls(const CoreConfig& config);
  dial::Connector connector(const tls::ClientConfigPtr& tls) const;
  void retire_later(std::string_view reason, bool close_endpoints);

  TransportKind kind_;
  std::string alpn_;
  CoreConfig config_;
  SharedDelegate delegate_;
  std::shared_ptr<SignFailBeacon> beacon_ = std::make_shared<SignFailBeacon>();
  std::shared_ptr<Protocol> protocol_;
  asio::any_io_executor handle_;
  std::shared_ptr<LiveShared> shared_;
  channel::Receiver<TransportEvent> results_;
  std::shared_ptr<dial::DialContext> ctx_;
  std::shared_ptr<const std::vector<netaddr::SocketAddr>> servers_;
  mutable std::mutex tls_mu_;
  tls::ClientConfigPtr tls_;  // absent when it could not be built
};

class LiveDoq final : public LiveEncrypted {
 public:
  LiveDoq(const CoreConfig& config, SharedDelegate delegate, channel::WakeSender wake,
          std::unique_ptr<Protocol> protocol = nullptr, LiveOptions options = {});
};

class LiveDoh final : public LiveEncrypted {
 public:
  LiveDoh(const CoreConfig& config, SharedDelegate delegate, channel::WakeSender wake,
          std::unique_ptr<Protocol> protocol = nullptr, LiveOptions options = {});
  const std::string& host() const { return host_; }

 private:
  std::string host_;  // the discovery domain: the authority of every request
};

}  // namespace norvale::transport_live
