// Interop harness: the system's nghttpx as a DNS-over-HTTPS front end. It runs as a child
// process with a TLS frontend on 127.0.0.1 (HTTP/2 by ALPN, client certificates required and
// checked against the given CA unless verify_client is off) in front of a small in-process
// HTTP/1.1 backend on 127.0.0.1 that answers POST /dns-query from a DnsTable with content type
// application/dns-message, and 404 to anything else.
// The constructor returns once nghttpx listens and throws std::runtime_error (with nghttpx's
// log) when it cannot start it; the destructor stops it (SIGTERM, then SIGKILL) and reaps it.
// The key and certificates are written to a private temporary directory removed at the end.
// The child is killed when the constructing thread ends: construct on a thread that outlives
// the harness.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "norvale/types.h"
#include "support/dns_table.h"

namespace norvale::testing {

// True when an nghttpx executable is installed (NGHTTPX in the environment, or the usual paths).
bool nghttpx_available();

struct NghttpxOptions {
  std::vector<Bytes> cert_chain;  // leaf first; PEM or DER entries
  Bytes key;                      // PEM or DER
  std::vector<Bytes> client_cas;  // PEM or DER
  bool verify_client = true;
};

// One request as the backend received it from nghttpx.
struct BackendRequest {
  std::string method, target, host;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  Bytes body;                                                // de-chunked
};

class NghttpxHarness {
 public:
  explicit NghttpxHarness(NghttpxOptions options);
  ~NghttpxHarness();
  NghttpxHarness(const NghttpxHarness&) = delete;
  NghttpxHarness& operator=(const NghttpxHarness&) = delete;

  uint16_t port() const;  // the TLS frontend on 127.0.0.1
  DnsTable& table();
  std::vector<BackendRequest> backend_requests() const;
  std::string log() const;  // nghttpx's error log so far

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvale::testing
