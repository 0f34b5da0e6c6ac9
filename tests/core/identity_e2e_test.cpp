// A core enrolls end to end against loopback servers: the control plane issues its leaves, and
// DNS over QUIC and DNS over HTTPS servers that require a client certificate from the control
// plane's client CA show which certificate each query came with. Through the C++ API (with a
// chosen control-plane port and virtual wall time) and through the C interface (as a host would
// drive it, with the control plane on port 443 of a loopback address).
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api.h"
#include "base64.h"
#include "dns.h"
#include "identity/store.h"
#include <nlohmann/json.hpp>

#include "norvale/norvale.h"
#include "support/control_plane_server.h"
#include "support/dns_table.h"
#include "support/doh_server.h"
#include "support/doq_server.h"
#include "support/eventually.h"
#include "support/h2_drivers.h"
#include "support/keystore_delegate.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/tunnel_packet.h"
#include "support/udp_dns_server.h"
#include "transport_live_impl.h"

namespace norvale::api {
namespace {

using namespace std::chrono_literals;
using testing::ControlPlanePki;
using testing::ControlPlaneServer;
using testing::KeystoreDelegate;
using testing::TestPki;

// Registering at static initialization puts this environment in place before any test runs; gtest
// takes ownership of the object, and the pointer is kept only so the call happens.
const auto* const kDriversFinish = ::testing::AddGlobalTestEnvironment(new testing::H2DriversFinish);

// DNS record type A is 1; both resolvers' tables and every query here use it.
constexpr uint16_t kA = 1;
// One hour in milliseconds (60 × 60 × 1000), matching the wall clock's millisecond readings.
constexpr int64_t kHour = 3'600'000;
// The address both encrypted resolvers answer with for any name added through Resolvers::add.
const std::array<uint8_t, 4> kAddr = {192, 0, 2, 44};

std::string text_of(const std::string& address, uint16_t port) { return address + ":" + std::to_string(port); }

// The resolvers: each requires a device certificate from the control plane's client CA.
struct Resolvers {
  // Both servers take their port from the argument, so a nonzero port puts them on the same
  // number. Each trusts only the control plane's client chain, so a handshake without a leaf from
  // that CA is refused.
  explicit Resolvers(uint16_t port = 0) {
    testing::DohServerOptions ho;
    testing::use_test_pki(ho);
    ho.client_cas = ControlPlanePki::get().client_chain();
    ho.port = port;
    doh = std::make_unique<testing::DohServer>(ho);
    testing::DoqServerOptions qo;
    testing::use_test_pki(qo);
    qo.client_cas = ControlPlanePki::get().client_chain();
    qo.port = port;
    doq = std::make_unique<testing::DoqServer>(qo);
  }
  // The same A answer goes into both tables, so whichever transport answers the race, the reply is
  // identical.
  void add(const std::string& name) {
    doq->table().add(name, kA, testing::dns_reply_a(name, kAddr));
    doh->table().add(name, kA, testing::dns_reply_a(name, kAddr));
  }
  std::unique_ptr<testing::DohServer> doh;
  std::unique_ptr<testing::DoqServer> doq;
};

// DNS over QUIC and DNS over HTTPS on one port number (UDP and TCP), as a real resolver's
// address names both.
std::unique_ptr<Resolvers> resolvers_on_one_port() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    try {
      testing::DohServerOptions probe;
      testing::use_test_pki(probe);
      const uint16_t port = testing::DohServer(probe).port();
      return std::make_unique<Resolvers>(port);
    } catch (const std::runtime_error&) {
    }
  }
  // Reached only after all 20 attempts failed to bind both servers.
  throw std::runtime_error("no port free for both resolvers");
}

// What each resolver saw the next query with: both hold their reply, so the race sends the
// query to both before either answers; then they answer.
struct Seen {
  // The DER of the client certificate on the first request after the baseline; it stays empty if
  // that transport never saw the query.
  Bytes doq_cert;
  Bytes doh_cert;
};
template <typename Ask>
Seen query_both(Resolvers& r, const std::string& name, Ask&& ask) {
  r.add(name);
  // The counts are taken before the query is sent, so index doq_before is exactly the first
  // request this query caused, and earlier traffic is ignored.
  const size_t doq_before = r.doq->requests().size();
  const size_t doh_before = r.doh->requests().size();
  testing::DoqReply hold_q;
  hold_q.hold = true;
  r.doq->script(hold_q);
  testing::DohReply hold_h;
  hold_h.hold = true;
  r.doh->script(hold_h);
  ask();
  Seen seen;
  // If 20 s pass without both requests, the expectation fails but the function still returns
  // whatever arrived, so callers compare against empty bytes instead of crashing.
  EXPECT_TRUE(testing::eventually([&] {
    return r.doq->requests().size() > doq_before && r.doh->requests().size() > doh_before;
  }, 20s)) << "both transports got the query";
  // Guarded so a missing request leaves empty Bytes rather than making at() throw out_of_range.
  if (r.doq->requests().size() > doq_before) seen.doq_cert = r.doq->requests().at(doq_before).client_cert_der;
  if (r.doh->requests().size() > doh_before) seen.doh_cert = r.doh->requests().at(doh_before).client_cert_der;
  // Both held replies are released only after the certificates are recorded, so the core's query
  // can finish before the next step.
  r.doq->release_held();
  r.doh->release_held();
  return seen;
}

// True if the delegate recorded at least one event under this key.
bool has_event(const KeystoreDelegate& shell, std::string_view key) { return !shell.events_with_key(key).empty(); }

// ---- Through the C++ API ----------------------------------------------------------------------

struct CppHost {
  testing::TempDir dir;
  Resolvers resolvers;
  // Shared with the UDP server, so records added by a test after startup are served.
  std::shared_ptr<testing::DnsTable> plain_table = std::make_shared<testing::DnsTable>();
  testing::UdpDnsServer plain{plain_table};
  ControlPlaneServer control_plane;
  // Starts at the real current time: seconds from time() times 1000 gives milliseconds.
  clock::SimWallClock wall{static_cast<uint64_t>(time(nullptr)) * 1000};
  std::shared_ptr<KeystoreDelegate> shell = std::make_shared<KeystoreDelegate>();
  Core core = make();

  Core make() {
    testing::EnrollSettings issue;
    issue.not_after = time(nullptr) + 10 * 86'400;  // inside the renewal window from the start
    control_plane.set_enroll(issue);
    CoreConfig config;
    // Both roots are trusted, one for each PKI the servers here are built on.
    config.ca_certs_der = {TestPki::get().root_der, ControlPlanePki::get().root_der};
    config.discovery_domain = "dns.norvale.test";
    // The plain UDP server; the encrypted hook replaces this list for each encrypted transport.
    config.anycast_servers = {plain.address()};
    config.device_id = "e2e-device";
    config.persist_dir = dir.path().string();
    config.app_version = "3.1.0";
    config.os_version = "14.2";
    config.api_host = std::string(testing::kTestApiHost);
    CoreHooks hooks;
    // Computed once and captured by value, so the hook does not depend on locals of make() that
    // end when it returns.
    const std::string doq_text = text_of(resolvers.doq->address(), resolvers.doq->port());
    const std::string doh_text = text_of(resolvers.doh->address(), resolvers.doh->port());
    // Each transport gets its own copy of the base config naming only its own resolver, so DoQ and
    // DoH talk to separate servers.
    hooks.encrypted = [doq_text, doh_text](const CoreConfig& base, SharedDelegate d, channel::WakeSender wake) {
      CoreConfig doq = base;
      doq.anycast_servers = {doq_text};
      CoreConfig doh = base;
      doh.anycast_servers = {doh_text};
      std::vector<std::unique_ptr<Transport>> out;
      out.push_back(std::make_unique<transport_live::LiveDoq>(doq, d, wake));
      out.push_back(std::make_unique<transport_live::LiveDoh>(doh, d, wake));
      return out;
    };
    // The control plane listens on a chosen port; the enroll hook keeps the host it is given but
    // overrides the port with this one.
    const uint16_t port = control_plane.port();
    hooks.enroll = [port](const std::string& host, const std::vector<Bytes>& cas, SharedDelegate d) {
      return std::make_shared<identity::client::H2EnrollClient>(
          identity::control_plane::ControlPlaneClient(host, cas, std::move(d)).with_port(port));
    };
    hooks.wall_clock = std::make_shared<clock::SimWallClock>(wall);
    // Sleeps requested by the identity code return at once, so ticks are not held up by waits.
    hooks.identity_sleep = [](uint64_t) {};
    CoreSettings settings;
    settings.public_resolvers = {plain.address()};
    return make_core(std::move(config), shell, std::move(settings), std::move(hooks));
  }
  // The destructor body runs before any member is destroyed, so the core is shut down while the
  // servers and the directory still exist.
  ~CppHost() { core.shutdown(); }

  uint64_t counter(std::string_view name) {
    // Reads a named counter from the engine inside the core.
    return CoreAccess::with_inner(core, [&](Inner& inner) { return inner.engine.counter(name); });
  }
  // A tunnel query; waits for its reply packet.
  std::optional<Bytes> ask(const std::string& name, uint16_t txid) {
    // The baseline lets the reply be picked as the first packet the delegate receives after this
    // submission.
    const size_t before = shell->packets().size();
    core.submit_packet(testing::udp_packet(testing::endpoint("10.0.0.2", 40000), testing::endpoint("10.255.255.254", 53),
                                           testing::dns_query(txid, name, kA)));
    if (!testing::eventually([&] { return shell->packets().size() > before; }, 20s)) return std::nullopt;
    auto reply = testing::read_udp_packet(shell->packets().at(before));
    // Returns nullopt both on a 20 s timeout and when the packet cannot be read as UDP.
    if (!reply) return std::nullopt;
    return reply->payload;
  }
  Seen next_query(const std::string& name) {
    // A different source port (40001) and transaction id (7) from ask(), with the reply ignored;
    // only what the resolvers saw counts.
    return query_both(resolvers, name, [&] { core.submit_packet(testing::udp_packet(
                                                 testing::endpoint("10.0.0.2", 40001),
                                                 testing::endpoint("10.255.255.254", 53), testing::dns_query(7, name, kA))); });
  }
  // Empty Bytes when the core holds no leaf.
  Bytes leaf() { return CoreAccess::identity(core)->current_leaf().value_or(Bytes{}); }
};

TEST(IdentityEndToEnd, ACoreEnrollsRenewsAndRecoversThroughItsCppApi) {
  CppHost h;
  // 1. Not enrolled: the resolvers refuse every handshake, which the engine counts as the
  //    missing identity's signing failures, not as broken transports; the plain path answers.
  for (int i = 0; i < 4 && h.counter("sign_fail.unenrolled_persistent") == 0; ++i) {
    const std::string name = "before" + std::to_string(i) + ".e2e.test";
    h.plain_table->add(name, kA, testing::dns_reply_a(name, {192, 0, 2, 30}));
    auto answer = h.ask(name, static_cast<uint16_t>(0x5100 + i));
    ASSERT_TRUE(answer);
    EXPECT_EQ(dns::first_a_record(*answer), (std::array<uint8_t, 4>{192, 0, 2, 30}));
  }
  // Reported exactly once, however many handshakes failed.
  EXPECT_EQ(h.counter("sign_fail.unenrolled_persistent"), 1u);
  // At least three signing failures across the two transports, as the event message below counts.
  EXPECT_GE(h.counter("sign_fail.doq") + h.counter("sign_fail.doh"), 3u);
  EXPECT_EQ(h.counter("hard_failure.doq") + h.counter("hard_failure.doh"), 0u);
  EXPECT_EQ(h.counter("sign_fail_persistent"), 0u);
  auto unenrolled = h.shell->last_event("identity.unenrolled_signing");
  ASSERT_TRUE(unenrolled);
  EXPECT_EQ(unenrolled->message,
            "3 encrypted handshakes aborted with no client identity installed yet: waiting for enrollment (not a "
            "keystore fault)");
  for (const auto& call : h.shell->sign_calls()) EXPECT_EQ(call.scheme, SigScheme::RsaPssSha256);
  // Since every handshake was refused, no request reached either encrypted resolver.
  EXPECT_EQ(h.resolvers.doq->stats().requests + h.resolvers.doh->stats().requests, 0u);

  // 2. Enrollment: the leaf is installed with the host, stored, and presented by both transports
  //    from the next query on.
  ASSERT_EQ(h.core.identity_tick({"127.0.0.1"}), 1u);
  const Bytes first = h.leaf();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(h.shell->installed_identities(), std::vector<Bytes>{first});
  EXPECT_TRUE(std::filesystem::exists(h.dir / "identity" / "meta.json"));
  const auto meta = identity::store::IdentityStore(h.dir.path().string()).load_meta();
  // The stored serial is the full hex string, while the event messages below show its first 8
  // characters, "008f1234".
  EXPECT_EQ(meta.serial, "008f12345678");
  EXPECT_EQ(meta.last_good_ip, "127.0.0.1");
  EXPECT_EQ(h.shell->last_event("identity.enrolled")->message, "reason=first_enroll serial=008f1234");
  EXPECT_TRUE(h.core.identity_status().has_identity);
  auto requests = h.control_plane.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].client_cert_der.empty()) << "a first enrollment presents nothing";
  const Seen after_enroll = h.next_query("enrolled.e2e.test");
  EXPECT_EQ(after_enroll.doq_cert, first);
  EXPECT_EQ(after_enroll.doh_cert, first);
  // One rotation so far; enrollment, renewal and recovery make it 3 at the end.
  EXPECT_EQ(h.counter("identity.rotated"), 1u);

  // A tick that replaces `held`: the control plane saw `held` presented, and both resolvers see
  // the new leaf on the next query.
  auto rotate_from = [&](const Bytes& held, const std::string& name) {
    // rotate_from checks that the tick made exactly one control-plane request, that this request
    // presented held, and that the new leaf differs from it.
    const size_t before = h.control_plane.requests().size();
    EXPECT_EQ(h.core.identity_tick({"127.0.0.1"}), 1u);
    const Bytes fresh = h.leaf();
    EXPECT_NE(fresh, held);
    const auto seen = h.control_plane.requests();
    EXPECT_EQ(seen.size(), before + 1);
    // back() on an empty vector would be undefined, so an empty list compares as empty bytes.
    EXPECT_EQ(seen.empty() ? Bytes{} : seen.back().client_cert_der, held);
    const Seen next = h.next_query(name);
    EXPECT_EQ(next.doq_cert, fresh);
    EXPECT_EQ(next.doh_cert, fresh);
    return fresh;
  };

  // 3. Renewal, 6 h later inside the renewal window, presents the current leaf.
  EXPECT_EQ(h.core.identity_tick({"127.0.0.1"}), 0u) << "renewals stay 6 h apart";
  // Moves virtual time forward 6 × 3,600,000 = 21,600,000 ms.
  h.wall.set(static_cast<uint64_t>(h.wall.now_unix_ms() + 6 * kHour));
  const Bytes second = rotate_from(first, "renewed.e2e.test");
  EXPECT_TRUE(has_event(*h.shell, "identity.renewed"));

  // 4. The server rejects the leaf: the next tick recovers, presenting it once more.
  h.core.identity_note_server_rejected();
  EXPECT_TRUE(h.core.identity_status().server_rejected);
  rotate_from(second, "recovered.e2e.test");
  EXPECT_EQ(h.shell->last_event("identity.recovered")->message, "reason=server_rejected serial=008f1234");
  EXPECT_FALSE(h.core.identity_status().server_rejected);
  // 3 = first enrollment + renewal + recovery.
  EXPECT_EQ(h.counter("identity.rotated"), 3u);
}

// ---- Through the C interface ------------------------------------------------------------------

// A C callback's answer: the bytes into the core's buffer, or a refusal.
int32_t hand_out(const Bytes& bytes, uint8_t* out, size_t cap, size_t* len) {
  // Refuses with -1 when there is nothing to give or it does not fit, e.g. 600 bytes into a
  // 512-byte buffer; otherwise copies the bytes, sets *len and returns 0.
  if (bytes.empty() || bytes.size() > cap) return -1;
  std::copy(bytes.begin(), bytes.end(), out);
  *len = bytes.size();
  return 0;
}

// A host written against the C interface, keeping its keys in a KeystoreDelegate.
struct CHost {
  std::shared_ptr<KeystoreDelegate> keys = std::make_shared<KeystoreDelegate>();
  // Guards events, which emit_event appends to and saw_event reads.
  std::mutex mu;
  std::vector<std::string> events;
  std::optional<Bytes> answer;

  // The lambdas capture nothing, so they convert to plain function pointers for the C struct; u is
  // the CHost pointer passed to norvale_core_new.
  static norvale_core_callbacks callbacks() {
    norvale_core_callbacks t{};
    t.sign_tls = [](void* u, const uint8_t* m, size_t n, uint32_t scheme, uint8_t* sig, size_t cap, size_t* len) {
      // Any scheme other than the PKCS#1 constant is signed as RSA-PSS.
      const SigScheme s = scheme == NORVALE_CORE_SIG_PKCS1_SHA256 ? SigScheme::Pkcs1Sha256 : SigScheme::RsaPssSha256;
      return hand_out(static_cast<CHost*>(u)->keys->sign_tls(Bytes(m, m + n), s), sig, cap, len);
    };
    t.emit_event = [](void* u, const char* event) {
      auto* host = static_cast<CHost*>(u);
      std::lock_guard lock(host->mu);
      host->events.emplace_back(event);
    };
    return t;
  }
  static norvale_core_identity_callbacks identity_callbacks() {
    norvale_core_identity_callbacks t{};
    t.generate_keypair = [](void* u, uint8_t* out, size_t cap, size_t* len) {
      return hand_out(static_cast<CHost*>(u)->keys->generate_keypair(), out, cap, len);
    };
    t.install_identity = [](void* u, const uint8_t* der, size_t n) {
      // The delegate's bool result maps to 0 for success and -1 for failure.
      return static_cast<CHost*>(u)->keys->install_identity(Bytes(der, der + n)) ? 0 : -1;
    };
    t.delete_identity = [](void* u) { return static_cast<CHost*>(u)->keys->delete_identity() ? 0 : -1; };
    return t;
  }
  // Events arrive as JSON text and are matched by substring, e.g. kind identity.enrolled looks for
  // "kind":"identity.enrolled".
  bool saw_event(const std::string& kind) {
    std::lock_guard lock(mu);
    for (const auto& e : events) {
      if (e.find("\"kind\":\"" + kind + "\"") != std::string::npos) return true;
    }
    return false;
  }
};

std::string status_of(norvale_core_handle* h) {
  uint8_t out[512];
  size_t len = 0;
  // A nonzero return, such as a status too long for 512 bytes, yields the empty string, which none
  // of the find() checks match.
  if (norvale_core_identity_status(h, out, sizeof out, &len) != 0) return "";
  return std::string(out, out + len);
}

TEST(IdentityEndToEnd, ACoreEnrollsAndRecoversThroughTheCInterface) {
  // A host cannot choose the control plane's port: it is 443, here on a loopback address of its own.
  const std::string api_address = "127.0.0.243";
  std::unique_ptr<ControlPlaneServer> control_plane;
  try {
    testing::ControlPlaneServerOptions o;
    o.address = api_address;
    o.port = 443;
    control_plane = std::make_unique<ControlPlaneServer>(o);
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "port 443 cannot be bound here (tests run as root in a private network namespace): "
                 << e.what();
  }
  // The config below names a single resolver address, so both transports reach host:port from the
  // same text; that is why DoQ and DoH must share a port number.
  auto resolvers = resolvers_on_one_port();
  testing::TempDir dir;
  CHost host;
  // The CA roots travel as base64 text; platform is checked later in the enrollment request body.
  const nlohmann::json config = {
      {"anycast_servers", {text_of("127.0.0.1", resolvers->doh->port())}},
      {"discovery_domain", "dns.norvale.test"},
      {"client_cert_der", ""},
      {"persist_dir", dir.path().string()},
      {"platform", "android"},
      {"ca_certs_der", {base64::encode(TestPki::get().root_der), base64::encode(ControlPlanePki::get().root_der)}},
      {"device_id", "c-host-device"},
      {"app_version", "3.1.0"},
      {"os_version", "14"},
      {"api_host", std::string(testing::kTestApiHost)},
  };
  const norvale_core_callbacks callbacks = CHost::callbacks();
  norvale_core_handle* h = norvale_core_new(config.dump().c_str(), &callbacks, &host);
  ASSERT_NE(h, nullptr);
  const norvale_core_identity_callbacks identity = CHost::identity_callbacks();
  // The identity delegate is set before the first tick, which needs it to generate the key and
  // install the leaf.
  ASSERT_EQ(norvale_core_set_identity_delegate(h, &identity, &host), 0);
  EXPECT_NE(status_of(h).find("\"has_identity\":false"), std::string::npos);

  const std::string ips = "[\"" + api_address + "\"]";
  ASSERT_EQ(norvale_core_identity_tick(h, ips.c_str()), 1);
  ASSERT_EQ(host.keys->installed_identities().size(), 1u);
  const Bytes first = host.keys->installed_identities().back();
  EXPECT_NE(status_of(h).find("\"has_identity\":true"), std::string::npos);
  EXPECT_NE(status_of(h).find("\"serial\":\"008f12345678\""), std::string::npos);
  EXPECT_TRUE(host.saw_event("identity.enrolled"));
  // The leaf stored on disk is the same one handed to the host.
  EXPECT_EQ(identity::store::IdentityStore(dir.path().string()).load_leaf(), first);
  const auto body = control_plane->requests().at(0).body;
  EXPECT_NE(std::string(body.begin(), body.end()).find("\"platform\":\"android\""), std::string::npos);

  auto resolve = [&](const std::string& name) {
    const Bytes query = testing::dns_query(9, name, kA);
    // The reply callback does nothing; only what the resolvers saw is checked.
    norvale_core_resolve(h, query.data(), query.size(), [](void*, const uint8_t*, size_t) {}, nullptr);
  };
  const Seen enrolled = query_both(*resolvers, "c-enrolled.e2e.test", [&] { resolve("c-enrolled.e2e.test"); });
  EXPECT_EQ(enrolled.doq_cert, first);
  EXPECT_EQ(enrolled.doh_cert, first);

  norvale_core_identity_note_server_rejected(h);
  EXPECT_NE(status_of(h).find("\"server_rejected\":true"), std::string::npos);
  ASSERT_EQ(norvale_core_identity_tick(h, ips.c_str()), 1);
  const Bytes second = host.keys->installed_identities().back();
  EXPECT_NE(second, first);
  // The recovery request, the second one the control plane received, presented the rejected leaf.
  EXPECT_EQ(control_plane->requests().at(1).client_cert_der, first);
  EXPECT_TRUE(host.saw_event("identity.recovered"));
  const Seen recovered = query_both(*resolvers, "c-recovered.e2e.test", [&] { resolve("c-recovered.e2e.test"); });
  EXPECT_EQ(recovered.doq_cert, second);
  EXPECT_EQ(recovered.doh_cert, second);

  // The core is shut down before its handle is freed.
  norvale_core_shutdown(h);
  norvale_core_free(h);
}

}  // namespace
}  // namespace norvale::api
