/*
 * Implements the TLS and socket helpers the encrypted test servers share, on GnuTLS and POSIX
 * sockets. Credentials are loaded once by load_server_credentials; each new session then gets them
 * through use_server_credentials and require_alpn. verify_client_cert gives the answer a verify
 * function returns, and peer_leaf_cert reads what the client sent. bind_server_socket makes the
 * listening socket, and poll_timeout_ms with keep_earlier turn the loop's next deadline into a
 * poll() timeout.
 */
#include "support/server_core.h"

#include <arpa/inet.h>
#include <gnutls/x509.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "support/pem_convert.h"

namespace norvale::testing {
namespace {

// Views the string's bytes without copying, so the datum is only valid while `text` lives
// unchanged; that is why the PEM strings below stay in named locals through the GnuTLS calls.
gnutls_datum_t datum(const std::string& text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
          static_cast<unsigned>(text.size())};
}

}  // namespace

void load_server_credentials(gnutls_certificate_credentials_t* cred,
                             const EncryptedServerOptions& opts,
                             gnutls_certificate_verify_function* verify, std::string_view who) {
  const std::string prefix(who);
  // Both are turned into PEM text because the loads below are told GNUTLS_X509_FMT_PEM.
  const std::string chain = certs_to_pem(opts.cert_chain);
  const std::string key = key_to_pem(opts.key);
  if (gnutls_certificate_allocate_credentials(cred) < 0) {
    throw std::runtime_error(prefix + ": credentials");
  }
  const gnutls_datum_t chain_d = datum(chain);
  const gnutls_datum_t key_d = datum(key);
  int rc = gnutls_certificate_set_x509_key_mem2(*cred, &chain_d, &key_d, GNUTLS_X509_FMT_PEM,
                                                nullptr, 0);
  if (rc < 0) throw std::runtime_error(prefix + ": key: " + gnutls_strerror(rc));
  // With no client certificates asked for, no trust store or verify function is installed and the
  // client CAs are never read.
  if (opts.client_cert == ClientCertMode::None) return;
  const std::string cas = certs_to_pem(opts.client_cas);
  // An empty PEM means no client CA was given, which a mode that asks for client certificates
  // cannot work with.
  if (cas.empty()) throw std::runtime_error(prefix + ": no client CA");
  const gnutls_datum_t ca_d = datum(cas);
  rc = gnutls_certificate_set_x509_trust_mem(*cred, &ca_d, GNUTLS_X509_FMT_PEM);
  if (rc < 0) throw std::runtime_error(prefix + ": CA: " + gnutls_strerror(rc));
  gnutls_certificate_set_verify_function(*cred, verify);
}

int verify_client_cert(gnutls_session_t tls, ClientCertMode mode) {
  unsigned n = 0;
  // A null or empty peer list means the client sent no certificate; only Require turns that into a
  // failure, so Optional lets such a client through.
  if (gnutls_certificate_get_peers(tls, &n) == nullptr || n == 0) {
    return mode == ClientCertMode::Require ? -1 : 0;
  }
  unsigned status = 0;
  // Any nonzero status bit means the chain did not verify against the loaded client CAs.
  if (gnutls_certificate_verify_peers2(tls, &status) < 0 || status != 0) return -1;
  return 0;
}

bool use_server_credentials(gnutls_session_t tls, gnutls_certificate_credentials_t cred,
                            const EncryptedServerOptions& opts) {
  if (gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, cred) < 0) return false;
  switch (opts.client_cert) {
    case ClientCertMode::Require:
      gnutls_certificate_server_set_request(tls, GNUTLS_CERT_REQUIRE);
      break;
    case ClientCertMode::Optional:
      gnutls_certificate_server_set_request(tls, GNUTLS_CERT_REQUEST);
      break;
    case ClientCertMode::None:
      gnutls_certificate_server_set_request(tls, GNUTLS_CERT_IGNORE);
      break;
  }
  // GnuTLS reads a nonzero flag as "do not send", so send_ca_names true passes 0 and the
  // certificate request lists the trusted CA names.
  gnutls_certificate_send_x509_rdn_sequence(tls, opts.send_ca_names ? 0 : 1);
  return true;
}

bool require_alpn(gnutls_session_t tls, std::string_view protocol) {
  const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(protocol.data())),
                            static_cast<unsigned>(protocol.size())};
  return gnutls_alpn_set_protocols(tls, &alpn, 1, GNUTLS_ALPN_MANDATORY) >= 0;
}

Bytes peer_leaf_cert(gnutls_session_t tls) {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(tls, &n);
  // certs[0] is the leaf; its bytes are copied out because the list belongs to the session.
  if (certs == nullptr || n == 0) return {};
  return Bytes(certs[0].data, certs[0].data + certs[0].size);
}

BoundSocket bind_server_socket(const std::string& address, uint16_t port, int type, std::string_view who) {
  BoundSocket s;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&s.addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&s.addr);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    s.len = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    s.len = sizeof *v6;
  } else {
    throw std::runtime_error(std::string(who) + ": bad address " + address);
  }
  s.fd = ::socket(s.addr.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // A fixed port is bound again by the next test (or repeat) while the last server's closed
  // connections still sit in TIME_WAIT on it. Stream only: UDP leaves nothing behind, and there
  // the option would let two live servers share a port.
  const int one = 1;
  if (s.fd >= 0 && type == SOCK_STREAM) ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // getsockname rewrites addr with what was actually bound, which is where a requested port of 0
  // becomes the ephemeral port read below.
  if (s.fd < 0 || ::bind(s.fd, reinterpret_cast<sockaddr*>(&s.addr), s.len) != 0 ||
      ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&s.addr), &s.len) != 0) {
    const int err = errno;
    if (s.fd >= 0) ::close(s.fd);
    throw std::runtime_error(std::string(who) + ": bind: " + std::strerror(err));
  }
  s.port = ntohs(s.addr.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  return s;
}

int poll_timeout_ms(std::optional<ServerClock::time_point> next) {
  if (!next) return -1;
  const auto now = ServerClock::now();
  if (*next <= now) return 0;
  // Rounds up so poll() never returns before `next`: 1.2 ms left gives 2, where truncating would
  // give 1, wake early and force another turn.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*next - now).count());
}

void keep_earlier(std::optional<ServerClock::time_point>& next, ServerClock::time_point t) {
  if (!next || t < *next) next = t;
}

}  // namespace norvale::testing
