// A DNS-over-HTTPS server for tests: HTTP/2 over TLS (ALPN "h2") on a loopback address and an
// ephemeral port, run on its own thread from construction until destruction. It checks client
// certificates against the given CA, answers POSTed DNS queries from a DnsTable (or hands every
// request to the options' handler, which other HTTP APIs in tests use), records every
// request it completes, and lets the test script its answers: status, raw bodies, content type,
// DATA frame size, bodies cut by a stream reset, delays and holds (neither blocks other streams),
// stream resets and refusals, TCP closes without GOAWAY, and GOAWAY after a number of streams or
// on demand. Its SETTINGS_MAX_CONCURRENT_STREAMS is settable; the HTTP/2 library enforces it (a
// stream beyond it is refused with REFUSED_STREAM until the client has acknowledged the
// setting, a connection error after), and every refusal is counted.
// Construction throws std::runtime_error when the credentials cannot be read or the socket
// cannot be bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "norvale/types.h"
#include "support/dns_table.h"
#include "support/encrypted_dns_server.h"

namespace norvale::testing {

struct DohRequest;
struct DohReply;

struct DohServerOptions : EncryptedServerOptions {
  // When set, answers every completed request in place of the scripted replies and the DNS
  // table (on the server's thread; the request is recorded first). Other HTTP APIs served over
  // this server's HTTP/2 use it.
  std::function<DohReply(const DohRequest&)> handler;
  uint32_t max_concurrent_streams = 100;  // advertised in SETTINGS and enforced
  // Reset (RST_STREAM, INTERNAL_ERROR) every request whose HEADERS frame does not end its
  // stream, before any of its body is read: a body beyond one stream window never all goes out.
  bool reset_before_body = false;
};

// How the server treats one completed request.
struct DohReply {
  enum class Kind {
    Answer,       // send a response
    ResetStream,  // RST_STREAM (INTERNAL_ERROR), no response
    RefuseStream,  // RST_STREAM (REFUSED_STREAM), no response: "not processed" (still recorded)
    CloseTcp,     // close the TCP connection without GOAWAY or TLS close
  };
  Kind kind = Kind::Answer;
  int status = 200;
  std::optional<Bytes> body;                // in place of the DNS answer
  std::optional<std::string> content_type;  // default "application/dns-message"; "" = none
  std::vector<std::pair<std::string, std::string>> headers;  // further response fields
  size_t max_frame = 0;                     // bytes per DATA frame; 0 = the library's 16,384
  std::optional<size_t> reset_after;        // send this many body bytes, then RST_STREAM
  std::chrono::milliseconds delay{0};       // act this long after the request completed
  bool hold = false;                        // act only once release_held() is called
};

// What the server saw of one request, recorded when its stream ended.
struct DohRequest {
  uint64_t connection = 0;  // 1-based, in order of acceptance
  int32_t stream_id = 0;
  std::string method, scheme, authority, path;
  std::vector<std::pair<std::string, std::string>> headers;  // regular fields, in order
  Bytes body;
  bool headers_ended_stream = false;  // the HEADERS frame carried END_STREAM: no DATA frame came
  Bytes client_cert_der;  // the connection's leaf certificate; empty when none was sent
  std::string client_sign_algo;  // GnuTLS's name of the client's CertificateVerify algorithm; "" without
  std::string tls_version;       // e.g. "TLS1.3"
  std::string server_name;       // the DNS name the client sent as SNI; "" without
};

struct DohServerStats {
  uint64_t connections = 0;         // TCP connections accepted
  uint64_t handshakes = 0;          // TLS handshakes completed with "h2"
  uint64_t handshake_failures = 0;  // TLS handshakes that failed (a refused client among them)
  uint64_t requests = 0;            // requests recorded
  uint64_t open_connections = 0;
  uint64_t refused_streams = 0;       // streams refused with REFUSED_STREAM, for any reason
  uint64_t most_concurrent_streams = 0;  // the most request streams one connection had open at once
};

class DohServer {
 public:
  explicit DohServer(DohServerOptions options);
  ~DohServer();
  DohServer(const DohServer&) = delete;
  DohServer& operator=(const DohServer&) = delete;

  uint16_t port() const { return port_; }
  const std::string& address() const;
  DnsTable& table();

  // The reply for requests with no scripted one left (default: a DNS answer from the table).
  void set_default_reply(DohReply reply);
  // One-shot replies, consumed by completed requests in order of completion.
  void script(DohReply reply);
  // Send GOAWAY (last stream = that request's stream) on a connection once it has completed
  // this many requests; 0 sends it as soon as the connection's handshake is done. nullopt: never.
  void set_goaway_after(std::optional<uint32_t> streams);
  // Act on every held reply now.
  void release_held();
  // GOAWAY (last stream = the last one the connection took) on every open connection; the
  // connection closes once its streams are done. Returns after the frames are queued.
  void goaway_all();
  // Close every open TCP connection without GOAWAY or TLS close; returns once they are closed.
  void close_all();

  std::vector<DohRequest> requests() const;
  DohServerStats stats() const;
  // Waits until pred(stats()) holds, up to the limit (a guard against hanging, not a timing check).
  bool wait_for(const std::function<bool(const DohServerStats&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_for_requests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Server internals, public only so the .cpp's callbacks can reach them.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace norvale::testing
