// The core's blocking HTTPS client for the vendor's control plane (the API host). One call sends
// one request over HTTP/2 inside TLS 1.3 or 1.2 to one of several candidate IP addresses of the
// API host, tried in turn from a rotating start, each on a fresh connection under its own
// deadline, the whole call under one overall deadline. The first complete HTTP response ends the
// call, whatever its status; every other outcome is a Failed reply with one of the texts below.
// - Trust: only the configured roots, plus the check that the server's certificate is valid for
//   the API host, both inside the handshake, so no client certificate or signature reaches an
//   unverified server. The host name is sent as SNI unless it is an IP address.
// - The client certificate, when given, is presented through the delegated signer of tls.h: the
//   key stays with the host, which signs in ShellDelegate::sign_tls on an I/O worker.
// - `call` runs on the shared "norvale-io" runtime and parks its caller; calling it on one of
//   that runtime's threads is a programming fault that stops the process. A raised stop signal
//   ends a call at once (one in progress closes its connection): a Failed reply with
//   cancelled_detail.
// The client is immutable apart from the rotation counter, which copies share; several threads
// may call at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "expected.h"
#include "identity/stop.h"
#include "norvale/types.h"
#include "tls.h"

namespace norvale::identity::control_plane {

inline constexpr uint16_t kApiPort = 443;
inline constexpr uint64_t kCallDeadlineMs = 10'000;
inline constexpr uint64_t kConnectDeadlineMs = 4'000;
inline constexpr uint64_t kCandidateDeadlineMs = 4'500;
inline constexpr size_t kBodyBound = 131'072;
inline constexpr std::string_view kAlpn = "h2";
inline constexpr std::string_view kDefaultLabel = "control-plane";

inline constexpr std::string_view kNoCaRoots = "no CA roots configured (ca_certs_der empty)";
inline constexpr std::string_view kBadCaRootPrefix = "bad CA root: ";
inline constexpr std::string_view kNoCandidates = "no candidate addresses for api host";
inline constexpr std::string_view kBodyExceedsBound = "response body exceeds bound";

struct CallRequest {
  std::string method;                                        // e.g. "POST"
  std::string path;                                          // e.g. "/api/v1/enroll"
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order; none added
  Bytes body;                                                // empty: no DATA frame is sent

  CallRequest(std::string method, std::string path) : method(std::move(method)), path(std::move(path)) {}
  CallRequest with_header(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }
  CallRequest with_body(Bytes new_body) && {
    body = std::move(new_body);
    return std::move(*this);
  }
};

struct Success {
  uint16_t status = 0;  // 200 to 299
  Bytes body;
  bool operator==(const Success&) const = default;
};
struct HttpError {
  uint16_t status = 0;  // any other status
  Bytes body;
  bool operator==(const HttpError&) const = default;
};
struct Failed {
  std::string detail;  // no complete response: why (the texts of this module)
  bool operator==(const Failed&) const = default;
};
using CallOutcome = std::variant<Success, HttpError, Failed>;

struct CallReply {
  std::string addr;  // the candidate text, as given, that answered; empty when Failed
  CallOutcome outcome;
};

// 200 to 299 inclusive.
bool is_success(uint16_t status);
// "https://" + host + path when the path begins with "/", else "https://" + host + "/" + path.
std::string request_uri(std::string_view host, std::string_view path);
// Success for a 2xx status, HttpError otherwise; both keep status and body.
CallOutcome classify_call(uint16_t status, Bytes body);
// "<label> call deadline exceeded".
std::string deadline_detail(std::string_view label);
// "<label> call cancelled".
std::string cancelled_detail(std::string_view label);
// Appends `chunk` unless the total would exceed `bound` (a total equal to it is accepted); then
// fails with kBodyExceedsBound and leaves `body` unchanged.
Expected<void> bound_body_chunk(Bytes& body, std::span<const uint8_t> chunk, size_t bound);

// Deadlines of one call, in milliseconds. The defaults are the system's; tests shorten them.
struct Deadlines {
  uint64_t call_ms = kCallDeadlineMs;            // the whole call
  uint64_t connect_ms = kConnectDeadlineMs;      // one TCP connect
  uint64_t candidate_ms = kCandidateDeadlineMs;  // one candidate, connect to body end
};

class ControlPlaneClient {
 public:
  // Checks nothing and opens no connection; label "control-plane", the default deadlines and a
  // fresh rotation counter at 0.
  ControlPlaneClient(std::string api_host, std::vector<Bytes> ca_certs_der, SharedDelegate delegate);

  ControlPlaneClient with_label(std::string_view label) &&;
  // Settings for tests; hosts keep the defaults (port 443, the deadlines above).
  ControlPlaneClient with_deadlines(const Deadlines& deadlines) &&;
  ControlPlaneClient with_port(uint16_t port) &&;

  // A fresh TLS configuration: the roots, the host-name check, TLS 1.3 and 1.2, ALPN "h2", and
  // the client certificate through the delegated signer when one is given. Errors: kNoCaRoots,
  // kBadCaRootPrefix + GnuTLS's text, "tls versions: " + GnuTLS's text.
  Expected<tls::ClientConfigPtr> tls_config(const std::optional<Bytes>& client_cert) const;

  // Sends the request to the candidates in turn; blocks until the reply, or until `stop` (when
  // given) is raised. Never fails otherwise.
  CallReply call(const std::vector<std::string>& candidates, const std::optional<Bytes>& client_cert,
                 CallRequest request, const std::shared_ptr<StopSignal>& stop = nullptr) const;

  const std::string& api_host() const { return api_host_; }
  const std::string& label() const { return label_; }
  const Deadlines& deadlines() const { return deadlines_; }
  uint16_t port() const { return port_; }
  // Where the next call's rotation starts (before taking it modulo the candidate count).
  uint64_t next_start() const { return next_start_->load(); }

 private:
  std::string api_host_;
  std::vector<Bytes> ca_certs_der_;
  std::string label_{kDefaultLabel};
  SharedDelegate delegate_;
  std::shared_ptr<std::atomic<uint64_t>> next_start_ = std::make_shared<std::atomic<uint64_t>>(0);
  Deadlines deadlines_;
  uint16_t port_ = kApiPort;
};

}  // namespace norvale::identity::control_plane
