#include "transport_live.h"

#include <asio/post.hpp>

#include "clock.h"
#include "server_addr.h"
#include "transport_live_impl.h"

namespace norvale::transport_live {
namespace {

// What a dial of the transport needs, to build its connector only when a dial may happen.
struct DialPlan {
  TransportKind kind = TransportKind::Doq;
  DialInputs inputs;
  std::shared_ptr<Protocol> protocol;
};

dial::Connector make_connector(const DialPlan& plan) {
  const std::string_view empty_text = plan.kind == TransportKind::Doq ? dial::kNoDoqEndpoints : dial::kNoDohEndpoints;
  return [inputs = plan.inputs, protocol = plan.protocol, empty_text]() {
    dial::ConnectOne one = [inputs, protocol](const netaddr::SocketAddr& server) {
      return protocol->connect_one(server, inputs);
    };
    auto shared = inputs.shared;
    return dial::rotate(inputs.servers, inputs.shared->dials, empty_text, std::move(one),
                        [shared] { shared->emit(TransportEvent::connected()); });
  };
}

// Everything one query task owns; the task is a free function so that nothing it uses lives
// in a lambda's captures.
struct QueryTask {
  uint64_t id = 0;
  Bytes query;
  TransportKind kind = TransportKind::Doq;
  std::shared_ptr<dial::DialContext> ctx;
  dial::Connector connect;
  std::shared_ptr<LiveShared> shared;
  std::shared_ptr<SignFailBeacon> beacon;
  std::shared_ptr<const Protocol> protocol;
};

TransportEvent failure_event(uint64_t id, const std::string& text, const SignFailBeacon& beacon) {
  return TransportEvent::failed(id, classify_transport_error(text, beacon.failed.load()));
}

// `retries`: how many times the query was already tried again (the server did not process it,
// or its acquire lost the connection).
asio::awaitable<void> run_query(QueryTask task, std::shared_ptr<runtime::AbortHandle> abort, int retries = 0) {
  auto report = [&](TransportEvent event) { abort->report([&] { task.shared->emit(std::move(event)); }); };
  auto fail = [&](const std::string& text) { report(failure_event(task.id, text, *task.beacon)); };
  for (;; ++retries) {
    // Not a conditional expression: GCC 12 mishandles temporaries of co_await inside one.
    std::optional<dial::Outcome> outcome;
    if (task.kind == TransportKind::Doq) {
      outcome.emplace(co_await dial::acquire_doq(task.ctx, task.connect));
    } else {
      outcome.emplace(co_await dial::acquire_doh(task.ctx, task.connect));
    }
    dial::Outcome& acquired = *outcome;
    if (!acquired) {
      // The connection went away under the acquire: nothing was sent, so the query goes out
      // again as one the server did not process would.
      if (retries < kUnprocessedRetries && dial::nothing_sent(acquired.error())) continue;
      fail(acquired.error());
      co_return;
    }
    Expected<Bytes> result = co_await (*acquired)->exchange(task.query);
    if (result) {
      report(TransportEvent::answer(task.id, std::move(result).value()));
      co_return;
    }
    // Not processed: nothing was lost by sending it, and the server may well take it now
    // (on this connection, or on a new one after its GOAWAY).
    if (retries < kUnprocessedRetries && task.protocol->not_processed(result.error())) continue;
    fail(result.error());
    co_return;
  }
}

// A query sent on the cached connection without a task of its own (Connection::start): the
// connection's thread reports its outcome, so the query costs no task, strand or wait. It
// behaves as run_query would on that connection: a query the server did not process goes on
// as a task (acquiring afresh) with one retry spent, under the same abort entry.
class DirectQuery final : public runtime::ExchangeSink,
                          public runtime::Stoppable,
                          public std::enable_shared_from_this<DirectQuery> {
 public:
  DirectQuery(uint64_t id, Bytes query, std::shared_ptr<dial::DialContext> ctx, DialPlan plan,
              std::shared_ptr<SignFailBeacon> beacon, asio::any_io_executor handle)
      : id_(id), query_(std::move(query)), ctx_(std::move(ctx)), plan_(std::move(plan)), beacon_(std::move(beacon)),
        handle_(std::move(handle)) {}

  // False when the connection cannot take the query this way (nothing was sent then, and
  // take_query gives the query back).
  bool begin(const dial::ConnPtr& conn) {
    std::shared_ptr<runtime::StartedExchange> started = conn->start(query_, shared_from_this());
    if (!started) return false;
    std::lock_guard lock(mu_);
    if (!heard_) exchange_ = std::move(started);  // kept only while it may still need stopping
    return true;
  }

  Bytes take_query() { return std::move(query_); }

  void done(Expected<Bytes> outcome) override {
    std::lock_guard lock(mu_);
    heard_ = true;
    exchange_.reset();
    if (aborted_) return;
    if (outcome) {
      plan_.inputs.shared->emit(TransportEvent::answer(id_, std::move(outcome).value()));
    } else if (kUnprocessedRetries > 0 && plan_.protocol->not_processed(outcome.error())) {
      QueryTask task{id_, std::move(query_), plan_.kind, ctx_, make_connector(plan_), plan_.inputs.shared, beacon_,
                     plan_.protocol};
      retry_ = runtime::spawn_task(handle_, [task = std::move(task)](std::shared_ptr<runtime::AbortHandle> abort) {
        return run_query(task, std::move(abort), 1);
      });
    } else {
      plan_.inputs.shared->emit(failure_event(id_, outcome.error(), *beacon_));
    }
  }

  void abort() override {
    std::shared_ptr<runtime::StartedExchange> exchange;
    std::shared_ptr<runtime::AbortHandle> retry;
    {
      std::lock_guard lock(mu_);
      if (aborted_) return;
      aborted_ = true;
      exchange = std::move(exchange_);
      retry = std::move(retry_);
    }
    if (exchange) exchange->stop();
    if (retry) retry->abort();
  }

 private:
  const uint64_t id_;
  Bytes query_;
  std::shared_ptr<dial::DialContext> ctx_;
  DialPlan plan_;
  std::shared_ptr<SignFailBeacon> beacon_;
  asio::any_io_executor handle_;

  std::mutex mu_;
  bool heard_ = false;    // done has run
  bool aborted_ = false;  // reports nothing from now on
  std::shared_ptr<runtime::StartedExchange> exchange_;
  std::shared_ptr<runtime::AbortHandle> retry_;
};

asio::awaitable<void> run_prewarm(TransportKind kind, std::shared_ptr<dial::DialContext> ctx,
                                  dial::Connector connect) {
  // The outcome is dropped: a connection stays cached, an error is forgotten.
  if (kind == TransportKind::Doq) {
    (void)co_await dial::acquire_doq(std::move(ctx), std::move(connect));
  } else {
    (void)co_await dial::acquire_doh(std::move(ctx), std::move(connect));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::vector<netaddr::SocketAddr> collect_tls_servers(const std::vector<std::string>& texts, uint16_t default_port) {
  std::vector<netaddr::SocketAddr> out;
  for (const auto& text : texts) {
    if (auto addr = server_addr::parse_server_addr(text, default_port)) out.push_back(*addr);
  }
  return out;
}

std::string sni_str(const netaddr::IpAddr& ip) { return netaddr::to_string(ip); }

void emit_tls_config_unavailable(ShellDelegate& delegate, std::string_view alpn, std::string_view error) {
  TelemetryEvent event;
  event.key = std::string(kTlsConfigUnavailableKey);
  event.message = std::string(alpn) + " transport unavailable: " + std::string(error);
  event.suppressed = 0;
  event.at_ms = clock::OsBootClock().now_ms();
  delegate.emit_event(event);
}

std::pair<std::shared_ptr<LiveShared>, channel::Receiver<TransportEvent>> LiveShared::create(channel::WakeSender wake) {
  auto [tx, rx] = channel::open<TransportEvent>();
  return {std::make_shared<LiveShared>(std::move(tx), std::move(wake)), std::move(rx)};
}

LiveShared::LiveShared(channel::Sender<TransportEvent> results, channel::WakeSender wake)
    : results_(std::move(results)), wake_(std::move(wake)) {}

void LiveShared::emit(TransportEvent event) {
  results_.send(std::move(event));
  wake_.wake();
}

// ---------------------------------------------------------------------------------------------

LiveEncrypted::LiveEncrypted(TransportKind kind, const CoreConfig& config, SharedDelegate delegate,
                             channel::WakeSender wake, std::unique_ptr<Protocol> protocol, LiveOptions options)
    : kind_(kind),
      alpn_(kind == TransportKind::Doq ? kDoqAlpn : kDohAlpn),
      config_(config),
      delegate_(std::move(delegate)),
      protocol_(std::move(protocol)),
      handle_(options.handle ? options.handle : runtime::handle()) {
  install_tls(config_);
  auto [shared, results] = LiveShared::create(std::move(wake));
  shared_ = std::move(shared);
  results_ = std::move(results);
  ctx_ = std::make_shared<dial::DialContext>(handle_, std::move(options.sleep), options.deadline_ms);
  servers_ = std::make_shared<const std::vector<netaddr::SocketAddr>>(collect_tls_servers(config_.anycast_servers));
}

LiveEncrypted::~LiveEncrypted() = default;

void LiveEncrypted::install_tls(const CoreConfig& config) {
  auto built = tls::client_tls_config(tls::Credentials{config.ca_certs_der, config.client_cert_der}, delegate_, alpn_,
                                      beacon_);
  tls::ClientConfigPtr next;
  if (!built) {
    emit_tls_config_unavailable(*delegate_, alpn_, built.error());
  } else if (protocol_->accepts(**built)) {
    next = std::move(built).value();
  }
  std::lock_guard lock(tls_mu_);
  tls_ = std::move(next);  // the previous one lives on in the tasks that still use it
}

tls::ClientConfigPtr LiveEncrypted::tls_config() const {
  std::lock_guard lock(tls_mu_);
  return tls_;
}

dial::Connector LiveEncrypted::connector(const tls::ClientConfigPtr& tls) const {
  return make_connector(DialPlan{kind_, DialInputs{servers_, shared_, tls}, protocol_});
}

void LiveEncrypted::send(uint64_t id, Bytes query, uint64_t) {
  tls::ClientConfigPtr tls = tls_config();
  if (!tls || servers_->empty()) {
    shared_->emit(TransportEvent::failed(id, TransportErrorClass::Timeout));
    return;
  }
  // DNS over QUIC puts message id 0 on the wire.
  if (kind_ == TransportKind::Doq && query.size() >= 2) {
    query[0] = 0;
    query[1] = 0;
  }
  std::shared_ptr<runtime::Stoppable> handle;
  // A cached connection of the current epoch that can take a request now (both protocols' test
  // of a connection to reuse) takes the query at once, without a task; anything else (a dial to
  // make or to wait for, a sender to replace) is a task's work.
  if (dial::ConnPtr conn = ctx_->reusable(ctx_->epoch.load(), true)) {
    auto direct = std::make_shared<DirectQuery>(id, std::move(query), ctx_,
                                                DialPlan{kind_, DialInputs{servers_, shared_, tls}, protocol_}, beacon_,
                                                handle_);
    if (direct->begin(conn)) {
      handle = std::move(direct);
    } else {
      query = direct->take_query();
    }
  }
  if (!handle) {
    QueryTask task{id, std::move(query), kind_, ctx_, connector(tls), shared_, beacon_, protocol_};
    handle = runtime::spawn_task(handle_, [task = std::move(task)](std::shared_ptr<runtime::AbortHandle> abort) {
      return run_query(task, std::move(abort));
    });
  }
  std::lock_guard lock(shared_->aborts_mu);
  shared_->aborts[id] = std::move(handle);  // a handle already there is dropped, not aborted
}

void LiveEncrypted::cancel(uint64_t id, uint64_t) {
  std::shared_ptr<runtime::Stoppable> handle;
  {
    std::lock_guard lock(shared_->aborts_mu);
    auto it = shared_->aborts.find(id);
    if (it == shared_->aborts.end()) return;
    handle = std::move(it->second);
    shared_->aborts.erase(it);
  }
  handle->abort();
}

std::vector<TransportEvent> LiveEncrypted::poll(uint64_t) {
  std::vector<TransportEvent> events;
  results_.drain_into(events);
  if (events.empty()) return events;
  std::lock_guard lock(shared_->aborts_mu);
  for (const auto& event : events) {
    if (const auto* a = event.as_answer()) shared_->aborts.erase(a->id);
    if (const auto* f = event.as_failed()) shared_->aborts.erase(f->id);
  }
  return events;
}

void LiveEncrypted::retire_later(std::string_view reason, bool close_endpoints) {
  // The epoch rises now, so no acquire from here on takes the cached connection, whenever the
  // close itself runs.
  ctx_->epoch.fetch_add(1);
  asio::post(handle_, [ctx = ctx_, shared = shared_, protocol = protocol_, reason, close_endpoints] {
    const bool had = dial::retire_cached(*ctx, reason);
    if (close_endpoints) protocol->close_endpoints(reason);
    if (had) shared->emit(TransportEvent::closed(true));
  });
}

void LiveEncrypted::reopen(uint64_t) { retire_later(dial::kReopenReason, false); }

void LiveEncrypted::rebuild_socket(uint64_t) {
  if (kind_ == TransportKind::Doq) {
    retire_later(dial::kRebuildReason, true);
  } else {
    retire_later(dial::kReopenReason, false);
  }
}

void LiveEncrypted::prewarm(uint64_t) {
  tls::ClientConfigPtr tls = tls_config();
  if (!tls || servers_->empty()) return;
  runtime::spawn_detached(handle_, [kind = kind_, ctx = ctx_, connect = connector(tls)] {
    return run_prewarm(kind, ctx, connect);
  });
}

uint64_t LiveEncrypted::dial_count() const { return shared_->dials.load(); }

void LiveEncrypted::update_identity(const Bytes& leaf, uint64_t) {
  // Connections already open keep the old identity until they are closed.
  config_.client_cert_der = leaf;
  install_tls(config_);
}

LiveDoq::LiveDoq(const CoreConfig& config, SharedDelegate delegate, channel::WakeSender wake,
                 std::unique_ptr<Protocol> protocol, LiveOptions options)
    : LiveEncrypted(TransportKind::Doq, config, std::move(delegate), std::move(wake),
                    protocol ? std::move(protocol) : make_doq_protocol(config), std::move(options)) {}

LiveDoh::LiveDoh(const CoreConfig& config, SharedDelegate delegate, channel::WakeSender wake,
                 std::unique_ptr<Protocol> protocol, LiveOptions options)
    : LiveEncrypted(TransportKind::Doh, config, std::move(delegate), std::move(wake),
                    protocol ? std::move(protocol) : make_doh_protocol(config), std::move(options)),
      host_(config.discovery_domain) {}

std::vector<std::unique_ptr<Transport>> build(const CoreConfig& config, SharedDelegate delegate,
                                              channel::WakeSender wake) {
  runtime::ensure();
  std::vector<std::unique_ptr<Transport>> out;
  out.push_back(std::make_unique<LiveDoq>(config, delegate, wake));
  out.push_back(std::make_unique<LiveDoh>(config, delegate, wake));
  return out;
}

}  // namespace norvale::transport_live
