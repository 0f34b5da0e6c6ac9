// Leaks of the desktop's libraries that the front end's tests cannot free: fontconfig keeps a
// cache for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
