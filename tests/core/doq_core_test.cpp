// A tunnel query through the core with every upstream live on loopback: DNS over QUIC answers
// first; with its server gone DNS over HTTPS answers; with both gone the plain path answers, or
// SERVFAIL comes once the race is given up. Each server answers with its own address, so the
// reply tells who served it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "api.h"
#include "dns.h"
#include "support/dns_table.h"
#include "support/doh_server.h"
#include "support/doq_server.h"
#include "support/eventually.h"
#include "support/signing_delegate.h"
#include "support/test_pki.h"
#include "support/tunnel_packet.h"
#include "support/udp_dns_server.h"
#include "transport_live_impl.h"
#include "transport_udp.h"

namespace norvale::api {
namespace {

using namespace std::chrono_literals;
using testing::TestPki;

constexpr uint16_t kA = 1;
constexpr std::array<uint8_t, 4> kByDoq = {192, 0, 2, 10};
constexpr std::array<uint8_t, 4> kByDoh = {192, 0, 2, 20};
constexpr std::array<uint8_t, 4> kByPlain = {192, 0, 2, 30};
const char* const kNames[] = {"one.e2e.test", "two.e2e.test", "three.e2e.test", "four.e2e.test"};

const testing::Endpoint kClient = testing::endpoint("10.0.0.2", 40000);
const testing::Endpoint kTunnelDns = testing::endpoint("10.255.255.254", 53);

void fill(testing::DnsTable& table, const std::array<uint8_t, 4>& addr) {
  for (const char* name : kNames) table.add(name, kA, testing::dns_reply_a(name, addr));
}

std::string text_of(const std::string& address, uint16_t port) {
  return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

struct Servers {
  Servers() {
    testing::DoqServerOptions qo;
    testing::use_test_pki(qo);
    doq = std::make_unique<testing::DoqServer>(qo);
    testing::DohServerOptions ho;
    testing::use_test_pki(ho);
    doh = std::make_unique<testing::DohServer>(ho);
    fill(doq->table(), kByDoq);
    fill(doh->table(), kByDoh);
    fill(*plain_table, kByPlain);
    doq_text = text_of(doq->address(), doq->port());
    doh_text = text_of(doh->address(), doh->port());
  }
  std::unique_ptr<testing::DoqServer> doq;
  std::unique_ptr<testing::DohServer> doh;
  std::shared_ptr<testing::DnsTable> plain_table = std::make_shared<testing::DnsTable>();
  testing::UdpDnsServer plain{plain_table};
  std::string doq_text, doh_text;
};

// The live transports, each pointed at its own loopback server (one anycast list cannot name
// three ephemeral ports).
Core make_live_core(const Servers& s, std::shared_ptr<testing::SigningDelegate> delegate) {
  CoreConfig config;
  config.ca_certs_der = {TestPki::get().root_der};
  config.client_cert_der = TestPki::get().client_ecdsa.cert_der;
  config.discovery_domain = "dns.norvale.test";
  config.anycast_servers = {s.plain.address()};
  CoreHooks hooks;
  hooks.encrypted = [&s](const CoreConfig& base, SharedDelegate d, channel::WakeSender wake) {
    CoreConfig doq = base;
    doq.anycast_servers = {s.doq_text};
    CoreConfig doh = base;
    doh.anycast_servers = {s.doh_text};
    std::vector<std::unique_ptr<Transport>> out;
    out.push_back(std::make_unique<transport_live::LiveDoq>(doq, d, wake));
    out.push_back(std::make_unique<transport_live::LiveDoh>(doh, d, wake));
    return out;
  };
  CoreSettings settings;
  settings.public_resolvers = {s.plain.address()};
  return make_core(std::move(config), std::move(delegate), std::move(settings), std::move(hooks));
}

uint64_t counter(Core& core, std::string_view name) {
  return CoreAccess::with_inner(core, [&](Inner& inner) { return inner.engine.counter(name); });
}

// Sends one tunnel query and waits (bounded, a guard against hangs) for its reply packet.
std::optional<Bytes> ask(Core& core, testing::SigningDelegate& delegate, const char* name, uint16_t txid) {
  const size_t before = delegate.packets().size();
  core.submit_packet(testing::udp_packet(kClient, kTunnelDns, testing::dns_query(txid, name, kA)));
  if (!testing::eventually([&] { return delegate.packets().size() > before; }, 20s)) return std::nullopt;
  auto reply = testing::read_udp_packet(delegate.packets().at(before));
  if (!reply) return std::nullopt;
  return reply->payload;
}

TEST(DoqThroughCore, DoqFirstThenDohThenThePlainPath) {
  Servers s;
  auto delegate = std::make_shared<testing::SigningDelegate>(TestPki::get().client_ecdsa.key_der);
  Core core = make_live_core(s, delegate);

  // 1. DNS over QUIC answers, with the client's own id restored.
  auto one = ask(core, *delegate, kNames[0], 0x4101);
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)[0] << 8 | (*one)[1], 0x4101);
  EXPECT_EQ(dns::first_a_record(*one), kByDoq);
  EXPECT_GE(counter(core, "answered.doq"), 1u);
  ASSERT_GE(s.doq->requests().size(), 1u);  // an internal calibration query may follow
  EXPECT_EQ(s.doq->requests()[0].message, testing::dns_query(0, kNames[0], kA)) << "id 0 on the wire";

  // 2. Without the QUIC server, DNS over HTTPS answers.
  s.doq.reset();
  auto two = ask(core, *delegate, kNames[1], 0x4102);
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)[0] << 8 | (*two)[1], 0x4102);
  EXPECT_EQ(dns::first_a_record(*two), kByDoh);
  EXPECT_GE(counter(core, "answered.doh"), 1u);

  // 3. Without either, the plain path answers.
  s.doh.reset();
  auto three = ask(core, *delegate, kNames[2], 0x4103);
  ASSERT_TRUE(three);
  EXPECT_EQ((*three)[0] << 8 | (*three)[1], 0x4103);
  EXPECT_EQ(dns::first_a_record(*three), kByPlain);

  // 4. With nothing answering at all, SERVFAIL comes when the race is given up.
  s.plain.set_silent(true);
  auto four = ask(core, *delegate, kNames[3], 0x4104);
  ASSERT_TRUE(four);
  EXPECT_EQ((*four)[0] << 8 | (*four)[1], 0x4104);
  ASSERT_GE(four->size(), 4u);
  EXPECT_EQ((*four)[3] & 0x0F, 2) << "SERVFAIL";
  core.shutdown();
}

}  // namespace
}  // namespace norvale::api
