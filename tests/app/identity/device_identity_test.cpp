/*
 * Tests how DeviceIdentity picks the device id. A trimmed platform UUID wins, and no files are
 * touched. Otherwise the trimmed content of the home folder's device_id file is used, then that of
 * the shared fallback folder. When neither exists, a new uppercase UUID is made and saved. The
 * shared folder is created owner-only and is ignored when it is a symlink or owned by another
 * user. A separate enrollment id lives in the preferences suite. The fixture builds each identity
 * under a temporary root, with an injectable UUID source.
 */
#include "identity/device_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness/temp_dir.h"
#include "v2_constants.h"

namespace norvale::app::identity {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// For example, "12345678-90AB-CDEF-1234-567890ABCDEF" passes: 36 characters, dashes at 8, 13, 18
// and 23, and uppercase hex everywhere else. Lower-case hex fails.
bool isUpperUuid(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The cast to unsigned char keeps std::isdigit defined for bytes above 0x7F.
    if (dash ? id[i] != '-' : !(std::isdigit(static_cast<unsigned char>(id[i])) || (id[i] >= 'A' && id[i] <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DeviceIdentityTest : public ::testing::Test {
 protected:
  DeviceIdentity make(std::optional<std::string> uuid = std::nullopt) {
    // The lambda captures the UUID by value and returns it on every call; the default of nullopt
    // means the platform has no UUID.
    return DeviceIdentity(env, preferences, [uuid] { return uuid; });
  }
  void writeFile(const fs::path& folder, const std::string& text) {
    fs::create_directories(folder);
    std::ofstream(folder / "device_id") << text;
  }
  platform::Preferences suite() { return preferences.open(V2Constants::appGroupIdentifier); }

  TempDir dir;
  platform::AppEnvironment env = platform::AppEnvironment::under_root(dir.path(), "group");
  platform::MemoryPreferencesStore preferences;
  // The members above are declared, and so built, first, because make() reads env and preferences.
  DeviceIdentity identity = make();
};

TEST_F(DeviceIdentityTest, APlatformUUIDIsTheIdAndNoFileIsReadOrWritten) {
  writeFile(identity.homeFolder(), "FROM-A-FILE");
  // The leading space and trailing newline are trimmed off the platform UUID.
  EXPECT_EQ(make(" 12345678-90AB-CDEF-1234-567890ABCDEF\n").getDeviceId(), "12345678-90AB-CDEF-1234-567890ABCDEF");
  EXPECT_EQ(slurp(identity.homeFolder() / "device_id"), "FROM-A-FILE");
  // Using the platform UUID never creates the shared fallback folder.
  EXPECT_FALSE(fs::exists(identity.sharedFallbackFolder()));
  // A UUID that trims to nothing counts as none.
  EXPECT_EQ(make(" \n").getDeviceId(), "FROM-A-FILE");
}

TEST_F(DeviceIdentityTest, TheFilesAreTriedInOrderAndTrimmed) {
  struct Row {
    const char* what;
    std::optional<std::string> home, shared;
    std::optional<std::string> expected;  // none: a new id
  };
  const Row rows[] = {
      {"the home file, trimmed", "  HOME-ID \n", "SHARED-ID", "HOME-ID"},
      {"an empty home file falls through", "", "\tSHARED-ID\n", "SHARED-ID"},
      {"white space only in both", " \n", "\n", std::nullopt},
      {"only the shared file", std::nullopt, "SHARED-ID", "SHARED-ID"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Both folders are cleared on each row, so a file left by an earlier row or a saved new id
    // cannot leak into the next.
    fs::remove_all(identity.homeFolder());
    fs::remove_all(identity.sharedFallbackFolder());
    if (row.home) writeFile(identity.homeFolder(), *row.home);
    if (row.shared) {
      fs::create_directories(identity.sharedFallbackFolder().parent_path());
      // The shared folder is made owner-only, the mode the code itself creates it with.
      ASSERT_EQ(::mkdir(identity.sharedFallbackFolder().c_str(), 0700), 0);
      writeFile(identity.sharedFallbackFolder(), *row.shared);
    }
    const std::string id = identity.getDeviceId();
    if (row.expected) {
      EXPECT_EQ(id, *row.expected);
    } else {
      // A generated id can only be checked for its form.
      EXPECT_TRUE(isUpperUuid(id)) << id;
    }
  }
}

TEST_F(DeviceIdentityTest, WithoutSourcesANewIdIsSavedAndReturnedAgain) {
  const std::string first = identity.getDeviceId();
  EXPECT_TRUE(isUpperUuid(first)) << first;
  // The new id is saved to the home folder's file and is found there on the next call.
  EXPECT_EQ(slurp(identity.homeFolder() / "device_id"), first);
  EXPECT_EQ(identity.getDeviceId(), first);
}

TEST_F(DeviceIdentityTest, TheSharedFolderIsCreatedOwnerOnlyWhenTheHomeFolderCannotBeWritten) {
  fs::create_directories(identity.homeFolder().parent_path());
  // A regular file at the home folder's path makes that folder unwritable, so the shared folder
  // has to be used.
  std::ofstream(identity.homeFolder()) << "a file where the folder should be";
  const std::string first = identity.getDeviceId();
  struct stat st {};
  // lstat reports the folder itself rather than a link target.
  ASSERT_EQ(::lstat(identity.sharedFallbackFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(slurp(identity.sharedFallbackFolder() / "device_id"), first);
  EXPECT_EQ(identity.getDeviceId(), first);
}

TEST_F(DeviceIdentityTest, ASharedFolderThatIsASymlinkOrAnotherUsersIsNeitherReadNorWritten) {
  fs::create_directories(identity.homeFolder().parent_path());
  std::ofstream(identity.homeFolder()) << "not a folder";  // only the shared folder is left
  const fs::path planted = dir / "planted";
  writeFile(planted, "PLANTED-ID");
  fs::create_directories(identity.sharedFallbackFolder().parent_path());

  fs::create_directory_symlink(planted, identity.sharedFallbackFolder());
  const std::string viaLink = identity.getDeviceId();
  EXPECT_NE(viaLink, "PLANTED-ID");
  // The planted id is neither returned nor overwritten through the link.
  EXPECT_EQ(slurp(planted / "device_id"), "PLANTED-ID");
  EXPECT_NE(identity.getDeviceId(), viaLink);  // nothing could be stored

  // The rest runs only as root, because chown to another owner needs it.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  fs::remove(identity.sharedFallbackFolder());
  writeFile(identity.sharedFallbackFolder(), "PLANTED-ID");
  ASSERT_EQ(::chown(identity.sharedFallbackFolder().c_str(), 4242, 4242), 0);
  const std::string foreign = identity.getDeviceId();
  EXPECT_NE(foreign, "PLANTED-ID");
  // A folder with another owner is neither read nor written: the planted file keeps its text.
  EXPECT_EQ(slurp(identity.sharedFallbackFolder() / "device_id"), "PLANTED-ID");
}

TEST_F(DeviceIdentityTest, TheEnrollmentIdLivesInTheSuite) {
  // With nothing stored, the stored enrollment id is the empty string, and reading it does not
  // create the preference key.
  EXPECT_EQ(identity.storedEnrollmentDeviceId(), "");
  EXPECT_FALSE(suite().object("deviceId"));

  // A stored empty string counts as no id, so a UUID is made, stored and then returned on each
  // later call.
  suite().set("deviceId", "");
  const std::string made = identity.enrollmentDeviceId();
  EXPECT_TRUE(isUpperUuid(made)) << made;
  EXPECT_EQ(suite().string("deviceId"), made);
  EXPECT_EQ(identity.enrollmentDeviceId(), made);
  EXPECT_EQ(identity.storedEnrollmentDeviceId(), made);

  // With the suite unavailable, nothing can be stored: each call makes a different id, and the
  // stored one reads as empty.
  preferences.set_unavailable(V2Constants::appGroupIdentifier, true);
  const std::string a = identity.enrollmentDeviceId();
  EXPECT_NE(a, identity.enrollmentDeviceId());
  EXPECT_NE(a, made);
  EXPECT_EQ(identity.storedEnrollmentDeviceId(), "");
}

}  // namespace
}  // namespace norvale::app::identity
