/*
 * Tests EnrollThrottleStore. Throttle stamps are kept as numbers in a JSON file, and a legacy
 * preference value is used only when the file has no entry for the key. Legacy values count only
 * when they have the right type: a date for the cool-down and a number for the stamps. One value
 * in the file that is not a number discards the whole file. Clearing the cool-down writes zero and
 * drops the legacy value. Paths are checked for a container, no container, and root.
 */
#include "identity/enroll_throttle_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "harness/temp_dir.h"
#include "v2_constants.h"

namespace norvale::app::identity {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// The same key names serve as the preference keys and as the keys in the file's JSON object.
constexpr std::string_view kCooldown = "enrollmentCooldownUntil";
constexpr std::string_view kAttempt = "certRecoveryAttemptAt";
constexpr std::string_view kSuccess = "certRecoverySuccessAt";

class EnrollThrottleStoreTest : public ::testing::Test {
 protected:
  platform::Preferences suite() { return preferences.open(V2Constants::appGroupIdentifier); }
  void writeFile(const std::string& text) { std::ofstream(store.fileURL()) << text; }

  TempDir dir;
  platform::AppEnvironment env = platform::AppEnvironment::under_root(dir.path(), "group");
  platform::MemoryPreferencesStore preferences;
  EnrollThrottleStore store{env, preferences};
  // The legacy date carries half a second, so exact equality also checks that the fraction is
  // kept.
  const platform::Date legacyDate = platform::date_from_unix_seconds(1'738'310'400.5);
};

TEST_F(EnrollThrottleStoreTest, AFileValueMasksTheLegacyPreferenceEvenWhenItIsZero) {
  suite().set(kCooldown, legacyDate);
  suite().set(kAttempt, 1000.0);
  store.write(0, kCooldown);
  store.write(0, kAttempt);
  // A zero cool-down in the file hides the legacy date and reads as no cool-down, while a zero
  // stamp reads as 0.
  EXPECT_EQ(store.storedCooldownUntil(), std::nullopt);
  EXPECT_EQ(store.throttleStamp(kAttempt), 0);

  store.write(1'738'310'460.25, kCooldown);
  EXPECT_EQ(store.storedCooldownUntil(), platform::date_from_unix_seconds(1'738'310'460.25));
  // The file holds both keys, one value each, with the fractional part kept.
  EXPECT_EQ(store.readAll(), (EnrollThrottleStore::Stamps{{"certRecoveryAttemptAt", 0},
                                                                         {"enrollmentCooldownUntil", 1'738'310'460.25}}));
}

TEST_F(EnrollThrottleStoreTest, WithoutAFileTheLegacyValuesCountByTheirType) {
  suite().set(kCooldown, legacyDate);
  suite().set(kAttempt, 1'738'000'000.0);
  // The integer stamp counts as well, converted to a double.
  suite().set(kSuccess, int64_t{1'737'000'000});
  EXPECT_EQ(store.storedCooldownUntil(), legacyDate);
  EXPECT_EQ(store.throttleStamp(kAttempt), 1'738'000'000.0);
  EXPECT_EQ(store.throttleStamp(kSuccess), 1'737'000'000.0);

  // A cool-down stored as a number is no date, a stamp stored as a date no number.
  suite().set(kCooldown, 1'738'310'400.0);
  suite().set(kAttempt, legacyDate);
  EXPECT_EQ(store.storedCooldownUntil(), std::nullopt);
  EXPECT_EQ(store.throttleStamp(kAttempt), 0);

  preferences.set_unavailable(V2Constants::appGroupIdentifier, true);
  // An unavailable suite means no legacy value, so the stamp reads 0.
  EXPECT_EQ(store.throttleStamp(kSuccess), 0);
}

TEST_F(EnrollThrottleStoreTest, OneValueThatIsNoNumberEmptiesTheFileAndTheNextWriteStartsAfresh) {
  suite().set(kSuccess, 5.0);
  // Each text is rejected as a whole: the first has a valid 7 beside a string, the second a
  // boolean, the third an array, the fourth broken JSON, and the fifth is empty. In every case the
  // legacy 5.0 is used.
  for (const char* text : {R"({"certRecoverySuccessAt": 7, "enrollmentCooldownUntil": "soon"})",
                           R"({"certRecoverySuccessAt": true})", "[1, 2]", "{not json", ""}) {
    SCOPED_TRACE(text);
    writeFile(text);
    EXPECT_TRUE(store.readAll().empty());
    EXPECT_EQ(store.throttleStamp(kSuccess), 5.0);
  }
  writeFile(R"({"certRecoverySuccessAt": 7, "enrollmentCooldownUntil": "soon"})");
  store.write(42, kAttempt);
  // After a rejected file, the write keeps only its own key, so the 7 is gone and the success
  // stamp still comes from the legacy value.
  EXPECT_EQ(store.readAll(), (EnrollThrottleStore::Stamps{{"certRecoveryAttemptAt", 42}}));
  EXPECT_EQ(store.throttleStamp(kSuccess), 5.0);

  // A value JSON cannot hold is not written at all.
  store.write(std::numeric_limits<double>::infinity(), kSuccess);
  // An infinite value leaves its key out of the file.
  EXPECT_EQ(store.readAll().count("certRecoverySuccessAt"), 0u);
}

TEST_F(EnrollThrottleStoreTest, ClearingTheCooldownWritesZeroAndDropsTheLegacyValue) {
  suite().set(kCooldown, legacyDate);
  store.clearCooldown();
  // The cleared cool-down is stored as an explicit 0 rather than removed, which keeps any legacy
  // value masked.
  EXPECT_EQ(store.readAll().at("enrollmentCooldownUntil"), 0);
  EXPECT_FALSE(suite().object(kCooldown));
  EXPECT_EQ(store.storedCooldownUntil(), std::nullopt);
}

TEST_F(EnrollThrottleStoreTest, TheFileLivesInTheContainerElseTheUsersOrRootsFolder) {
  EXPECT_EQ(store.fileURL(), *env.group_container / "v2core/enroll-throttle.json");
  // Only a write makes the folder: a read after the uninstall removed it leaves it unmade.
  EXPECT_EQ(store.throttleStamp(kAttempt), 0);
  // Reading when the folder is absent does not create it.
  EXPECT_FALSE(fs::exists(*env.group_container / "v2core"));
  store.write(1, kAttempt);
  EXPECT_TRUE(fs::is_directory(*env.group_container / "v2core"));

  platform::AppEnvironment noContainer = env;
  noContainer.group_container.reset();
  // Without a group container, the file goes under the user's application support folder.
  EXPECT_EQ(EnrollThrottleStore(noContainer, preferences).fileURL(),
            env.application_support / "Norvale/v2core/enroll-throttle.json");

  noContainer.is_root = true;
  EnrollThrottleStore rootStore(noContainer, preferences);
  rootStore.write(3, kAttempt);
  // For root without a container, the file goes under the system root's root home folder, and a
  // value written there reads back.
  const fs::path expected = env.system_root / "root/.local/share/NorvaleV2/v2core/enroll-throttle.json";
  EXPECT_EQ(rootStore.fileURL(), expected);
  EXPECT_TRUE(fs::exists(expected));
  EXPECT_EQ(rootStore.throttleStamp(kAttempt), 3);
}

}  // namespace
}  // namespace norvale::app::identity
