#include "identity/control_plane.h"

#include <nghttp2/nghttp2.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <future>

#include "fatal.h"
#include "h2_client.h"
#include "netaddr.h"
#include "runtime_asio.h"
#include "tls_stream.h"

namespace norvale::identity::control_plane {
namespace {

using namespace asio::experimental::awaitable_operators;

struct Response {
  uint16_t status = 0;
  Bytes body;
};

// Everything one call needs, owned by the call's coroutine.
struct Job {
  ControlPlaneClient client;
  std::vector<std::string> candidates;
  std::optional<Bytes> client_cert;
  CallRequest request;
  std::shared_ptr<std::atomic<uint64_t>> next_start;
};

asio::awaitable<void> wait_ms(uint64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  asio::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

bool checks(int (*check)(const uint8_t*, size_t), std::string_view text) {
  return check(reinterpret_cast<const uint8_t*>(text.data()), text.size()) != 0;
}

// The HTTP/2 request for the URI request_uri(host, path), or what makes it invalid.
Expected<h2::Request> build_request(const std::string& host, CallRequest& call) {
  if (!checks(nghttp2_check_method, call.method)) return fail("invalid method");
  if (host.empty() || !checks(nghttp2_check_authority, host)) return fail("invalid URI authority");
  const std::string uri = request_uri(host, call.path);
  std::string path = uri.substr(std::string_view("https://").size() + host.size());
  if (!checks(nghttp2_check_path, path)) return fail("invalid URI path");
  for (const auto& [name, value] : call.headers) {
    // HTTP/2 field names are lower-case tokens.
    if (name.empty() || !checks(nghttp2_check_header_name, name)) return fail("invalid header name");
    if (!checks(nghttp2_check_header_value_rfc9113, value)) return fail("invalid header value");
  }
  h2::Request r;
  r.method = call.method;
  r.scheme = "https";
  r.authority = host;
  r.path = std::move(path);
  r.headers = call.headers;
  r.body = call.body;
  return r;
}

std::string strip_brackets(std::string_view text) {
  while (!text.empty() && text.front() == '[') text.remove_prefix(1);
  while (!text.empty() && text.back() == ']') text.remove_suffix(1);
  return std::string(text);
}

// One candidate on a fresh connection: TCP (under the connect deadline), TLS, HTTP/2, one
// request, the whole response. Everything opened is released when this returns or is cancelled.
asio::awaitable<Expected<Response>> attempt(const Job& job, tls::ClientConfigPtr config, std::string candidate) {
  const auto ip = netaddr::parse_ip(strip_brackets(candidate));
  if (!ip) co_return fail("addr " + candidate + ": invalid IP address syntax");
  const netaddr::SocketAddr dest{*ip, job.client.port()};
  const std::string addr = netaddr::to_string(dest);

  auto opened = co_await tls::TlsStream::open(dest);
  if (!opened) co_return fail("socket " + addr + ": " + opened.error());
  std::unique_ptr<tls::TlsStream> stream = std::move(opened).value();
  auto connected = co_await (stream->connect_tcp() || wait_ms(job.client.deadlines().connect_ms));
  if (connected.index() == 1) co_return fail("connect timeout " + addr);
  if (auto& c = std::get<0>(connected); !c) co_return fail("connect " + addr + ": " + c.error());

  const std::string& host = job.client.api_host();
  if (!netaddr::parse_ip(host)) {
    if (auto name = tls::check_dns_name(host); !name) co_return fail("sni: " + name.error());
  }
  if (auto shook = co_await stream->handshake(std::move(config), host); !shook) {
    co_return fail("tls " + addr + ": " + shook.error());
  }
  auto http = co_await h2::handshake(std::move(stream));
  if (!http) co_return fail("h2 handshake: " + http.error());
  std::shared_ptr<h2::Sender> sender = std::move(http).value();

  CallRequest call = job.request;
  auto request = build_request(host, call);
  if (!request) co_return fail("request build: " + request.error());
  // The head and the body are queued together; a stream that fails before all of them went out
  // failed while sending them.
  auto sent = sender->send(std::move(request).value());
  if (!sent) co_return fail("send_request: " + sent.error());
  std::unique_ptr<h2::ResponseStream> response = std::move(sent).value();
  const Expected<int> status = co_await response->head();
  if (!status) {
    switch (response->sent()) {
      case h2::RequestSent::Nothing: co_return fail("send_request: " + status.error());
      case h2::RequestSent::Head: co_return fail("send_data: " + status.error());
      case h2::RequestSent::All: break;
    }
    co_return fail("response: " + status.error());
  }
  Response out;
  out.status = static_cast<uint16_t>(*status);
  for (;;) {
    h2::Chunk chunk = co_await response->next_chunk();
    if (chunk.kind == h2::Chunk::Kind::End) break;
    if (chunk.kind == h2::Chunk::Kind::Error) co_return fail("body: " + chunk.error);
    // Credit goes back at once, so the server can keep sending whatever this chunk's fate.
    response->release_capacity(chunk.data.size());
    if (auto kept = bound_body_chunk(out.body, chunk.data, kBodyBound); !kept) co_return std::move(kept).failure();
  }
  co_return out;
}

asio::awaitable<CallReply> call_body(const Job& job) {
  auto config = job.client.tls_config(job.client_cert);
  if (!config) co_return CallReply{{}, Failed{config.error()}};
  const size_t n = job.candidates.size();
  if (n == 0) co_return CallReply{{}, Failed{std::string(kNoCandidates)}};
  const size_t start = static_cast<size_t>(job.next_start->fetch_add(1) % n);
  std::string last_error;
  for (size_t i = 0; i < n; ++i) {
    const std::string& candidate = job.candidates[(start + i) % n];
    auto result = co_await (attempt(job, *config, candidate) || wait_ms(job.client.deadlines().candidate_ms));
    if (result.index() == 1) {
      last_error = "candidate deadline exceeded " + candidate;
      continue;
    }
    auto& got = std::get<0>(result);
    if (got) co_return CallReply{candidate, classify_call(got->status, std::move(got->body))};
    last_error = std::move(got).error();
  }
  co_return CallReply{{}, Failed{std::move(last_error)}};
}

// What a call's stop reaches on the call's strand: the flag is set and the timer cancelled there,
// so a stop that comes before the wait begins is not lost.
struct StopWake {
  explicit StopWake(const asio::strand<asio::any_io_executor>& strand)
      : timer(strand, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool raised = false;
};

// Ends when the stop arrives, or when the call it races ended first and cancels this wait: the
// timer never expires, so only one of those two completes its wait.
asio::awaitable<void> wait_stopped(std::shared_ptr<StopWake> wake) {
  if (wake->raised) co_return;
  asio::error_code ignored;
  co_await wake->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<CallReply> timed_call(std::shared_ptr<const Job> job) {
  auto result = co_await (call_body(*job) || wait_ms(job->client.deadlines().call_ms));
  if (result.index() == 1) co_return CallReply{{}, Failed{deadline_detail(job->client.label())}};
  co_return std::get<0>(std::move(result));
}

// The call unless stopped first; a stopped call is cancelled, which closes what it opened, before
// this returns.
asio::awaitable<CallReply> stoppable_call(std::shared_ptr<const Job> job, std::shared_ptr<StopWake> wake) {
  if (!wake) co_return co_await timed_call(std::move(job));
  const std::string label = job->client.label();
  auto result = co_await (timed_call(std::move(job)) || wait_stopped(std::move(wake)));
  if (result.index() == 1) co_return CallReply{{}, Failed{cancelled_detail(label)}};
  co_return std::get<0>(std::move(result));
}

}  // namespace

bool is_success(uint16_t status) { return status >= 200 && status <= 299; }

std::string request_uri(std::string_view host, std::string_view path) {
  std::string uri = "https://";
  uri += host;
  if (path.empty() || path.front() != '/') uri += '/';
  uri += path;
  return uri;
}

CallOutcome classify_call(uint16_t status, Bytes body) {
  if (is_success(status)) return Success{status, std::move(body)};
  return HttpError{status, std::move(body)};
}

std::string deadline_detail(std::string_view label) { return std::string(label) + " call deadline exceeded"; }

std::string cancelled_detail(std::string_view label) { return std::string(label) + " call cancelled"; }

Expected<void> bound_body_chunk(Bytes& body, std::span<const uint8_t> chunk, size_t bound) {
  if (body.size() > bound || chunk.size() > bound - body.size()) return fail(std::string(kBodyExceedsBound));
  body.insert(body.end(), chunk.begin(), chunk.end());
  return {};
}

ControlPlaneClient::ControlPlaneClient(std::string api_host, std::vector<Bytes> ca_certs_der, SharedDelegate delegate)
    : api_host_(std::move(api_host)), ca_certs_der_(std::move(ca_certs_der)), delegate_(std::move(delegate)) {}

ControlPlaneClient ControlPlaneClient::with_label(std::string_view label) && {
  label_ = std::string(label);
  return std::move(*this);
}

ControlPlaneClient ControlPlaneClient::with_deadlines(const Deadlines& deadlines) && {
  deadlines_ = deadlines;
  return std::move(*this);
}

ControlPlaneClient ControlPlaneClient::with_port(uint16_t port) && {
  port_ = port;
  return std::move(*this);
}

Expected<tls::ClientConfigPtr> ControlPlaneClient::tls_config(const std::optional<Bytes>& client_cert) const {
  tls::ConfigOptions options;
  options.no_roots_text = kNoCaRoots;
  options.bad_root_prefix = kBadCaRootPrefix;
  options.check_host_name = true;
  options.tls13_and_12_only = true;
  // Without a certificate (a first enrollment) no client authentication is offered.
  options.sign_without_certificate = false;
  // Nothing reads this beacon: the control plane classifies no failures.
  return tls::client_tls_config(tls::Credentials{ca_certs_der_, client_cert.value_or(Bytes{})}, delegate_, kAlpn,
                                std::make_shared<SignFailBeacon>(), options);
}

CallReply ControlPlaneClient::call(const std::vector<std::string>& candidates, const std::optional<Bytes>& client_cert,
                                   CallRequest request, const std::shared_ptr<StopSignal>& stop) const {
  // Parking a worker until tasks on the same two workers finish could stall them all.
  if (runtime::on_worker_thread()) fatal("ControlPlaneClient::call made on a norvale-io thread");
  if (stop && stop->raised()) return CallReply{{}, Failed{cancelled_detail(label_)}};
  auto job = std::make_shared<const Job>(Job{*this, candidates, client_cert, std::move(request), next_start_});
  auto promise = std::make_shared<std::promise<CallReply>>();
  std::future<CallReply> reply = promise->get_future();
  const asio::strand<asio::any_io_executor> strand = asio::make_strand(runtime::handle());
  std::shared_ptr<StopWake> wake;
  StopSignal::Registration registration;
  if (stop) {
    wake = std::make_shared<StopWake>(strand);
    // Timers are touched only on their strand: the stop is carried there.
    registration = stop->on_raise([strand, wake] {
      asio::post(strand, [wake] {
        wake->raised = true;
        wake->timer.cancel();
      });
    });
  }
  asio::co_spawn(
      strand,
      [job, wake, promise]() -> asio::awaitable<void> {
        try {
          promise->set_value(co_await stoppable_call(job, wake));
        } catch (const std::exception& e) {
          // An internal fault ends this call, nothing more.
          promise->set_value(CallReply{{}, Failed{std::string("internal error: ") + e.what()}});
        }
      },
      asio::detached);
  return reply.get();
}

}  // namespace norvale::identity::control_plane
