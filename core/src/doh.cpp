/*
 * Checks host text against the characters a URI authority may hold, maps HTTP status codes to
 * error texts, and builds the POST request for one DNS query. It also dials TCP, then TLS, then
 * the HTTP/2 handshake into a DohConnection. One query can run two ways: as the exchange
 * coroutine, which awaits the head and then pulls body chunks, or through DohConnection::start,
 * where a DohReply takes the head, the chunks and the close from the connection's driver. Both
 * ways use status_error and BodyCollector, so they give the same texts for the same outcome.
 */
#include "doh.h"

#include "tls_stream.h"

namespace norvale::doh {
namespace {

// Characters a URI authority may hold as host and port (RFC 3986 reg-name, IP literal,
// percent escapes, port). No user information, path, query, fragment, blank or control byte:
// such a text is no host, and it must never reach a header.
bool authority_char(char c) {
  // ASCII letters and digits are always allowed; every other byte, including any byte above 127,
  // must match a case below.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                                         // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':  // sub-delims
    case ',': case ';': case '=':
    // ':' separates the port and sits inside an IPv6 literal, brackets enclose that literal, and
    // '%' starts a percent escape.
    case ':': case '[': case ']': case '%':
      return true;
    default:
      return false;
  }
}

// Why the host text cannot be the authority of a request URI; empty when it can.
std::string_view host_problem(std::string_view host) {
  if (host.empty()) return "invalid request URI: empty host";
  // The first disallowed byte decides the answer; for example "resolver.test/x" is refused at the
  // '/'.
  for (char c : host) {
    if (!authority_char(c)) return "invalid request URI: character not allowed in the host";
  }
  return {};
}

}  // namespace

// Codes missing from the list, such as 306 or 599, give kUnknownReason rather than an empty text.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return kUnknownReason;
  }
}

std::string status_error(int status) {
  // For example 404 gives "doh status 404 Not Found" and 599 gives "doh status 599 <unknown status
  // code>".
  return "doh status " + std::to_string(status) + " " + std::string(reason_phrase(status));
}

Expected<h2::Request> build_request(std::string_view host, Bytes query) {
  // The host is checked before anything is built, so a refused host never becomes the authority.
  if (std::string_view problem = host_problem(host); !problem.empty()) return fail(std::string(problem));
  h2::Request r;
  r.method = "POST";
  r.scheme = "https";
  r.authority = std::string(host);
  r.path = std::string(kPath);
  // These are the only two headers; the method, scheme, authority and path go in their own fields.
  r.headers = {{"content-type", std::string(kMediaType)}, {"accept", std::string(kMediaType)}};
  r.body = std::move(query);
  return r;
}

asio::awaitable<dial::Outcome> connect_server(netaddr::SocketAddr server, tls::ClientConfigPtr config,
                                              std::string host) {
  // A missing configuration fails before any socket is opened.
  if (!config) co_return fail("no TLS client configuration");
  auto tcp_tls = co_await tls::TlsStream::connect(server, std::move(config));
  // Each stage passes its own failure through unchanged, so the error names the TCP, TLS or HTTP/2
  // layer without the server's address.
  if (!tcp_tls) co_return std::move(tcp_tls).failure();
  auto http = co_await h2::handshake(std::move(tcp_tls).value());
  if (!http) co_return std::move(http).failure();
  co_return dial::ConnPtr(std::make_shared<DohConnection>(std::move(http).value(), std::move(host)));
}

asio::awaitable<Expected<Bytes>> exchange(std::shared_ptr<h2::Sender> sender, std::string host, Bytes query) {
  auto request = build_request(host, std::move(query));
  if (!request) co_return std::move(request).failure();
  auto sent = sender->send(std::move(request).value());
  if (!sent) co_return std::move(sent).failure();
  std::unique_ptr<h2::ResponseStream> stream = std::move(sent).value();
  // The head is awaited before any body is read; a status other than 200 fails without reading the
  // body.
  const Expected<int> status = co_await stream->head();
  if (!status) co_return fail(status.error());
  if (*status != 200) co_return fail(status_error(*status));
  BodyCollector body;
  for (;;) {
    h2::Chunk chunk = co_await stream->next_chunk();
    // End finishes the body normally, while Error returns the stream's own text and drops what was
    // collected.
    if (chunk.kind == h2::Chunk::Kind::End) break;
    if (chunk.kind == h2::Chunk::Kind::Error) co_return fail(std::move(chunk.error));
    // Credit first, so the shared connection keeps flowing whatever happens to this stream.
    stream->release_capacity(chunk.data.size());
    // Once the collector refuses, every later chunk is refused too, so the exchange ends here with
    // kBodyOverCap.
    if (!body.add(chunk.data)) co_return fail(std::string(kBodyOverCap));
  }
  co_return body.take();
}

namespace {

// One task-free exchange: the response as the connection's driver reads it, judged as exchange
// judges it.
class DohReply final : public h2::ResponseSink {
 public:
  // The sink receives exactly one result, from closed.
  explicit DohReply(std::shared_ptr<runtime::ExchangeSink> sink) : sink_(std::move(sink)) {}

  // Returning false refuses the stream; the driver then gives it up and later calls closed.
  bool head(int status) override {
    if (status == 200) return true;
    verdict_ = status_error(status);
    return false;
  }
  bool data(std::span<const uint8_t> chunk) override {
    if (body_.add(chunk)) return true;
    verdict_ = std::string(kBodyOverCap);
    return false;
  }
  // The order gives a refusal first place over the driver's error, and the body is delivered only
  // when neither exists. This matches the texts that exchange reports.
  void closed(std::string error) override {
    // A stream given up after its head or body was refused ends with that reason.
    if (!verdict_.empty()) {
      sink_->done(fail(std::move(verdict_)));
    } else if (!error.empty()) {
      sink_->done(fail(std::move(error)));
    } else {
      sink_->done(body_.take());
    }
  }

 private:
  std::shared_ptr<runtime::ExchangeSink> sink_;
  BodyCollector body_;
  // Empty until head or data refuses the stream.
  std::string verdict_;
};

}  // namespace

std::shared_ptr<runtime::StartedExchange> DohConnection::start(std::span<const uint8_t> query,
                                                               std::shared_ptr<runtime::ExchangeSink> sink) {
  // The same host check as build_request, because this path builds its request head directly.
  if (!host_problem(host_).empty()) return nullptr;
  // These are the same two fields as build_request, held in static storage for the life of the
  // program.
  static constexpr std::pair<std::string_view, std::string_view> kFields[] = {{"content-type", kMediaType},
                                                                              {"accept", kMediaType}};
  const h2::RequestHead head{"POST", "https", host_, kPath, kFields};
  auto started = sender_->start(head, query, std::make_shared<DohReply>(std::move(sink)));
  // The sender's failure reason is dropped here and the caller gets nullptr.
  return started ? std::move(started).value() : nullptr;
}

}  // namespace norvale::doh
