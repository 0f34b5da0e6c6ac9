// An HTTPS server on 127.0.0.1 for application tests, on OpenSSL (and nghttp2 for HTTP/2): a
// certificate made at test time, ALPN "h2" and "http/1.1" (or HTTP/1.1 alone), optionally asking
// for a client certificate (any is accepted and recorded). Each connection has a thread of its
// own; the handler answers every request, and may stall it (no answer until the server stops)
// to play a server that hangs. The server records every handshake and request.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "harness/test_authority.h"
#include "platform/bytes.h"

namespace norvale::app::testing {

struct TestHttpRequest {
  std::string method;
  std::string path;
  std::string authority;  // :authority, or the Host header
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  int httpMajor = 1;
  std::optional<std::string> header(std::string_view name) const;
};

struct TestHttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  bool stall = false;  // never answer; the connection waits until the server stops

  static TestHttpResponse text(int status, std::string body) { return {status, {}, std::move(body)}; }
  static TestHttpResponse redirect(int status, std::string location) { return {status, {{"location", std::move(location)}}}; }
  static TestHttpResponse stalled() { return {200, {}, {}, true}; }
};

struct TestHandshake {
  bool completed = false;
  std::string alpn;                                   // the protocol agreed, "" for none
  std::optional<platform::Bytes> clientCertificate;   // DER of the certificate the client sent
};

struct HttpsTestServerOptions {
  IssuedIdentity identity;
  bool offerHttp2 = true;
  bool requestClientCertificate = false;
};

class HttpsTestServer {
 public:
  using Handler = std::function<TestHttpResponse(const TestHttpRequest&)>;

  HttpsTestServer(HttpsTestServerOptions options, Handler handler);
  // Stops: releases stalled requests, closes every connection and joins their threads.
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  uint16_t port() const { return port_; }
  void setHandler(Handler handler);

  std::vector<TestHttpRequest> requests() const;
  std::vector<TestHandshake> handshakes() const;
  size_t stalledRequests() const;

  struct Connection;

 private:
  void acceptLoop();
  void serve(int fd);
  TestHttpResponse answer(const TestHttpRequest& request);
  // Waits until the server stops (a stalled request).
  void holdUntilStopped();

  HttpsTestServerOptions options_;
  struct Tls;
  std::unique_ptr<Tls> tls_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  uint16_t port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable stoppedCv_;
  bool stopping_ = false;
  Handler handler_;
  std::vector<TestHttpRequest> requests_;
  std::vector<TestHandshake> handshakes_;
  size_t stalled_ = 0;
  std::vector<int> connectionFds_;
  std::vector<std::thread> connectionThreads_;
  std::thread acceptThread_;
};

}  // namespace norvale::app::testing
