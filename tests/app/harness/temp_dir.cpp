/*
 * Makes a folder of a unique name per test with mkdtemp and removes it with its contents in the
 * destructor, plus two helpers that read a file's text and its permission bits.
 */
#include "harness/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace norvale::app::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "norvale-app-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the real name; a failure marks the
  // test failed but construction goes on.
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << pattern;
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned modeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type; when lstat
  // fails, st stays zeroed and 0 comes back.
  return st.st_mode & 07777;
}

}  // namespace norvale::app::testing
