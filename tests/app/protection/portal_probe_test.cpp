/*
 * Tests PortalProbe. It parses raw HTTP replies into a status, the first Location and an optional
 * body. It then classifies them against the probe URL and the vendor domain as noPortal, as portal
 * (with the URL and a lowercased host without its trailing dot), or as unknown. It also tests the
 * exact request text and run() against a real one-connection loopback server working on its own
 * thread, with the time limit kept on virtual clocks. UrlReference parsing and resolution against
 * a base URL are tested at the end.
 */
#include "protection/portal_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "harness/child_process.h"
#include "harness/test_platform.h"

namespace norvale::app::protection {
namespace {

using namespace std::chrono_literals;
using Kind = PortalProbeVerdict::Kind;

// Redirects back to this host count as noPortal.
constexpr std::string_view kProbeURL = "http://198.51.100.80/probe";
// This domain and its subdomains count as noPortal, but a look-alike that only ends in the same
// letters is a portal.
constexpr std::string_view kVendor = "norvale.test";

// A reply that does not parse is judged unknown without being classified.
PortalProbeVerdict judge(std::string_view reply) {
  const std::optional<ProbeResponse> response = PortalProbe::parseResponse(reply);
  return response ? PortalProbe::classify(*response, kProbeURL, kVendor) : PortalProbeVerdict::unknown();
}

// Rows to note: the marker is compared case-sensitively, relative redirects and redirects to the
// probe or vendor are noPortal, non-http schemes are unknown, and a protocol-relative target gets
// http. An empty Location falls through to the body, and a meta refresh counts only with
// http-equiv. A meta refresh URL comes back fully lowercased, while Location and script targets
// keep their case.
TEST(PortalProbeTest, RepliesAreJudgedAsTheTableSays) {
  const struct {
    const char* name;
    std::string reply;
    PortalProbeVerdict verdict;
  } rows[] = {
      {"the endpoint's marker", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nnorvale-probe-ok\n",
       PortalProbeVerdict::noPortal()},
      {"200 without the marker or hints", "HTTP/1.1 200 OK\r\n\r\n<html>hello</html>", PortalProbeVerdict::unknown()},
      {"the marker in another case", "HTTP/1.1 200 OK\r\n\r\nNORVALE-PROBE-OK", PortalProbeVerdict::unknown()},
      {"302 absolute, capitals and a trailing dot",
       "HTTP/1.1 302 Found\r\nLocation: http://Login.Hotel-WiFi.Example./portal?x=1\r\n\r\n",
       PortalProbeVerdict::portal("http://Login.Hotel-WiFi.Example./portal?x=1", "login.hotel-wifi.example")},
      {"302 relative", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n\r\n", PortalProbeVerdict::noPortal()},
      {"302 to the probe host", "HTTP/1.1 302 Found\r\nlocation:   http://198.51.100.80/probe2  \r\n\r\n",
       PortalProbeVerdict::noPortal()},
      {"302 to a vendor subdomain", "HTTP/1.1 302 Found\r\nLocation: https://api.norvale.test/x\r\n\r\n",
       PortalProbeVerdict::noPortal()},
      {"302 to the vendor's domain itself", "HTTP/1.1 307 X\r\nLocation: https://NORVALE.TEST.\r\n\r\n",
       PortalProbeVerdict::noPortal()},
      {"302 to a look-alike domain", "HTTP/1.1 302 Found\r\nLocation: https://evilnorvale.test/\r\n\r\n",
       PortalProbeVerdict::portal("https://evilnorvale.test/", "evilnorvale.test")},
      {"302 to ftp", "HTTP/1.1 302 Found\r\nLocation: ftp://files.example/\r\n\r\n", PortalProbeVerdict::unknown()},
      {"302 protocol-relative", "HTTP/1.0 302 Found\nLocation: //captive.example/login\n\n",
       PortalProbeVerdict::portal("http://captive.example/login", "captive.example")},
      {"302 to text that is no URL", "HTTP/1.1 302 Found\r\nLocation: http://a b/\r\n\r\n",
       PortalProbeVerdict::unknown()},
      {"302 with an empty location goes on to the body",
       "HTTP/1.1 302 Found\r\nLocation:  \r\n\r\n<meta http-equiv=refresh content='0;url=http://p.example/'>",
       PortalProbeVerdict::portal("http://p.example/", "p.example")},
      {"meta refresh in upper case",
       "HTTP/1.1 200 OK\r\n\r\n<HTML><META HTTP-EQUIV=\"Refresh\" CONTENT=\"0; URL=HTTP://WiFi.Example/Login\"></HTML>",
       PortalProbeVerdict::portal("http://wifi.example/login", "wifi.example")},
      {"a script assignment keeps its case",
       "HTTP/1.1 200 OK\r\n\r\n<script>window.location.href = 'https://Sign.In.Example/Start?Id=7';</script>",
       PortalProbeVerdict::portal("https://Sign.In.Example/Start?Id=7", "sign.in.example")},
      {"location without window or href", "HTTP/1.1 200 OK\r\n\r\n<script>LOCATION=\"http://x.example/\"</script>",
       PortalProbeVerdict::portal("http://x.example/", "x.example")},
      {"an empty quoted assignment is skipped for the next one",
       "HTTP/1.1 200 OK\r\n\r\nlocation = ''; location.href=\"http://y.example/\"",
       PortalProbeVerdict::portal("http://y.example/", "y.example")},
      {"511 with a meta refresh",
       "HTTP/1.1 511 Network Authentication Required\r\n\r\n<meta http-equiv=\"refresh\" content=\"0;url=https://"
       "portal.example/\">",
       PortalProbeVerdict::portal("https://portal.example/", "portal.example")},
      {"meta refresh without http-equiv", "HTTP/1.1 200 OK\r\n\r\n<meta refresh url=http://z.example/>",
       PortalProbeVerdict::unknown()},
      {"a body-less reply", "HTTP/1.1 200 OK\r\nServer: x", PortalProbeVerdict::unknown()},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\nlocation='http://x.example/'", PortalProbeVerdict::unknown()},
      {"a status that is no number", "HTTP/1.1 abc OK\r\n\r\nnorvale-probe-ok", PortalProbeVerdict::unknown()},
  };
  for (const auto& row : rows) {
    // The row name is printed on failure, so a failing case can be found.
    EXPECT_EQ(judge(row.reply), row.verdict) << row.name;
  }
}

TEST(PortalProbeTest, ParsingSplitsHeadAndBodyAndFindsTheFirstLocation) {
  // The status line ends with a lone carriage return and has extra spaces. The header name uses
  // odd case with a tab before the colon, and there are two Location headers.
  const auto r =
      PortalProbe::parseResponse("HTTP/1.1  302   Found it\rX-A: b\r\n LoCaTiOn\t: /one \r\nLocation: /two\n\nbody");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  // The value is trimmed, and the first Location wins.
  EXPECT_EQ(r->location, "/one");
  EXPECT_EQ(r->body, "body");  // no "\r\n\r\n": the head ends at the first "\n\n"
  // A blank line with nothing after it gives an empty body.
  EXPECT_EQ(PortalProbe::parseResponse("HTTP/1.1 204 No Content\r\n\r\n")->body, "");
  // With no blank line there is no body at all, which differs from an empty one.
  EXPECT_EQ(PortalProbe::parseResponse("HTTP/1.1 204 No Content")->body, std::nullopt);
  // A status line without a number does not parse.
  EXPECT_EQ(PortalProbe::parseResponse("HTTP/1.1\r\n\r\n"), std::nullopt);
  EXPECT_EQ(PortalProbe::parseResponse(""), std::nullopt);
}

TEST(PortalProbeTest, AHostileQuotedRunIsScannedWithoutRecursion) {
  const std::string run(48'000, 'a');
  // Long unterminated quotes, an unquoted refresh URL and thousands of '<' before a tag. Each must
  // finish scanning without a portal verdict.
  for (const std::string& body : {"location='" + run, "location='" + run + "'", "<meta http-equiv=refresh url=" + run,
                                  std::string(9'000, '<') + "meta" + run}) {
    const PortalProbeVerdict verdict = judge("HTTP/1.1 200 OK\r\n\r\n" + body);
    EXPECT_NE(verdict.kind, Kind::portal);
  }
}

TEST(PortalProbeTest, TheRequestIsExactlyTheProbeText) {
  // The port and the query are left out: the request line carries only the path, and Host has no
  // port.
  EXPECT_EQ(PortalProbe::requestText(*UrlReference::parse("http://198.51.100.80:8080/probe?q=1")),
            "GET /probe HTTP/1.1\r\nHost: 198.51.100.80\r\nAccept: text/html,text/plain\r\n"
            "User-Agent: Norvale-probe\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n");
  // An empty path is sent as "/".
  EXPECT_TRUE(PortalProbe::requestText(*UrlReference::parse("http://h")).starts_with("GET / HTTP/1.1\r\nHost: h\r\n"));
}

// A one-connection HTTP server on loopback: it reads the request, then answers as told.
class ProbeServer {
 public:
  // marker and redirect each send one fixed reply. endless sends the marker and then 1000-byte
  // chunks until a send fails or the server stops, and silent reads until the peer closes or the
  // server stops.
  enum class Mode { marker, redirect, endless, silent };
  // sin_port stays zero, so the kernel picks a free port, which getsockname then reads back.
  explicit ProbeServer(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    // Started only after the port is known, so port() is valid as soon as the constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdowns wake a blocked accept, recv or send so join can return, and the listening socket
  // is closed only after the thread is done with it.
  ~ProbeServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  std::string request() {
    std::lock_guard lock(mu_);
    return request_;
  }
  bool peerClosed() const { return peerClosed_; }

 private:
  void serve() {
    // Accepts a single connection. When shutdown wakes it with an error, serve returns without
    // answering.
    client_ = ::accept(fd_, nullptr, nullptr);
    if (client_ < 0) return;
    std::string got;
    char buffer[4096];
    // Reads until the blank line ending the request head, or until the peer closes or an error
    // occurs.
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    {
      // The test thread reads the request through request(), so it is written under the lock.
      std::lock_guard lock(mu_);
      request_ = got;
    }
    auto send = [&](std::string_view text) {
      // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE. The lambda reports
      // success only when the whole text went out in one call.
      return ::send(client_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    };
    switch (mode_) {
      case Mode::marker:
        // A Content-Length of 16 matches the 16-character marker.
        send("HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\nnorvale-probe-ok");
        break;
      case Mode::redirect:
        send("HTTP/1.1 302 Found\r\nLocation: http://Portal.Example/login\r\nContent-Length: 0\r\n\r\n");
        break;
      case Mode::endless: {
        // No Content-Length, so only the client can end the reply.
        send("HTTP/1.1 200 OK\r\n\r\nnorvale-probe-ok");
        const std::string chunk(1000, 'x');
        while (!stop_ && send(chunk)) {
        }
        peerClosed_ = true;  // the client stopped reading and closed
        break;
      }
      case Mode::silent:
        while (!stop_ && ::recv(client_, buffer, sizeof buffer, 0) > 0) {
        }
        break;
    }
    ::close(client_);
  }

  Mode mode_;
  int fd_ = -1;
  // Atomic because the destructor reads it on the test thread while serve() sets it.
  std::atomic<int> client_{-1};
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> peerClosed_{false};
  std::mutex mu_;
  std::string request_;
  std::thread thread_;
};

class PortalProbeRunTest : public ::testing::Test {
 protected:
  // The completion may run on another thread, so verdicts are only touched under mu.
  std::unique_ptr<PortalProbe> start(const std::string& url) {
    return PortalProbe::run(url, 3s, "norvale.test", p.loop.shared_virtual_clocks(), [this](PortalProbeVerdict v) {
      std::lock_guard lock(mu);
      verdicts.push_back(std::move(v));
    });
  }
  std::vector<PortalProbeVerdict> got() {
    std::lock_guard lock(mu);
    return verdicts;
  }
  bool waitForVerdict() {
    // Waits up to 20 s of real time. Virtual time does not move unless a test advances it.
    return testing::eventually([&] { return !got().empty(); }, 20s);
  }

  testing::TestPlatform p;
  std::mutex mu;
  std::vector<PortalProbeVerdict> verdicts;
};

TEST_F(PortalProbeRunTest, TheEndpointsMarkerAndARedirectAreJudged) {
  {
    ProbeServer server(ProbeServer::Mode::marker);
    auto probe = start("http://127.0.0.1:" + std::to_string(server.port()) + "/probe");
    ASSERT_TRUE(waitForVerdict());
    EXPECT_EQ(got(), std::vector<PortalProbeVerdict>{PortalProbeVerdict::noPortal()});
    // The Host header carries the loopback address without the port.
    EXPECT_EQ(server.request(), "GET /probe HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html,text/plain\r\n"
                                "User-Agent: Norvale-probe\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n");
  }
  // Cleared so the second server's check sees only its own verdict.
  verdicts.clear();
  ProbeServer server(ProbeServer::Mode::redirect);
  auto probe = start("http://127.0.0.1:" + std::to_string(server.port()) + "/probe");
  ASSERT_TRUE(waitForVerdict());
  // The portal URL keeps its case, while the host is lowercased.
  EXPECT_EQ(got(), std::vector<PortalProbeVerdict>{
                       PortalProbeVerdict::portal("http://Portal.Example/login", "portal.example")});
}

TEST_F(PortalProbeRunTest, AnEndlessReplyIsJudgedOnItsFirst32KiB) {
  ProbeServer server(ProbeServer::Mode::endless);
  auto probe = start("http://127.0.0.1:" + std::to_string(server.port()) + "/probe");
  ASSERT_TRUE(waitForVerdict());  // no virtual time passes: reading stopped by itself
  EXPECT_EQ(got(), std::vector<PortalProbeVerdict>{PortalProbeVerdict::noPortal()});
  // Dropping the probe closes its connection, so the server's next send fails and it sets
  // peerClosed.
  probe.reset();
  EXPECT_TRUE(testing::eventually([&] { return server.peerClosed(); }));
}

TEST_F(PortalProbeRunTest, ASilentEndpointIsUnknownAtTheTimeLimit) {
  ProbeServer server(ProbeServer::Mode::silent);
  auto probe = start("http://127.0.0.1:" + std::to_string(server.port()) + "/probe");
  // Waits until the request has arrived, so the connection is open before virtual time moves.
  ASSERT_TRUE(testing::eventually([&] { return !server.request().empty(); }));
  p.clocks.advance(2999ms);
  EXPECT_TRUE(got().empty());
  // The verdict comes exactly when the 3 s limit is reached, not a millisecond sooner.
  p.clocks.advance(1ms);
  ASSERT_TRUE(waitForVerdict());
  EXPECT_EQ(got(), std::vector<PortalProbeVerdict>{PortalProbeVerdict::unknown()});
}

TEST_F(PortalProbeRunTest, AnUnusableURLIsUnknownAtOnceAndARefusedConnectionSoon) {
  // No scheme or host, a port above 65535, or a bare path. Each returns no probe and still yields
  // an unknown verdict at once.
  for (const char* url : {"not a url", "http:///probe", "http://h:99999/probe", "/probe"}) {
    EXPECT_EQ(start(url), nullptr) << url;
  }
  // One verdict for each unusable URL.
  EXPECT_EQ(got().size(), 4u);
  verdicts.clear();
  uint16_t closedPort = 0;
  {
    ProbeServer server(ProbeServer::Mode::marker);  // a port that is free again afterwards
    closedPort = server.port();
  }
  // Nothing listens on the port any more, so the connection is refused and the verdict is unknown
  // without virtual time being advanced.
  auto probe = start("http://127.0.0.1:" + std::to_string(closedPort) + "/probe");
  ASSERT_TRUE(waitForVerdict());
  EXPECT_EQ(got(), std::vector<PortalProbeVerdict>{PortalProbeVerdict::unknown()});
}

TEST(UrlReferenceTest, ReferencesResolveAgainstTheProbeURL) {
  // The base carries a directory, a query and a fragment, and the rows resolve against it.
  const UrlReference base = *UrlReference::parse("http://198.51.100.80/a/probe?q#f");
  const struct {
    const char* reference;
    const char* target;
  } rows[] = {
      {"/x/../y", "http://198.51.100.80/y"},
      {"z", "http://198.51.100.80/a/z"},
      {"../../../z", "http://198.51.100.80/z"},
      {"?k", "http://198.51.100.80/a/probe?k"},
      {"", "http://198.51.100.80/a/probe?q"},
      {"//other:81/p", "http://other:81/p"},
      {"HTTPS://H/./p", "HTTPS://H/p"},
  };
  for (const auto& row : rows) {
    const auto reference = UrlReference::parse(row.reference);
    ASSERT_TRUE(reference) << row.reference;
    EXPECT_EQ(reference->resolvedAgainst(base).text(), row.target) << row.reference;
  }
  // Userinfo is dropped, and the brackets around an IPv6 host are removed.
  EXPECT_EQ(UrlReference::parse("http://user@[::1]:8080/")->host(), "::1");
  EXPECT_EQ(UrlReference::parse("http://user@[::1]:8080/")->port(), 8080);
  // Rejected: a space in the host, a non-numeric port, a scheme starting with a digit, a bad
  // percent escape, raw non-ASCII bytes and an empty scheme.
  for (const char* bad : {"http://a b", "http://h:8x/", "1http://h/", "%zz", "http://h/\xC3\xA9", ":x"}) {
    EXPECT_EQ(UrlReference::parse(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace norvale::app::protection
