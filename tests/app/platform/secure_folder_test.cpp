/*
 * Checks that opening a SecureFolder deletes leftover temporary files from writes that never
 * finished, and nothing else. A first open writes a.item. The test then plants names of the form
 * ".<name>.tmp.<number>.<number>", near-miss names and a symlink. A second open must leave exactly
 * the near misses, the symlink and the earlier data.
 */
#include "platform/secure_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "harness/temp_dir.h"

namespace norvale::app::platform {
namespace {

namespace fs = std::filesystem;

TEST(SecureFolderTest, OpeningRemovesTheTemporaryFilesOfWritesThatNeverFinished) {
  testing::TempDir dir;
  const SecureFolder folder(dir / "items");
  ASSERT_TRUE(folder.open(true).session->write("a.item", "kept"));
  const std::set<std::string> left = {
      ".a.item.tmp.4242.0",   // a writer killed before its rename
      ".b.item.tmp.1.17",
  };
  const std::set<std::string> kept = {
      "a.item",
      ".lock",
      ".a.item.tmp.4242",     // not a name the writer makes
      ".a.item.tmp.x.0",
      "a.item.tmp.4242.0",
      "..item.tmp.1.0",
  };
  for (const std::string& name : left) std::ofstream(folder.path() / name) << "half";
  for (const std::string& name : kept) {
    // Only names that do not exist yet are created, so a.item keeps the "kept" that the read at
    // the end expects.
    if (!fs::exists(folder.path() / name)) std::ofstream(folder.path() / name) << "other";
  }
  // The symlink's name matches the temporary-file pattern, yet it must survive because it is not a
  // regular file.
  fs::create_symlink(folder.path() / "a.item", folder.path() / ".c.item.tmp.1.0");  // not a file of ours

  const SecureFolder::Opened opened = folder.open(false);
  ASSERT_TRUE(opened.session);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.path())) names.insert(entry.path().filename().string());
  std::set<std::string> expected = kept;
  expected.insert(".c.item.tmp.1.0");
  EXPECT_EQ(names, expected);
  EXPECT_EQ(opened.session->read("a.item"), "kept");
}

}  // namespace
}  // namespace norvale::app::platform
