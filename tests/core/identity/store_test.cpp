/*
 * These tests pin down the identity store's on-disk behaviour. They cover byte-exact JSON encoding
 * of the meta record and strict decoding that falls back to the default record on any bad input.
 * They also cover filling serial and expiry from a stored DER leaf, removal, whole-file
 * replacement, clean-up of abandoned temporaries, and atomicity under a failed write or concurrent
 * writers. Each test runs in a fresh temporary directory; the store is given its "persist"
 * subfolder, which it creates on first save, and keeps its files under "identity". The fixture's
 * helpers read, write and list that folder directly, so assertions check the real files and not
 * only the store's own view.
 */
#include "identity/store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "identity/der.h"

namespace norvale::identity::store {
namespace {

namespace fs = std::filesystem;

// The exact text a default IdentityMeta encodes to, with keys in fixed order; the tests also
// expect it from a record whose only change is schema_version.
const char* const kDefaultText =
    R"({"schema_version":1,"serial":"","expires_at_unix_ms":0,"ca_generation":0,"last_attempt_unix_ms":0,)"
    R"("last_recovery_unix_ms":0,"last_recovery_success_unix_ms":0,"consecutive_failures":0,"floor_jitter_ms":0,)"
    R"("server_rejected":false,"keystore_wedged":false,"last_good_ip":"","last_good_ip_unix_ms":0})";

// A certificate skeleton with serial 00 8F 12 and notAfter 2035-01-01T00:00:00Z: all the
// store reads of a leaf.
Bytes leaf_fixture() {
  using namespace der;
  // Joins already-encoded DER pieces in the given order.
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Encodes text as a UTCTime; the second value used below is the notAfter that kLeafNotAfter must
  // match.
  auto time = [](std::string_view t) { return tlv(kUtcTime, Bytes(t.begin(), t.end())); };
  const Bytes spki = seq(cat({seq(oid(kOidSha256WithRsa)), bit_string(Bytes{0x01})}));
  // Layout is certificate = sequence of tbs, algorithm, signature; tbs holds serial, algorithm,
  // issuer, validity, subject and key info in that order, with placeholder algorithm, key and
  // signature bytes.
  return seq(cat({seq(cat({tlv(kInteger, Bytes{0x00, 0x8F, 0x12}), alg_sha256_rsa(), subject_cn("ca"),
                           seq(cat({time("250101000000Z"), time("350101000000Z")})), subject_cn("leaf"), spki})),
                  alg_sha256_rsa(), bit_string(Bytes{0x00})}));
}
// Seconds from 1970 to 2035 are 23741 days × 86400 = 2,051,222,400, times 1000 for milliseconds.
constexpr int64_t kLeafNotAfter = 2'051'222'400'000;  // 2035-01-01T00:00:00Z

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the string's own buffer is passed; on failure the
    // test stops before root_ is set.
    std::string templ = (fs::temp_directory_path() / "norvale-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    // persist_ is not created here, so tests can check that reads leave it absent and the first
    // save creates it.
    persist_ = root_ / "persist";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path folder() const { return persist_ / "identity"; }
  // Reads a whole file as raw bytes; a missing file gives an empty string.
  std::string read(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Creates parent folders first, so it can also plant a file inside a directory that has a
  // target's name.
  void write(const fs::path& p, std::string_view bytes) const {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Lists bare file names in the identity folder; directory_iterator throws if the folder does not
  // exist.
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) out.insert(e.path().filename().string());
    return out;
  }

  fs::path root_, persist_;
};

TEST_F(StoreTest, DefaultRecordIsWrittenByteExactly) {
  IdentityStore store(persist_.string());
  ASSERT_TRUE(store.save_meta(IdentityMeta{}));
  EXPECT_EQ(read(folder() / "meta.json"), kDefaultText);
}

TEST_F(StoreTest, FullRecordRoundTripsWithEscapedTexts) {
  IdentityMeta m;
  m.schema_version = 1;
  m.serial = "a\"b\\c\n\x01\xC3\xA9";
  // Extreme values of each integer type check that the full range is written and read back without
  // overflow.
  m.expires_at_unix_ms = std::numeric_limits<int64_t>::min();
  m.ca_generation = 1;
  m.last_attempt_unix_ms = 1'700'000'000'000;
  m.last_recovery_unix_ms = -5;
  m.last_recovery_success_unix_ms = std::numeric_limits<int64_t>::max();
  m.consecutive_failures = std::numeric_limits<uint32_t>::max();
  m.floor_jitter_ms = std::numeric_limits<uint64_t>::max();
  m.server_rejected = true;
  m.keystore_wedged = true;
  m.last_good_ip = "2001:db8::1";
  m.last_good_ip_unix_ms = 42;
  const std::string text = encode_meta(m);
  EXPECT_EQ(text,
            R"({"schema_version":1,"serial":"a\"b\\c\n\u0001)"
            "\xC3\xA9"
            R"(","expires_at_unix_ms":-9223372036854775808,"ca_generation":1,"last_attempt_unix_ms":1700000000000,)"
            R"("last_recovery_unix_ms":-5,"last_recovery_success_unix_ms":9223372036854775807,)"
            R"("consecutive_failures":4294967295,"floor_jitter_ms":18446744073709551615,"server_rejected":true,)"
            R"("keystore_wedged":true,"last_good_ip":"2001:db8::1","last_good_ip_unix_ms":42})");
  // Round-trip needs IdentityMeta equality over every field.
  EXPECT_EQ(decode_meta(text), m);

  // schema_version is always written as 1, whatever the record held.
  IdentityMeta v7;
  v7.schema_version = 7;
  EXPECT_EQ(encode_meta(v7), kDefaultText);
}

TEST_F(StoreTest, StrictReading) {
  // Builds a default record with one field changed by the given lambda.
  auto with = [](auto set) {
    IdentityMeta m;
    set(m);
    return m;
  };
  const IdentityMeta def;
  struct Case {
    std::string text;
    IdentityMeta want;
  };
  // Any fault anywhere gives the whole default record, never a partial one: duplicate keys (even
  // unknown ones), wrong types, 1.0 for an integer, out-of-range numbers, bytes that are not
  // UTF-8, trailing or missing text, and a top level that is not an object. Unknown keys and their
  // nested values are skipped, keys inside nested values do not count, and schema_version 7 is
  // read as-is.
  const Case cases[] = {
      {R"({"consecutive_failures":3})", with([](auto& m) { m.consecutive_failures = 3; })},
      {R"({"consecutive_failures":-1})", def},
      {R"({"foo":1,"consecutive_failures":3})", with([](auto& m) { m.consecutive_failures = 3; })},
      {R"({"foo":{"serial":[null,{"a":1.5}]},"serial":"x"})", with([](auto& m) { m.serial = "x"; })},
      {R"({"serial":"a","foo":{"serial":"b"}})", with([](auto& m) { m.serial = "a"; })},
      {R"({"schema_version":7})", with([](auto& m) { m.schema_version = 7; })},
      {R"({"serial":"a","serial":"a"})", def},
      {R"({"foo":1,"foo":2,"serial":"x"})", def},
      {R"({"serial":null})", def},
      {R"({"serial":["x"]})", def},
      {R"({"serial":{}})", def},
      {R"({"serial":7})", def},
      {R"({"server_rejected":1})", def},
      {R"({"server_rejected":"true"})", def},
      {R"({"consecutive_failures":"3"})", def},
      {R"({"ca_generation":1.0})", def},
      {R"({"consecutive_failures":4294967295})",
       with([](auto& m) { m.consecutive_failures = std::numeric_limits<uint32_t>::max(); })},
      {R"({"consecutive_failures":4294967296})", def},
      {R"({"expires_at_unix_ms":-9223372036854775808})",
       with([](auto& m) { m.expires_at_unix_ms = std::numeric_limits<int64_t>::min(); })},
      {R"({"expires_at_unix_ms":9223372036854775808})", def},
      {R"({"expires_at_unix_ms":-9223372036854775809})", def},
      {R"({"floor_jitter_ms":18446744073709551615})",
       with([](auto& m) { m.floor_jitter_ms = std::numeric_limits<uint64_t>::max(); })},
      {R"({"floor_jitter_ms":18446744073709551616})", def},
      {R"({"floor_jitter_ms":-1})", def},
      {"{\"serial\":\"\xFF\"}", def},  // not UTF-8
      {R"({"serial":"x"} {})", def},
      {R"({"serial":"x")", def},
      {"", def},
      {"[]", def},
      {"1", def},
      {"null", def},
  };
  // Streaming the text names the failing case.
  for (const auto& c : cases) EXPECT_EQ(decode_meta(c.text), c.want) << c.text;
}

TEST_F(StoreTest, NoFolderReadsAsEmptyAndTheFirstSaveCreatesIt) {
  IdentityStore store(persist_.string());
  // Loading from a missing folder must neither fail hard nor create it.
  EXPECT_FALSE(store.load_leaf());
  EXPECT_EQ(store.load_meta(), IdentityMeta{});
  EXPECT_FALSE(fs::exists(persist_));

  IdentityMeta m;
  m.serial = "abc";
  ASSERT_TRUE(store.save_identity(leaf_fixture(), m));
  EXPECT_EQ(store.load_leaf(), leaf_fixture());
  EXPECT_EQ(store.load_meta().serial, "abc");
  // Exactly the two target files, so no temporary survives a successful save.
  EXPECT_EQ(files(), (std::set<std::string>{"leaf.der", "meta.json"}));
}

TEST_F(StoreTest, EmptyLeafCountsAsNone) {
  IdentityStore store(persist_.string());
  // The empty leaf is still written as a zero-length file, yet load_leaf reports no leaf.
  ASSERT_TRUE(store.save_identity(Bytes{}, IdentityMeta{}));
  EXPECT_TRUE(fs::exists(folder() / "leaf.der"));
  EXPECT_FALSE(store.load_leaf());
}

TEST_F(StoreTest, LoadMetaFillsExpiryAndSerialFromTheLeaf) {
  IdentityStore store(persist_.string());
  // String copy of the DER so write() can plant it as leaf.der.
  const std::string fixture_bytes(reinterpret_cast<const char*>(leaf_fixture().data()), leaf_fixture().size());
  struct Case {
    const char* what;
    std::optional<std::string> meta;  // meta.json, when present
    std::string leaf;
    std::string want_serial;
    int64_t want_expiry;
  };
  // With a missing or unreadable record, serial and expiry come from the leaf, "8f12" being the
  // serial bytes in hex without the leading 00. Across these cases the leaf is used only when the
  // expiry is zero: then a stored serial is kept, and with a non-zero expiry an empty serial stays
  // empty. An unparseable or empty leaf adds nothing.
  const Case cases[] = {
      {"no meta", std::nullopt, fixture_bytes, "8f12", kLeafNotAfter},
      {"unreadable meta", R"({"serial":"a","serial":"b"})", fixture_bytes, "8f12", kLeafNotAfter},
      {"serial kept", R"({"serial":"srv-7"})", fixture_bytes, "srv-7", kLeafNotAfter},
      {"expiry kept", R"({"expires_at_unix_ms":5})", fixture_bytes, "", 5},
      {"leaf unparseable", R"({"serial":"s"})", "garbage", "s", 0},
      {"empty leaf", std::nullopt, "", "", 0},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder; remove_all does not fail when it is already missing.
    fs::remove_all(folder());
    write(folder() / "leaf.der", c.leaf);
    if (c.meta) write(folder() / "meta.json", *c.meta);
    const IdentityMeta got = store.load_meta();
    EXPECT_EQ(got.serial, c.want_serial) << c.what;
    EXPECT_EQ(got.expires_at_unix_ms, c.want_expiry) << c.what;
    // Not written back.
    EXPECT_EQ(fs::exists(folder() / "meta.json"), c.meta.has_value()) << c.what;
    if (c.meta) {
  // The record on disk is byte-for-byte unchanged by the load.
  EXPECT_EQ(read(folder() / "meta.json"), *c.meta) << c.what;
    }
  }
}

TEST_F(StoreTest, RemoveForgetsBothFilesAndToleratesMissingOnes) {
  IdentityStore store(persist_.string());
  // Success is expected when nothing exists to remove.
  EXPECT_TRUE(store.remove());  // no folder at all
  fs::create_directories(folder());
  EXPECT_TRUE(store.remove());  // empty folder
  ASSERT_TRUE(store.save_identity(leaf_fixture(), IdentityMeta{}));
  EXPECT_TRUE(store.remove());
  EXPECT_TRUE(files().empty());

  // A leaf that cannot be removed stops the removal before the record.
  ASSERT_TRUE(store.save_meta(IdentityMeta{}));
  // A directory with a child in the leaf's place cannot be removed as a file, and the error text
  // names it.
  write(folder() / "leaf.der" / "inner", "x");
  const auto r = store.remove();
  EXPECT_FALSE(r);
  EXPECT_NE(r.error().find("leaf.der"), std::string::npos) << r.error();
  EXPECT_TRUE(fs::exists(folder() / "meta.json"));
}

TEST_F(StoreTest, ReplacesFilesWholeAndLeavesNoTemporaries) {
  IdentityStore store(persist_.string());
  IdentityMeta m;
  for (int i = 0; i < 3; ++i) {
    m.consecutive_failures = static_cast<uint32_t>(i);
    // Leaves of 10, 11 and 12 bytes, each filled with i; the last save must win whole.
    ASSERT_TRUE(store.save_identity(Bytes(10 + i, static_cast<uint8_t>(i)), m));
  }
  EXPECT_EQ(store.load_leaf(), Bytes(12, 2));
  EXPECT_EQ(store.load_meta().consecutive_failures, 2u);
  EXPECT_EQ(files(), (std::set<std::string>{"leaf.der", "meta.json"}));

  // An empty folder in the target's place is cleared and the write goes through.
  fs::remove(folder() / "meta.json");
  // An empty directory sits where the record goes.
  fs::create_directory(folder() / "meta.json");
  ASSERT_TRUE(store.save_meta(m));
  EXPECT_EQ(store.load_meta().consecutive_failures, 2u);

  // A folder that cannot be cleared fails the write; the temporary file goes too.
  fs::remove(folder() / "meta.json");
  // A non-empty directory cannot be cleared, so this save must fail.
  write(folder() / "meta.json" / "inner", "x");
  EXPECT_FALSE(store.save_meta(m));
  EXPECT_EQ(files(), (std::set<std::string>{"leaf.der", "meta.json"}));
}

TEST_F(StoreTest, TemporariesOfWritersThatDiedAreRemovedAndNothingElse) {
  // A process id that no longer runs: a child that has exited and been reaped.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string dead = std::to_string(child), alive = std::to_string(::getpid());
  IdentityStore store(persist_.string());
  ASSERT_TRUE(store.save_identity(Bytes(10, 1), IdentityMeta{}));
  struct Row {
    std::string name;
    bool old;
    bool kept;
  };
  // Temporaries are named "<target>.<pid>.<counter>.tmp". Per these rows, one is removed only when
  // its target is a store file, its pid is not running, its counter is numeric, the name ends
  // exactly in ".tmp", and it is old.
  const std::vector<Row> rows = {
      {"meta.json." + dead + ".0.tmp", true, false},
      {"leaf.der." + dead + ".17.tmp", true, false},
      {"meta.json." + dead + ".1.tmp", false, true},  // perhaps a writer of another pid namespace
      {"meta.json." + alive + ".5.tmp", true, true},  // its writer still runs
      {"notes." + dead + ".0.tmp", true, true},       // no name this store writes
      {"meta.json." + dead + ".x.tmp", true, true},
      {"meta.json." + dead + ".0.tmp.bak", true, true},
  };
  std::set<std::string> expected = {"leaf.der", "meta.json"};
  for (const Row& row : rows) {
    write(folder() / row.name, "half");
    // Backdated two hours; rows not marked old keep the current time and so count as recent.
    if (row.old) fs::last_write_time(folder() / row.name, fs::file_time_type::clock::now() - std::chrono::hours(2));
    if (row.kept) expected.insert(row.name);
  }
  store.remove_abandoned_temporaries();
  EXPECT_EQ(files(), expected);
  // The real files are untouched by the clean-up.
  EXPECT_EQ(store.load_leaf(), Bytes(10, 1));

  // No folder yet: nothing happens.
  IdentityStore(persist_.string() + "-none").remove_abandoned_temporaries();
  // The clean-up does not create the folder.
  EXPECT_FALSE(fs::exists(persist_.string() + "-none"));
}

TEST_F(StoreTest, FailedWriteKeepsTheOldFiles) {
  IdentityStore store(persist_.string());
  IdentityMeta old;
  old.serial = "old";
  ASSERT_TRUE(store.save_identity(Bytes(100, 1), old));

  // The file-size limit makes the leaf's write fail half-way, as a full disk would.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // With SIGXFSZ ignored, passing the limit makes the write return an error instead of killing the
  // test process.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // 1000 bytes: the 100-byte old leaf fits, the 4000-byte new one cannot.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  IdentityMeta fresh;
  fresh.serial = "new";
  const auto r = store.save_identity(Bytes(4000, 2), fresh);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  EXPECT_FALSE(r);
  EXPECT_EQ(store.load_leaf(), Bytes(100, 1));
  EXPECT_EQ(store.load_meta().serial, "old");  // the record is not written after a failed leaf
  // No temporary is left behind by the failed write.
  EXPECT_EQ(files(), (std::set<std::string>{"leaf.der", "meta.json"}));
}

TEST_F(StoreTest, ConcurrentWritersNeverShowAReaderHalfAFile) {
  IdentityStore store(persist_.string());
  IdentityMeta first;
  first.serial = "start";
  ASSERT_TRUE(store.save_meta(first));
  // Writers count down on exit; the reader loops until all have finished, reading at least once.
  std::atomic<int> writers_left{4};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      IdentityMeta m;
      for (int i = 0; i < 20; ++i) {
        // About 200 extra bytes make each record larger, so a torn file has more chance of being
        // caught.
        m.serial = "w" + std::to_string(w) + "-" + std::to_string(i) + std::string(200, 'x');
        if (!store.save_meta(m)) ++failures;
      }
      --writers_left;
    });
  }
  int reads = 0, torn = 0;
  while (writers_left.load() > 0 || reads == 0) {
    // No leaf is stored, so a half-written record decodes to the default and shows as an empty
    // serial.
    if (store.load_meta().serial.empty()) ++torn;
    ++reads;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  // Only the record: no leaf was ever saved and no temporary of any writer remains.
  EXPECT_EQ(files(), (std::set<std::string>{"meta.json"}));
}

}  // namespace
}  // namespace norvale::identity::store
