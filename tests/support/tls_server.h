// A loopback TLS server for tests, on GnuTLS with blocking sockets and one thread per connection.
// It asks for (or requires) a client certificate, lets a test choose the protocol versions and
// signature algorithms it accepts through a priority string, and records what each handshake
// showed: whether a client certificate came, whether it chains to the given roots, which
// signature algorithm the client used, and the client's handshake messages and bytes. Listens on 127.0.0.1 (or ::1) on an ephemeral port.
#pragma once

#include <gnutls/gnutls.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "norvale/types.h"

namespace norvale::testing {

enum class ClientAuth { None, Request, Require };

struct TlsServerOptions {
  Bytes cert_der;  // the server's certificate
  Bytes key_der;   // its PKCS#8 key
  std::vector<Bytes> client_roots;  // roots a client certificate is checked against
  ClientAuth client_auth = ClientAuth::Require;
  // GnuTLS priority string: restricts versions and the signature algorithms the server offers
  // for the client's CertificateVerify (and uses itself).
  std::string priority = "NORMAL";
  std::vector<std::string> alpn;
  bool ipv6 = false;
  bool early_data = false;  // TLS 1.3 tickets allow early data

  // Runs on the connection's thread after a good handshake; the default echoes records until
  // the peer closes.
  std::function<void(gnutls_session_t)> serve;
};

struct HandshakeRecord {
  bool ok = false;
  std::string error;           // the server's GnuTLS error text when the handshake failed
  bool client_cert = false;    // the client sent a certificate
  Bytes client_cert_der;
  bool client_cert_trusted = false;  // it chains to client_roots
  std::string client_sign_algo;      // name of the algorithm of the client's CertificateVerify
  std::string version;               // e.g. "TLS1.3"
  std::string alpn;
  bool resumed = false;
  // The client's handshake messages as the server read them (type, 3-byte length, body).
  std::vector<Bytes> client_messages;
  // Every byte the client sent during the handshake and, after a failed one, until it closed:
  // what it sent beyond the message the server refused is here too (records as on the wire).
  Bytes client_bytes;
};

class TlsServer {
 public:
  explicit TlsServer(TlsServerOptions options);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  uint16_t port() const { return port_; }
  bool ipv6() const { return options_.ipv6; }
  std::string address_text() const;  // "127.0.0.1:port" or "[::1]:port"
  size_t connections() const;
  std::vector<HandshakeRecord> records() const;
  // Waits (at most 60 s, a guard against hangs) until `n` handshakes have finished.
  std::vector<HandshakeRecord> wait_records(size_t n) const;

 private:
  void accept_loop();
  void serve_connection(int fd);

  TlsServerOptions options_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_datum_t ticket_key_{};
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::vector<HandshakeRecord> records_;
  size_t connections_ = 0;
};

}  // namespace norvale::testing
