// HttpsSession: the application's HTTPS client, the stand-in for the platform's URL session, on
// libcurl (OpenSSL flavour).
//
// A session is a pool of connections with one configuration: whom it trusts, which client
// identity it may present, its time-outs and limits. Requests go out as tasks:
//   HttpResult r = co_await session->send(request);
// resumes on the main loop with a response (any HTTP status) or an error. Cancelling the
// awaiting task cancels the transfer (the result is then `cancelled`).
//
// Rules every request follows:
//   - https only, by the Url's own parse (url.h): the session fetches exactly the URL a caller
//     checked; redirects are followed only when the session says so, only to https, at most
//     `max_redirects` times.
//   - Server trust is decided inside the handshake: the chain must lead to a trusted root (the
//     system's, or only the configured anchors, asked for anew at every handshake) and the
//     certificate must name the host of the URL. A server that fails is told apart
//     (`server_untrusted`, `on_trust_failure`) and never sees a client certificate.
//   - A client identity (private key, certificate, chain) is asked for only when a verified
//     server asks for a certificate; none means the handshake goes on without one. The key
//     signs through OpenSSL directly (a keystore key's gate is not asked).
//   - Time-outs: `request` ends a transfer that has made no progress (connecting, sending or
//     receiving) for that long; `resource` ends one that takes longer in all.
//   - Bodies are bounded: a body kept in memory beyond `max_body_bytes`, or streamed to a file
//     beyond `max_download_bytes`, ends the transfer (`response_too_large`). A body streamed to
//     a file goes to a new file (created exclusively, mode 0600) that is removed on failure.
//   - HTTP/2 where the server offers it (ALPN), HTTP/1.1 otherwise; connections are reused
//     within a session, never across sessions, and TLS sessions are not resumed across
//     connections, so a new session means new handshakes. No proxy (from the environment or
//     elsewhere) is used.
//
// Threads: each session has a thread of its own for its transfers; the trust and identity
// callbacks run there, during handshakes. send() is called on the main loop. The session lives
// as long as anyone holds it, in-flight requests included (they hold it too): dropping it
// lets running requests finish ("finish tasks and invalidate"); destroying it cancels what is
// left and joins its thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/security.h"
#include "platform/task.h"
#include "platform/url.h"

namespace norvale::app::platform {

struct HttpHeader {
  std::string name;  // as sent; in a response, in lower case
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

// Whom a session trusts.
struct ServerTrust {
  enum class Roots {
    system,        // the machine's trusted roots
    anchors_only,  // only the certificates `anchors` gives
  };
  Roots roots = Roots::system;
  // Asked on the session's thread at every handshake, so a root read from a resource is read
  // anew; an empty list fails every handshake without looking at the server. Any certificate
  // given counts as a trust anchor, a root or not.
  std::function<std::vector<CertificateRef>()> anchors;

  static ServerTrust system_roots() { return {}; }
  // A fixed set of anchors (a test authority, a root given by a setting).
  static ServerTrust only(std::vector<CertificateRef> anchors);
  static ServerTrust pinned(std::function<std::vector<CertificateRef>()> anchors) {
    return {Roots::anchors_only, std::move(anchors)};
  }
};

// A client identity presented to a server that asks for one.
struct ClientIdentity {
  KeyRef key;                           // private
  CertificateRef certificate;           // of `key`
  std::vector<CertificateRef> chain{};  // intermediates sent after it, in order
};

// Why a handshake's server was not trusted.
struct TrustFailure {
  std::string host;    // as the URL names it, lower case
  std::string detail;  // the verifier's reason, e.g. "certificate has expired"
};

// A fixed address for a host and port: connects there while the URL (Host, SNI, the
// certificate check) keeps the name. Tests point the vendor's hosts at loopback with it.
struct ConnectTo {
  std::string host;  // as in the URL, lower case
  uint16_t port = 443;
  std::string to_address;
  uint16_t to_port = 443;
};

struct HttpsSessionConfig {
  ServerTrust trust{};
  // Asked on the session's thread when a verified server asks for a certificate; nothing: the
  // handshake goes on without one. Empty: no identity.
  std::function<std::optional<ClientIdentity>()> client_identity{};
  // Called on the session's thread once per handshake whose server is not trusted.
  std::function<void(const TrustFailure&)> on_trust_failure{};
  std::chrono::milliseconds request_timeout{60'000};
  std::chrono::milliseconds resource_timeout{std::chrono::hours(24 * 7)};
  bool follow_redirects = true;
  int max_redirects = 10;
  size_t max_body_bytes = 16 << 20;                 // a body kept in memory
  uint64_t max_download_bytes = uint64_t{8} << 30;  // a body streamed to a file
  std::vector<ConnectTo> connect_to{};
  std::string user_agent = "Norvale";
  // The name of the session's thread (at most 15 bytes are kept).
  std::string label = "norvale-https";
};

struct HttpRequest {
  Url url;
  std::string method = "GET";
  std::vector<HttpHeader> headers{};
  std::string body{};  // sent with POST, PUT and PATCH (and any method when not empty)
  // Replaces the session's request time-out for this request.
  std::optional<std::chrono::milliseconds> timeout{};
  // Stream the body into this new file instead of memory; it must not exist yet.
  std::optional<std::filesystem::path> download_to{};

  explicit HttpRequest(Url u) : url(std::move(u)) {}
};

struct HttpResponse {
  long status = 0;
  std::vector<HttpHeader> headers{};  // of the final response, names in lower case
  std::string body{};                 // empty when the body went to a file
  std::optional<std::filesystem::path> file{};  // the file that holds the body
  uint64_t body_bytes = 0;
  std::string effective_url{};  // after redirects
  int http_major = 1;           // 1 (HTTP/1.x) or 2

  // The first header of that name (any case); none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

enum class HttpErrorCode {
  cancelled,
  timed_out,
  bad_url,                  // not an https URL
  invalid_request,          // a method or header that cannot be sent as it is
  cannot_find_host,
  cannot_connect,
  server_untrusted,         // the server failed the trust check
  secure_connection_failed, // any other TLS failure
  redirect_refused,         // a redirect to anything but https
  too_many_redirects,
  response_too_large,
  cannot_write_file,
  connection_lost,
  bad_response,
  unknown,
};

struct HttpError {
  HttpErrorCode code = HttpErrorCode::unknown;
  std::string localized_description;  // a short sentence for people
  std::string detail;                 // the library's or verifier's own words, for logs
  bool operator==(const HttpError&) const = default;
};

// A response or an error.
class HttpResult {
 public:
  HttpResult(HttpResponse response) : response_(std::move(response)) {}  // NOLINT: implicit on purpose
  HttpResult(HttpError error) : error_(std::move(error)) {}               // NOLINT
  bool ok() const { return response_.has_value(); }
  const HttpResponse& response() const { return *response_; }
  HttpResponse& response() { return *response_; }
  const HttpError& error() const { return *error_; }

 private:
  std::optional<HttpResponse> response_;
  std::optional<HttpError> error_;
};

// The text of each error code.
std::string_view localized_description(HttpErrorCode code);

class HttpsSession : public std::enable_shared_from_this<HttpsSession> {
 public:
  static std::shared_ptr<HttpsSession> create(HttpsSessionConfig config);
  ~HttpsSession();
  HttpsSession(const HttpsSession&) = delete;
  HttpsSession& operator=(const HttpsSession&) = delete;

  // On the main loop. The session stays alive until the request is done.
  Task<HttpResult> send(HttpRequest request);

  const HttpsSessionConfig& config() const;

 private:
  struct Engine;  // the transfer thread (https_client.cpp)
  explicit HttpsSession(std::unique_ptr<Engine> engine);
  std::unique_ptr<Engine> engine_;
};

}  // namespace norvale::app::platform
