// A DNS-over-QUIC server for tests: QUIC with TLS 1.3 (ALPN "doq") on a loopback address and
// an ephemeral UDP port, run on its own thread from construction until destruction. Framing
// follows RFC 9250: one bidirectional stream per query, each message behind a 2-byte big-endian
// length, message id 0. The server acts on a query once its stream is finished, answers it from
// a DnsTable (then FIN), checks client certificates against the given CA, sends a session ticket
// after each handshake (allowing early data unless told not to), and accepts or rejects 0-RTT
// as told.
// It records per connection the client certificate, the client's signature scheme, resumption
// and early-data acceptance, and per query the raw stream bytes and whether they came as 0-RTT.
// Tests script replies (raw bytes, an empty message, a length prefix without its message, a
// stream reset or a connection close with an application error code, delays and holds) and the
// server (a slow or withheld first flight, a short idle timeout, 0-RTT refusal).
// Construction throws std::runtime_error when the credentials cannot be read or the socket
// cannot be bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "norvale/types.h"
#include "support/dns_table.h"
#include "support/encrypted_dns_server.h"

namespace norvale::testing {

// Application error codes of DNS over QUIC (RFC 9250).
inline constexpr uint64_t kDoqNoError = 0x0;
inline constexpr uint64_t kDoqInternalError = 0x1;
inline constexpr uint64_t kDoqProtocolError = 0x2;
inline constexpr uint64_t kDoqRequestCancelled = 0x3;
inline constexpr uint64_t kDoqExcessiveLoad = 0x4;

struct DoqServerOptions : EncryptedServerOptions {
  bool session_tickets = true;        // one ticket after each handshake
  // Tickets allow early data (announcing the maximum, as QUIC requires). Off: they carry no
  // early_data extension, and a ClientHello that offers early data anyway is refused with the
  // TLS alert unsupported_extension, as servers without 0-RTT do.
  bool tickets_allow_early_data = true;
  bool accept_early_data = true;      // see set_accept_early_data
  // The max_idle_timeout transport parameter; 0 means none. See set_idle_timeout.
  std::chrono::milliseconds idle_timeout{30'000};
  // Hold each new connection's packets this long before the handshake starts (timers, no
  // sleeping: other connections go on). See set_handshake_delay.
  std::chrono::milliseconds handshake_delay{0};
  // A query whose length prefix does not match its bytes, or whose message id is not 0, closes
  // the connection with DOQ_PROTOCOL_ERROR as RFC 9250 asks. Off: it is answered like any other.
  bool strict = true;
  uint64_t max_streams = 100;  // concurrent client streams; one more is granted as each closes
};

// How the server treats one finished query stream.
struct DoqReply {
  enum class Kind {
    Answer,           // 2-byte length, the message, FIN
    LengthOnly,       // the message's 2-byte length, then FIN without the message
    Raw,              // `raw` as it stands, then FIN
    ResetStream,      // RESET_STREAM (and STOP_SENDING) with `error_code`, nothing sent
    CloseConnection,  // CONNECTION_CLOSE with the application error `error_code`
  };
  Kind kind = Kind::Answer;
  // In place of the table's answer (Answer, LengthOnly); an empty one is a zero-length reply.
  std::optional<Bytes> message;
  Bytes raw;
  uint64_t error_code = kDoqNoError;
  std::chrono::milliseconds delay{0};  // act this long after the stream was finished
  bool hold = false;                   // act only once release_held() is called
};

// What the server saw of one query, recorded when the client finished its stream.
struct DoqRequest {
  uint64_t connection = 0;  // 1-based, in order of acceptance
  int64_t stream_id = 0;
  Bytes raw;                     // every byte of the stream, length prefix included
  std::optional<Bytes> message;  // the message, when the prefix matched the rest exactly
  bool early = false;            // some of its bytes came in 0-RTT packets
  Bytes client_cert_der;         // the connection's leaf certificate; empty when none
};

// What the server knows of one connection.
struct DoqConnection {
  uint64_t index = 0;
  bool handshake_completed = false;
  bool resumed = false;
  bool early_data_accepted = false;
  bool client_offered_early_data = false;  // its ClientHello carried the early_data extension
  Bytes client_cert_der;  // leaf; empty when none (a resumed session carries the first one)
  // The signature scheme of the client's CertificateVerify: TLS code point and GnuTLS's name.
  std::optional<uint16_t> client_sig_scheme;
  std::string client_sig_name;
  // The TLS handshake messages the client sent under handshake keys, each as it is on the wire
  // (type, 3-byte length, body), read from its CRYPTO frames before the TLS library saw them.
  std::vector<Bytes> client_handshake_messages;
  // The client's CONNECTION_CLOSE, when it sent one.
  std::optional<uint64_t> peer_close_code;
  bool peer_close_application = false;
  std::string peer_close_reason;
};

struct DoqServerStats {
  uint64_t connections = 0;         // connections accepted (first Initial packet)
  uint64_t handshakes = 0;          // handshakes completed
  uint64_t handshake_failures = 0;  // connections ended before their handshake completed
  uint64_t resumed = 0;             // handshakes completed by resumption
  uint64_t early_accepted = 0;      // handshakes that accepted 0-RTT
  uint64_t tickets = 0;             // session tickets sent
  uint64_t requests = 0;            // queries recorded
  uint64_t early_requests = 0;      // queries with bytes in 0-RTT packets
  uint64_t protocol_errors = 0;     // queries refused with DOQ_PROTOCOL_ERROR
  uint64_t open_connections = 0;
};

class DoqServer {
 public:
  explicit DoqServer(DoqServerOptions options);
  ~DoqServer();
  DoqServer(const DoqServer&) = delete;
  DoqServer& operator=(const DoqServer&) = delete;

  uint16_t port() const { return port_; }
  const std::string& address() const;
  DnsTable& table();

  // The reply for queries with no scripted one left (default: the table's answer).
  void set_default_reply(DoqReply reply);
  // One-shot replies, consumed by finished query streams in order.
  void script(DoqReply reply);
  // These apply to connections accepted after the call.
  void set_accept_early_data(bool accept);
  void set_handshake_delay(std::chrono::milliseconds delay);
  void set_idle_timeout(std::chrono::milliseconds timeout);
  // From this call on, a new connection reads everything the client sends (0-RTT included) but
  // sends nothing, its first flight included, until release_flights(): a test can see early
  // queries arrive before the handshake is able to end, whatever the timing.
  void withhold_flights();
  // Lets every such connection send what it has, and ends withholding for later ones.
  void release_flights();
  // Act on every held reply now.
  void release_held();
  // CONNECTION_CLOSE with this application error on every open connection; returns once sent.
  void close_all(uint64_t error_code = kDoqNoError, const std::string& reason = "");

  std::vector<DoqRequest> requests() const;
  std::vector<DoqConnection> connections() const;
  DoqServerStats stats() const;
  // Waits until pred(stats()) holds, up to the limit (a guard against hanging, not a timing check).
  bool wait_for(const std::function<bool(const DoqServerStats&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_for_requests(size_t n,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Server internals, public only so the .cpp's callbacks can reach them.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace norvale::testing
