#include "harness/https_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>

#include "platform/url.h"

namespace norvale::app::testing {

namespace {

// Throwing from the constructor means no server object exists, and the test sees the failed step
// in the message.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("https test server: ") + what);
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    // Statuses without a listed phrase still get a reason phrase, so the status line keeps three
    // parts.
    default: return "Status";
  }
}

// `arg` is &Tls::http2, so the choice follows options_.offerHttp2. The server's list is passed
// first, which makes h2 win whenever the client offers it.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                   void* arg) {
  const bool http2 = *static_cast<bool*>(arg);
  static const unsigned char both[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  static const unsigned char h1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  const int r = http2 ? SSL_select_next_proto(&chosen, outlen, both, sizeof both, in, inlen)
                      : SSL_select_next_proto(&chosen, outlen, h1, sizeof h1, in, inlen);
  // With no protocol in common, nothing is acknowledged; serve then sees an empty ALPN string and
  // takes the HTTP/1.1 path.
  if (r != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

bool writeAll(SSL* ssl, const uint8_t* data, size_t len) {
  while (len > 0) {
    // Each write is capped at 1 MiB so the length fits SSL_write's int; the loop also covers
    // partial writes.
    const int n = SSL_write(ssl, data, static_cast<int>(std::min<size_t>(len, 1 << 20)));
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// The wanted name is lowercased and the first matching header wins; the HTTP/1.1 parser stores
// names lowercased.
std::optional<std::string> TestHttpRequest::header(std::string_view name) const {
  const std::string wanted = platform::ascii_lower(name);
  for (const auto& [n, v] : headers) {
    if (n == wanted) return v;
  }
  return std::nullopt;
}

// http2 lives beside the context in a heap object, so the address given to the ALPN callback stays
// valid for the context's life.
struct HttpsTestServer::Tls {
  SSL_CTX* ctx = nullptr;
  bool http2 = true;
  ~Tls() { SSL_CTX_free(ctx); }
};

HttpsTestServer::HttpsTestServer(HttpsTestServerOptions options, Handler handler)
    : options_(std::move(options)), tls_(std::make_unique<Tls>()), handler_(std::move(handler)) {
  tls_->http2 = options_.offerHttp2;
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  check(tls_->ctx != nullptr, "context");
  const unsigned char* p = options_.identity.certificate.data();
  // d2i_X509 advances p past the DER it reads; the context takes its own reference, so the local
  // one is freed right after.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(options_.identity.certificate.size()));
  check(cert != nullptr && SSL_CTX_use_certificate(tls_->ctx, cert) == 1, "certificate");
  X509_free(cert);
  p = options_.identity.privateKey.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(options_.identity.privateKey.size()));
  check(key != nullptr && SSL_CTX_use_PrivateKey(tls_->ctx, key) == 1, "key");
  EVP_PKEY_free(key);
  SSL_CTX_set_alpn_select_cb(tls_->ctx, selectProtocol, &tls_->http2);
  if (options_.requestClientCertificate) {
    // The callback accepts any client certificate, so the handshake completes and serve can record
    // what the client sent.
    SSL_CTX_set_verify(tls_->ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  }

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listenFd_ >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // addr's port is zero, so the kernel picks a free port, which getsockname then reports.
  check(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::listen(listenFd_, 64) == 0, "listen");
  socklen_t len = sizeof addr;
  check(::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0, "getsockname");
  port_ = ntohs(addr.sin_port);
  // The pipe's read end is polled beside the listening socket so that the destructor can wake
  // acceptLoop.
  check(::pipe2(wakeFds_, O_CLOEXEC) == 0, "pipe");
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

HttpsTestServer::~HttpsTestServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Shutting the sockets down makes blocked SSL_read calls in serve threads return, so those
    // threads can end.
    for (int fd : connectionFds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Serve threads parked on a stalled request wait on this variable for stopping_.
  stoppedCv_.notify_all();
  const char byte = 0;
  [[maybe_unused]] ssize_t ignored = ::write(wakeFds_[1], &byte, 1);
  // The accept thread is joined first. After that connectionThreads_ no longer grows, and joining
  // the connection threads is safe.
  acceptThread_.join();
  for (std::thread& t : connectionThreads_) t.join();
  for (int fd : connectionFds_) ::close(fd);
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

// Serve threads take a copy of the handler per request, so a new handler applies from the next
// request on.
void HttpsTestServer::setHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<TestHttpRequest> HttpsTestServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<TestHandshake> HttpsTestServer::handshakes() const {
  std::lock_guard lock(mu_);
  return handshakes_;
}

size_t HttpsTestServer::stalledRequests() const {
  std::lock_guard lock(mu_);
  return stalled_;
}

void HttpsTestServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    // A failed poll, for example one interrupted by a signal, just polls again.
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // stopping_ is read under the same lock the destructor sets it with, so no connection is added
    // after the destructor's shutdown pass.
    if (stopping_) {
      ::close(fd);
      return;
    }
    connectionFds_.push_back(fd);
    connectionThreads_.emplace_back([this, fd] { serve(fd); });
  }
}

TestHttpResponse HttpsTestServer::answer(const TestHttpRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    // The handler is copied and called outside the lock, so a slow handler does not block other
    // connections or calls to requests().
    handler = handler_;
  }
  // With no handler every request gets a 404 with an empty body.
  TestHttpResponse response = handler ? handler(request) : TestHttpResponse::text(404, "");
  if (response.stall) {
    std::lock_guard lock(mu_);
    ++stalled_;
  }
  return response;
}

void HttpsTestServer::holdUntilStopped() {
  std::unique_lock lock(mu_);
  stoppedCv_.wait(lock, [this] { return stopping_; });
}

// ---- HTTP/1.1 ----

namespace {

struct Http1 {
  SSL* ssl;
  std::string buffer;

  // One read of up to 16 KiB appended to the buffer; false when the connection ends or fails.
  bool fill() {
    char chunk[16384];
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  // The next request, or none when the connection ends.
  std::optional<TestHttpRequest> next() {
    size_t end;
    // Bytes after the blank line stay in the buffer and start the body or the next pipelined
    // request.
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    TestHttpRequest request;
    const std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    const size_t sp1 = first.find(' ');
    const size_t sp2 = first.find(' ', sp1 + 1);
    // The request line needs two spaces: in "GET /a HTTP/1.1" sp1 is 3 and sp2 is 6, giving method
    // "GET" and path "/a".
    if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
    request.method = first.substr(0, sp1);
    request.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t contentLength = 0;
    // lineEnd is at the CRLF before each header line; the last line has no CRLF after it, find
    // gives npos and the loop ends.
    while (lineEnd != std::string::npos) {
      const size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      const std::string name = platform::ascii_lower(line.substr(0, colon));
      if (name == "content-length") contentLength = std::stoul(value);
      if (name == "host") request.authority = value;
      request.headers.emplace_back(name, value);
    }
    // Exactly content-length bytes become the body; a connection that ends first yields no
    // request.
    while (buffer.size() < contentLength) {
      if (!fill()) return std::nullopt;
    }
    request.body = buffer.substr(0, contentLength);
    buffer.erase(0, contentLength);
    return request;
  }

  bool respond(const TestHttpResponse& r) {
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reasonPhrase(r.status) + "\r\n";
    for (const auto& [n, v] : r.headers) head += n + ": " + v + "\r\n";
    // content-length is always added from the body's size, after the handler's own headers.
    head += "content-length: " + std::to_string(r.body.size()) + "\r\n\r\n";
    return writeAll(ssl, reinterpret_cast<const uint8_t*>(head.data()), head.size()) &&
           writeAll(ssl, reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size());
  }
};

// ---- HTTP/2 ----

struct Http2 {
  SSL* ssl = nullptr;
  std::function<TestHttpResponse(const TestHttpRequest&)> answer;
  nghttp2_session* session = nullptr;
  // Requests being received, by stream id, from their first HEADERS frame until END_STREAM
  // dispatches them.
  std::map<int32_t, TestHttpRequest> incoming;
  struct Out {
    std::string body;
    size_t offset = 0;
  };
  // Bodies are read lazily by readBody, so each stays here until its stream closes.
  std::map<int32_t, std::unique_ptr<Out>> outgoing;
  bool stalled = false;

  ~Http2() { nghttp2_session_del(session); }

  static Http2* self(void* user) { return static_cast<Http2*>(user); }

  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* out = static_cast<Out*>(source->ptr);
    // An empty body gives 0 bytes with EOF on the first call; a 10-byte body asked for 16384 gives
    // 10 and EOF.
    const size_t n = std::min(length, out->body.size() - out->offset);
    std::memcpy(buf, out->body.data() + out->offset, n);
    out->offset += n;
    if (out->offset == out->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void dispatch(int32_t stream) {
    TestHttpRequest request = std::move(incoming[stream]);
    incoming.erase(stream);
    request.httpMajor = 2;
    const TestHttpResponse response = answer(request);
    // A stalled response is never submitted; run returns true after sending what is pending, and
    // serve holds the connection.
    if (response.stall) {
      stalled = true;
      return;
    }
    const std::string status = std::to_string(response.status);
    std::vector<nghttp2_nv> nva;
    auto nv = [](const std::string& n, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    const std::string statusName = ":status";
    // The :status pseudo-header goes first, as HTTP/2 requires pseudo-headers before regular ones.
    nva.push_back(nv(statusName, status));
    for (const auto& [n, v] : response.headers) nva.push_back(nv(n, v));
    auto out = std::make_unique<Out>();
    out->body = response.body;
    nghttp2_data_provider provider{};
    provider.source.ptr = out.get();
    provider.read_callback = readBody;
    outgoing[stream] = std::move(out);
    // nghttp2 copies the name-value pairs here, so the local strings may go out of scope after
    // this call.
    nghttp2_submit_response(session, stream, nva.data(), nva.size(), &provider);
  }

  bool run() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
          // Only request HEADERS open an entry; later frames for streams without one are ignored
          // by the other callbacks.
          if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            self(user)->incoming[frame->hd.stream_id] = {};
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
          auto it = self(user)->incoming.find(frame->hd.stream_id);
          if (it == self(user)->incoming.end()) return 0;
          const std::string n(reinterpret_cast<const char*>(name), namelen);
          const std::string v(reinterpret_cast<const char*>(value), valuelen);
          if (n == ":method") it->second.method = v;
          else if (n == ":path") it->second.path = v;
          else if (n == ":authority") it->second.authority = v;
          else if (!n.starts_with(":")) it->second.headers.emplace_back(n, v);
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks, [](nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* user) {
          auto it = self(user)->incoming.find(stream);
          if (it != self(user)->incoming.end()) it->second.body.append(reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
          const bool ends = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
          // END_STREAM on HEADERS (no body) or on the last DATA frame completes the request.
          if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && ends &&
              self(user)->incoming.count(frame->hd.stream_id)) {
            self(user)->dispatch(frame->hd.stream_id);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, int32_t stream, uint32_t, void* user) {
          self(user)->outgoing.erase(stream);
          return 0;
        });
    nghttp2_session_server_new(&session, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    // The server's SETTINGS frame is queued first and goes out on the first send pass of the loop.
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);

    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n;
      while ((n = nghttp2_session_mem_send(session, &data)) > 0) {
        if (!writeAll(ssl, data, static_cast<size_t>(n))) return false;
      }
      if (n < 0) return false;
      // A stall is checked only after pending output is sent, so responses already submitted on
      // other streams still reach the client.
      if (stalled) return true;
      // When the session wants neither to read nor to write (after GOAWAY, for example), the
      // connection is done.
      if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) return false;
      uint8_t buf[16384];
      const int got = SSL_read(ssl, buf, sizeof buf);
      if (got <= 0) return false;
      if (nghttp2_session_mem_recv(session, buf, static_cast<size_t>(got)) < 0) return false;
    }
  }
};

}  // namespace

void HttpsTestServer::serve(int fd) {
  // A client that hangs up makes a write raise SIGPIPE in the writing thread: keep it blocked
  // here, so that the write fails instead.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  SSL* ssl = SSL_new(tls_->ctx);
  SSL_set_fd(ssl, fd);
  // The handshake is recorded even when it failed, so tests can count refused handshakes.
  TestHandshake handshake;
  const bool completed = SSL_accept(ssl) == 1;
  handshake.completed = completed;
  if (X509* peer = SSL_get1_peer_certificate(ssl)) {
    // The first i2d_X509 call only measures the length; the second writes the DER and advances p.
    const int len = i2d_X509(peer, nullptr);
    platform::Bytes der(static_cast<size_t>(std::max(len, 0)));
    unsigned char* p = der.data();
    i2d_X509(peer, &p);
    handshake.clientCertificate = std::move(der);
    X509_free(peer);
  }
  const unsigned char* alpn = nullptr;
  unsigned int alpnLen = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
  handshake.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLen);
  {
    std::lock_guard lock(mu_);
    handshakes_.push_back(handshake);
  }
  if (completed) {
    // An empty ALPN result, when the client offered none, takes the HTTP/1.1 branch.
    if (handshake.alpn == "h2") {
      Http2 h2;
      h2.ssl = ssl;
      h2.answer = [this](const TestHttpRequest& r) { return answer(r); };
      if (h2.run()) holdUntilStopped();  // a stalled request holds the connection
    } else {
      Http1 h1{ssl, {}};
      while (std::optional<TestHttpRequest> request = h1.next()) {
        const TestHttpResponse response = answer(*request);
        if (response.stall) {
          holdUntilStopped();
          break;
        }
        if (!h1.respond(response)) break;
      }
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  // The lock orders this shutdown with the destructor's pass over connectionFds_.
  std::lock_guard lock(mu_);
  ::shutdown(fd, SHUT_RDWR);
  // The descriptor stays open (and listed) until the server stops, so that the stop never
  // shuts down a number the system has given to something else meanwhile.
}

}  // namespace norvale::app::testing
