// A temporary folder for one test, removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <string>

namespace norvale::app::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// A file's whole text; empty when it cannot be read.
std::string readText(const std::filesystem::path& path);
// The permission bits of a file (of a link itself, not what it points to); a file that cannot be
// looked at fails the test.
unsigned modeOf(const std::filesystem::path& path);

}  // namespace norvale::app::testing
