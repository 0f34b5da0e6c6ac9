// The C interface from a host's side: its JSON records and writers, the callback adapter's
// buffer protocols, and the operations on a handle (creation, resolve, output buffers, the
// identity calls of a core without an identity service).
#include "ffi_c.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dns.h"
#include "ffi_c_delegate.h"
#include "ffi_c_records.h"
#include "norvale/norvale.h"
#include "policy.h"
#include "support/dns_table.h"
#include "support/eventually.h"

namespace norvale::ffi_c {
namespace {

using ffi_c_delegate::CDelegate;
using nlohmann::json;

// Only the five required keys. The anycast list and the certificate are empty, so a core made from
// this has no resolver, which ResolveAnswersExactlyOnce relies on for its SERVFAIL.
const std::string kMinimalConfig =
    R"({"anycast_servers":[],"discovery_domain":"resolver.test","client_cert_der":"","persist_dir":"","platform":"macos"})";

// ---- ConfigJson, SnapshotJson and the address list ---------------------------------------

TEST(ConfigJson, ReadsStrictly) {
  struct Case {
    const char* what;
    std::string text;
    bool readable;
  };
  // read_config takes an object keyed by name, or an array holding the values in a fixed order:
  // five required, then six optional. An unknown key may hold any valid JSON, even repeated names
  // or numbers beyond double range. A repeated known key, a null, a wrong type, a key differing in
  // case, text after the value, or a wrong array length is refused.
  const Case cases[] = {
      {"the five required keys", kMinimalConfig, true},
      {"all eleven keys",
       R"({"anycast_servers":["192.0.2.1"],"discovery_domain":"d","client_cert_der":"","persist_dir":"/p",)"
       R"("platform":"ios","ca_certs_der":[],"device_id":"x","app_version":"1","os_version":"2","api_host":"h",)"
       R"("warning_ca_trusted":false})",
       true},
      {"an unknown key, whatever its value",
       R"({"//":{"a":null,"b":[1,{}]},"anycast_servers":[],"discovery_domain":"","client_cert_der":"",)"
       R"("persist_dir":"","platform":"macos"})",
       true},
      {"an unknown key whose value repeats a name",
       R"({"x":{"a":1,"a":2},"anycast_servers":[],"discovery_domain":"","client_cert_der":"","persist_dir":"",)"
       R"("platform":"macos"})",
       true},
      {"an unknown key holding numbers no double holds",
       R"({"x":[1e400,-1e400],"anycast_servers":[],"discovery_domain":"","client_cert_der":"","persist_dir":"",)"
       R"("platform":"macos","y":1E+999})",
       true},
      {"an unknown key holding a value that is not JSON",
       R"({"x":[1e400,01],"anycast_servers":[],"discovery_domain":"","client_cert_der":"","persist_dir":"",)"
       R"("platform":"macos"})",
       false},
      {"a key given twice",
       R"({"anycast_servers":[],"discovery_domain":"","client_cert_der":"","persist_dir":"","platform":"macos",)"
       R"("platform":"ios"})",
       false},
      {"the array form with a number no double holds", R"([[],"d","","","macos",[],"","","","",1e400])", false},
      {"an optional key set to null",
       R"({"anycast_servers":[],"discovery_domain":"","client_cert_der":"","persist_dir":"","platform":"macos",)"
       R"("device_id":null})",
       false},
      {"a required key missing", R"({"anycast_servers":[],"discovery_domain":"","client_cert_der":"","persist_dir":""})",
       false},
      {"a list that is a text",
       R"({"anycast_servers":"192.0.2.1","discovery_domain":"","client_cert_der":"","persist_dir":"","platform":"macos"})",
       false},
      {"a list holding a number",
       R"({"anycast_servers":["192.0.2.1",53],"discovery_domain":"","client_cert_der":"","persist_dir":"","platform":"macos"})",
       false},
      {"a flag that is a text",
       R"({"anycast_servers":[],"discovery_domain":"","client_cert_der":"","persist_dir":"","platform":"macos",)"
       R"("warning_ca_trusted":"false"})",
       false},
      {"keys matched case by case",
       R"({"Anycast_servers":[],"discovery_domain":"","client_cert_der":"","persist_dir":"","platform":"macos"})",
       false},
      {"the array form with the required values", R"([[],"d","","","macos"])", true},
      {"the array form with every value", R"([[],"d","","","macos",[],"","","","",false])", true},
      {"the array form one value short", R"([[],"d","",""])", false},
      {"the array form one value too many", R"([[],"d","","","macos",[],"","","","",false,1])", false},
      {"the array form with a null", R"([[],"d","","","macos",null])", false},
      {"not an object", R"("macos")", false},
      {"text after the object", kMinimalConfig + " {}", false},
      {"not JSON", "{anycast_servers:[]}", false},
      {"empty", "", false},
  };
  // Prints the reader's error text when a row fails, to show why it was refused.
  for (const auto& c : cases) {
    auto read = ffi_c_records::read_config(c.text);
    EXPECT_EQ(read.ok(), c.readable) << c.what << (read.ok() ? "" : ": " + read.error());
  }
}

TEST(ConfigJson, OptionalKeysTakeTheirDefaults) {
  // Omitted optional keys take their defaults: warning_ca_trusted is true, device_id is empty and
  // the CA list is empty.
  auto absent = ffi_c_records::read_config(kMinimalConfig);
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->warning_ca_trusted);
  EXPECT_EQ(absent->device_id, "");
  EXPECT_TRUE(absent->ca_certs_der.empty());

  // In the array form, position 3 is persist_dir, position 6 is device_id and position 10 is
  // warning_ca_trusted, as these checks show.
  auto array = ffi_c_records::read_config(R"([["192.0.2.1"],"d","","/p","macos",[],"dev","","","",false])");
  ASSERT_TRUE(array);
  EXPECT_FALSE(array->warning_ca_trusted);
  EXPECT_EQ(array->device_id, "dev");
  EXPECT_EQ(array->anycast_servers, std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(array->persist_dir, "/p");
}

TEST(ConfigJson, BecomesTheCoreConfiguration) {
  struct Case {
    const char* what;
    std::string cert, platform;
    std::vector<std::string> cas;
    std::optional<Platform> platform_read;  // nothing: the configuration is refused
    Bytes cert_read;
  };
  // The platform is matched without regard to case. The certificate and each root are read as
  // strict standard Base64: padding is required, no line breaks are allowed, the trailing bits
  // must be zero and the URL-safe alphabet is refused. "AQID" decodes to 1 2 3, while "AR==" fails
  // because the four bits left after the byte 01 are 0001.
  const Case cases[] = {
      {"no certificate", "", "macos", {}, Platform::Macos, {}},
      {"a certificate", "AQID", "android", {"AQ=="}, Platform::Android, {1, 2, 3}},
      {"the platform in mixed case", "", "MaCoS", {}, Platform::Macos, {}},
      {"windows", "", "WINDOWS", {}, Platform::Windows, {}},
      {"ios", "", "ios", {}, Platform::Ios, {}},
      {"an unknown platform", "", "mac", {}, std::nullopt, {}},
      {"an empty platform", "", "", {}, std::nullopt, {}},
      {"padding left out", "AQI", "macos", {}, std::nullopt, {}},
      {"a line break inside", "AQ\n==", "macos", {}, std::nullopt, {}},
      {"a line break at the end", "AQID\n", "macos", {}, std::nullopt, {}},
      {"non-zero trailing bits", "AR==", "macos", {}, std::nullopt, {}},
      {"the URL-safe alphabet", "-_8=", "macos", {}, std::nullopt, {}},
      {"a root that does not decode", "", "macos", {"AQ==", "AQ"}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    ffi_c_records::ConfigJson record;
    record.client_cert_der = c.cert;
    record.platform = c.platform;
    record.ca_certs_der = c.cas;
    record.api_host = "api.test";
    // Only these four fields are set; the record's other fields keep their defaults, and
    // warning_ca_trusted's default true carries over into the configuration.
    auto config = ffi_c_records::to_core_config(record);
    ASSERT_EQ(config.ok(), c.platform_read.has_value()) << c.what;
    if (!config) continue;
    EXPECT_EQ(config->platform, *c.platform_read) << c.what;
    EXPECT_EQ(config->client_cert_der, c.cert_read) << c.what;
    EXPECT_EQ(config->ca_certs_der.size(), c.cas.size()) << c.what;
    EXPECT_EQ(config->api_host, "api.test");
    EXPECT_TRUE(config->warning_ca_trusted);
  }
}

TEST(SnapshotJson, ReadsStrictly) {
  // The seven keys a snapshot must have; interface_index and both lists are optional.
  const std::string required =
      R"("network_id":"n1","satisfied":true,"validated":false,"captive_portal":false,"expensive":true,)"
      R"("constrained":false,"interface_signature":"en0")";
  struct Case {
    const char* what;
    std::string text;
    std::optional<uint32_t> index;  // nothing: unreadable
  };
  // interface_index must be a plain non-negative integer that fits in 32 bits. -0 reads as 0, but
  // 4294967296, -1, 1.5, 1e2 and "7" are refused. In the array form the index is at position 7,
  // followed by the DNS servers and the search domains.
  const Case cases[] = {
      {"the required keys", "{" + required + "}", 0},
      {"the largest index", "{" + required + R"(,"interface_index":4294967295})", 4294967295u},
      {"an index of -0", "{" + required + R"(,"interface_index":-0})", 0},
      {"an index one too large", "{" + required + R"(,"interface_index":4294967296})", std::nullopt},
      {"a negative index", "{" + required + R"(,"interface_index":-1})", std::nullopt},
      {"a fractional index", "{" + required + R"(,"interface_index":1.5})", std::nullopt},
      {"an index with an exponent", "{" + required + R"(,"interface_index":1e2})", std::nullopt},
      {"an index beyond 64 bits", "{" + required + R"(,"interface_index":18446744073709551616})", std::nullopt},
      {"an index no double holds", "{" + required + R"(,"interface_index":1e400})", std::nullopt},
      {"an unknown key holding 1e400 and a repeated name",
       R"({"extra":{"n":1e400,"n":[]},)" + required + R"(,"interface_index":3})", 3},
      {"a snapshot key given twice", "{" + required + R"(,"satisfied":true})", std::nullopt},
      {"an index written as text", "{" + required + R"(,"interface_index":"7"})", std::nullopt},
      {"without constrained",
       R"({"network_id":"n1","satisfied":true,"validated":false,"captive_portal":false,"expensive":true,)"
       R"("interface_signature":"en0"})",
       std::nullopt},
      {"a search domain that is null", "{" + required + R"(,"search_domains":[null]})", std::nullopt},
      {"the array form", R"(["n1",true,false,false,true,false,"en0",7,["10.0.0.1"],["lan"]])", 7},
  };
  for (const auto& c : cases) {
    auto read = ffi_c_records::read_snapshot(c.text);
    // ASSERT stops at the first row whose readability differs, so the field checks below always
    // see a snapshot that was read.
    ASSERT_EQ(read.ok(), c.index.has_value()) << c.what << (read.ok() ? "" : ": " + read.error());
    if (!read) continue;
    EXPECT_EQ(read->interface_index, *c.index) << c.what;
    EXPECT_EQ(read->network_id, "n1");
    EXPECT_TRUE(read->expensive);
  }
  auto full = ffi_c_records::read_snapshot(R"(["n1",true,false,false,true,false,"en0",7,["10.0.0.1"],["lan"]])");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->dns_servers, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(full->search_domains, std::vector<std::string>{"lan"});
  // Without the optional lists, both come back empty instead of failing the read.
  auto bare = ffi_c_records::read_snapshot("{" + required + "}");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->dns_servers.empty());
  EXPECT_TRUE(bare->search_domains.empty());
}

TEST(AddressList, AnythingButAnArrayOfTextsIsEmpty) {
  EXPECT_EQ(ffi_c_records::read_text_list(R"(["192.0.2.1","2001:db8::1"])"),
            (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
  // A list with one member that is not text is dropped whole, not just that member.
  for (const char* text : {"", "[]", "not json", R"(["192.0.2.1",1])", R"({"a":"b"})", R"("192.0.2.1")", "[null]"}) {
    EXPECT_TRUE(ffi_c_records::read_text_list(text).empty()) << text;
  }
}

// ---- What the core writes ----------------------------------------------------------------

TEST(Writers, GoldenTexts) {
  // The keys come out sorted, with no spaces, whatever the order of the record's fields.
  EXPECT_EQ(ffi_c_records::identity_status_json({}),
            R"({"expires_at_unix_ms":0,"has_identity":false,"keystore_wedged":false,"serial":"","server_rejected":false})");
  // The braced values fill has_identity, serial and the expiry time first, as the written text
  // shows.
  EXPECT_EQ(ffi_c_records::identity_status_json({true, "0A1B", -5, true, true}),
            R"({"expires_at_unix_ms":-5,"has_identity":true,"keystore_wedged":true,"serial":"0A1B","server_rejected":true})");
  EXPECT_EQ(ffi_c_records::event_json({"identity.server_rejected", "server rejected the client certificate", 0, 1234}),
            R"({"kind":"identity.server_rejected","payload":{"message":"server rejected the client certificate","suppressed":0},"timestamp_ms":1234})");
  // The largest 32-bit suppressed count and the largest 64-bit timestamp are written digit for
  // digit, with no rounding through a double.
  EXPECT_EQ(ffi_c_records::event_json({"sign_fail", "", 4294967295u, 18446744073709551615ull}),
            R"({"kind":"sign_fail","payload":{"message":"","suppressed":4294967295},"timestamp_ms":18446744073709551615})");
}

TEST(Writers, EscapeWhatJsonNeedsAndNeverThrowOnBadBytes) {
  // The embedded NUL must come out escaped, so the written text can travel as a C string and still
  // parse back to the same bytes.
  const std::string message = std::string("quote \" backslash \\ tab \t nul ") + '\0' + " é end";
  const std::string text = ffi_c_records::event_json({"k", message, 1, 2});
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_EQ(json::parse(text)["payload"]["message"], message);

  // Bytes that are not UTF-8 become U+FFFD instead of failing the write.
  std::string written;
  // A lone 0xFF and a 0xC3 with no continuation byte each become U+FFFD, the bytes EF BF BD.
  EXPECT_NO_THROW(written = ffi_c_records::event_json({"k\xff", "a\xc3", 0, 0}));
  const json back = json::parse(written);
  EXPECT_EQ(back["kind"], "k\xef\xbf\xbd");
  EXPECT_EQ(back["payload"]["message"], "a\xef\xbf\xbd");
}

// ---- CDelegate: the host's C table as the core's delegate ---------------------------------

// A host's side of the table; every callback records into it.
struct FakeHost {
  // One scripted reply: the return code, and the length reported through *length.
  struct Answer {
    int32_t rc;
    size_t length;
  };
  // Used in call order, one per call of answer; at() throws if the delegate calls more often than
  // scripted.
  std::vector<Answer> answers;  // the scripted returns of load, sign_tls, generate_keypair
  std::vector<size_t> capacities;
  // One entry per call: whether the buffer arrived all zero and *length arrived as 0.
  std::vector<bool> buffers_zeroed;
  std::vector<std::string> texts;  // keys, reasons, events as received
  std::vector<uint32_t> schemes;
  std::vector<uint8_t> states;
  int32_t rc = 0;  // protect_socket, install_identity, delete_identity
  int identity_calls = 0;

  // Fills the buffer with 0xAB up to the scripted length (at most the capacity) and answers.
  int32_t answer(uint8_t* buffer, size_t capacity, size_t* length) {
    capacities.push_back(capacity);
    // Checked before anything is written, so each call, including a retry, shows whether the
    // delegate cleared the buffer and the length beforehand.
    buffers_zeroed.push_back(std::all_of(buffer, buffer + capacity, [](uint8_t b) { return b == 0; }) && *length == 0);
    const Answer a = answers.at(capacities.size() - 1);
    // At most capacity bytes are written, but the scripted length is reported as is, so a length
    // above capacity plays a host that claims more than fits.
    std::memset(buffer, 0xAB, std::min(a.length, capacity));
    *length = a.length;
    return a.rc;
  }
};

// Every callback gets its FakeHost back through the user_data pointer.
FakeHost& fake(void* user_data) { return *static_cast<FakeHost*>(user_data); }

norvale_core_callbacks full_table() {
  norvale_core_callbacks t{};
  t.write_packet = [](void* u, const uint8_t* p, size_t n) {
    // A NULL pointer is recorded as "NULL", so an empty packet that comes with a pointer shows as
    // "" instead.
    fake(u).texts.push_back(p == nullptr ? "NULL" : std::string(reinterpret_cast<const char*>(p), n));
  };
  t.protect_socket = [](void* u, int32_t) { return fake(u).rc; };
  t.sign_tls = [](void* u, const uint8_t*, size_t, uint32_t scheme, uint8_t* sig, size_t cap, size_t* len) {
    fake(u).schemes.push_back(scheme);
    return fake(u).answer(sig, cap, len);
  };
  t.request_revalidation = [](void* u, const char* reason) { fake(u).texts.push_back(reason); };
  t.apply_state = [](void* u, uint8_t state) { fake(u).states.push_back(state); };
  t.emit_event = [](void* u, const char* event) { fake(u).texts.push_back(event); };
  t.persist = [](void* u, const char* key, const uint8_t* value, size_t n) {
    fake(u).texts.push_back(std::string(key) + "=" + std::string(reinterpret_cast<const char*>(value), n));
  };
  t.load = [](void* u, const char* key, uint8_t* buffer, size_t cap, size_t* len) {
    fake(u).texts.push_back(key);
    return fake(u).answer(buffer, cap, len);
  };
  return t;
}

// Each identity callback bumps identity_calls, so a test can tell which host's table was used.
norvale_core_identity_callbacks identity_table() {
  norvale_core_identity_callbacks t{};
  t.generate_keypair = [](void* u, uint8_t* out, size_t cap, size_t* len) {
    ++fake(u).identity_calls;
    return fake(u).answer(out, cap, len);
  };
  t.install_identity = [](void* u, const uint8_t*, size_t) {
    ++fake(u).identity_calls;
    return fake(u).rc;
  };
  t.delete_identity = [](void* u) {
    ++fake(u).identity_calls;
    return fake(u).rc;
  };
  return t;
}

TEST(CDelegate, LoadAsksOnceAndRetriesOnceWithTheNeededSize) {
  struct Case {
    const char* what;
    std::vector<FakeHost::Answer> answers;
    std::vector<size_t> capacities;  // of the calls made
    std::optional<size_t> value;     // the length of the value, or absent
  };
  // load starts with a 4096-byte buffer. Return 0 with a length that fits is a value. Return 2
  // with a larger length, or return 0 claiming more than 4096, causes exactly one retry with a
  // buffer of the claimed size. A second too-small answer, a second overlong one, return 1 for
  // nothing stored, or any other code gives no value. Return 2 with a length that fits, 4000 here,
  // gives no value and no retry.
  const Case cases[] = {
      {"a value that fits", {{0, 5}}, {4096}, 5},
      {"an empty value", {{0, 0}}, {4096}, 0},
      {"exactly the first buffer", {{0, 4096}}, {4096}, 4096},
      {"too small claimed for a length that fits", {{2, 4000}}, {4096}, std::nullopt},
      {"too small, then written", {{2, 10000}, {0, 10000}}, {4096, 10000}, 10000},
      {"written beyond the buffer, then written", {{0, 10000}, {0, 9000}}, {4096, 10000}, 9000},
      {"too small twice", {{2, 10000}, {2, 20000}}, {4096, 10000}, std::nullopt},
      {"the second answer longer than its buffer", {{2, 10000}, {0, 10001}}, {4096, 10000}, std::nullopt},
      {"the second call finds nothing", {{2, 10000}, {1, 0}}, {4096, 10000}, std::nullopt},
      {"nothing stored", {{1, 0}}, {4096}, std::nullopt},
      {"an unknown return", {{-7, 3}}, {4096}, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.answers = c.answers;
    CDelegate delegate(full_table(), &host);
    // The key holds a NUL byte in the middle (9 bytes), which must not cut the key short for the
    // host.
    const auto value = delegate.load(std::string("p95.doq\0x", 9));
    EXPECT_EQ(host.capacities, c.capacities) << c.what;
    // Compares as long, since std::count returns the iterator's signed difference type.
    EXPECT_EQ(std::count(host.buffers_zeroed.begin(), host.buffers_zeroed.end(), true),
              static_cast<long>(host.capacities.size()))
        << c.what << ": every buffer zeroed, every length reset";
    // The key "p95.doq\0x" arrives as "p95.doqx" on both calls: the NUL is removed, not treated as
    // the end.
    for (const auto& key : host.texts) EXPECT_EQ(key, "p95.doqx") << c.what << ": NUL removed from the key";
    ASSERT_EQ(value.has_value(), c.value.has_value()) << c.what;
    if (value) {
      EXPECT_EQ(*value, Bytes(*c.value, 0xAB)) << c.what;
    }
  }
  // With no load callback, load gives nothing, without calling anything.
  CDelegate absent(norvale_core_callbacks{}, nullptr);
  EXPECT_EQ(absent.load("p95.doq"), std::nullopt);
}

TEST(CDelegate, SignatureAndKeyBuffers) {
  struct Case {
    const char* what;
    FakeHost::Answer answer;
    size_t signature;  // bytes the core keeps (0: refused)
    size_t key;
  };
  // sign_tls uses a 1024-byte buffer and generate_keypair a 2048-byte one, each called once with
  // no retry. Any length up to the capacity keeps that many bytes. A longer length, or any
  // non-zero return, gives an empty result. Both calls get the same answer, so 1025 is refused as
  // a signature but kept as a key.
  const Case cases[] = {
      {"a signature and a key", {0, 64}, 64, 64},
      {"nothing written", {0, 0}, 0, 0},
      {"the whole signature buffer", {0, 1024}, 1024, 1024},
      {"one byte past the signature buffer", {0, 1025}, 0, 1025},
      {"the whole key buffer", {0, 2048}, 0, 2048},
      {"one byte past the key buffer", {0, 2049}, 0, 0},
      {"a refusal", {1, 64}, 0, 0},
  };
  for (const auto& c : cases) {
    FakeHost host;
    // Two copies of the answer: one for sign_tls, one for generate_keypair.
    host.answers = {c.answer, c.answer};
    CDelegate delegate(full_table(), &host);
    // generate_keypair goes only through the identity table, so that table must be installed
    // first.
    ASSERT_TRUE(delegate.install_identity_callbacks(identity_table(), &host));
    EXPECT_EQ(delegate.sign_tls({1, 2, 3}, SigScheme::EcdsaP256Sha256), Bytes(c.signature, 0xAB)) << c.what;
    EXPECT_EQ(delegate.generate_keypair(), Bytes(c.key, 0xAB)) << c.what;
    EXPECT_EQ(host.capacities, (std::vector<size_t>{1024, 2048})) << c.what;
    EXPECT_EQ(host.buffers_zeroed, (std::vector<bool>{true, true})) << c.what;
  }
}

TEST(CDelegate, SchemesAreTlsCodePoints) {
  // Each SigScheme reaches the host as its TLS SignatureScheme code point, for example 0x0804 for
  // RSA-PSS with SHA-256.
  const std::pair<SigScheme, uint32_t> cases[] = {
      {SigScheme::RsaPssSha256, 0x0804},    {SigScheme::RsaPssSha384, 0x0805}, {SigScheme::EcdsaP256Sha256, 0x0403},
      {SigScheme::EcdsaP384Sha384, 0x0503}, {SigScheme::Ed25519, 0x0807},      {SigScheme::Pkcs1Sha256, 0x0401},
  };
  FakeHost host;
  // One 1-byte answer for each of the six sign calls, so answer never runs past the script.
  host.answers.assign(6, {0, 1});
  CDelegate delegate(full_table(), &host);
  for (const auto& [scheme, code] : cases) {
    delegate.sign_tls({}, scheme);
    EXPECT_EQ(host.schemes.back(), code);
  }
}

TEST(CDelegate, AbsentCallbacksGiveTheRefusals) {
  CDelegate delegate(norvale_core_callbacks{}, nullptr);
  // An absent protect_socket answers true, the same as a host returning non-zero, as
  // TextsArriveWithoutNulBytes shows.
  EXPECT_TRUE(delegate.protect_socket(3));
  EXPECT_TRUE(delegate.sign_tls({1}, SigScheme::RsaPssSha256).empty());
  EXPECT_TRUE(delegate.generate_keypair().empty());
  EXPECT_FALSE(delegate.install_identity({1}));
  EXPECT_FALSE(delegate.delete_identity());
  // With no write_packet or emit_event callback, these calls do nothing and do not fail.
  delegate.write_packet({1});  // dropped
  delegate.emit_event({});
  // An identity table with a member left out refuses that member only.
  FakeHost host;
  host.rc = 0;
  norvale_core_identity_callbacks partial = identity_table();
  // Only generate_keypair is missing; install_identity below still reaches the host and returns
  // its rc of 0 as true.
  partial.generate_keypair = nullptr;
  ASSERT_TRUE(delegate.install_identity_callbacks(partial, &host));
  EXPECT_TRUE(delegate.generate_keypair().empty());
  EXPECT_TRUE(delegate.install_identity({1}));
}

TEST(CDelegate, TheFirstIdentityTableStaysInForce) {
  FakeHost first, second;
  first.rc = 0;
  second.rc = 0;
  CDelegate delegate(full_table(), nullptr);
  // Before any identity table is installed, identity calls refuse without calling anything.
  EXPECT_FALSE(delegate.install_identity({1})) << "no table yet";
  EXPECT_TRUE(delegate.install_identity_callbacks(identity_table(), &first));
  // The second table is refused, so second's callbacks are never called.
  EXPECT_FALSE(delegate.install_identity_callbacks(identity_table(), &second));
  EXPECT_TRUE(delegate.install_identity({1}));
  EXPECT_TRUE(delegate.delete_identity());
  first.rc = 1;
  EXPECT_FALSE(delegate.install_identity({1}));
  // install, delete and the failing install: three calls, all made to the first table.
  EXPECT_EQ(first.identity_calls, 3);
  EXPECT_EQ(second.identity_calls, 0);
}

// Texts passed as C strings lose any embedded NUL bytes. Inside event JSON the NUL is escaped
// instead.
TEST(CDelegate, TextsArriveWithoutNulBytes) {
  FakeHost host;
  CDelegate delegate(full_table(), &host);
  delegate.request_revalidation(std::string("wifi\0-home", 10));
  delegate.persist(std::string("ladder\0.throttle", 16), {'v'});
  // An empty packet still reaches write_packet with a non-NULL pointer and length 0.
  delegate.write_packet({});
  delegate.emit_event({"k", std::string("a\0b", 3), 0, 9});
  host.rc = 0;
  EXPECT_FALSE(delegate.protect_socket(3));
  host.rc = 7;
  EXPECT_TRUE(delegate.protect_socket(3));
  // apply_state passes the state's numeric value, 5 for AwaitingSetup.
  delegate.apply_state(ProtectionState::AwaitingSetup);
  // Four texts only, because protect_socket and apply_state record nothing into texts.
  ASSERT_EQ(host.texts.size(), 4u);
  EXPECT_EQ(host.texts[0], "wifi-home");
  EXPECT_EQ(host.texts[1], "ladder.throttle=v");
  EXPECT_EQ(host.texts[2], "") << "an empty packet still comes with a pointer";
  EXPECT_EQ(host.texts[3], R"({"kind":"k","payload":{"message":"a\u0000b","suppressed":0},"timestamp_ms":9})");
  EXPECT_EQ(host.states, std::vector<uint8_t>{5});
}

// ---- The resolve worker's wait, on virtual time -------------------------------------------

TEST(ResolveWait, GivesUpWithinItsBudgetAndTakesAnAnswerAtOnce) {
  struct Case {
    const char* what;
    std::optional<uint64_t> answer_at;  // virtual ms after the start
  };
  // The rows bracket the budget: 2499 ms just inside it, 2600 ms beyond it.
  const Case cases[] = {{"no answer", std::nullopt}, {"an answer at once", 0}, {"an answer after 1 s", 1'000},
                        {"an answer just before the deadline", 2'499}, {"an answer after the deadline", 2'600}};
  for (const auto& c : cases) {
    // The virtual clock starts at 10000 ms, so times in this test are measured from that start.
    clock::SimClock clock(10'000);
    uint64_t longest_wait = 0;
    // Stands in for waiting up to ms for the completion, recording the longest single wait it was
    // asked for.
    auto wait = [&](uint64_t ms) -> std::optional<Bytes> {
      longest_wait = std::max(longest_wait, ms);
      // An answer cuts the wait short, as the core's completion would.
      const uint64_t now = clock.now_ms() - 10'000;
      // An answer due within this wait ends it at the answer's time, or at once if the answer was
      // already due.
      if (c.answer_at && *c.answer_at <= now + ms) {
        clock.set(10'000 + std::max(now, *c.answer_at));
        return Bytes{1};
      }
      clock.advance(ms);
      return std::nullopt;
    };
    // The deadline is absolute: the start time plus kResolveBudgetMs.
    auto answer = await_answer(wait, clock, clock.now_ms() + kResolveBudgetMs);
    const uint64_t ended = clock.now_ms() - 10'000;
    // No single wait is longer than the poll interval, whatever the row.
    EXPECT_LE(longest_wait, kResolvePollMs) << c.what;
    if (c.answer_at && *c.answer_at <= kResolveBudgetMs) {
      EXPECT_EQ(answer, Bytes{1}) << c.what;
      // An answer is taken the moment it arrives, not at the end of the poll step.
      EXPECT_EQ(ended, *c.answer_at) << c.what;
    } else {
      EXPECT_EQ(answer, std::nullopt) << c.what;
      // With no answer in time, the wait ends at 2500 ms at the earliest and at most 50 ms later.
      EXPECT_GE(ended, 2'500u) << c.what;
      EXPECT_LE(ended, 2'550u) << c.what;
    }
  }
}

// ---- Operations on a handle ---------------------------------------------------------------

// A host that records what the core reports, for tests that make a real core.
struct Recorder {
  // Guards events, because emit_event is called from the core's threads while the test reads.
  std::mutex mu;
  std::vector<std::string> events;

  static norvale_core_callbacks table() {
    norvale_core_callbacks t{};
    t.emit_event = [](void* u, const char* event) {
      auto& r = *static_cast<Recorder*>(u);
      std::lock_guard lock(r.mu);
      r.events.push_back(event);
    };
    return t;
  }
  std::string all_events() {
    std::lock_guard lock(mu);
    std::string all;
    for (const auto& e : events) all += e + "\n";
    return all;
  }
};

// A running core, shut down and freed at the end of the test.
struct Handle {
  // Without a recorder, events go to spare, so emit_event never gets a NULL user_data.
  explicit Handle(const std::string& config = kMinimalConfig, Recorder* recorder = nullptr) {
    const norvale_core_callbacks table = Recorder::table();
    h = norvale_core_new(config.c_str(), &table, recorder != nullptr ? recorder : &spare);
  }
  // Both calls accept NULL, so a handle whose creation failed is still torn down safely.
  ~Handle() {
    norvale_core_shutdown(h);
    norvale_core_free(h);
  }
  Recorder spare;
  norvale_core_handle* h = nullptr;
};

TEST(CInterface, CreationTakesOnlyAReadableConfiguration) {
  // The extra text is spliced inside the object, which is how the duplicate-key row adds a second
  // platform.
  const auto with = [](const std::string& platform, const std::string& cert, const std::string& more = "") {
    return R"({"anycast_servers":[],"discovery_domain":"d","client_cert_der":")" + cert +
           R"(","persist_dir":"","platform":")" + platform + R"(")" + more + "}";
  };
  struct Case {
    const char* what;
    std::optional<std::string> config;  // nothing: NULL
    bool created;
  };
  // "MIIB" is 4 characters and decodes; "MIIBAA" is 6 characters, so it needs "==" padding and is
  // refused; "*" is not a Base64 character.
  const Case cases[] = {
      {"the platform in mixed case", with("MacOS", ""), true},
      {"an empty certificate", with("macos", ""), true},
      {"a certificate", with("android", "MIIB"), true},
      {"a NULL configuration", std::nullopt, false},
      {"the platform mac", with("mac", ""), false},
      {"a certificate that is not Base64", with("macos", "MII*"), false},
      {"a certificate without its padding", with("macos", "MIIBAA"), false},
      {"no platform", R"({"anycast_servers":[],"discovery_domain":"d","client_cert_der":"","persist_dir":""})", false},
      {"bytes that are not UTF-8", with("macos\xff", ""), false},
      {"a key given twice", with("macos", "", R"(,"platform":"ios")"), false},
  };
  // An empty callback table is enough to create a core; only a NULL table pointer is refused, as
  // checked after the loop.
  const norvale_core_callbacks table{};
  for (const auto& c : cases) {
    norvale_core_handle* h = norvale_core_new(c.config ? c.config->c_str() : nullptr, &table, nullptr);
    EXPECT_EQ(h != nullptr, c.created) << c.what;
    norvale_core_shutdown(h);
    norvale_core_free(h);
  }
  EXPECT_EQ(norvale_core_new(kMinimalConfig.c_str(), nullptr, nullptr), nullptr) << "a NULL callback table";
}

TEST(CInterface, NullHandlesAreHarmless) {
  // Calls that return nothing do nothing on NULL. The calls that return a code give -1, and
  // is_healthy gives 0.
  norvale_core_free(nullptr);
  norvale_core_shutdown(nullptr);
  norvale_core_submit_packet(nullptr, nullptr, 0);
  norvale_core_on_path_update(nullptr, "{}");
  norvale_core_identity_note_server_rejected(nullptr);
  EXPECT_EQ(norvale_core_is_healthy(nullptr), 0);
  // The ABI version needs no handle; the shared-library test expects the same value, 1.
  EXPECT_EQ(norvale_core_abi_version(), 1);
  size_t len = 0;
  EXPECT_EQ(norvale_core_identity_status(nullptr, nullptr, 0, &len), -1);
  EXPECT_EQ(norvale_core_identity_tick(nullptr, "[]"), -1);
  const uint8_t leaf[] = {0x30};
  EXPECT_EQ(norvale_core_identity_adopt(nullptr, leaf, 1, "", 0), -1);
  const norvale_core_identity_callbacks table{};
  EXPECT_EQ(norvale_core_set_identity_delegate(nullptr, &table, nullptr), -1);
}

// Records done calls and whether they came before norvale_core_resolve returned.
struct Done {
  std::mutex mu;
  int calls = 0;
  bool null_answer = false;
  Bytes answer;
  std::thread::id thread;

  static void call(void* u, const uint8_t* answer, size_t len) {
    auto& d = *static_cast<Done*>(u);
    std::lock_guard lock(d.mu);
    ++d.calls;
    // Keeps the details of the latest call only; the tests check calls to prove there was exactly
    // one.
    d.null_answer = answer == nullptr;
    if (answer != nullptr) d.answer.assign(answer, answer + len);
    d.thread = std::this_thread::get_id();
  }
  int count() {
    std::lock_guard lock(mu);
    return calls;
  }
};

TEST(CInterface, ResolveAnswersExactlyOnce) {
  const Bytes query = testing::dns_query(0x2222, "resolve.test", 1);
  Handle core;
  ASSERT_NE(core.h, nullptr);
  // With no done callback there is nothing to answer, and the call simply returns.
  norvale_core_resolve(core.h, query.data(), query.size(), nullptr, nullptr);  // nothing to call

  Done no_handle;
  // With no handle, done gets NULL on the caller's own thread before resolve returns.
  norvale_core_resolve(nullptr, query.data(), query.size(), Done::call, &no_handle);
  EXPECT_EQ(no_handle.count(), 1) << "called before the return";
  EXPECT_TRUE(no_handle.null_answer);
  EXPECT_EQ(no_handle.thread, std::this_thread::get_id());

  Done no_query;
  // A NULL query with a non-zero length is answered with NULL as well, without reaching the core.
  norvale_core_resolve(core.h, nullptr, 60, Done::call, &no_query);
  EXPECT_EQ(no_query.count(), 1);
  EXPECT_TRUE(no_query.null_answer);

  // A core with no resolver: the answer, SERVFAIL, comes from a worker.
  Done worker;
  // This core has no anycast servers, so the query cannot be resolved. A worker thread answers it
  // with SERVFAIL carrying the query's id 0x2222.
  norvale_core_resolve(core.h, query.data(), query.size(), Done::call, &worker);
  // eventually polls until the worker's single call arrives or 30 seconds pass.
  ASSERT_TRUE(testing::eventually([&] { return worker.count() == 1; }, std::chrono::seconds(30)));
  EXPECT_NE(worker.thread, std::this_thread::get_id());
  ASSERT_GE(worker.answer.size(), 4u);
  EXPECT_EQ(worker.answer[0] << 8 | worker.answer[1], 0x2222);
  // RCODE 2, SERVFAIL, is the low 4 bits of the fourth byte.
  EXPECT_EQ(worker.answer[3] & 0x0F, 2) << "SERVFAIL";

  norvale_core_shutdown(core.h);
  Done after;
  norvale_core_resolve(core.h, query.data(), query.size(), Done::call, &after);
  EXPECT_EQ(after.count(), 1) << "answered before the return";
  // After shutdown the answer is synthesized at once on the caller's thread, and the worker's
  // count stays at 1.
  EXPECT_EQ(after.answer, dns::synth_servfail(query));
  EXPECT_EQ(after.thread, std::this_thread::get_id());
  EXPECT_EQ(worker.count(), 1);
}

TEST(CInterface, OutputBufferProtocol) {
  // The expected text comes from policy::core_policy directly, so the test checks only the
  // copying, not the policy.
  const std::string expected = policy::core_policy("vpn.guards", R"({"region":"eu-1","keepalive_secs":25})");
  const size_t n = expected.size();
  struct Case {
    const char* what;
    bool with_buffer;
    size_t cap;
    int32_t result;
  };
  // With no buffer, or one too small, the call returns 2, sets *len to the needed size and leaves
  // the buffer untouched. With enough room it returns 0 and copies exactly n bytes, with no
  // terminating NUL.
  const Case cases[] = {
      {"no buffer", false, 1000, 2},
      {"a buffer one byte short", true, n - 1, 2},
      {"a buffer of the exact size", true, n, 0},
      {"a larger buffer", true, n + 10, 0},
  };
  for (const auto& c : cases) {
    // The '#' filler shows any byte written outside the copied text.
    std::vector<uint8_t> out(n + 10, '#');
    size_t len = 0;
    EXPECT_EQ(norvale_core_policy("vpn.guards", R"({"region":"eu-1","keepalive_secs":25})",
                                  c.with_buffer ? out.data() : nullptr, c.cap, &len),
              c.result)
        << c.what;
    EXPECT_EQ(len, n) << c.what;
    const std::string copied(out.begin(), out.begin() + static_cast<long>(n));
    EXPECT_EQ(copied, c.result == 0 ? expected : std::string(n, '#')) << c.what;
    // Byte n stays '#' even when the buffer has 10 spare bytes.
    EXPECT_EQ(out[n], '#') << c.what << ": no NUL or other byte after the text";
  }
  size_t len = 0;
  uint8_t out[512];
  // A NULL request is handled like an empty request text.
  EXPECT_EQ(norvale_core_policy("journal.level", nullptr, out, sizeof out, &len), 0);
  EXPECT_EQ(std::string(out, out + len), policy::core_policy("journal.level", ""));
  // A NULL command, a NULL length pointer, or a command or request that is not UTF-8 gives -1.
  EXPECT_EQ(norvale_core_policy(nullptr, "{}", out, sizeof out, &len), -1);
  EXPECT_EQ(norvale_core_policy("journal.level", "{}", out, sizeof out, nullptr), -1);
  EXPECT_EQ(norvale_core_policy("journal.level\xff", "{}", out, sizeof out, &len), -1);
  EXPECT_EQ(norvale_core_policy("journal.level", "{\"raw\":\"\xc3\"}", out, sizeof out, &len), -1);
}

TEST(CInterface, IdentityCallsWithoutAnIdentityService) {
  Handle core;
  ASSERT_NE(core.h, nullptr);
  // The same text identity_status_json writes for a default status.
  const std::string empty =
      R"({"expires_at_unix_ms":0,"has_identity":false,"keystore_wedged":false,"serial":"","server_rejected":false})";
  size_t len = 0;
  // A NULL buffer is a size query: it returns 2 and sets len.
  EXPECT_EQ(norvale_core_identity_status(core.h, nullptr, 0, &len), 2);
  EXPECT_EQ(len, empty.size());
  std::vector<uint8_t> out(len);
  EXPECT_EQ(norvale_core_identity_status(core.h, out.data(), out.size(), &len), 0);
  EXPECT_EQ(std::string(out.begin(), out.end()), empty);
  // Without a length pointer the call returns -1 even when the buffer fits.
  EXPECT_EQ(norvale_core_identity_status(core.h, out.data(), out.size(), nullptr), -1);

  // Without an identity service every tick returns 3, whatever the list: NULL, empty, not JSON, or
  // well formed.
  for (const char* list : {static_cast<const char*>(nullptr), "", "not json", "[\"192.0.2.1\"]", "[1]"}) {
    EXPECT_EQ(norvale_core_identity_tick(core.h, list), 3) << (list ? list : "NULL");
  }
  const uint8_t leaf[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  // adopt returns 0 with a leaf, whatever the hint or expiry; only a missing or empty leaf gives
  // -1, as below.
  EXPECT_EQ(norvale_core_identity_adopt(core.h, leaf, sizeof leaf, "01:02", 1'700'000'000'000), 0);
  EXPECT_EQ(norvale_core_identity_adopt(core.h, leaf, sizeof leaf, "\xff", 0), 0) << "a bad hint is replaced, not refused";
  EXPECT_EQ(norvale_core_identity_adopt(core.h, leaf, sizeof leaf, nullptr, 0), 0);
  EXPECT_EQ(norvale_core_identity_adopt(core.h, nullptr, 5, "", 0), -1);
  EXPECT_EQ(norvale_core_identity_adopt(core.h, leaf, 0, "", 0), -1);
  norvale_core_identity_note_server_rejected(core.h);

  const norvale_core_identity_callbacks table{};
  // The first identity table is accepted with 0, a second one is refused with 1, and a NULL table
  // gives -1.
  EXPECT_EQ(norvale_core_set_identity_delegate(core.h, &table, nullptr), 0);
  EXPECT_EQ(norvale_core_set_identity_delegate(core.h, &table, nullptr), 1);
  EXPECT_EQ(norvale_core_set_identity_delegate(core.h, nullptr, nullptr), -1);
  // The core still reports healthy with no resolver and no identity service.
  EXPECT_EQ(norvale_core_is_healthy(core.h), 1);
}

TEST(CInterface, OnlyAReadableSnapshotReachesTheEngine) {
  const std::string snapshot =
      R"({"network_id":"lan-1","satisfied":true,"validated":true,"captive_portal":false,"expensive":false,)"
      R"("constrained":false,"interface_signature":"eth0","dns_servers":["192.0.2.53"]})";
  // Differs from snapshot in network_id and carries no DNS servers, so feeding it second makes a
  // network change.
  const std::string other_network =
      R"({"network_id":"lan-2","satisfied":true,"validated":true,"captive_portal":false,"expensive":false,)"
      R"("constrained":false,"interface_signature":"eth0"})";
  struct Case {
    const char* what;
    std::optional<std::string> text;
    bool reaches;
  };
  // The array form here has nine values, with no search-domain list, and is still read.
  const Case cases[] = {
      {"a snapshot", snapshot, true},
      {"a snapshot in array form", R"(["lan-1",true,true,false,false,false,"eth0",0,["192.0.2.53"]])", true},
      {"NULL", std::nullopt, false},
      {"not JSON", "lan-1", false},
      {"without constrained",
       R"({"network_id":"lan-1","satisfied":true,"validated":true,"captive_portal":false,"expensive":false,)"
       R"("interface_signature":"eth0"})",
       false},
      {"bytes that are not UTF-8", R"({"network_id":"lan-)" "\xff" R"("})", false},
  };
  // A fresh recorder and core for each row, so the counters start at zero.
  for (const auto& c : cases) {
    Recorder recorder;
    {
      // The inner scope ends with shutdown and free, so the counters shutdown reports are in the
      // recorder before it is read.
      Handle core(kMinimalConfig, &recorder);
      ASSERT_NE(core.h, nullptr);
      norvale_core_on_path_update(core.h, c.text ? c.text->c_str() : nullptr);
      // This second update is always readable; whether it counts as a change depends only on the
      // first.
      norvale_core_on_path_update(core.h, other_network.c_str());
    }
    // Shutdown reports the counters: the second snapshot is a change of network only when the
    // first one reached the engine.
    const std::string events = recorder.all_events();
    // "network_change=1" appears only when the first snapshot reached the engine.
    EXPECT_EQ(events.find("network_change=1") != std::string::npos, c.reaches) << c.what << "\n" << events;
  }
}

}  // namespace
}  // namespace norvale::ffi_c
