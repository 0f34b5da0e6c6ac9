#include <stdlib.h>

#include "harness/temp_dir.h"

// Leaks of the desktop's libraries that the front end's tests cannot free: fontconfig keeps a
// cache for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

// Qt makes a runtime folder under /tmp when the session names none, and may use the person's own
// otherwise: the tests' Qt gets a private one (0700, as a session's is), set before main() while
// no other thread reads the environment.
struct PrivateRuntimeFolder {
  norvale::app::testing::TempDir dir;
  PrivateRuntimeFolder() { setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1); }
} const runtimeFolder;

}  // namespace
