// An exclusive, non-blocking advisory lock on a file (flock): held by one open file at a time
// across processes, dropped by the kernel when the holder closes it or exits, also on a crash.
#pragma once

#include <filesystem>
#include <optional>

namespace norvale::app::platform {

class LockedFile {
 public:
  LockedFile(LockedFile&& other) noexcept;
  LockedFile& operator=(LockedFile&& other) noexcept;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  // Unlocks and closes.
  ~LockedFile();

  int fd() const { return fd_; }

  enum class Outcome {
    acquired,
    held_elsewhere,  // another open file holds the lock (the system's "would block")
    unavailable,     // the file cannot be opened, or the lock fails for another reason
  };
  struct Attempt;
  // Opens (creating it with `mode`) and locks; never blocks.
  static Attempt try_lock(const std::filesystem::path& path, unsigned mode = 0644);

 private:
  explicit LockedFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct LockedFile::Attempt {
  Outcome outcome;
  std::optional<LockedFile> file;  // set when acquired
};

}  // namespace norvale::app::platform
