// What the loopback DNS-over-HTTPS and DNS-over-QUIC test servers are given alike: their
// credentials, how they ask for client certificates, and the address they listen on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "norvale/types.h"

namespace norvale::testing {

enum class ClientCertMode {
  Require,   // a client without a certificate, or with one not under the CA, fails the handshake
  Optional,  // a certificate is asked for; one that is sent must be under the CA
  None,      // no certificate is asked for
};

struct EncryptedServerOptions {
  std::vector<Bytes> cert_chain;  // leaf first; each entry PEM (one or more) or one DER cert
  Bytes key;                      // PEM or DER
  std::vector<Bytes> client_cas;  // PEM or DER; required unless client_cert is None
  ClientCertMode client_cert = ClientCertMode::Require;
  // Name the CAs in the certificate request. Off by default: a client that picks its
  // certificate by those names would then hide a foreign one instead of sending it.
  bool send_ca_names = false;
  std::string address = "127.0.0.1";  // or "::1"
  // 0: an ephemeral port. A DoQ (UDP) and a DoH (TCP) server may share a number, so that one
  // server text names both, as for a real resolver on port 443.
  uint16_t port = 0;
};

// Sets the test PKI's server certificate and key, and its root as the client CA (TestPki).
void use_test_pki(EncryptedServerOptions& options);

}  // namespace norvale::testing
