// The stub core: its events, the SERVFAIL reply packets it writes back, resolve, the protection
// switch and its identity answers.
#include "core_stub.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core_seams/recording_core_delegate.h"
#include "platform/runtime.h"
#include "platform/task.h"

namespace norvale::app {
namespace {

using testing::RecordingCoreDelegate;
using Attributes = std::map<std::string, std::string>;

// Strips the spaces and decodes the rest, dereferencing the result without a check, so it is only
// for literals that are well-formed hex with an even number of digits.
Bytes hex(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  return *platform::hex_decode(digits);
}

// A query for example.com A with recursion desired, id 0x1234.
Bytes dnsQuery() { return hex("1234 0100 0001 0000 0000 0000 07 6578616d706c65 03 636f6d 00 0001 0001"); }

// An IPv4 packet from 10.0.0.2:5353 to 10.255.255.254 with a header of `ihl` words (NOP options
// beyond 20 bytes). Its header checksum is left 0: the stub does not read it.
Bytes ipv4Packet(uint8_t ihl, uint8_t protocol, uint16_t dstPort, const Bytes& payload) {
  // For ihl 5 and dnsQuery() (12 + 13 + 4 = 29 bytes) this gives h = 20 and total = 20 + 8 + 29 =
  // 57, the length the golden reply repeats; for ihl 6 the 4 bytes past 20 keep the 0x01 fill.
  const size_t h = ihl * 4u;
  const size_t total = h + 8 + payload.size();
  // Sized whole at once: GCC 12 at -O3 misreads growing a vector of bytes as an overrun.
  Bytes p(total, 0x01);
  p[0] = static_cast<uint8_t>(0x40 | ihl);
  p[1] = 0;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  // Only bytes up to min(h, 20) are cleared, so with ihl 4 (h = 16) the later UDP copy at offset
  // 16 is not overwritten by this loop.
  for (size_t i = 4; i < std::min<size_t>(h, 20); ++i) p[i] = 0;
  p[8] = 64;
  p[9] = protocol;
  const uint8_t src[] = {10, 0, 0, 2};
  const uint8_t dst[] = {10, 255, 255, 254};
  std::copy(std::begin(src), std::end(src), p.begin() + 12);
  // With a header shorter than 20 bytes there is no room for the destination, and the UDP header
  // lands where it would be.
  if (h >= 20) std::copy(std::begin(dst), std::end(dst), p.begin() + 16);
  const size_t udpLength = 8 + payload.size();
  // The source port 0x14E9 is 5353; the UDP length counts its own 8 bytes plus the payload, and
  // the zero checksum matches the unchecksummed reply.
  const uint8_t udp[] = {0x14, 0xE9, static_cast<uint8_t>(dstPort >> 8), static_cast<uint8_t>(dstPort),
                         static_cast<uint8_t>(udpLength >> 8), static_cast<uint8_t>(udpLength), 0, 0};
  std::copy(std::begin(udp), std::end(udp), p.begin() + static_cast<std::ptrdiff_t>(h));
  std::copy(payload.begin(), payload.end(), p.begin() + static_cast<std::ptrdiff_t>(h + 8));
  return p;
}

// Protocol 17 is UDP and port 53 is DNS, so by default this is the well-formed tunnel query that
// kGoldenReply answers.
Bytes queryPacket(uint8_t ihl = 5) { return ipv4Packet(ihl, 17, 53, dnsQuery()); }

// The reply to queryPacket(), worked out by hand: a 20-byte header (total 57, TTL 64, UDP,
// checksum 0x65b5) from 10.255.255.254 to 10.0.0.2, UDP 53 -> 5353 of length 37 without a
// checksum, and the query with QR set and RCODE 2.
const Bytes kGoldenReply = hex(
    "4500 0039 0000 0000 4011 65b5 0aff fffe 0a00 0002"
    "0035 14e9 0025 0000"
    "1234 8102 0001 0000 0000 0000 07 6578616d706c65 03 636f6d 00 0001 0001");

// Each test gets a fresh loop, delegate and stub; the members are declared in that order so the
// loop and delegate exist before the stub's constructor uses them.
class StubCoreTest : public ::testing::Test {
 protected:
  CoreConfig config() const {
    CoreConfig c;
    c.anycastServers = {"192.0.2.53", "198.51.100.53"};
    c.persistDir = "/var/lib/norvale";
    c.platform = CorePlatform::windows;
    return c;
  }

  // Events after the creation event.
  std::vector<TelemetryEvent> laterEvents() const {
    // Assumes at least one event, the creation event every StubCore emits on construction, which
    // is then dropped.
    std::vector<TelemetryEvent> events = delegate->events();
    events.erase(events.begin());
    return events;
  }

  Bytes resolved(const Bytes& query) {
    std::optional<Bytes> answer;
    // The coroutine only makes progress when the loop runs, so run_until_idle must come before
    // value(), which throws if resolve never finished.
    platform::spawn([&]() -> platform::Task<void> { answer = co_await stub.resolve(query); });
    loop.run_until_idle();
    return answer.value();
  }

  platform::ManualMainLoop loop;
  std::shared_ptr<RecordingCoreDelegate> delegate = std::make_shared<RecordingCoreDelegate>();
  StubCore stub{config(), delegate, loop.shared_virtual_clocks()};
};

// 3'600'000 is the virtual clock's reading at start; advancing it by 250 ms elsewhere gives
// 3'600'250 in the events.
TEST_F(StubCoreTest, AnnouncesItselfWithItsConfiguration) {
  EXPECT_FALSE(stub.isNative());
  ASSERT_EQ(delegate->events().size(), 1u);
  EXPECT_EQ(delegate->events()[0],
            (TelemetryEvent{"stub_core_init",
                            {{"platform", "Windows"}, {"anycast", "192.0.2.53,198.51.100.53"}, {"persist_dir", "/var/lib/norvale"}},
                            3'600'000}));
}

// The packet goes back through the delegate's writePacket, not as a return value, so the test
// reads it from packets().
TEST_F(StubCoreTest, AnswersATunnelQueryWithAServfailReplyPacket) {
  stub.submitPacket(queryPacket());
  ASSERT_EQ(delegate->packets().size(), 1u);
  const Bytes reply = delegate->packets()[0];
  EXPECT_EQ(platform::hex_encode(reply), platform::hex_encode(kGoldenReply));

  // The header checksum verifies: the one's complement sum of the header is all ones.
  uint32_t sum = 0;
  // Adds the ten 16-bit words of the 20-byte header, the checksum word included; the loop below
  // folds carries back in, and a correct checksum makes the folded sum exactly 0xFFFF.
  for (size_t i = 0; i < 20; i += 2) sum += static_cast<uint32_t>((reply[i] << 8) | reply[i + 1]);
  while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
  EXPECT_EQ(sum, 0xFFFFu);
}

TEST_F(StubCoreTest, AnswersARequestWithOptionsFromAPlainHeader) {
  // IHL 6 (24 bytes) and IHL 15 (60 bytes, the largest) both yield the same 20-byte reply header:
  // options are skipped when locating UDP and never copied.
  EXPECT_EQ(StubCore::servfailReplyPacket(queryPacket(6)), kGoldenReply);
  EXPECT_EQ(StubCore::servfailReplyPacket(queryPacket(15)), kGoldenReply);
}

TEST_F(StubCoreTest, WritesNothingBackForOtherPackets) {
  // Version nibble 6 in the first byte is enough for the stub to pass the packet over.
  Bytes ipv6(60, 0);
  ipv6[0] = 0x60;
  // The UDP header right after a 16-byte "header": by its length field alone a query to port
  // 53, whose reply would be built from the UDP header as the addresses.
  const Bytes shortHeader = ipv4Packet(4, 17, 53, dnsQuery());
  Bytes truncated = queryPacket();
  // 27 bytes is one short of the 20-byte IPv4 header plus the 8-byte UDP header.
  truncated.resize(27);
  struct Case {
    const char* what;
    Bytes packet;
  };
  const std::vector<Case> cases = {
      {"UDP to port 5353", ipv4Packet(5, 17, 5353, dnsQuery())},
      {"TCP to port 53", ipv4Packet(5, 6, 53, dnsQuery())},
      {"IPv6", ipv6},
      {"DNS message of 11 bytes", ipv4Packet(5, 17, 53, Bytes(11, 0))},
      {"IPv4 header length 16", shortHeader},
      {"IPv4 header length 0", [] {
         // Version 4 with IHL 0, a header length below the 20-byte minimum.
         Bytes p = queryPacket();
         p[0] = 0x40;
         return p;
       }()},
      {"27 bytes", truncated},
      {"empty", {}},
      {"reply of 65,536 bytes", ipv4Packet(5, 17, 53, Bytes(65'508, 0))},
  };
  for (const Case& c : cases) {
    // The static builder and the live submitPacket path are both checked on each case, so they
    // must agree on what is refused.
    EXPECT_EQ(StubCore::servfailReplyPacket(c.packet), std::nullopt) << c.what;
    stub.submitPacket(c.packet);
  }
  EXPECT_TRUE(delegate->packets().empty());

  // Every one of them was counted.
  stub.shutdown();
  // packets_in counts every submitted packet, answered or not: nine cases give "9".
  EXPECT_EQ(laterEvents().back(),
            (TelemetryEvent{"stub_shutdown", {{"packets_in", std::to_string(cases.size())}}, 3'600'000}));
}

TEST_F(StubCoreTest, AnswersTheLargestQueryThatStillFitsAnIpv4Packet) {
  // 20 + 8 + 65'507 = 65'535 = 0xFFFF, the largest total length, so both length bytes are 0xFF.
  const std::optional<Bytes> reply = StubCore::servfailReplyPacket(ipv4Packet(5, 17, 53, Bytes(65'507, 0)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 65'535u);
  EXPECT_EQ((*reply)[2], 0xFF);
  EXPECT_EQ((*reply)[3], 0xFF);
}

// Only the first submitted packet produces an event, even when it is not a query; the two later
// queries are answered silently.
TEST_F(StubCoreTest, ReportsOnlyTheFirstPacket) {
  const Bytes first = ipv4Packet(5, 17, 5353, dnsQuery());
  stub.submitPacket(first);
  stub.submitPacket(queryPacket());
  stub.submitPacket(queryPacket());
  EXPECT_EQ(laterEvents(), (std::vector<TelemetryEvent>{
                               {"stub_first_packet", {{"len", std::to_string(first.size())}}, 3'600'000}}));
  EXPECT_EQ(delegate->packets().size(), 2u);
}

TEST_F(StubCoreTest, ResolvesEveryQueryToServfail) {
  // An 11-byte message is shorter than the 12-byte DNS header and resolves to empty bytes, yet is
  // still reported with its length.
  EXPECT_EQ(resolved(Bytes(11, 0xFF)), Bytes{});
  struct Case {
    Bytes header;
    Bytes answer;
  };
  // 0x0100 becomes 0x8102: QR set, RD kept, RCODE 2; the all-zero flags case likewise becomes
  // 0x8002, and trailing bytes past the header are copied unchanged.
  const Case cases[] = {
      {hex("abcd 0100 0000 0000 0000 0000"), hex("abcd 8102 0000 0000 0000 0000")},
      // Every flag set: AA cleared, opcode, TC, RD, RA, Z, AD and CD kept, RCODE replaced.
      {hex("ffff ffff 0102 0304 0506 0708"), hex("ffff fbf2 0102 0304 0506 0708")},
      {hex("0000 0000 0000 0000 0000 0000 c0ff ee"), hex("0000 8002 0000 0000 0000 0000 c0ff ee")},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::hex_encode(resolved(c.header)), platform::hex_encode(c.answer));
  const std::vector<TelemetryEvent> events = laterEvents();
  // One event per resolve call: the 11-byte one plus the three cases, the last being 12 + 3 = 15
  // bytes long.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], (TelemetryEvent{"stub_resolve", {{"len", "11"}}, 3'600'000}));
  EXPECT_EQ(events[3].attributes, (Attributes{{"len", "15"}}));
}

TEST_F(StubCoreTest, ReflectsTheProtectionSwitch) {
  stub.setProtectionEnabled(true);
  stub.setProtectionEnabled(false);
  // Each switch is passed to applyState at once: true maps to protected_ and false to disabled.
  EXPECT_EQ(delegate->states(), (std::vector<ProtectionState>{ProtectionState::protected_, ProtectionState::disabled}));
  const std::vector<TelemetryEvent> events = laterEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].attributes, (Attributes{{"on", "true"}}));
  EXPECT_EQ(events[1].attributes, (Attributes{{"on", "false"}}));
}

TEST_F(StubCoreTest, ReportsEachCallAsAnEvent) {
  // Every call below is stamped with the advanced virtual time, 3'600'000 + 250.
  loop.virtual_clocks().advance(std::chrono::milliseconds(250));
  // Attaching a tun descriptor is reported as unexpected and carries the descriptor as given, here
  // -1.
  stub.attachTunFd(-1);
  stub.detachTun();
  // The snapshot's fields become attributes in order, with the DNS servers comma-joined; the last
  // list ("lan") and the portal host passed later appear in no attribute.
  stub.onPathUpdate(PathSnapshot{"wifi:home", true, false, true, false, true, "en0|v4", {"192.0.2.1", "192.0.2.2"}, {"lan"}});
  stub.onWake(WakeSource::systemWake);
  stub.onSleep();
  stub.setMode(CoreMode::fullVpnActive);
  stub.setWarningCaTrusted(true);
  stub.onTlsInterceptionAdvisory(false);
  stub.notePortalHost("captive.example");
  stub.identityNoteServerRejected();  // reports nothing
  stub.shutdown();

  const std::vector<TelemetryEvent> expected = {
      {"stub_unexpected_attach_tun_fd", {{"fd", "-1"}}, 3'600'250},
      {"stub_detach_tun", {}, 3'600'250},
      {"stub_path_update",
       {{"network_id", "wifi:home"},
        {"satisfied", "true"},
        {"validated", "false"},
        {"captive_portal", "true"},
        {"expensive", "false"},
        {"constrained", "true"},
        {"sig", "en0|v4"},
        {"dns", "192.0.2.1,192.0.2.2"}},
       3'600'250},
      {"stub_on_wake", {{"src", "SystemWake"}}, 3'600'250},
      {"stub_on_sleep", {}, 3'600'250},
      {"stub_set_mode", {{"mode", "FullVpnActive"}}, 3'600'250},
      {"stub_set_warning_ca_trusted", {{"trusted", "true"}}, 3'600'250},
      {"stub_tls_interception_advisory", {{"active", "false"}}, 3'600'250},
      {"stub_portal_host", {}, 3'600'250},
      {"stub_shutdown", {{"packets_in", "0"}}, 3'600'250},
  };
  EXPECT_EQ(laterEvents(), expected);
}

TEST_F(StubCoreTest, HasNoIdentityAndKeepsAnsweringAfterShutdown) {
  EXPECT_TRUE(stub.isHealthy());
  // identityTick answers 3 whatever addresses it is given, even none; adoption always fails and
  // the status stays default-constructed.
  EXPECT_EQ(stub.identityTick({"192.0.2.1"}), 3u);
  EXPECT_EQ(stub.identityTick({}), 3u);
  EXPECT_FALSE(stub.identityAdopt(Bytes{0x30, 0x00}, "01", 1'900'000'000'000));
  EXPECT_EQ(stub.identityStatus(), IdentityStatus{});

  stub.shutdown();
  // Shutdown does not stop answering: the query is still written back.
  stub.submitPacket(queryPacket());
  EXPECT_EQ(delegate->packets().size(), 1u);
  // A second shutdown reports again, and the count was not reset by the first, so it shows the one
  // packet.
  stub.shutdown();
  EXPECT_EQ(laterEvents().back().attributes, (Attributes{{"packets_in", "1"}}));
}

}  // namespace
}  // namespace norvale::app
