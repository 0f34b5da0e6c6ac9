// The binding's value encoding from both sides: the exact bytes each side writes, records
// carried application -> core -> application, the application's lenient reading rules, the
// call-status protocol and the handle maps.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "binding.h"
#include "norvale_core/core.h"
#include "norvale_core/handle_map.h"
#include "norvale_core/init.h"
#include "norvale_core/records.h"

namespace norvale::bindings {
namespace {

namespace core = norvale;  // the core's own records, for the core side of each case

// A core buffer's bytes, given back.
Bytes take(ForeignBuffer b) {
  // Copies the bytes before freeBuffer, since the buffer's memory is gone afterward; each core
  // buffer taken here is freed exactly once.
  Bytes out(b.data, b.data + b.len);
  freeBuffer(b);
  return out;
}

// Runs the writer callback on a fresh Writer and returns what it wrote, so the application side of
// a row is a single expression.
Bytes appWrite(const std::function<void(Writer&)>& write) {
  Writer w;
  write(w);
  return w.take();
}

class BindingCodecTest : public ::testing::Test {
 protected:
  // Threadsafe style re-runs the test binary for each death statement rather than forking the
  // current process.
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(BindingCodecTest, BothSidesWriteTheSameExactBytes) {
  struct Row {
    const char* what;
    Bytes app;
    Bytes core;
    Bytes expected;
  };
  const Bytes abc{0x61, 0x62, 0x63};
  const Bytes abcCounted{0, 0, 0, 3, 0x61, 0x62, 0x63};
  // Counts and enum cases are 4-byte big-endian integers, and an optional is a tag byte 0 or 1
  // followed by its value. For example, IdentityStatus's 17 bytes are 1 for the first bool, 4 + 2
  // for the counted "ab", 8 for 1000 (0x03E8), and 1 each for the last two bools.
  const Row rows[] =
      {
          {"top-level text \"abc\" is its bare bytes", take(StringConverter::lower("abc")), abc, abc},
          {"top-level byte string abc carries its count", take(BytesConverter::lower(abc)),
           take(binding::encode(std::span<const uint8_t>(abc))), abcCounted},
          {"text inside a record carries its count", appWrite([](Writer& w) { StringConverter::write("abc", w); }),
           [] {
             binding::Writer w;
             binding::write(w, std::string_view("abc"));
             return take(w.finish());
           }(),
           abcCounted},
          {"IdentityStatus is 17 bytes",
           take(IdentityStatusConverter::lower(IdentityStatus{true, "ab", 1000, false, true})),
           take(binding::encode(core::IdentityStatus{true, "ab", 1000, false, true})),
           {0x01, 0, 0, 0, 2, 0x61, 0x62, 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 0x00, 0x01}},
          {"FullVpnActive is case 2",
           take(CoreModeConverter::lower(CoreMode::fullVpnActive)),
           take(binding::encode(core::CoreMode::FullVpnActive)),
           {0, 0, 0, 2}},
          {"the empty PathSnapshot is 25 zero bytes", take(PathSnapshotConverter::lower(PathSnapshot{})),
           take(binding::encode(core::PathSnapshot{})), Bytes(25, 0)},
          {"Platform.android is case 1",
           take(PlatformConverter::lower(Platform::android)),
           take(binding::encode(core::Platform::Android)),
           {0, 0, 0, 1}},
          {"awaitingSetup is case 6",
           take(ProtectionStateConverter::lower(ProtectionState::awaitingSetup)),
           take(binding::encode(core::ProtectionState::AwaitingSetup)),
           {0, 0, 0, 6}},
          {"load with nothing stored",
           take(OptionalBytesConverter::lower(std::nullopt)),
           take(binding::encode(std::optional<Bytes>())),
           {0}},
          {"load of an empty value",
           take(OptionalBytesConverter::lower(Bytes{})),
           take(binding::encode(std::optional<Bytes>(Bytes{}))),
           {1, 0, 0, 0, 0}},
          {"a CoreConfig without certificates writes zero counts",
           take(CoreConfigConverter::lower(CoreConfig{{}, "", {}, "", Platform::macos, {}, "", "", "", "", false})),
           take(binding::encode(core::CoreConfig{{}, "", {}, "", core::Platform::Macos, {}, "", "", "", "", false})),
           [] {
             // The empty CoreConfig comes to 16 + 4 + 20 + 1 = 41 bytes: four zero counts,
             // platform case 3, five zero counts and a false byte.
             Bytes b(4 * 4, 0);  // anycast count, domain, certificate, persist dir
             for (uint8_t x : {0, 0, 0, 3}) b.push_back(x);
             b.resize(b.size() + 5 * 4, 0);  // certificate list count, device id, versions, api host
             b.push_back(0);
             return b;
           }()},
      };
  // Each side is compared with the literal separately, so a drift in either encoder fails on its
  // own line.
  for (const Row& row : rows) {
    EXPECT_EQ(row.app, row.expected) << row.what;
    EXPECT_EQ(row.core, row.expected) << row.what;
  }
}

// Lowered by the application, read and written back by the core, lifted by the application.
template <class Converter, class CoreType, class T>
T throughTheCore(const T& value) {
  // The application writes the value, the core decodes it into its own type and encodes it again,
  // and the application lifts the result, so a field either side drops or reorders fails the
  // equality in the caller.
  ForeignBuffer lowered = Converter::lower(value);
  binding::OwnedBuffer owned(lowered);
  auto bytes = owned.bytes();
  EXPECT_TRUE(bytes);
  auto decoded = binding::decode<CoreType>(*bytes);
  EXPECT_TRUE(decoded) << decoded.error();
  return Converter::lift(binding::encode(*decoded));
}

TEST_F(BindingCodecTest, EveryRecordAndEnumerationSurvivesTheRoundTrip) {
  // Covers a non-ASCII name, a bracketed IPv6 address with port and an empty certificate inside
  // the list, which exercises nested counts and UTF-8.
  const CoreConfig config{{"192.0.2.1", "[2001:db8::1]:853", "é.example"},
                          "doh.example",
                          {0x30, 0x82, 0x01},
                          "/var/lib/norvale",
                          Platform::windows,
                          {{0x30, 1}, {}, {0x30, 2, 3}},
                          "device-1",
                          "2.0.0",
                          "14.2",
                          "api.example",
                          true};
  EXPECT_EQ((throughTheCore<CoreConfigConverter, core::CoreConfig>(config)), config);
  const PathSnapshot path{
      "wifi:home",         true, false, true, false, true, "en0|wifi", 0xFFFFFFFFu, {"192.168.1.1", "fe80::1%en0"},
      {"lan", "home.arpa"}};
  EXPECT_EQ((throughTheCore<PathSnapshotConverter, core::PathSnapshot>(path)), path);
  const IdentityStatus status{true, "0a1b2c", -1, true, false};  // the expiry keeps its sign
  EXPECT_EQ((throughTheCore<IdentityStatusConverter, core::IdentityStatus>(status)), status);
  // Both counters are at their unsigned maximum, so any signed or narrower field on either side
  // would change them.
  const TelemetryEvent event{"health.counters", "a=1 b=2", 0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull};
  EXPECT_EQ((throughTheCore<TelemetryEventConverter, core::TelemetryEvent>(event)), event);
  for (auto m : {CoreMode::dnsOnly, CoreMode::fullVpnActive}) {
    EXPECT_EQ((throughTheCore<CoreModeConverter, core::CoreMode>(m)), m);
  }
  for (auto p : {Platform::android, Platform::ios, Platform::macos, Platform::windows}) {
    EXPECT_EQ((throughTheCore<PlatformConverter, core::Platform>(p)), p);
  }
  for (auto w : {WakeSource::screenOn, WakeSource::systemWake, WakeSource::push, WakeSource::bg}) {
    EXPECT_EQ((throughTheCore<WakeSourceConverter, core::WakeSource>(w)), w);
  }
  // The six values 0 to 5 are sent for both enumerations. On the wire, ProtectionState accepts
  // cases 1 to 6, while cases 0 and 7 are refused in the lenient-reading test.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ((throughTheCore<SigSchemeConverter, core::SigScheme>(static_cast<SigScheme>(i))),
              static_cast<SigScheme>(i));
    EXPECT_EQ((throughTheCore<ProtectionStateConverter, core::ProtectionState>(static_cast<ProtectionState>(i))),
              static_cast<ProtectionState>(i));
  }
  // Checks that the hash depends on the config's contents and is not a constant.
  EXPECT_NE(std::hash<CoreConfig>()(config), std::hash<CoreConfig>()(CoreConfig{}));
}

TEST_F(BindingCodecTest, TheApplicationReadsLeniently) {
  using Kind = BindingInternalError::Kind;
  // requireEnd runs after the read, so leftover bytes are reported as an error just as a short
  // buffer is; nullopt means the bytes were read exactly.
  auto errorOf = [](const Bytes& bytes, const std::function<void(Reader&)>& read) -> std::optional<Kind> {
    try {
      Reader r(bytes);
      read(r);
      r.requireEnd();
    } catch (const BindingInternalError& e) {
      return e.kind();
    }
    return std::nullopt;
  };
  // 15 bytes: 1 for true, 4 for the empty text's zero count, 8 for the zero expiry and 1 for each
  // of the last two bools.
  Bytes status = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // true, "", 0, false, false
  EXPECT_EQ(errorOf(status, [](Reader& r) { IdentityStatusConverter::read(r); }), std::nullopt);
  Bytes longer = status;
  longer.push_back(0);
  struct Row {
    const char* what;
    Bytes bytes;
    std::function<void(Reader&)> read;
    std::optional<Kind> error;
  };
  const Row rows[] = {
      {"a record with one byte too many", longer, [](Reader& r) { IdentityStatusConverter::read(r); },
       Kind::incompleteData},
      {"a record with one byte too few", Bytes(status.begin(), status.end() - 1),
       [](Reader& r) { IdentityStatusConverter::read(r); }, Kind::bufferOverflow},
      {"a sequence count of 1 with no element",
       {0, 0, 0, 1},
       [](Reader& r) { StringSequenceConverter::read(r); },
       Kind::bufferOverflow},
      {"enum case 0", {0, 0, 0, 0}, [](Reader& r) { ProtectionStateConverter::read(r); }, Kind::unexpectedEnumCase},
      {"enum case 7", {0, 0, 0, 7}, [](Reader& r) { ProtectionStateConverter::read(r); }, Kind::unexpectedEnumCase},
      {"optional tag 2", {2}, [](Reader& r) { OptionalBytesConverter::read(r); }, Kind::unexpectedOptionalTag},
      {"a null core pointer", Bytes(8, 0), [](Reader& r) { CoreConverter::read(r); }, Kind::unexpectedNullPointer},
  };
  // Each row starts a fresh Reader, so a failure in one row leaves no position for the next.
  for (const Row& row : rows) EXPECT_EQ(errorOf(row.bytes, row.read), row.error) << row.what;

  // Any non-zero boolean byte is true here (the core refuses 2).
  const Bytes two{2};
  // Reading stays lenient on this side: a boolean byte of 2 lifts to true.
  Reader r(two);
  EXPECT_TRUE(r.readBool());
  EXPECT_TRUE(BoolConverter::lift(2));

  // What the core never sends stops the process.
  EXPECT_DEATH(Reader(Bytes{0xFF, 0xFF, 0xFF, 0xFF}).readBytes(), "negative count");
  // The count of 1 is honoured, but the single byte 0xFF is never valid UTF-8, so the string read
  // ends the process.
  EXPECT_DEATH(Reader(Bytes{0, 0, 0, 1, 0xFF}).readString(), "not UTF-8");
}

TEST_F(BindingCodecTest, CallStatusesBecomeTheirErrors) {
  using Kind = BindingInternalError::Kind;
  auto check = [](int8_t code, std::string_view message) -> std::optional<BindingInternalError> {
    // An empty message is sent as a buffer with zero length and a null data pointer, not as a
    // lowered empty string.
    ForeignCallStatus status{code, message.empty() ? ForeignBuffer{0, 0, nullptr} : StringConverter::lower(message)};
    try {
      checkCallStatus(status);
    } catch (const BindingInternalError& e) {
      return e;
    }
    return std::nullopt;
  };
  EXPECT_FALSE(check(0, ""));
  EXPECT_EQ(check(1, "declared")->kind(), Kind::unexpectedCallError);
  // Code 2 without a message falls back to the default panic text; with a message, that text comes
  // through as the description.
  EXPECT_EQ(check(2, "")->description(), BindingInternalError::kDefaultPanicText);
  EXPECT_EQ(check(2, "Failed to convert arg 'mode': Invalid CoreMode enum value: 3")->description(),
            "Failed to convert arg 'mode': Invalid CoreMode enum value: 3");
  // Codes outside the known ones, here 9, become unexpectedCallStatusCode rather than being
  // ignored.
  EXPECT_EQ(check(9, "")->kind(), Kind::unexpectedCallStatusCode);
  EXPECT_DEATH(check(3, ""), "Cancellation not supported yet");
  // 2^31 is one more than the largest signed 32-bit count (2^31 - 1), so writing it ends the
  // process.
  EXPECT_DEATH(Writer().writeCount(size_t{1} << 31), "too long");
}

TEST_F(BindingCodecTest, HandleMapsStartAtOneAndNeverReuseAHandle) {
  CallbackHandleMap<int> map;
  const uint64_t first = map.insert(std::make_shared<int>(10));
  const uint64_t second = map.insert(std::make_shared<int>(20));
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(*map.remove(first), 10);
  // Removing handle 1 does not free it for reuse: the next insert gets 3.
  EXPECT_EQ(map.insert(std::make_shared<int>(30)), 3u);
  EXPECT_EQ(*map.get(second), 20);
  // get and remove on a removed handle both throw the stale-handle error with the same text.
  for (auto op : {std::function<void()>([&] { map.get(first); }), std::function<void()>([&] { map.remove(first); })}) {
    try {
      op();
      ADD_FAILURE() << "a stale handle was found";
    } catch (const BindingInternalError& e) {
      EXPECT_EQ(e.kind(), BindingInternalError::Kind::unexpectedStaleHandle);
      EXPECT_EQ(e.description(), "The object in the handle map has been dropped already");
    }
  }
  // The constructor argument sets the first handle handed out, so max - 1 comes back from the
  // first insert and the insert after it ends the process.
  CallbackHandleMap<int> nearlyFull(std::numeric_limits<uint64_t>::max() - 1);
  EXPECT_EQ(nearlyFull.insert(std::make_shared<int>(1)), std::numeric_limits<uint64_t>::max() - 1);
  EXPECT_DEATH(nearlyFull.insert(std::make_shared<int>(2)), "ran out of handles");
}

}  // namespace
}  // namespace norvale::bindings
