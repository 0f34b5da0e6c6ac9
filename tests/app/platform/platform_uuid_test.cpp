#include "platform/platform_uuid.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "harness/temp_dir.h"

namespace norvale::app::platform {
namespace {

namespace fs = std::filesystem;

void put(const AppEnvironment& env, const char* path, const std::string& text, fs::perms mode) {
  fs::create_directories(env.system_path(path).parent_path());
  std::ofstream(env.system_path(path)) << text;
  fs::permissions(env.system_path(path), mode);
}

TEST(PlatformUuidTest, AnIdDerivedFromTheMachineIdAndNothingElse) {
  struct Row {
    const char* what;
    std::optional<std::string> product, machine;
    bool derived;  // a version-4 UUID that is not the machine id, the same for every row
  };
  const std::string machineId = "0123456789abcdef0123456789abcdef\n";
  const Row rows[] = {
      // The firmware's UUID is readable by root only: it would give root an id of its own.
      {"a firmware UUID beside the machine id", "4c4c4544-0042-3510-8052-b4c04f4e4b32\n", machineId, true},
      {"the machine id alone", std::nullopt, machineId, true},
      {"a firmware UUID alone", "4c4c4544-0042-3510-8052-b4c04f4e4b32\n", std::nullopt, false},
      {"a machine id that is not 16 bytes", std::nullopt, "0123\n", false},
      {"nothing", std::nullopt, std::nullopt, false},
  };
  std::optional<std::string> derived;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testing::TempDir dir;
    const AppEnvironment env = AppEnvironment::under_root(dir.path(), "group");
    if (row.product) put(env, "/sys/class/dmi/id/product_uuid", *row.product, fs::perms::owner_read);
    if (row.machine) put(env, "/etc/machine-id", *row.machine, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const auto uuid = read_platform_uuid(env);
    if (!row.derived) {
      EXPECT_EQ(uuid, std::nullopt);
      continue;
    }
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid->size(), 36u);
    EXPECT_EQ((*uuid)[14], '4');
    EXPECT_EQ(uuid->find("0123456789"), std::string::npos);
    if (derived) {
      EXPECT_EQ(uuid, derived);  // the same machine gives the same id
    }
    derived = uuid;
  }
}

// A chosen state folder (--state) decides where the application writes, not which machine it
// runs on: a machine id beside its state is not the machine's.
TEST(PlatformUuidTest, UnderAStateFolderTheIdIsTheMachines) {
  testing::TempDir dir;
  const AppEnvironment state = AppEnvironment::production_under(dir.path(), "group");
  put(state, "/etc/machine-id", "0123456789abcdef0123456789abcdef\n", fs::perms::owner_read);
  EXPECT_EQ(read_platform_uuid(state), read_platform_uuid(AppEnvironment::production("group")));
}

// What another user computes on the same machine, in a child that changed to "nobody"; none when
// the user cannot be changed here.
std::optional<std::string> idAsNobody(const AppEnvironment& env) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::geteuid() != 65534) ::_exit(2);
    const auto uuid = read_platform_uuid(env);
    const std::string text = uuid ? "id " + *uuid : "none";
    const bool written = ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(out[1]);
  std::string text;
  char buffer[128];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

TEST(PlatformUuidTest, RootAndAnotherUserGetTheSameId) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing to another user needs root";
  testing::TempDir dir;
  const AppEnvironment env = AppEnvironment::under_root(dir.path(), "group");
  // As on Linux: the firmware's UUID for root only, the machine id for everyone.
  put(env, "/sys/class/dmi/id/product_uuid", "4c4c4544-0042-3510-8052-b4c04f4e4b32\n", fs::perms::owner_read);
  put(env, "/etc/machine-id", "0123456789abcdef0123456789abcdef\n",
      fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  for (fs::path p = env.system_path("/etc"); p != dir.path().parent_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  }
  const std::optional<std::string> asRoot = read_platform_uuid(env);
  ASSERT_TRUE(asRoot);
  const std::optional<std::string> asNobody = idAsNobody(env);
  if (!asNobody) GTEST_SKIP() << "cannot change to user 65534 here";
  EXPECT_EQ(*asNobody, "id " + *asRoot);
}

}  // namespace
}  // namespace norvale::app::platform
