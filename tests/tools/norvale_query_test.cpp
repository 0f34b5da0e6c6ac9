// The main job's program end to end: norvale_query runs the core through the shared library
// against loopback DNS over QUIC, DNS over HTTPS and plain DNS servers, with the test PKI's
// root, client certificate and key written as PEM files into a temporary folder.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/dns_table.h"
#include "support/doh_server.h"
#include "support/doq_server.h"
#include "support/pem_convert.h"
#include "support/test_pki.h"
#include "support/udp_dns_server.h"

namespace norvale::testing {
namespace {

namespace fs = std::filesystem;

constexpr uint16_t kA = 1;
constexpr char kName[] = "e2e.test";
constexpr std::array<uint8_t, 4> kByDoq = {192, 0, 2, 10};
constexpr std::array<uint8_t, 4> kByDoh = {192, 0, 2, 20};

// One count from the program's last line, "answers by transport: doq=N doh=N udp=N; …".
int answers(const std::string& output, const std::string& kind) {
  const size_t line = output.rfind("answers by transport:");
  if (line == std::string::npos) return -1;
  const size_t at = output.find(" " + kind + "=", line);
  if (at == std::string::npos) return -1;
  return std::atoi(output.c_str() + at + kind.size() + 2);
}

class NorvaleQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "norvale_query_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    const TestPki& pki = TestPki::get();
    write("root.pem", certs_to_pem({pki.root_der}));
    write("other_root.pem", certs_to_pem({pki.other_root_der}));
    write("client.pem", certs_to_pem({pki.client_ecdsa.cert_der}));
    write("client.key", key_to_pem(pki.client_ecdsa.key_der));
    write("other.key", key_to_pem(pki.client_rsa.key_der));
    write("garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  // DoH on an ephemeral TCP port and, when asked, DoQ on the same UDP port: one server text
  // ("127.0.0.1:PORT") names both, as one address does for a real resolver on 443.
  void start_servers(bool with_doq, uint16_t port = 0) {
    DohServerOptions ho;
    use_test_pki(ho);
    ho.port = port;
    doh_ = std::make_unique<DohServer>(ho);
    doh_->table().add(kName, kA, dns_reply_a(kName, kByDoh));
    if (!with_doq) return;
    DoqServerOptions qo;
    use_test_pki(qo);
    qo.port = doh_->port();
    doq_ = std::make_unique<DoqServer>(qo);
    doq_->table().add(kName, kA, dns_reply_a(kName, kByDoq));
  }
  std::string server_text() const {
    return doh_->port() == 443 ? "127.0.0.1" : "127.0.0.1:" + std::to_string(doh_->port());
  }

  // norvale_query against the servers with the given root, the client certificate and its key.
  ChildProcess::Result run_encrypted(const std::string& root, const std::vector<std::string>& more = {}) const {
    std::vector<std::string> args = {NORVALE_QUERY,      "--server", server_text(),      "--ca",
                                     path(root),         "--cert",   path("client.pem"), "--key",
                                     path("client.key"), "--discovery-domain", "resolver.test"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(kName);
    return run_program(args);
  }

  // norvale_query with the given arguments, its standard output kept apart from its error.
  struct Streams {
    int exit_code = -1;
    std::string out, err;
  };
  Streams run_apart(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"/bin/sh", "-c", "out=$1; shift; exec \"$@\" >\"$out\"", "sh", path("stdout"),
                                     NORVALE_QUERY};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = run_program(argv);
    std::ifstream in(dir_ / "stdout", std::ios::binary);
    return {result.exit_code, std::string(std::istreambuf_iterator<char>(in), {}), result.output};
  }

  fs::path dir_;
  std::unique_ptr<DohServer> doh_;
  std::unique_ptr<DoqServer> doq_;
};

TEST_F(NorvaleQuery, AnswersOverDnsOverQuicWithTheClientCertificate) {
  start_servers(true);
  const auto result = run_encrypted("root.pem", {"--persist", path("state")});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(result.output.find("e2e.test A: NOERROR 192.0.2.10 (ttl 300)\n"), std::string::npos) << result.output;
  EXPECT_GE(answers(result.output, "doq"), 1) << result.output;
  EXPECT_EQ(answers(result.output, "doh"), 0) << result.output;
  ASSERT_GE(doq_->connections().size(), 1u);
  EXPECT_EQ(doq_->connections()[0].client_cert_der, TestPki::get().client_ecdsa.cert_der);
  // Shutdown wrote what the core keeps between runs.
  EXPECT_TRUE(fs::exists(dir_ / "state" / "p95.doq")) << result.output;
}

TEST_F(NorvaleQuery, AnAddressAloneMeansPort443) {
  // Port 443 needs the test's own network namespace (or the privilege) that CI runs in.
  try {
    start_servers(true, 443);
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "port 443 not available here: " << e.what();
  }
  ASSERT_EQ(server_text(), "127.0.0.1");
  const auto result = run_encrypted("root.pem");
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(result.output.find("e2e.test A: NOERROR 192.0.2.10 (ttl 300)\n"), std::string::npos) << result.output;
}

TEST_F(NorvaleQuery, AnswersOverDnsOverHttpsWithoutTheQuicServer) {
  start_servers(false);
  const auto result = run_encrypted("root.pem");
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(result.output.find("e2e.test A: NOERROR 192.0.2.20 (ttl 300)\n"), std::string::npos) << result.output;
  EXPECT_GE(answers(result.output, "doh"), 1) << result.output;
  EXPECT_EQ(answers(result.output, "doq"), 0) << result.output;
  const auto requests = doh_->requests();
  ASSERT_GE(requests.size(), 1u);
  EXPECT_EQ(requests[0].authority, "resolver.test");
  EXPECT_EQ(requests[0].client_cert_der, TestPki::get().client_ecdsa.cert_der);
}

TEST_F(NorvaleQuery, AWrongRootGivesNoEncryptedAnswer) {
  start_servers(true);
  const auto result = run_encrypted("other_root.pem");
  EXPECT_EQ(result.exit_code, 1) << result.output;
  EXPECT_NE(result.output.find("e2e.test A: SERVFAIL\n"), std::string::npos) << result.output;
  EXPECT_EQ(answers(result.output, "doq"), 0) << result.output;
  EXPECT_EQ(answers(result.output, "doh"), 0) << result.output;
  EXPECT_EQ(doq_->requests().size(), 0u);
  EXPECT_EQ(doh_->requests().size(), 0u);
}

TEST_F(NorvaleQuery, BadInputGetsOneClearLine) {
  write("not_a_folder", "");
  const std::string long_label(64, 'a');
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += std::string(49, 'a') + ".";
  long_name += std::string(50, 'b');
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"--ca", path("missing.pem"), "x.test"}, path("missing.pem") + ": cannot read: No such file or directory"},
      {{"--ca", path("garbage.pem"), "x.test"}, path("garbage.pem") + ": no PEM certificate in it"},
      {{"--ca", path("client.key"), "x.test"}, path("client.key") + ": no PEM certificate in it"},
      {{"--cert", path("client.pem"), "--key", path("other.key"), "x.test"},
       path("other.key") + ": the key does not match the certificate in " + path("client.pem")},
      {{"--cert", path("client.pem"), "--key", path("garbage.pem"), "x.test"},
       path("garbage.pem") + ": no unencrypted PEM private key in it"},
      {{"--cert", path("client.pem"), "x.test"}, "--cert and --key go together"},
      {{"x.test", "--ca"}, "--ca needs a value"},
      {{"x.test", "--discovery-domain"}, "--discovery-domain needs a value"},
      {{"--server", "resolver.example", "x.test"},
       "--server resolver.example: not an IP address (with an optional port); names are not resolved"},
      {{"--server", "127.0.0.1:0", "x.test"}, "--server 127.0.0.1:0: port 0 is not one from 1 to 65535"},
      {{"--server", "[::1]:0", "x.test"}, "--server [::1]:0: port 0 is not one from 1 to 65535"},
      {{"--server", "127.0.0.1:65536", "x.test"}, "--server 127.0.0.1:65536: port 65536 is not one from 1 to 65535"},
      {{"--server", "127.0.0.1:", "x.test"}, "--server 127.0.0.1:: no port after the ':'"},
      {{"--persist", path("not_a_folder"), "x.test"}, "--persist " + path("not_a_folder") + ": not a folder"},
      {{"--bogus", "x.test"}, "unknown option --bogus"},
      {{}, "no NAME to look up"},
      {{"x.test", "--type"}, "--type needs a value"},
      {{"--type", "BOGUS", "x.test"}, "--type BOGUS: not a known type name or a number from 1 to 65535"},
      {{"--persist", "", "x.test"}, "--persist needs a folder"},
      // An empty path is refused by its option's name: not read as a file, nor taken for no
      // certificate at all.
      {{"--ca", "", "x.test"}, "--ca needs a file"},
      {{"--cert", "", "--key", "", "x.test"}, "--cert needs a file"},
      {{"--cert", path("client.pem"), "--key", "", "x.test"}, "--key needs a file"},
      // Names that are not DNS names are refused before the core asks anything, also after a
      // good one.
      {{"x.test", "a..b.test"}, "name \"a..b.test\": an empty label"},
      {{".x.test"}, "name \".x.test\": an empty label"},
      {{"x.test.."}, "name \"x.test..\": an empty label"},
      {{long_label + ".test"}, "name \"" + long_label + ".test\": a label of 64 characters, more than 63"},
      {{long_name}, "name \"" + long_name + "\": 300 characters, more than 253"},
      {{""}, "name \"\": empty (\".\" asks for the root)"},
      {{"a b.test"}, "name \"a b.test\": ' ' is not allowed in a name (letters, digits, '-' and '_' only)"},
      {{"a\tb.test"}, "name \"a\\x09b.test\": '\\x09' is not allowed in a name (letters, digits, '-' and '_' only)"},
      {{"a/b.test"}, "name \"a/b.test\": '/' is not allowed in a name (letters, digits, '-' and '_' only)"},
      {{"b\xC3\xBC" "cher.test"},
       "name \"b\xC3\xBC" "cher.test\": not ASCII: give an internationalised name in its xn-- form"},
  };
  for (const auto& c : cases) {
    const auto result = run_apart(c.args);
    EXPECT_EQ(result.exit_code, 2) << c.line;
    EXPECT_EQ(result.err, "norvale_query: " + c.line + "\n");
    EXPECT_EQ(result.out, "") << c.line;
  }
}

// A name without an answer says on standard error, without --verbose, what the core tried and
// how each transport failed: here no root is pinned, and nobody listens on the server's port.
TEST_F(NorvaleQuery, AnUnansweredNameSaysWhatWasTriedAndHowEachFailed) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  ::close(fd);  // the port is free again: a datagram to it is refused
  const std::string server = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  const auto result = run_apart({"--server", server, "nobody.test"});
  EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
  EXPECT_NE(result.out.find("nobody.test A: SERVFAIL\n"), std::string::npos) << result.out;
  EXPECT_EQ(result.err, "norvale_query: why no answer: resolver " + server +
                            "; doq: not tried (no pinned root: give --ca); doh: not tried (no pinned root: give --ca)"
                            "; udp: 1 failed (refused, unreachable, or another error)\n");
}

TEST_F(NorvaleQuery, HelpNamesEveryOption) {
  const auto result = run_program({NORVALE_QUERY, "--help"});
  EXPECT_EQ(result.exit_code, 0);
  for (const char* option : {"--server ADDR", "--ca FILE", "--cert FILE", "--key FILE", "--discovery-domain NAME",
                             "--persist DIR", "--type TYPE", "--ipv6", "--verbose", "--help", "SIGTERM"}) {
    EXPECT_NE(result.output.find(option), std::string::npos) << option;
  }
}

TEST_F(NorvaleQuery, PrintsWhatEachReplyReallyIs) {
  auto table = std::make_shared<DnsTable>();
  table->set_miss(MissAnswer::NxDomain);
  table->add("ok.test", kA, dns_reply_a("ok.test", {192, 0, 2, 1}, 60));
  Bytes truncated = dns_reply_a("tc.test", {192, 0, 2, 2});
  truncated[2] |= 0x02;  // TC
  table->add("tc.test", kA, truncated);
  Bytes cut = dns_reply_a("cut.test", {192, 0, 2, 3});
  cut.resize(cut.size() - 2);  // the address runs past the end
  table->add("cut.test", kA, cut);
  UdpDnsServer server(table);

  const auto result =
      run_program({NORVALE_QUERY, "--server", server.address(), "ok.test", "tc.test", "nx.test", "cut.test", "."});
  EXPECT_EQ(result.exit_code, 1) << result.output;
  for (const char* line : {"ok.test A: NOERROR 192.0.2.1 (ttl 60)\n", "tc.test A: truncated reply (TC set, rcode NOERROR)\n",
                           "nx.test A: NXDOMAIN\n", ". A: NXDOMAIN\n"}) {
    EXPECT_NE(result.output.find(line), std::string::npos) << line << "\n" << result.output;
  }
  // However the core passes the cut reply on, it is never reported as a good answer.
  EXPECT_EQ(result.output.find("cut.test A: NOERROR"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("cut.test"), std::string::npos) << result.output;
}

TEST_F(NorvaleQuery, SigtermShutsTheCoreDownAndAnswersThePendingQuery) {
  auto table = std::make_shared<DnsTable>();
  UdpDnsServer server(table);
  server.set_silent(true);
  ChildProcess child({NORVALE_QUERY, "--server", server.address(), "slow.test", "never.test", "asked.test"});
  ASSERT_TRUE(server.wait_for_queries(1, 30'000));
  child.signal(SIGTERM);
  const auto result = child.finish();
  EXPECT_EQ(result.exit_code, 128 + SIGTERM) << result.output;
  EXPECT_NE(result.output.find("slow.test A: SERVFAIL"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("not asked: 2 names\n"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("answers by transport: "), std::string::npos) << result.output;
}

TEST_F(NorvaleQuery, ASignalAtTheEndOfTheRunIsLeftAlone) {
  // The test hook holds the program after its run until the signal is pending: nothing may take
  // it any more, nor touch what the run has already cleared away. Each signal twice: what a
  // thread left taking them does with one varies from run to run (a hang, a crash).
  for (const int sig : {SIGTERM, SIGINT, SIGTERM, SIGINT}) {
    ChildProcess child({"/usr/bin/env", "NORVALE_QUERY_TEST_HOLD_AT_END=1", NORVALE_QUERY, "end.test"});
    ASSERT_TRUE(child.wait_for_output("norvale_query: holding at the end\n")) << child.output();
    child.signal(sig);
    const auto result = child.finish();
    EXPECT_EQ(result.exit_code, 0) << sig << "\n" << result.output;
    EXPECT_NE(result.output.find("end.test A: NOERROR"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("Sanitizer"), std::string::npos) << result.output;
  }
}

}  // namespace
}  // namespace norvale::testing
