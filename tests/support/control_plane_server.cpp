/*
 * Builds a loopback HTTPS API server for tests on top of DohServer. ControlPlaneServer::Impl keeps
 * routes, per-route queues of scripted replies, a queue for whatever request comes next, and
 * enrollment settings, all behind one mutex. Its handle() picks one ApiReply per request and
 * converts it to a DohReply. The three built-in routes check JSON bodies with nlohmann::json, or
 * sign a client certificate for a CSR with GnuTLS using the PKI's client CA. start_on_one_port
 * starts servers that share one port on several addresses, and StallingListener binds a socket
 * that listens but never accepts.
 */
#include "support/control_plane_server.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include "support/server_core.h"

namespace norvale::testing {
namespace {

// Copies the characters byte for byte, with no terminator.
Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Two lowercase digits per byte, high nibble first; for example, {0x00, 0x8F} gives "008f".
std::string hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// UTC with whole seconds and a "Z" suffix; for example, t = 0 gives "1970-01-01T00:00:00Z".
std::string rfc3339(time_t t) {
  tm parts{};
  gmtime_r(&t, &parts);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buf;
}

// Points into b without copying, so b must outlive the datum.
gnutls_datum_t datum(const Bytes& b) {
  return {const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}

// The code is inserted without JSON escaping; the callers here pass fixed words.
ApiReply refusal(const std::string& code) { return ApiReply::json(400, R"({"code":")" + code + R"("})"); }

// Owns the GnuTLS objects of one issuance.
struct Issuance {
  gnutls_x509_crq_t crq = nullptr;
  gnutls_x509_crt_t ca = nullptr, leaf = nullptr;
  gnutls_x509_privkey_t ca_key = nullptr, foreign = nullptr;
  // Frees only the objects that were created, so the early returns and the exceptions from check()
  // in issue_enrolled_leaf release everything.
  ~Issuance() {
    if (crq != nullptr) gnutls_x509_crq_deinit(crq);
    if (ca != nullptr) gnutls_x509_crt_deinit(ca);
    if (leaf != nullptr) gnutls_x509_crt_deinit(leaf);
    if (ca_key != nullptr) gnutls_x509_privkey_deinit(ca_key);
    if (foreign != nullptr) gnutls_x509_privkey_deinit(foreign);
  }
};

// GnuTLS reports errors as negative codes; the message names the step that failed.
void check(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string("control plane server: ") + what + ": " + gnutls_strerror(rc));
}

}  // namespace

ApiReply ApiReply::json(int status, std::string text) {
  ApiReply r;
  r.status = status;
  r.body = text_bytes(text);
  return r;
}

// Reuses json() for status and body, then replaces the content type.
ApiReply ApiReply::html(int status, std::string text) {
  ApiReply r = json(status, std::move(text));
  r.content_type = "text/html";
  return r;
}

// For example, size 5 gives "{   }", while size 1 gives a single space and size 0 gives an empty
// body.
ApiReply ApiReply::sized(int status, size_t size) {
  ApiReply r;
  r.status = status;
  r.body.assign(size, ' ');
  if (size >= 2) {
    r.body.front() = '{';
    r.body.back() = '}';
  }
  return r;
}

// Keeps the default status and an empty body; handle() turns stall into DohReply::hold.
ApiReply ApiReply::stalled() {
  ApiReply r;
  r.stall = true;
  return r;
}

namespace {

// The body as a JSON object holding the common fields as texts; none otherwise.
std::optional<nlohmann::json> common_fields_body(const Bytes& body) {
  // With exceptions off, bad JSON yields a discarded value, which the object check rejects.
  auto doc = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  // Members beyond these four are allowed.
  for (const char* key : {"platform", "device_id", "app_version", "os_version"}) {
    if (!doc.contains(key) || !doc[key].is_string()) return std::nullopt;
  }
  return doc;
}

// An empty object passes.
bool all_texts(const nlohmann::json& object) {
  if (!object.is_object()) return false;
  for (const auto& item : object.items()) {
    if (!item.value().is_string()) return false;
  }
  return true;
}

}  // namespace

ApiReply accept_event(const Bytes& request_body) {
  const auto doc = common_fields_body(request_body);
  // metadata must be an object whose values are all texts; an empty object is accepted.
  if (!doc || !doc->contains("event_type") || !(*doc)["event_type"].is_string() || !doc->contains("metadata") ||
      !all_texts((*doc)["metadata"])) {
    return refusal("bad_request");
  }
  return ApiReply::json(200, R"({"status":"ok"})");
}

ApiReply accept_support_report(const Bytes& request_body) {
  const auto doc = common_fields_body(request_body);
  if (!doc || !doc->contains("logs") || !(*doc)["logs"].is_array()) return refusal("bad_request");
  for (const auto& entry : (*doc)["logs"]) {
    // With exactly four members and all four required keys present, the entry holds those keys and
    // no others; all_texts also rejects entries that are not objects.
    if (!all_texts(entry) || entry.size() != 4) return refusal("bad_request");
    for (const char* key : {"timestamp", "level", "component", "message"}) {
      if (!entry.contains(key)) return refusal("bad_request");
    }
  }
  return ApiReply::json(200, R"({"status":"ok"})");
}

ApiReply issue_enrolled_leaf(const Bytes& request_body, const EnrollSettings& settings) {
  const auto doc = nlohmann::json::parse(request_body.begin(), request_body.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("csr") || !doc["csr"].is_string()) {
    return refusal("bad_request");
  }
  const std::string csr_b64 = doc["csr"].get<std::string>();
  const gnutls_datum_t b64{reinterpret_cast<unsigned char*>(const_cast<char*>(csr_b64.data())),
                           static_cast<unsigned>(csr_b64.size())};
  gnutls_datum_t der{};
  // Bad base64 is a bad_request, not a bad_csr.
  if (gnutls_base64_decode2(&b64, &der) < 0) return refusal("bad_request");
  // Copies the decoded DER so the GnuTLS buffer can be freed right away.
  const Bytes csr(der.data, der.data + der.size);
  gnutls_free(der.data);

  Issuance x;
  const gnutls_datum_t csr_d = datum(csr);
  // Failing to parse the request, or a bad self-signature on it, answers bad_csr; from the CA
  // loading on, failures throw through check() instead of refusing.
  if (gnutls_x509_crq_init(&x.crq) < 0 || gnutls_x509_crq_import(x.crq, &csr_d, GNUTLS_X509_FMT_DER) < 0 ||
      gnutls_x509_crq_verify(x.crq, 0) < 0) {
    return refusal("bad_csr");
  }
  const ControlPlanePki& pki = ControlPlanePki::get();
  const gnutls_datum_t ca_d = datum(pki.client_ca.cert_der);
  const gnutls_datum_t key_d = datum(pki.client_ca.key_der);
  check(gnutls_x509_crt_init(&x.ca), "ca init");
  check(gnutls_x509_crt_import(x.ca, &ca_d, GNUTLS_X509_FMT_DER), "ca import");
  check(gnutls_x509_privkey_init(&x.ca_key), "ca key init");
  check(gnutls_x509_privkey_import_pkcs8(x.ca_key, &key_d, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN),
        "ca key import");

  const time_t now = time(nullptr);
  check(gnutls_x509_crt_init(&x.leaf), "leaf init");
  // Takes the subject and public key from the request; with foreign_key, the key is then replaced
  // by a freshly generated P-256 key.
  check(gnutls_x509_crt_set_crq(x.leaf, x.crq), "set crq");
  if (settings.foreign_key) {
    check(gnutls_x509_privkey_init(&x.foreign), "foreign key init");
    check(gnutls_x509_privkey_generate(x.foreign, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "foreign key");
    check(gnutls_x509_crt_set_key(x.leaf, x.foreign), "set foreign key");
  }
  check(gnutls_x509_crt_set_version(x.leaf, 3), "version");
  check(gnutls_x509_crt_set_serial(x.leaf, settings.serial.data(), settings.serial.size()), "serial");
  // Backdated one minute, so a client that checks validity immediately finds the leaf already
  // valid.
  check(gnutls_x509_crt_set_activation_time(x.leaf, now - 60), "activation");
  // not_after 0 means now plus 31,536,000 seconds.
  check(gnutls_x509_crt_set_expiration_time(x.leaf, settings.not_after != 0 ? settings.not_after : now + 365 * 86400),
        "expiration");
  // Not a CA; -1 leaves out the path length.
  check(gnutls_x509_crt_set_basic_constraints(x.leaf, 0, -1), "basic constraints");
  check(gnutls_x509_crt_set_key_usage(x.leaf, GNUTLS_KEY_DIGITAL_SIGNATURE), "key usage");
  check(gnutls_x509_crt_set_key_purpose_oid(x.leaf, GNUTLS_KP_TLS_WWW_CLIENT, 0), "purpose");
  unsigned char id[64];
  size_t id_size = sizeof id;
  // The authority key id is copied from the CA's subject key id; a CA without one, or an id over
  // 64 bytes, makes this throw.
  check(gnutls_x509_crt_get_subject_key_id(x.ca, id, &id_size, nullptr), "ca key id");
  check(gnutls_x509_crt_set_authority_key_id(x.leaf, id, id_size), "authority key id");
  check(gnutls_x509_crt_sign2(x.leaf, x.ca, x.ca_key, GNUTLS_DIG_SHA256, 0), "sign");

  gnutls_datum_t pem{};
  check(gnutls_x509_crt_export2(x.leaf, GNUTLS_X509_FMT_PEM, &pem), "export");
  const std::string certificate(reinterpret_cast<const char*>(pem.data), pem.size);
  gnutls_free(pem.data);
  // The expiry is read back from the leaf, so expires_at matches what was encoded.
  const time_t expiry = gnutls_x509_crt_get_expiration_time(x.leaf);
  const nlohmann::json reply = {
      {"certificate", certificate}, {"serial", hex(settings.serial)}, {"expires_at", rfc3339(expiry)}};
  return ApiReply::json(200, reply.dump());
}

// The && chain stops at the first failing step; both objects are freed either way, and an empty
// result marks the failure.
Bytes make_test_csr(const Bytes& key_der, const std::string& common_name) {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crq_t crq = nullptr;
  Bytes out;
  const gnutls_datum_t key_d = datum(key_der);
  gnutls_datum_t der{};
  if (gnutls_x509_privkey_init(&key) >= 0 &&
      gnutls_x509_privkey_import_pkcs8(key, &key_d, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN) >= 0 &&
      gnutls_x509_crq_init(&crq) >= 0 &&
      gnutls_x509_crq_set_dn_by_oid(crq, GNUTLS_OID_X520_COMMON_NAME, 0, common_name.data(),
                                    static_cast<unsigned>(common_name.size())) >= 0 &&
      gnutls_x509_crq_set_key(crq, key) >= 0 && gnutls_x509_crq_sign2(crq, key, GNUTLS_DIG_SHA256, 0) >= 0 &&
      gnutls_x509_crq_export2(crq, GNUTLS_X509_FMT_DER, &der) >= 0) {
    out.assign(der.data, der.data + der.size);
    gnutls_free(der.data);
  }
  if (crq != nullptr) gnutls_x509_crq_deinit(crq);
  if (key != nullptr) gnutls_x509_privkey_deinit(key);
  if (out.empty()) throw std::runtime_error("control plane server: the test CSR could not be made");
  return out;
}

struct ControlPlaneServer::Impl {
  using Key = std::pair<std::string, std::string>;  // method, path

  mutable std::mutex mu;
  std::map<Key, ApiRoute> routes;
  std::map<Key, std::deque<ApiReply>> scripts;
  std::deque<ApiReply> next;
  EnrollSettings enroll;
  std::unique_ptr<DohServer> server;  // last: its thread stops before the rest goes

  // Priority is the next-request queue, then the route's script queue, then the route, else 404.
  // The route is copied under the lock but called after it is released, because handlers such as
  // the enroll route lock mu themselves.
  DohReply handle(const ApiRequest& request) {
    std::optional<ApiReply> reply;
    ApiRoute route;
    {
      std::lock_guard lock(mu);
      const Key key{request.method, request.path};
      if (!next.empty()) {
        reply = std::move(next.front());
        next.pop_front();
      } else if (auto it = scripts.find(key); it != scripts.end() && !it->second.empty()) {
        reply = std::move(it->second.front());
        it->second.pop_front();
      } else if (auto r = routes.find(key); r != routes.end()) {
        route = r->second;
      }
    }
    if (!reply) reply = route ? route(request) : ApiReply::json(404, R"({"code":"not_found"})");
    DohReply out;
    out.status = reply->status;
    out.body = std::move(reply->body);
    out.content_type = reply->content_type;
    out.headers = std::move(reply->headers);
    out.delay = reply->delay;
    out.hold = reply->stall;
    return out;
  }
};

// The handler and route lambdas hold a raw Impl pointer; the destructor stops the server before
// Impl is released, so its thread never outlives that pointer.
ControlPlaneServer::ControlPlaneServer(ControlPlaneServerOptions options) : impl_(std::make_shared<Impl>()) {
  const ControlPlanePki& pki = ControlPlanePki::get();
  DohServerOptions o;
  switch (options.identity) {
    // The comma operator sets both the chain and the key in one statement.
    case ServerIdentity::ApiHost: o.cert_chain = {pki.server.cert_der}, o.key = pki.server.key_der; break;
    case ServerIdentity::WrongName:
      o.cert_chain = {pki.server_wrong_name.cert_der}, o.key = pki.server_wrong_name.key_der;
      break;
    case ServerIdentity::OtherRoot:
      o.cert_chain = {pki.server_other_root.cert_der}, o.key = pki.server_other_root.key_der;
      break;
  }
  o.client_cas = pki.client_chain();
  o.client_cert = options.client_cert;
  o.address = options.address;
  o.port = options.port;
  o.reset_before_body = options.reset_before_body;
  Impl* impl = impl_.get();
  o.handler = [impl](const DohRequest& request) { return impl->handle(request); };
  // The settings are copied under the lock so a test can call set_enroll while requests are being
  // served.
  route("POST", kEnrollPath, [impl](const ApiRequest& request) {
    EnrollSettings settings;
    {
      std::lock_guard lock(impl->mu);
      settings = impl->enroll;
    }
    return issue_enrolled_leaf(request.body, settings);
  });
  route("POST", kEventsPath, [](const ApiRequest& request) { return accept_event(request.body); });
  route("POST", kLogsPath, [](const ApiRequest& request) { return accept_support_report(request.body); });
  // The server starts last, so its first request already sees the built-in routes.
  impl_->server = std::make_unique<DohServer>(std::move(o));
}

// Stops the server thread before the Impl it calls into is released.
ControlPlaneServer::~ControlPlaneServer() { impl_->server.reset(); }

const std::string& ControlPlaneServer::address() const { return impl_->server->address(); }
// Returns the bound port, which is the ephemeral one when options.port was 0.
uint16_t ControlPlaneServer::port() const { return impl_->server->port(); }

void ControlPlaneServer::route(std::string method, std::string path, ApiRoute handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void ControlPlaneServer::script(std::string method, std::string path, ApiReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[{std::move(method), std::move(path)}].push_back(std::move(reply));
}

void ControlPlaneServer::script_next(ApiReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->next.push_back(std::move(reply));
}

void ControlPlaneServer::set_enroll(EnrollSettings settings) {
  std::lock_guard lock(impl_->mu);
  impl_->enroll = std::move(settings);
}

void ControlPlaneServer::release_stalled() { impl_->server->release_held(); }

std::vector<ApiRequest> ControlPlaneServer::requests() const { return impl_->server->requests(); }
DohServerStats ControlPlaneServer::stats() const { return impl_->server->stats(); }
bool ControlPlaneServer::wait_for_requests(size_t n, std::chrono::milliseconds limit) const {
  return impl_->server->wait_for_requests(n, limit);
}

// Each attempt lets the first server take a fresh ephemeral port and binds the rest to it; a
// failed bind discards the servers built so far and retries, up to 20 attempts.
std::vector<std::unique_ptr<ControlPlaneServer>> start_on_one_port(const std::vector<std::string>& addresses,
                                                                  const ControlPlaneServerOptions& options) {
  // The first server picks an ephemeral port; another program may hold it on the next address.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::vector<std::unique_ptr<ControlPlaneServer>> servers;
    ControlPlaneServerOptions o = options;
    // Each attempt starts from port 0, so the first server gets a new ephemeral port.
    o.port = 0;
    try {
      for (const auto& address : addresses) {
        o.address = address;
        servers.push_back(std::make_unique<ControlPlaneServer>(o));
        o.port = servers.back()->port();
      }
      return servers;
    } catch (const std::runtime_error&) {
      continue;
    }
  }
  throw std::runtime_error("control plane server: no port free on every address");
}

// give_up closes the descriptors itself, because a constructor that throws does not run the
// destructor.
StallingListener::StallingListener(std::string address, bool full_backlog, uint16_t port) {
  const BoundSocket bound = bind_server_socket(address, port, SOCK_STREAM, "stalling listener");
  fd_ = bound.fd;
  port_ = bound.port;
  auto give_up = [this](const std::string& why) {
    for (int fd : fillers_) ::close(fd);
    ::close(fd_);
    throw std::runtime_error("stalling listener: " + why);
  };
  // A listener with a backlog of 1024 keeps completing handshakes and accepts none.
  if (::listen(fd_, full_backlog ? 0 : 1024) != 0) give_up(std::string("listen: ") + std::strerror(errno));
  if (!full_backlog) return;
  // A backlog of 0 holds one connection: once one is queued, the kernel drops further SYNs.
  const int filler = ::socket(bound.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (filler < 0) give_up(std::string("socket: ") + std::strerror(errno));
  fillers_.push_back(filler);
  // The filler is non-blocking, so EINPROGRESS is the normal start; poll then waits up to 10
  // seconds for the connection to complete.
  if (::connect(filler, reinterpret_cast<const sockaddr*>(&bound.addr), bound.len) != 0 && errno != EINPROGRESS) {
    give_up(std::string("connect: ") + std::strerror(errno));
  }
  pollfd p{filler, POLLOUT, 0};
  if (::poll(&p, 1, 10'000) != 1) give_up("the filler did not connect");
}

// Closes the fillers first, then the listening socket, which stays -1 unless binding succeeded.
StallingListener::~StallingListener() {
  for (int fd : fillers_) ::close(fd);
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace norvale::testing
