// A loopback stand-in for the vendor's control plane (the API host), for any test program that
// links the test support: HTTPS over HTTP/2 (ALPN "h2", TLS 1.3 and 1.2) on the DoH test
// server's machinery, with the certificates of ControlPlanePki made at test time.
// - Routes: a callback per (method, path) answers the requests; one-shot scripted replies for a
//   route (or for whatever comes next) go first; a path nobody serves gets 404 {"code":
//   "not_found"}. Later APIs (VPN) add their routes the same way.
// - POST "/api/v1/enroll" is served from the start: it verifies the CSR in the JSON member "csr"
//   (base64 DER) with GnuTLS and answers {"certificate", "serial", "expires_at"} with a leaf
//   from the client CA whose serial and expiry the test chooses (EnrollSettings).
// - POST "/api/v1/events" and POST "/api/v1/logs" are served from the start too: a JSON object
//   with the four common fields as texts and, for an event, a text "event_type" and an object
//   "metadata" of texts, for a support report an array "logs" of objects of exactly the four
//   texts "timestamp", "level", "component", "message" gets 200 {"status":"ok"}; anything else
//   400 {"code": "bad_request"}. Tests replace them with route() or script() to answer otherwise.
// - Every completed request is recorded: method, path, headers, body, whether HEADERS ended the
//   stream, the client certificate and the algorithm of its signature.
// - Replies can be delayed or held (stalled) after the handshake; StallingListener stands for a
//   server that stalls before it (or one whose full backlog drops connection attempts).
// Handlers run on the server's thread, one at a time. Construction throws std::runtime_error when
// the socket cannot be bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "norvale/types.h"
#include "support/doh_server.h"
#include "support/encrypted_dns_server.h"
#include "support/test_pki.h"

namespace norvale::testing {

using ApiRequest = DohRequest;

struct ApiReply {
  int status = 200;
  Bytes body;
  std::string content_type = "application/json";  // "" sends none
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // answer this long after the request completed
  bool stall = false;                  // never answer, until release_stalled() or the connection ends

  // A JSON text body (for example R"({"code":"already_enrolled"})").
  static ApiReply json(int status, std::string text);
  static ApiReply html(int status, std::string text);
  // A body of `size` bytes of JSON-looking filler.
  static ApiReply sized(int status, size_t size);
  // No answer at all (see stall).
  static ApiReply stalled();
};

using ApiRoute = std::function<ApiReply(const ApiRequest&)>;

// Which certificate the server presents.
enum class ServerIdentity { ApiHost, WrongName, OtherRoot };

struct ControlPlaneServerOptions {
  std::string address = "127.0.0.1";  // any loopback address, or "::1"
  uint16_t port = 0;                  // 0: ephemeral
  ServerIdentity identity = ServerIdentity::ApiHost;
  ClientCertMode client_cert = ClientCertMode::Optional;  // checked against the client CA
  bool reset_before_body = false;  // see DohServerOptions
};

// What the enroll route issues.
struct EnrollSettings {
  Bytes serial = {0x00, 0x8F, 0x12, 0x34, 0x56, 0x78};  // as it goes into the certificate (big-endian)
  time_t not_after = 0;                                  // 0: a year from now
  bool foreign_key = false;  // issue the leaf for a fresh key instead of the CSR's
};

class ControlPlaneServer {
 public:
  static constexpr const char* kEnrollPath = "/api/v1/enroll";
  static constexpr const char* kEventsPath = "/api/v1/events";
  static constexpr const char* kLogsPath = "/api/v1/logs";

  explicit ControlPlaneServer(ControlPlaneServerOptions options = {});
  ~ControlPlaneServer();
  ControlPlaneServer(const ControlPlaneServer&) = delete;
  ControlPlaneServer& operator=(const ControlPlaneServer&) = delete;

  const std::string& address() const;
  uint16_t port() const;

  // Adds or replaces the handler of (method, path).
  void route(std::string method, std::string path, ApiRoute handler);
  // A one-shot reply for the next request of (method, path), before its route; replies queue.
  void script(std::string method, std::string path, ApiReply reply);
  // A one-shot reply for the next request whatever it is, before everything else.
  void script_next(ApiReply reply);
  void set_enroll(EnrollSettings settings);
  // Answers every stalled reply now.
  void release_stalled();

  std::vector<ApiRequest> requests() const;
  DohServerStats stats() const;
  bool wait_for_requests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The enroll route's answer to a request body, with the given settings: 200 with the leaf, or
// 400 {"code": "bad_request" | "bad_csr"}. For tests that serve enrollment their own way.
ApiReply issue_enrolled_leaf(const Bytes& request_body, const EnrollSettings& settings);

// The events and support-report routes' answers to a request body (see above).
ApiReply accept_event(const Bytes& request_body);
ApiReply accept_support_report(const Bytes& request_body);

// A PKCS#10 request (DER) with the single common name, signed with the PKCS#8 DER key.
Bytes make_test_csr(const Bytes& key_der, const std::string& common_name);

// Servers that all listen on one port on different loopback addresses ("127.0.0.1",
// "127.0.0.2", ...), for clients that take bare addresses and one port. `options.address` and
// `options.port` are ignored.
std::vector<std::unique_ptr<ControlPlaneServer>> start_on_one_port(const std::vector<std::string>& addresses,
                                                                  const ControlPlaneServerOptions& options = {});

// A TCP listener that never answers: with `full_backlog` its accept queue is filled at once, so
// the kernel drops further connection attempts (a connect hangs); otherwise connections are
// completed by the kernel and never accepted, so a TLS handshake gets no answer.
class StallingListener {
 public:
  explicit StallingListener(std::string address = "127.0.0.1", bool full_backlog = false, uint16_t port = 0);
  ~StallingListener();
  StallingListener(const StallingListener&) = delete;
  StallingListener& operator=(const StallingListener&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace norvale::testing
