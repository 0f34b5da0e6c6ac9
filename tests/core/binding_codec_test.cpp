// The core's side of the binding without the application: its strict readers, the buffer
// exports, and the proxy's answers to a host table that breaks the contract.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "binding.h"

namespace norvale::binding {
namespace {

namespace bc = binding_contract;

// Writes the value as four big-endian octets of its unsigned bit pattern, e.g. 7 gives {0, 0, 0,
// 7} and -1 gives {0xff, 0xff, 0xff, 0xff}, which is how counts and case numbers appear in the
// wire format these tests build.
Bytes be32(int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  return {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 8),
          static_cast<uint8_t>(u)};
}

// Joins the parts in order into one byte string, so a test's bytes can be written field by field.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A count-prefixed text: "dev" becomes {0, 0, 0, 3, 'd', 'e', 'v'}, and the empty text is just
// four zero octets.
Bytes text(std::string_view s) { return cat({be32(static_cast<int32_t>(s.size())), Bytes(s.begin(), s.end())}); }

// Copies out the exported buffer's bytes and then frees it, so tests that compare encodings leave
// live_buffers() unchanged.
Bytes encoded(ForeignBuffer b) {
  Bytes out(b.data, b.data + b.len);
  buffer_free(b);
  return out;
}

// A valid CoreConfig with `platform` as its raw case number.
Bytes core_config(int32_t platform) {
  return cat({be32(1), text("127.0.0.1"), text("dns.test"), be32(0), text(""), be32(platform), be32(0), text("dev"),
              text("1.0"), text("13"), text(""), Bytes{1}});
}

// A PathSnapshot with the satisfied flag as a raw byte.
Bytes path_snapshot(uint8_t satisfied) {
  // The be32(7) is the interface_index the round-trip test expects back.
  return cat({text("wifi"), Bytes{satisfied, 0, 0, 0, 0}, text("en0"), be32(7), be32(0), be32(0)});
}

// Reports the decoder's error text, or "(decoded)" when decoding succeeds, so a row that wrongly
// decodes fails with a readable value.
template <class T>
std::string decode_failure(const Bytes& bytes) {
  auto r = decode<T>(bytes);
  return r ? std::string("(decoded)") : r.error();
}

TEST(BindingCodecTest, StrictReadersRefuseWhatTheCoreMustNotTake) {
  struct Row {
    const char* what;
    std::function<std::string()> failure;
    std::string expected;
  };
  // Platform 3 is a valid case, so the trailing and short variants fail only because of their
  // length.
  const Bytes config = core_config(3);
  Bytes trailing = config;
  trailing.push_back(0);
  // Dropping the last octet removes the final boolean, so the reader needs one octet and finds
  // none ("0 < 1"); the extra zero octet is the one left-over octet the trailing row reports.
  const Row rows[] = {
      {"CoreConfig with a trailing octet", [&] { return decode_failure<CoreConfig>(trailing); },
       "junk data left in buffer after lifting (count: 1)"},
      {"CoreConfig one octet short",
       [&] { return decode_failure<CoreConfig>(Bytes(config.begin(), config.end() - 1)); },
       "not enough bytes remaining in buffer (0 < 1)"},
      {"platform 5", [] { return decode_failure<CoreConfig>(core_config(5)); }, "Invalid Platform enum value: 5"},
      {"platform 0", [] { return decode_failure<CoreConfig>(core_config(0)); }, "Invalid Platform enum value: 0"},
      {"CoreMode 0", [] { return decode_failure<CoreMode>(be32(0)); }, "Invalid CoreMode enum value: 0"},
      {"CoreMode 3", [] { return decode_failure<CoreMode>(be32(3)); }, "Invalid CoreMode enum value: 3"},
      {"WakeSource -1", [] { return decode_failure<WakeSource>(be32(-1)); }, "Invalid WakeSource enum value: -1"},
      {"boolean byte 2", [] { return decode_failure<PathSnapshot>(path_snapshot(2)); }, "unexpected byte for Boolean"},
      {"optional tag 2", [] { return decode_failure<std::optional<Bytes>>(Bytes{2}); },
       "unexpected tag byte for Option"},
      {"negative byte count", [] { return decode_failure<Bytes>(be32(-1)); },
       "negative length or count in buffer (-1)"},
      {"count beyond the bytes",
       [] {
         // A count of 5 followed by only 2 octets fails before any copy is made.
         return decode_failure<Bytes>(cat({be32(5), Bytes{1, 2}}));
       },
       "not enough bytes remaining in buffer (2 < 5)"},
      // Each text needs at least its own count: 0x7fffffff of them cannot fit in 4 bytes, and
      // nothing is allocated for them.
      {"huge list count",
       [] {
         // The reported need is 0x7fffffff texts times 4 octets each, 2147483647 * 4 = 8589934588,
         // against the 4 octets left after the count.
         return decode_failure<std::vector<std::string>>(cat({be32(0x7fffffff), be32(0)}));
       },
       "not enough bytes remaining in buffer (4 < 8589934588)"},
      {"text that is not UTF-8",
       [] {
         // One text whose count is 1 and whose single octet 0xff can never start a UTF-8 sequence.
         return decode_failure<std::vector<std::string>>(cat({be32(1), be32(1), {0xff}}));
       },
       "invalid UTF-8 in string"},
      {"empty buffer for a record", [] { return decode_failure<IdentityStatus>({}); },
       "not enough bytes remaining in buffer (0 < 1)"},
  };
  // Each row runs its decode only here, so a row's bytes are built lazily inside its lambda.
  for (const Row& row : rows) EXPECT_EQ(row.failure(), row.expected) << row.what;
}

TEST(BindingCodecTest, CanonicalBytesDecodeAndEncodeBackUnchanged) {
  // Platform case 1 must lift to Platform::Android.
  const Bytes config = core_config(1);
  auto c = decode<CoreConfig>(config);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->platform, Platform::Android);
  EXPECT_EQ(c->anycast_servers, std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(c->warning_ca_trusted);
  // Re-encoding the lifted record must reproduce the input octet for octet, so no field is
  // normalised on the way through.
  EXPECT_EQ(encoded(encode(*c)), config);

  const Bytes path = path_snapshot(1);
  auto p = decode<PathSnapshot>(path);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->interface_index, 7u);
  EXPECT_EQ(encoded(encode(*p)), path);
}

TEST(BindingCodecTest, BufferExportsCheckWhatTheyAreGivenAndFreeEverything) {
  // Taken first so the end of the test can show every buffer made here, including error buffers,
  // was freed.
  const uint64_t before = live_buffers();
  struct Row {
    const char* what;
    bc::ForeignByteSlice slice;
    bool ok;
  };
  const uint8_t bytes[] = {1, 2, 3};
  // A negative count and a non-zero count with no data must both be refused with status code 2; an
  // empty slice with a null pointer is accepted.
  const Row rows[] = {{"three bytes", {3, bytes}, true},
                      {"nothing", {0, nullptr}, true},
                      {"negative count", {-1, bytes}, false},
                      {"no data for a count", {2, nullptr}, false}};
  for (const Row& row : rows) {
    // A fresh status per row, so one row's error cannot leak into the next row's check.
    bc::ForeignCallStatus status{0, kEmptyBuffer};
    bc::ForeignBuffer b = bc::norvale_core_buffer_from_bytes(row.slice, &status);
    EXPECT_EQ(status.code, row.ok ? 0 : 2) << row.what;
    if (row.ok) {
      EXPECT_EQ(Bytes(b.data, b.data + b.len), Bytes(bytes, bytes + row.slice.len)) << row.what;
    }
    // Freed on every row, refused ones included, so the count check at the end also covers what a
    // failed call returns.
    bc::norvale_core_buffer_free(b, &status);
    // The error buffer is freed whether or not the call set it, since it starts as kEmptyBuffer.
    buffer_free(status.error_buf);
  }

  // Reserve keeps the bytes and makes room; alloc hands out zeroed capacity.
  bc::ForeignCallStatus status{0, kEmptyBuffer};
  bc::ForeignBuffer b = bc::norvale_core_buffer_from_bytes({3, bytes}, &status);
  // Reserving 100 more on a 3-octet buffer must leave capacity of at least 3 + 100 and the
  // original bytes intact.
  b = bc::norvale_core_buffer_reserve(b, 100, &status);
  ASSERT_EQ(status.code, 0);
  EXPECT_GE(b.capacity, 103u);
  EXPECT_EQ(Bytes(b.data, b.data + b.len), Bytes(bytes, bytes + 3));
  bc::norvale_core_buffer_free(b, &status);
  // A fresh allocation of 16 has length 0 and exactly that capacity.
  b = bc::norvale_core_buffer_alloc(16, &status);
  EXPECT_EQ(b.len, 0u);
  EXPECT_EQ(b.capacity, 16u);
  bc::norvale_core_buffer_free(b, &status);
  EXPECT_EQ(live_buffers(), before);
}

// ---- The proxy over a host table ---------------------------------------------------------

// What the test table's entries do.
struct Script {
  // Status code every table entry reports; 0 means success.
  int8_t code = 0;
  std::string message;
  // Written through the boolean out-parameters; 1 is true, 0 false, and any other value is
  // malformed.
  int8_t boolean = 1;
  // Four zero octets are a zero count, so by default every byte-returning entry answers with an
  // empty byte string.
  Bytes result = {0, 0, 0, 0};  // the empty byte string
};
// The table's entries capture nothing, so they read their answers from this global and the fixture
// resets it before each test.
Script g_script;
// Every handle passed to the table's free entry, in call order, to check the proxy releases its
// handle exactly once.
std::vector<uint64_t> g_freed;

// The message is copied into error_buf only when non-empty, so the default script leaves the error
// buffer untouched.
void answer(bc::ForeignCallStatus* status) {
  status->code = g_script.code;
  if (!g_script.message.empty()) status->error_buf = buffer_from(std::string_view(g_script.message));
}

// Each entry frees the buffers it is handed, as a host would, so the proxy tests can check
// live_buffers() stays balanced.
bc::ShellDelegateCallbackTable test_table() {
  bc::ShellDelegateCallbackTable t{};
  t.write_packet = [](uint64_t, ForeignBuffer p, void*, bc::ForeignCallStatus* s) {
    buffer_free(p);
    answer(s);
  };
  t.protect_socket = [](uint64_t, int32_t, int8_t* r, bc::ForeignCallStatus* s) {
    *r = g_script.boolean;
    answer(s);
  };
  t.sign_tls = [](uint64_t, ForeignBuffer d, ForeignBuffer sc, ForeignBuffer* r, bc::ForeignCallStatus* s) {
    buffer_free(d);
    buffer_free(sc);
    *r = buffer_from(std::span<const uint8_t>(g_script.result));
    answer(s);
  };
  t.request_revalidation = [](uint64_t, ForeignBuffer b, void*, bc::ForeignCallStatus* s) {
    buffer_free(b);
    answer(s);
  };
  t.rebuild_tun = [](uint64_t, void*, bc::ForeignCallStatus* s) { answer(s); };
  t.restart_service = [](uint64_t, void*, bc::ForeignCallStatus* s) { answer(s); };
  t.apply_state = [](uint64_t, ForeignBuffer b, void*, bc::ForeignCallStatus* s) {
    buffer_free(b);
    answer(s);
  };
  t.emit_event = [](uint64_t, ForeignBuffer b, void*, bc::ForeignCallStatus* s) {
    buffer_free(b);
    answer(s);
  };
  t.persist = [](uint64_t, ForeignBuffer k, ForeignBuffer v, void*, bc::ForeignCallStatus* s) {
    buffer_free(k);
    buffer_free(v);
    answer(s);
  };
  t.load = [](uint64_t, ForeignBuffer k, ForeignBuffer* r, bc::ForeignCallStatus* s) {
    buffer_free(k);
    *r = buffer_from(std::span<const uint8_t>(g_script.result));
    answer(s);
  };
  t.generate_keypair = [](uint64_t, ForeignBuffer* r, bc::ForeignCallStatus* s) {
    *r = buffer_from(std::span<const uint8_t>(g_script.result));
    answer(s);
  };
  t.install_identity = [](uint64_t, ForeignBuffer b, int8_t* r, bc::ForeignCallStatus* s) {
    buffer_free(b);
    *r = g_script.boolean;
    answer(s);
  };
  t.delete_identity = [](uint64_t, int8_t* r, bc::ForeignCallStatus* s) {
    *r = g_script.boolean;
    answer(s);
  };
  t.free = [](uint64_t handle) { g_freed.push_back(handle); };
  return t;
}

class BindingProxyTest : public ::testing::Test {
 protected:
  // Death tests in this style re-run the test in a child from the start, so SetUp registers the
  // table there as well.
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void SetUp() override {
    g_script = Script{};
    g_freed.clear();
    // The table must stay alive while registered; it is a fixture member, and TearDown unregisters
    // it before the fixture is destroyed.
    bc::norvale_core_binding_register_shell_delegate(&table_);
  }
  void TearDown() override { bc::norvale_core_binding_register_shell_delegate(nullptr); }
  const bc::ShellDelegateCallbackTable table_ = test_table();
};

TEST_F(BindingProxyTest, WellFormedAnswersComeBackAndTheLastReferenceReleasesTheHandleOnce) {
  const uint64_t before = live_buffers();
  {
    // Handle 41 is what the table's free entry should receive once the last shared reference goes.
    auto proxy = std::make_shared<ShellDelegateProxy>(41);
    SharedDelegate second = proxy;
    proxy->write_packet({1, 2, 3});
    // Count 2 followed by 9 and 8, so the signature is {9, 8}.
    g_script.result = {0, 0, 0, 2, 9, 8};
    EXPECT_EQ(proxy->sign_tls({1}, SigScheme::Ed25519), (Bytes{9, 8}));
    // Option tag 1 followed by an empty byte string gives a present but empty value, while tag 0
    // alone gives nullopt.
    g_script.result = {1, 0, 0, 0, 0};
    EXPECT_EQ(proxy->load("p95.doq"), Bytes{});
    g_script.result = {0};
    EXPECT_EQ(proxy->load("p95.doq"), std::nullopt);
    EXPECT_TRUE(proxy->install_identity({0x30}));
    g_script.boolean = 0;
    EXPECT_FALSE(proxy->delete_identity());
    // The copy in second still holds the proxy, so the handle must not be freed yet.
    proxy.reset();
    EXPECT_TRUE(g_freed.empty());
  }
  // Leaving the scope drops second, the last reference, which calls free exactly once with 41.
  EXPECT_EQ(g_freed, std::vector<uint64_t>{41});
  EXPECT_EQ(live_buffers(), before);
}

TEST_F(BindingProxyTest, BrokenAnswersStopTheProcessWithTheirText) {
  struct Row {
    std::function<void(ShellDelegateProxy&)> call;
    const char* pattern;
  };
  const Row rows[] = {
      {[](ShellDelegateProxy& p) {
         // Code 1 on a call whose answer carries no error of its own stops the process rather than
         // being reported.
         g_script.code = 1;
         p.apply_state(ProtectionState::Protected);
       },
       "Callback interface method returned unexpected error"},
      {[](ShellDelegateProxy& p) {
         g_script.code = 2;
         g_script.message = "keystore on fire";
         p.rebuild_tun();
       },
       "Callback interface failure: keystore on fire"},
      {[](ShellDelegateProxy& p) {
         // The boolean out-value 2 is neither 0 nor 1, so lifting the answer fails.
         g_script.boolean = 2;
         p.protect_socket(3);
       },
       "Callback interface failure: unexpected byte for Boolean"},
      {[](ShellDelegateProxy& p) {
         g_script.result = {0, 0, 0, 1, 5, 5};  // one byte more than its count
         p.generate_keypair();
       },
       "Callback interface failure: junk data left in buffer after lifting \\(count: 1\\)"},
      {[](ShellDelegateProxy& p) {
         g_script.result = {2};
         p.load("ladder.throttle");
       },
       "Callback interface failure: unexpected tag byte for Option"},
      {[](ShellDelegateProxy& p) {
         // Unregistering inside the row leaves the proxy with no table to call.
         bc::norvale_core_binding_register_shell_delegate(nullptr);
         p.restart_service();
       },
       "no ShellDelegate callback table is registered"},
  };
  ShellDelegateProxy proxy(7);
  // Death patterns are regular expressions, which is why the parentheses in the junk-data text are
  // escaped.
  for (const Row& row : rows) EXPECT_DEATH(row.call(proxy), row.pattern);
}

}  // namespace
}  // namespace norvale::binding
