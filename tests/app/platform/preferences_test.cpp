/*
 * Tests the preferences layer through the PreferencesStore interface. The shared cases run twice
 * through a parameterised fixture, once against MemoryPreferencesStore and once against
 * FilePreferencesStore, and the file-only cases follow. Each case opens a Preferences handle for a
 * domain, writes or reads typed values, and opens the domain again to see what the store kept.
 * Every test gets a fresh temporary folder and store, so tests share no state. The file cases also
 * look at the JSON file on disk, the `.corrupt` copy kept beside it, the report callback, and a
 * helper process that reads and writes the same folder.
 */
#include "platform/preferences.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "harness/temp_dir.h"
#include "platform/process_runner.h"

namespace norvale::app::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The domain opened by the cases below; other domain names are used only to show that values and
// defaults stay per domain.
constexpr std::string_view kSuite = "K7Q2XV9LMP.com.norvale.Norvale";

// A timestamp with a nanosecond part, so a round trip that dropped precision below the second or
// the microsecond would fail the equality checks.
const Date kStamp = Date(std::chrono::sys_days(std::chrono::year(2025) / 1 / 31)) + 8h + 5min + 123456789ns;

// Built fresh on each call, so the value compared after reopening does not share storage with the
// one that was stored.
PrefValue regionCache() {
  return PrefArray{PrefDict{{"id", "us-east-1"}, {"name", "US East"}}, PrefDict{{"id", "eu-west-1"}, {"name", "EU"}}};
}

// Reads a whole file as text, to check the raw bytes the file store wrote or kept aside.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

enum class Kind { memory, file };

class PreferencesTest : public ::testing::TestWithParam<Kind> {
 protected:
  // The test parameter picks the store, so each TEST_P body runs once against each implementation.
  std::unique_ptr<PreferencesStore> makeStore() {
    if (GetParam() == Kind::memory) return std::make_unique<MemoryPreferencesStore>();
    return std::make_unique<FilePreferencesStore>(dir / "prefs");
  }
  TempDir dir;
  // Declared after `dir`, so it is built once the temporary folder exists and destroyed before the
  // folder goes.
  std::unique_ptr<PreferencesStore> store = makeStore();
};

TEST_P(PreferencesTest, ValuesKeepTheirTypeAndABoolIsNoNumberAndADateNoDouble) {
  {
    // Written through a handle in an inner scope, so that handle is gone before the reopen below
    // and the reads come from the store.
    Preferences p = store->open(kSuite);
    ASSERT_TRUE(p.available());
    p.set("flag", true);
    p.set("count", 3);
    p.set("ratio", 2.75);
    p.set("stamp", kStamp);
    // A millisecond count held as a double with no fraction, so integer() reads it back exactly as
    // 1738310709123 (see the table).
    p.set("ms", 1.738310709123e12);
    p.set("name", "us-east-1");
    p.set("vpnRegionsCache", regionCache());
    p.set("nested", PrefDict{{"inner", PrefDict{{"on", false}}}});
  }
  Preferences p = store->open(kSuite);
  EXPECT_EQ(p.object("vpnRegionsCache"), regionCache());
  EXPECT_EQ(p.dictionary("nested"), (PrefDict{{"inner", PrefDict{{"on", false}}}}));

  struct Row {
    std::string_view key;
    std::optional<bool> boolean;
    std::optional<int64_t> integer;
    std::optional<double> number;
    std::optional<std::string> string;
    std::optional<Date> date;
  };
  // Each row holds what each typed getter must return, and an empty optional means that getter
  // refuses the value. An int widens to a double (3 reads as 3.0) and a double reads as an integer
  // without its fraction (2.75 reads as 2), but a bool, a Date and a string answer only their own
  // getter.
  const Row rows[] = {
      {"flag", true, {}, {}, {}, {}},
      {"count", {}, 3, 3.0, {}, {}},
      {"ratio", {}, 2, 2.75, {}, {}},
      {"stamp", {}, {}, {}, {}, kStamp},
      {"ms", {}, 1738310709123, 1.738310709123e12, {}, {}},
      {"name", {}, {}, {}, "us-east-1", {}},
      {"missing", {}, {}, {}, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.key));
    EXPECT_EQ(p.boolean(row.key), row.boolean);
    EXPECT_EQ(p.integer(row.key), row.integer);
    EXPECT_EQ(p.number(row.key), row.number);
    EXPECT_EQ(p.string(row.key), row.string);
    EXPECT_EQ(p.date(row.key), row.date);
  }
  EXPECT_FALSE(p.flag("count"));  // a number never reads as a Bool

  // Removal goes through to the store: a fresh open no longer sees the key, and remove_domain then
  // drops the rest of the domain.
  p.remove("flag");
  EXPECT_FALSE(store->open(kSuite).object("flag"));
  store->remove_domain(kSuite);
  EXPECT_FALSE(store->open(kSuite).object("count"));
}

TEST_P(PreferencesTest, RegisteredDefaultsAnswerAbsentKeysAcrossOpensButAreNeverStored) {
  // Registered through one throwaway handle, yet kept per domain by the store, so every later open
  // of the same domain answers with them.
  store->open(kSuite).register_defaults({{"v2.protectionIntent", true}, {"vpnRegion", "us-east-1"}});
  EXPECT_TRUE(store->open(kSuite).flag("v2.protectionIntent"));  // a new open still sees them
  EXPECT_FALSE(store->open("com.norvale.Norvale").object("vpnRegion"));  // per domain

  // A stored value hides the default, and removing it brings the default back, which shows that
  // the set never overwrote the default.
  store->open(kSuite).set("v2.protectionIntent", false);
  EXPECT_EQ(store->open(kSuite).boolean("v2.protectionIntent"), false);
  store->open(kSuite).remove("v2.protectionIntent");
  EXPECT_EQ(store->open(kSuite).boolean("v2.protectionIntent"), true);

  // Only the file store has a next run: a new store over the same folder sees no default, so
  // defaults live in memory only.
  if (GetParam() == Kind::file) {
    FilePreferencesStore again(dir / "prefs");  // the next run of the program
    EXPECT_FALSE(again.open(kSuite).object("vpnRegion"));
  }
}

TEST_P(PreferencesTest, ADomainThatCannotBeOpenedReadsNothingAndSkipsWrites) {
  store->open(kSuite).register_defaults({{"v2.protectionIntent", true}});
  store->open(kSuite).set("vpnRegion", "eu-west-1");
  // Marks just this domain as one that cannot be opened, reaching the unavailable path without a
  // broken folder.
  store->set_unavailable(kSuite, true);
  Preferences p = store->open(kSuite);
  EXPECT_FALSE(p.available());
  EXPECT_FALSE(p.flag("v2.protectionIntent"));  // not even the registered default
  EXPECT_FALSE(p.object("vpnRegion"));
  // These writes, the removal and the registration go to an unavailable handle and must change
  // nothing; the checks after it is made available again prove it.
  p.set("vpnRegion", "ap-south-1");
  p.set("isProtected", true);
  p.remove("vpnRegion");
  p.register_defaults({{"hasShownOnboarding", true}});
  EXPECT_TRUE(store->open("com.norvale.Norvale").available());  // other domains are unaffected

  store->set_unavailable(kSuite, false);
  Preferences back = store->open(kSuite);
  EXPECT_EQ(back.string("vpnRegion"), "eu-west-1");
  EXPECT_FALSE(back.object("isProtected"));
  EXPECT_FALSE(back.object("hasShownOnboarding"));
  // A name that would climb out of the store's folder, and an empty name, are both refused as
  // unavailable.
  EXPECT_FALSE(store->open("../escape").available());
  EXPECT_FALSE(store->open("").available());
}

// The name generator gives the two instantiations readable suffixes instead of parameter indexes.
INSTANTIATE_TEST_SUITE_P(Stores, PreferencesTest, ::testing::Values(Kind::memory, Kind::file),
                         [](const auto& info) { return info.param == Kind::memory ? "Memory" : "File"; });

TEST(FilePreferencesTest, AFolderThatCannotBeCreatedMakesTheDomainUnavailable) {
  TempDir dir;
  // A regular file stands where the store's parent folder must go, so the folder cannot be created
  // and open reports the domain unavailable.
  std::ofstream(dir / "not-a-folder") << "x";
  FilePreferencesStore store(dir / "not-a-folder" / "prefs");
  EXPECT_FALSE(store.open(kSuite).available());
}

// Only a write makes the folder: a read (a late one after the uninstall removed it, say) does not.
TEST(FilePreferencesTest, OnlyAWriteMakesTheFolder) {
  TempDir dir;
  FilePreferencesStore store(dir / "config" / "prefs");
  // On a folder that does not exist, open reports available and a read answers nothing; neither
  // that read nor remove_domain creates the folder.
  EXPECT_TRUE(store.open(kSuite).available());
  EXPECT_FALSE(store.open(kSuite).flag("flag"));
  store.remove_domain(kSuite);
  EXPECT_FALSE(std::filesystem::exists(dir / "config"));
  store.open(kSuite).set("flag", true);
  EXPECT_TRUE(store.open(kSuite).flag("flag"));
  // file_of gives the path of the domain's file, which the first write created.
  EXPECT_TRUE(std::filesystem::is_regular_file(store.file_of(kSuite)));
}

TEST(FilePreferencesTest, UnreadableEntriesSurviveWritesAndACorruptFileIsMovedAside) {
  TempDir dir;
  FilePreferencesStore store(dir.path());
  const auto file = store.file_of(kSuite);
  // Each value is an object that names its type. "later" has a type this store does not know,
  // "flag" is a valid bool and "bad" is an int holding a string: the good entry must still read.
  std::ofstream(file) << R"({"later": {"uuid": "from a newer version"}, "flag": {"bool": true}, "bad": {"int": "x"}})";
  EXPECT_TRUE(store.open(kSuite).flag("flag"));
  EXPECT_FALSE(store.open(kSuite).object("later"));
  store.open(kSuite).set("count", 1);
  // The rewrite keeps the unknown entry, in compact form, so a value the store cannot read
  // survives another value's write.
  EXPECT_NE(slurp(file).find(R"("later":{"uuid":"from a newer version"})"), std::string::npos);

  // A file that is not JSON reads as empty; the next write replaces it and keeps the old bytes in
  // the file named with `.corrupt` added.
  std::ofstream(file, std::ios::trunc) << "{not json";
  EXPECT_FALSE(store.open(kSuite).object("count"));
  store.open(kSuite).set("count", 2);
  EXPECT_EQ(store.open(kSuite).integer("count"), 2);
  EXPECT_EQ(slurp(std::filesystem::path(file).concat(".corrupt")), "{not json");
  // No temporary file from the write is left behind; an entry is counted as one only by a `.tmp.`
  // part in its name.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
  }
}

// A file the store cannot use is kept aside for a person (only the latest one) and reported in one
// line naming both files; the write that found it goes on. A good file is left as it is.
TEST(FilePreferencesTest, AnUnusableFileIsKeptAsideAndReportedOnce) {
  TempDir dir;
  std::vector<std::string> reports;
  // The second constructor argument receives each report line, so the test can count them and
  // check their text.
  FilePreferencesStore store(dir.path(), [&](const std::string& line) { reports.push_back(line); });
  const auto file = store.file_of(kSuite);
  const auto kept = std::filesystem::path(file).concat(".corrupt");
  // One way to write the domain's file, with the reason the report must give; an empty reason
  // means the file is good.
  struct Case {
    const char* name;
    std::function<void()> write;
    std::string why;  // "" for a good file
  };
  const std::string good = R"({"flag":{"bool":true}})";
  const std::vector<Case> cases = {
      {"not JSON", [&] { std::ofstream(file, std::ios::trunc) << "{not json"; }, "it is not a JSON object"},
      {"too large",
       [&] {
         // A two-byte object grown one byte past 16 << 20 = 16777216 bytes, so the file is refused
         // for its size alone, as the expected reason says.
         std::ofstream(file, std::ios::trunc) << "{}";
         std::filesystem::resize_file(file, (16 << 20) + 1);
       },
       "it is larger than 16777216 bytes"},
      {"good", [&] { std::ofstream(file, std::ios::trunc) << good; }, ""},
  };
  // Each case starts with no kept copy and no reports, so whatever is found belongs to this case
  // alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    std::filesystem::remove(kept);
    c.write();
    // Size taken before the write, so the kept copy is compared with the unusable file and not
    // with the rewritten one.
    const uintmax_t size = std::filesystem::file_size(file);
    store.open(kSuite).set("count", 2);
    EXPECT_EQ(store.open(kSuite).integer("count"), 2);
    if (c.why.empty()) {
      EXPECT_TRUE(reports.empty());
      EXPECT_FALSE(std::filesystem::exists(kept));
      EXPECT_TRUE(store.open(kSuite).flag("flag"));
      continue;
    }
    // The unusable file's values are gone and the key reads as absent; only the good case, which
    // holds flag, reads it.
    EXPECT_FALSE(store.open(kSuite).flag("flag"));
    EXPECT_EQ(reports, std::vector<std::string>{"the preferences file " + file.string() + " cannot be used (" + c.why +
                                                "): kept as " + kept.string() + ", its values back to defaults"});
    ASSERT_TRUE(std::filesystem::exists(kept));
    EXPECT_EQ(std::filesystem::file_size(kept), size);
  }

  // A later unusable file replaces the one kept before.
  std::ofstream(file, std::ios::trunc) << "[1]";
  // A stale kept copy is put in place first, so the check shows that the new unusable file
  // overwrote it.
  std::ofstream(kept, std::ios::trunc) << "{not json";
  store.open(kSuite).set("count", 3);
  EXPECT_EQ(slurp(kept), "[1]");
  EXPECT_EQ(store.open(kSuite).integer("count"), 3);
}

// This process writes and the test helper program reads in a process of its own, then the helper
// writes and this process reads.
TEST(FilePreferencesTest, AnotherProcessSeesWritesAndNoWriteIsLost) {
  TempDir dir;
  FilePreferencesStore store(dir / "prefs");
  store.open(kSuite).set("isProtected", true);
  store.open(kSuite).set("lastHeartbeat", kStamp);
  PosixProcessRunner runner;
  // Runs the test helper with a command and its arguments and returns its standard output; a
  // nonzero exit fails the test and shows the helper's stderr.
  auto helper = [&](std::vector<std::string> args) {
    args.insert(args.begin(), NORVALE_APP_TEST_HELPER);
    const ProcessResult r = runner.run({.argv = args, .deadline = 60s});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.out;
  };
  const std::string root = (dir / "prefs").string();
  // The helper prints a date as nanoseconds since the epoch, so the expected text is built from
  // kStamp's count.
  const std::string stamp_ns =
      std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(kStamp.time_since_epoch()).count());
  EXPECT_EQ(helper({"prefs-get", root, std::string(kSuite), "isProtected"}), "bool:true\n");
  EXPECT_EQ(helper({"prefs-get", root, std::string(kSuite), "lastHeartbeat"}), "date:" + stamp_ns + "\n");
  helper({"prefs-set", root, std::string(kSuite), "lastAppVersion", "2.0.0"});
  EXPECT_EQ(store.open(kSuite).string("lastAppVersion"), "2.0.0");
  EXPECT_EQ(store.open(kSuite).boolean("isProtected"), true);  // the other process kept it
}

}  // namespace
}  // namespace norvale::app::platform
