#include "harness/temp_dir.h"

#include <stdlib.h>

#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace norvale::app::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "norvale-app-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << pattern;
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace norvale::app::testing
