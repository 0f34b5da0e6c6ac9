/*
 * Creates a uniquely named directory with mkdtemp and removes its whole tree on destruction.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace norvale::testing {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "norvale-test-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace norvale::testing
