#include "platform/platform_uuid.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "harness/temp_dir.h"

namespace norvale::app::platform {
namespace {

TEST(PlatformUuidTest, TheFirmwareUuidElseAnIdDerivedFromTheMachineId) {
  struct Row {
    const char* what;
    std::optional<std::string> product, machine;
    std::optional<std::string> expected;  // "derived": a version-4 UUID that is not the machine id
  };
  const std::string machineId = "0123456789abcdef0123456789abcdef\n";
  const Row rows[] = {
      {"the firmware's, upper-cased", "4c4c4544-0042-3510-8052-b4c04f4e4b32\n", machineId,
       "4C4C4544-0042-3510-8052-B4C04F4E4B32"},
      {"a placeholder firmware UUID", "00000000-0000-0000-0000-000000000000", machineId, "derived"},
      {"a firmware value that is no UUID", "Not Settable", machineId, "derived"},
      {"the machine id alone", std::nullopt, machineId, "derived"},
      {"a machine id that is not 16 bytes", std::nullopt, "0123\n", std::nullopt},
      {"nothing", std::nullopt, std::nullopt, std::nullopt},
  };
  std::optional<std::string> derived;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testing::TempDir dir;
    const AppEnvironment env = AppEnvironment::under_root(dir.path(), "group");
    const auto put = [&](const char* path, const std::optional<std::string>& text) {
      if (!text) return;
      std::filesystem::create_directories(env.system_path(path).parent_path());
      std::ofstream(env.system_path(path)) << *text;
    };
    put("/sys/class/dmi/id/product_uuid", row.product);
    put("/etc/machine-id", row.machine);
    const auto uuid = read_platform_uuid(env);
    if (row.expected != "derived") {
      EXPECT_EQ(uuid, row.expected);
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

}  // namespace
}  // namespace norvale::app::platform
