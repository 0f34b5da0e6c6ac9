/*
 * Runs HTTPS requests on libcurl's multi interface, with one transfer thread per session. send()
 * hands a Transfer to the Engine under a mutex and wakes curl. The thread then configures it
 * (prepare), drives curl_multi_perform, and ends it through finish() on completion, cancel, idle
 * time-out or stop. finish() destroys the Transfer before calling its completion. Trust is
 * installed per connection by on_ssl_context: a Handshake shared by the SSL_CTX and the Transfer
 * lets verify_server and present_identity record a failure, which conclude() later turns into
 * server_untrusted.
 */
#include "platform/https_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/fatal.h"

namespace norvale::app::platform {

namespace {

using Clock = std::chrono::steady_clock;

// What one TLS handshake learned; shared by the transfer that made the connection and the
// connection's SSL_CTX (whose callbacks use it during the handshake).
struct Handshake {
  const HttpsSessionConfig* config = nullptr;  // the engine outlives every connection
  std::string host;                            // of the URL the connection is for
  bool no_anchors = false;                     // anchors_only with an empty list
  // Set only by verify_server on success; present_identity checks it before handing out any
  // identity.
  std::atomic<bool> verified{false};
  std::optional<TrustFailure> failure;         // written before the handshake fails
};

// The SSL_CTX's hold on its Handshake, released with the SSL_CTX.
void free_handshake(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  // Deletes the heap holder made in on_ssl_context, dropping the context's reference; the
  // Handshake itself lives on while the Transfer's list still holds it.
  delete static_cast<std::shared_ptr<Handshake>*>(ptr);
}

int handshake_index() {
  // A function-local static, so the slot and its free callback are registered once and every
  // context uses the same index.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_handshake);
  return index;
}

bool is_ip_literal(const std::string& host) {
  return host.find(':') != std::string::npos ||
         std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// Replaces OpenSSL's chain check: the chain must lead to a trusted root and name the host.
int verify_server(X509_STORE_CTX* store_ctx, void* arg) {
  auto* handshake = static_cast<Handshake*>(arg);
  std::string host = handshake->host;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  // When the connection carries a server name, that name in lower case is checked instead of the
  // stored URL host.
  if (const char* sni = ssl ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr) host = ascii_lower(sni);
  // E.g. "[::1]" gives bare "::1"; requiring more than two characters keeps "[]" from turning into
  // an empty name.
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';  // an IPv6 literal
  const std::string bare = bracketed ? host.substr(1, host.size() - 2) : host;

  // The failure is stored on the Handshake before returning 0, so conclude() can still find it
  // after curl reports the failed handshake; the callback runs once per failing handshake.
  auto fail = [&](std::string detail) {
    handshake->failure = TrustFailure{host, std::move(detail)};
    if (handshake->config->on_trust_failure) handshake->config->on_trust_failure(*handshake->failure);
    return 0;
  };
  // anchors_only with no usable certificate fails at once, without building a chain.
  if (handshake->no_anchors) {
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    return fail("no trust anchors");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store_ctx);
  // IP literals are matched against the certificate's addresses, names against its host names; a
  // value OpenSSL refuses to set counts as no name.
  const bool named =
      !bare.empty() && (is_ip_literal(bare) ? X509_VERIFY_PARAM_set1_ip_asc(param, bare.c_str()) == 1
                                            : X509_VERIFY_PARAM_set1_host(param, bare.c_str(), bare.size()) == 1);
  if (!named) {
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_HOSTNAME_MISMATCH);
    return fail("no host to check the certificate against");
  }
  // A wildcard must be a whole leftmost label: "*.example.com" matches "a.example.com", but
  // "a*.example.com" matches nothing.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Builds the chain against the context's store and applies the name or IP check set above; the
  // store's error code names the reason.
  if (X509_verify_cert(store_ctx) != 1) {
    return fail(X509_verify_cert_error_string(X509_STORE_CTX_get_error(store_ctx)));
  }
  handshake->verified = true;
  return 1;
}

// Called only when the server asks for a client certificate, after its own was checked.
int present_identity(SSL* ssl, void* arg) {
  auto* handshake = static_cast<Handshake*>(arg);
  if (!handshake->verified) return 0;  // never reached: the handshake fails before; refuse anyway
  // With no identity provider, the handshake goes on without a client certificate.
  if (!handshake->config->client_identity) return 1;
  const std::optional<ClientIdentity> identity = handshake->config->client_identity();
  if (!identity || !identity->key || !identity->certificate) return 1;  // go on without one
  STACK_OF(X509)* chain = sk_X509_new_null();
  if (chain == nullptr) return 0;
  for (const CertificateRef& cert : identity->chain) {
    if (cert) sk_X509_push(chain, cert->native());
  }
  // Takes references of its own to all three.
  const int ok = SSL_use_cert_and_key(ssl, identity->certificate->native(), identity->key->native(), chain, 1);
  // Frees only the stack itself; the certificates pushed into it are not released here.
  sk_X509_free(chain);
  return ok == 1 ? 1 : 0;
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// curl_slist_append returns the head of the grown list, which already contains the old nodes. The
// old head is released before reset so the list is not freed twice; on failure the list is left as
// it was.
bool append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  list.release();
  list.reset(grown);
  return true;
}

// A header name is a token; a value holds no line break or NUL (it could start another header).
bool valid_header(const HttpHeader& h) {
  if (h.name.empty()) return false;
  for (unsigned char c : h.name) {
    // Control bytes, space, DEL and above, and ':' are refused: "X-Id" passes, "X Id" does not.
    if (c <= 32 || c >= 127 || c == ':') return false;
  }
  // The view is given length 3 so the NUL byte is part of the searched set.
  return h.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

HttpError make_error(HttpErrorCode code, std::string detail = {}) {
  return HttpError{code, std::string(localized_description(code)), std::move(detail)};
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Runs once per process; if libcurl cannot start, the process stops.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fatal("libcurl cannot start");
  });
}

}  // namespace

ServerTrust ServerTrust::only(std::vector<CertificateRef> anchors) {
  // The vector is captured once, and every handshake gets a copy of the same anchors.
  return pinned([anchors = std::move(anchors)] { return anchors; });
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // on_header stores names in lower case, so lowering the wanted name makes the match
  // case-insensitive; the first match wins.
  const std::string wanted = ascii_lower(name);
  for (const HttpHeader& h : headers) {
    if (h.name == wanted) return h.value;
  }
  return std::nullopt;
}

std::string_view localized_description(HttpErrorCode code) {
  switch (code) {
    case HttpErrorCode::cancelled: return "The request was cancelled.";
    case HttpErrorCode::timed_out: return "The request timed out.";
    case HttpErrorCode::bad_url: return "The URL is not a valid https address.";
    case HttpErrorCode::invalid_request: return "The request is not valid.";
    case HttpErrorCode::cannot_find_host: return "The server's name could not be resolved.";
    case HttpErrorCode::cannot_connect: return "Could not connect to the server.";
    case HttpErrorCode::server_untrusted: return "The server's certificate is not trusted.";
    case HttpErrorCode::secure_connection_failed: return "A secure connection to the server could not be made.";
    case HttpErrorCode::redirect_refused: return "The server redirected to an address that is not https.";
    case HttpErrorCode::too_many_redirects: return "The server redirected too many times.";
    case HttpErrorCode::response_too_large: return "The server's response is too large.";
    case HttpErrorCode::cannot_write_file: return "The download could not be written to disk.";
    case HttpErrorCode::connection_lost: return "The network connection was lost.";
    case HttpErrorCode::bad_response: return "The server's response could not be read.";
    case HttpErrorCode::unknown: break;
  }
  // unknown, and any value outside the enum, get the generic sentence.
  return "The request failed.";
}

// ---- the transfer thread ----

namespace {

// One request's state, touched only on the transfer thread; the destructor releases its curl
// handles and any open download file.
struct Transfer {
  uint64_t id = 0;
  HttpRequest request;
  std::function<void(HttpResult)> done;

  CURL* easy = nullptr;
  CURLU* url = nullptr;  // curl's copy of the request's URL
  Slist headers;
  // Handed to curl as CURLOPT_ERRORBUFFER; conclude() prefers its text when it is not empty.
  char error_text[CURL_ERROR_SIZE] = {};

  HttpResponse response;
  // Either max_download_bytes or max_body_bytes, chosen in prepare().
  uint64_t limit = 0;
  int fd = -1;                 // the download file while it is written
  bool too_large = false;
  bool file_failed = false;
  // Refreshed by the body, header and progress callbacks; run() ends the transfer once it is older
  // than idle_limit.
  Clock::time_point last_progress;
  std::chrono::milliseconds idle_limit{0};
  curl_off_t seen_down = 0;
  curl_off_t seen_up = 0;
  // One per connection the transfer opened (a redirect can add more), so conclude() can look for a
  // trust failure in any of them.
  std::vector<std::shared_ptr<Handshake>> handshakes;
  const HttpsSessionConfig* config = nullptr;
  X509_STORE** system_roots = nullptr;  // the engine's, made on first use (transfer thread only)

  explicit Transfer(HttpRequest r) : request(std::move(r)) {}
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (url) curl_url_cleanup(url);
    if (fd >= 0) ::close(fd);
  }
};

size_t on_body(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * count;
  t->last_progress = Clock::now();
  // The check comes before storing, so nothing past the limit is kept. E.g. limit 100, 90 stored,
  // 20 arriving: 110 > 100, so none of the 20 is written.
  if (t->response.body_bytes + len > t->limit) {
    t->too_large = true;
    // Returning less than len makes curl abort the transfer; the flag lets conclude() report
    // response_too_large instead of curl's write error.
    return 0;
  }
  if (t->fd >= 0) {
    for (size_t off = 0; off < len;) {
      const ssize_t n = ::write(t->fd, data + off, len - off);
      // An interrupted write is retried; a zero or failed write aborts the transfer and marks
      // file_failed.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        t->file_failed = true;
        return 0;
      }
      off += static_cast<size_t>(n);
    }
  } else {
    t->response.body.append(data, len);
  }
  t->response.body_bytes += len;
  return len;
}

size_t on_header(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * count;
  t->last_progress = Clock::now();
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // Only the final response's headers remain, e.g. after "HTTP/1.1 100 Continue" or a 302.
    t->response.headers.clear();  // a new response: an interim one or a redirect came before
    return len;
  }
  const size_t colon = line.find(':');
  // Lines with no colon, or with an empty name (such as the blank end line), are consumed without
  // being stored.
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // At most 500 headers are kept; the rest are dropped while the transfer goes on.
  if (t->response.headers.size() < 500) {
    t->response.headers.push_back({ascii_lower(line.substr(0, colon)), std::string(value)});
  }
  return len;
}

int on_progress(void* userp, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(userp);
  // curl calls this periodically even when nothing moves, so only a change in the counters counts
  // as progress, and a stalled transfer still times out.
  if (down != t->seen_down || up != t->seen_up) {
    t->seen_down = down;
    t->seen_up = up;
    t->last_progress = Clock::now();
  }
  return 0;
}

// Sets up the TLS context of each new connection: the trust anchors, the verification inside
// the handshake and the client identity.
CURLcode on_ssl_context(CURL* easy, void* ssl_ctx, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  auto handshake = std::make_shared<Handshake>();
  handshake->config = t->config;
  char* effective = nullptr;
  // The effective URL gives the host after a redirect; the request's own host is used only when
  // none can be read.
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    if (std::optional<Url> url = Url::parse(effective)) handshake->host = url->host();
  }
  if (handshake->host.empty()) handshake->host = t->request.url.host();

  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  const ServerTrust& trust = t->config->trust;
  if (trust.roots == ServerTrust::Roots::system) {
    // The machine's roots as OpenSSL finds them, loaded once per session; none found trusts
    // nobody (curl's own bundle setting is not used, so a missing bundle fails closed the same way).
    if (*t->system_roots == nullptr) {
      *t->system_roots = X509_STORE_new();
      if (*t->system_roots == nullptr) return CURLE_OUT_OF_MEMORY;
      X509_STORE_set_default_paths(*t->system_roots);
    }
    // set1 adds a reference, so the one store stays with the engine and is freed in ~Engine.
    SSL_CTX_set1_cert_store(ctx, *t->system_roots);
  } else {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return CURLE_OUT_OF_MEMORY;
    const std::vector<CertificateRef> anchors = trust.anchors ? trust.anchors() : std::vector<CertificateRef>{};
    size_t added = 0;
    for (const CertificateRef& anchor : anchors) {
      if (anchor && X509_STORE_add_cert(store, anchor->native()) == 1) ++added;
    }
    // Lets any given anchor, even an intermediate or a leaf, end the chain.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    SSL_CTX_set_cert_store(ctx, store);  // the context owns it now
    // Only anchors that were actually added count; all null or refused means no anchors.
    handshake->no_anchors = added == 0;
  }
  // The holder belongs to the context's ex-data and is freed through free_handshake along with the
  // context; it is deleted here only when it cannot be stored.
  auto* holder = new std::shared_ptr<Handshake>(handshake);
  if (SSL_CTX_set_ex_data(ctx, handshake_index(), holder) != 1) {
    delete holder;
    return CURLE_OUT_OF_MEMORY;
  }
  // With SSL_VERIFY_PEER, a zero from verify_server aborts the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_server, handshake.get());
  SSL_CTX_set_cert_cb(ctx, present_identity, handshake.get());
  // The transfer's own reference keeps the failure readable after the connection and its context
  // are gone.
  t->handshakes.push_back(std::move(handshake));
  return CURLE_OK;
}

// CURLE_WRITE_ERROR and other codes not listed map to unknown; conclude() overrides that for body
// limits and file errors.
HttpErrorCode code_for(CURLcode result) {
  switch (result) {
    case CURLE_OPERATION_TIMEDOUT: return HttpErrorCode::timed_out;
    case CURLE_COULDNT_RESOLVE_HOST: return HttpErrorCode::cannot_find_host;
    case CURLE_COULDNT_CONNECT: return HttpErrorCode::cannot_connect;
    case CURLE_PEER_FAILED_VERIFICATION: return HttpErrorCode::server_untrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return HttpErrorCode::secure_connection_failed;
    case CURLE_UNSUPPORTED_PROTOCOL: return HttpErrorCode::redirect_refused;  // the first URL is https
    case CURLE_TOO_MANY_REDIRECTS: return HttpErrorCode::too_many_redirects;
    case CURLE_FILESIZE_EXCEEDED: return HttpErrorCode::response_too_large;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return HttpErrorCode::connection_lost;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return HttpErrorCode::bad_response;
    default: return HttpErrorCode::unknown;
  }
}

}  // namespace

struct HttpsSession::Engine {
  explicit Engine(HttpsSessionConfig c) : config(std::move(c)) {
    init_curl_once();
    multi = curl_multi_init();
    if (multi == nullptr) fatal("libcurl cannot make a connection pool");
    // Lets requests to the same server share one HTTP/2 connection.
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    for (const ConnectTo& c : config.connect_to) {
      const bool v6 = c.to_address.find(':') != std::string::npos;
      const std::string to = v6 ? "[" + c.to_address + "]" : c.to_address;
      // Builds curl's "host:port:address:port" form, with IPv6 in brackets: {"api.example", 443,
      // "::1", 8443} gives "api.example:443:[::1]:8443".
      if (!append(connect_to, c.host + ":" + std::to_string(c.port) + ":" + to + ":" + std::to_string(c.to_port))) {
        fatal("out of memory");
      }
    }
    // Started last, so run() sees multi and connect_to fully set.
    thread = std::thread([this] { run(); });
  }

  ~Engine() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    // The flag is set under mu, and the wakeup ends the poll. run() then cancels what is active
    // and returns, so the thread is joined before the multi handle it uses is cleaned up.
    curl_multi_wakeup(multi);
    thread.join();
    curl_multi_cleanup(multi);
    X509_STORE_free(system_roots);
  }

  uint64_t submit(HttpRequest request, std::function<void(HttpResult)> done) {
    auto t = std::make_unique<Transfer>(std::move(request));
    t->done = std::move(done);
    t->config = &config;
    t->system_roots = &system_roots;
    // The counter starts at 1 and only grows, so each id names one transfer of this engine.
    const uint64_t id = t->id = next_id.fetch_add(1);
    {
      std::lock_guard lock(mu);
      incoming.push_back(std::move(t));
    }
    // Interrupts curl_multi_poll so the transfer thread picks the request up at once.
    curl_multi_wakeup(multi);
    return id;
  }

  void cancel(uint64_t id) {
    {
      std::lock_guard lock(mu);
      // An id that is unknown or already finished is ignored by run().
      cancels.insert(id);
    }
    curl_multi_wakeup(multi);
  }

  // ---- on the transfer thread ----

  void run() {
    const std::string name = config.label.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> added;
      std::set<uint64_t> cancelled;
      bool stop = false;
      {
        std::lock_guard lock(mu);
        for (auto& t : incoming) added.push_back(std::move(t));
        incoming.clear();
        // The queues are emptied under the lock and handled outside it, so submit and cancel never
        // wait on curl.
        cancelled.swap(cancels);
        stop = stopping;
      }
      // New transfers begin before cancels are applied, so a request cancelled before the thread
      // first saw it still ends as cancelled.
      for (auto& t : added) begin(std::move(t));
      for (uint64_t id : cancelled) {
        if (auto it = active.find(id); it != active.end()) finish(it, make_error(HttpErrorCode::cancelled));
      }
      if (stop) {
        while (!active.empty()) finish(active.begin(), make_error(HttpErrorCode::cancelled));
        return;
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        const CURLcode result = msg->data.result;
        char* key = nullptr;
        // CURLINFO_PRIVATE carries the id set in prepare(); an id no longer active is skipped.
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &key);
        auto it = active.find(reinterpret_cast<uintptr_t>(key));
        if (it != active.end()) conclude(it, result);
      }
      // The request time-out: no progress for that long.
      const auto now = Clock::now();
      auto wait = std::chrono::milliseconds(1000);
      for (auto it = active.begin(); it != active.end();) {
        Transfer& t = *it->second;
        const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - t.last_progress);
        if (quiet >= t.idle_limit) {
          // The next iterator is taken before finish() erases the current entry.
          auto next = std::next(it);
          finish(it, make_error(HttpErrorCode::timed_out, "no progress within the request time-out"));
          it = next;
          continue;
        }
        // The poll waits until the nearest idle deadline, at most 1 s: with idle_limit 60000 and
        // 59500 quiet, it waits 500 ms.
        wait = std::min(wait, t.idle_limit - quiet);
        ++it;
      }
      // The wait is kept at 1 ms or more, and submit, cancel or stop wake it sooner.
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<int64_t>(wait.count(), 1)), nullptr);
    }
  }

  void begin(std::unique_ptr<Transfer> t) {
    std::optional<HttpError> refused = prepare(*t);
    if (!refused) {
      // Idle time is counted from when the transfer is handed to curl.
      t->last_progress = Clock::now();
      if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
        refused = make_error(HttpErrorCode::unknown, "cannot add the transfer");
      }
    }
    if (refused) {
      // The file is recorded only after an exclusive open succeeds, so a file that already existed
      // is never removed.
      if (t->response.file) {  // made by this request: it goes with it
        ::close(std::exchange(t->fd, -1));
        ::unlink(t->response.file->c_str());
      }
      auto done = std::move(t->done);
      t.reset();
      // The Transfer is destroyed before the caller hears of the refusal, as in finish().
      done(std::move(*refused));
      return;
    }
    const uint64_t id = t->id;
    active.emplace(id, std::move(t));
  }

  // Configures the easy handle; an error when the request cannot be sent at all.
  std::optional<HttpError> prepare(Transfer& t) {
    const HttpRequest& r = t.request;
    if (!r.url.is_https() || r.url.host().empty()) return make_error(HttpErrorCode::bad_url, r.url.text());
    // The method must pass as a header name: "GET" passes, "GET /" is refused.
    if (r.method.empty() || !valid_header({r.method, ""})) return make_error(HttpErrorCode::invalid_request, "bad method");
    for (const HttpHeader& h : r.headers) {
      if (!valid_header(h)) return make_error(HttpErrorCode::invalid_request, "bad header " + h.name);
    }
    t.easy = curl_easy_init();
    t.url = curl_url_dup(r.url.native());
    if (t.easy == nullptr || t.url == nullptr) return make_error(HttpErrorCode::unknown, "out of memory");
    if (r.download_to) {
      // O_EXCL and O_NOFOLLOW make an existing path or a symbolic link fail instead of being
      // written through.
      t.fd = ::open(r.download_to->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (t.fd < 0) return make_error(HttpErrorCode::cannot_write_file, r.download_to->string() + ": " + strerror(errno));
      t.response.file = *r.download_to;
    }
    t.limit = r.download_to ? config.max_download_bytes : config.max_body_bytes;
    t.idle_limit = r.timeout.value_or(config.request_timeout);

    CURL* e = t.easy;
    bool ok = true;
    // The first failing option sticks; later calls are skipped by the short-circuit.
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK; };
    set(CURLOPT_CURLU, t.url);
    set(CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<uintptr_t>(t.id)));
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, config.follow_redirects ? 1L : 0L);
    set(CURLOPT_MAXREDIRS, static_cast<long>(config.max_redirects));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROXY, "");  // no proxy from the environment
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    // The roots are set up per connection (on_ssl_context): curl loads no bundle of its own.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&t));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(config.resource_timeout.count()));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.idle_limit.count()));
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<uint64_t>(t.limit, INT64_MAX)));
    set(CURLOPT_WRITEFUNCTION, on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_HEADERFUNCTION, on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, on_progress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
    set(CURLOPT_ERRORBUFFER, t.error_text);
    set(CURLOPT_USERAGENT, config.user_agent.c_str());
    if (connect_to) set(CURLOPT_CONNECT_TO, connect_to.get());

    if (r.method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (r.method != "GET" || !r.body.empty()) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      set(CURLOPT_COPYPOSTFIELDS, r.body.c_str());
      if (r.method != "POST") set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    for (const HttpHeader& h : r.headers) ok = ok && append(t.headers, h.name + ": " + h.value);
    ok = ok && append(t.headers, "Expect:");  // send bodies at once, without waiting for "100 Continue"
    set(CURLOPT_HTTPHEADER, t.headers.get());
    if (!ok) return make_error(HttpErrorCode::unknown, "cannot configure the transfer");
    return std::nullopt;
  }

  using Active = std::map<uint64_t, std::unique_ptr<Transfer>>;

  // Turns curl's outcome into the request's result.
  void conclude(Active::iterator it, CURLcode result) {
    Transfer& t = *it->second;
    if (result == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
      long version = 0;
      curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
      char* effective = nullptr;
      curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
      t.response.status = status;
      // Any other version reads as 1.
      t.response.http_major = version == CURL_HTTP_VERSION_2_0 ? 2 : version == CURL_HTTP_VERSION_3 ? 3 : 1;
      t.response.effective_url = effective ? effective : "";
      // The descriptor is cleared before close, so the destructor does not close it again; a
      // failed close makes finish() remove the file.
      if (t.fd >= 0 && ::close(std::exchange(t.fd, -1)) != 0) {
        finish(it, make_error(HttpErrorCode::cannot_write_file, strerror(errno)));
        return;
      }
      HttpResponse response = std::move(t.response);
      finish(it, HttpResult(std::move(response)));
      return;
    }
    // A trust failure in any of the transfer's handshakes decides the error.
    for (const auto& h : t.handshakes) {
      if (h->failure) {
        finish(it, make_error(HttpErrorCode::server_untrusted, h->failure->detail));
        return;
      }
    }
    // The later overrides win: a file error beats a body limit, which beats curl's mapped code.
    HttpErrorCode code = code_for(result);
    if (t.too_large) code = HttpErrorCode::response_too_large;
    if (t.file_failed) code = HttpErrorCode::cannot_write_file;
    std::string detail = t.error_text[0] != '\0' ? std::string(t.error_text) : std::string(curl_easy_strerror(result));
    finish(it, make_error(code, std::move(detail)));
  }

  void finish(Active::iterator it, HttpResult result) {
    // The entry leaves the map first, then the easy handle leaves the multi handle before the
    // Transfer is destroyed.
    std::unique_ptr<Transfer> t = std::move(it->second);
    active.erase(it);
    curl_multi_remove_handle(multi, t->easy);
    // Only a failed download loses its file; a successful one hands the path over in the response.
    if (!result.ok() && t->request.download_to) {
      if (t->fd >= 0) ::close(std::exchange(t->fd, -1));
      if (t->response.file) ::unlink(t->response.file->c_str());
    }
    auto done = std::move(t->done);
    t.reset();  // releases the easy handle before the caller hears of it
    done(std::move(result));
  }

  // Transfers hold pointers into this config, so it stays fixed for the engine's life.
  const HttpsSessionConfig config;
  CURLM* multi = nullptr;
  Slist connect_to;
  std::atomic<uint64_t> next_id{1};

  std::mutex mu;
  std::vector<std::unique_ptr<Transfer>> incoming;  // guarded by mu
  std::set<uint64_t> cancels;                       // guarded by mu
  bool stopping = false;                            // guarded by mu

  Active active;                      // the transfer thread's
  X509_STORE* system_roots = nullptr;  // the transfer thread's
  std::thread thread;
};

std::shared_ptr<HttpsSession> HttpsSession::create(HttpsSessionConfig config) {
  // The constructor is private, so make_shared cannot be used; shared ownership is needed for
  // shared_from_this in send().
  return std::shared_ptr<HttpsSession>(new HttpsSession(std::make_unique<Engine>(std::move(config))));
}

HttpsSession::HttpsSession(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}
HttpsSession::~HttpsSession() = default;

const HttpsSessionConfig& HttpsSession::config() const { return engine_->config; }

Task<HttpResult> HttpsSession::send(HttpRequest request) {
  const std::shared_ptr<HttpsSession> self = shared_from_this();  // alive until the request is done
  OneShot<HttpResult> done;
  const std::shared_ptr<TaskContext> context = co_await detail::ContextQuery{};
  // The completion runs on the transfer thread and only answers the OneShot; the awaiting task
  // resumes from that.
  const uint64_t id = engine_->submit(std::move(request), [done](HttpResult r) { done.answer(std::move(r)); });
  Subscription on_cancel;
  // The hook only queues the id; the transfer thread turns it into a cancelled result that still
  // comes back through done.
  if (context) on_cancel = context->on_cancel([engine = engine_.get(), id] { engine->cancel(id); });
  HttpResult result = co_await done;
  // Dropped once the result is in, so a later cancel of the task no longer reaches the engine.
  on_cancel.reset();
  co_return result;
}

}  // namespace norvale::app::platform
