/*
 * Implements atomic writes through a temporary sibling file and rename, bounded reads, and checks
 * on ownership, writability and whether a program can run. write_file_atomically names its
 * temporary file in the form that atomic_write_target recognises, so a leftover can be traced to
 * its target. why_changeable_by_others walks a path's folders twice, once as written and once
 * resolved. The folder and program checks turn each failing system call into a short reason
 * phrase.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace norvale::app::platform {

namespace {

bool write_all(int fd, std::string_view bytes) {
  // write may take fewer bytes than asked, so the loop continues until all are written and retries
  // after a signal.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool all_digits(std::string_view text) {
  // At most 20 digits, enough for any 64-bit number such as a process id or the counter.
  return !text.empty() && text.size() <= 20 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Checks `path` and each folder above it as they are, symbolic links included (lstat).
std::string why_chain_changeable(const std::filesystem::path& path, unsigned owner) {
  // Walks upward to the root, where parent_path returns the same path and ends the walk.
  for (std::filesystem::path p = path;; p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return p.string() + ": " + std::strerror(errno);
    // Entries owned by root are accepted as well as those owned by owner.
    if (st.st_uid != 0 && st.st_uid != owner) return p.string() + " belongs to another user";
    const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    // A link's own mode bits are not used, so links are skipped in the write test. A sticky folder
    // such as /tmp passes even when others may write it.
    if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky) {
      return p.string() + " may be written by others";
    }
    if (p == p.parent_path()) return {};
  }
}

}  // namespace

std::string why_changeable_by_others(const std::filesystem::path& path, unsigned owner) {
  if (!path.is_absolute()) return path.string() + " is not an absolute path";
  // The first pass checks links as written and the second checks the resolved target's folders, so
  // a link from an acceptable folder into one others may write is still caught.
  if (std::string why = why_chain_changeable(path.lexically_normal(), owner); !why.empty()) return why;
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(path, ec);
  if (ec) return path.string() + ": " + ec.message();
  return why_chain_changeable(real, owner);
}

std::optional<std::string_view> atomic_write_target(std::string_view name) {
  constexpr std::string_view marker = ".tmp.";
  const size_t at = name.rfind(marker);
  // For example, with ".state.json.tmp.42.7", rfind finds the last ".tmp.", the part "42.7" must
  // be two runs of digits, and the target "state.json" lies between the leading dot and the
  // marker. at < 2 refuses an empty target.
  if (!name.starts_with('.') || at == std::string_view::npos || at < 2) return std::nullopt;
  const std::string_view numbers = name.substr(at + marker.size());
  const size_t dot = numbers.find('.');
  if (dot == std::string_view::npos || !all_digits(numbers.substr(0, dot)) || !all_digits(numbers.substr(dot + 1))) {
    return std::nullopt;
  }
  return name.substr(1, at - 1);
}

bool write_file_atomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  // Together with the process id, the counter keeps temporary names apart across threads and
  // processes writing the same target.
  static std::atomic<unsigned> counter{0};
  // Hidden, unique per process and call, in the target's folder so the rename stays on one
  // file system.
  const std::filesystem::path temp =
      path.parent_path() / ("." + path.filename().string() + ".tmp." + std::to_string(getpid()) + "." +
                            std::to_string(counter.fetch_add(1)));
  // O_EXCL fails rather than reuse an existing file of that name.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // fsync comes before rename, so the bytes are on disk before the target's name refers to them.
  bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
  // close runs even after a failed write, and a failing close also fails the whole write.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  // On any failure the temporary file is removed and the target stays as it was.
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

std::optional<std::string> read_file(const std::filesystem::path& path, size_t max_bytes, Symlinks symlinks) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, which fstat then rejects as not a regular
  // file.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (symlinks == Symlinks::refuse ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Read one byte beyond the limit to tell a larger file (sizes under /sys are not real).
    std::string text(max_bytes + 1, '\0');
    size_t got = 0;
    bool ok = true;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // End of file stops the loop normally; a read error discards everything read.
        ok = n == 0;
        break;
      }
      got += static_cast<size_t>(n);
    }
    // For example, with max_bytes 4 and a 5-byte file, got reaches 5 and nothing is returned.
    if (ok && got <= max_bytes) {
      text.resize(got);
      out = std::move(text);
    }
  }
  ::close(fd);
  return out;
}

std::string read_file_from(const std::filesystem::path& path, uint64_t offset, size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string out;
  struct stat st {};
  // An offset at or past the end gives an empty result.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > offset) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // For example, size 100, offset 10 and max_bytes 30: 90 bytes remain, more than 30, so reading
    // starts at 70 and returns the last 30.
    const uint64_t from = size - offset > max_bytes ? size - max_bytes : offset;
    out.resize(static_cast<size_t>(size - from));
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(from + got));
      if (n < 0 && errno == EINTR) continue;
      // End of file or a read error stops reading, and out keeps what was read.
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
  }
  ::close(fd);
  return out;
}

std::optional<std::string> why_folder_cannot_be_written(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    // A link to nowhere, the folder itself or one above it, makes the creation fail with "File
    // exists", which says nothing of the link.
    for (std::filesystem::path at = folder;; at = at.parent_path()) {
      std::error_code linkError;
      if (std::filesystem::is_symlink(std::filesystem::symlink_status(at, linkError)) &&
          !std::filesystem::exists(at, linkError)) {
        const std::string target = std::filesystem::read_symlink(at, linkError).string();
        if (at == folder) return "is a link to a place that does not exist (" + target + ")";
        return "cannot be created (" + at.string() + " is a link to a place that does not exist: " + target + ")";
      }
      if (at == at.parent_path() || at.parent_path().empty()) break;
    }
    return "cannot be created (" + ec.message() + ")";
  }
  if (!std::filesystem::is_directory(folder, ec)) return std::string("is not a folder");
  // A name no other file of ours has; a probe left by a crash is harmless and is replaced by the
  // next check of a process with the same id.
  const std::filesystem::path probe = folder / (".write-check." + std::to_string(getpid()));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return "cannot be written (" + std::string(std::strerror(errno)) + ")";
  const bool written = write_all(fd, "ok\n");
  // errno is saved right after each step because close and unlink can change it.
  const int writeError = errno;
  const bool closed = ::close(fd) == 0;
  const int closeError = errno;
  ::unlink(probe.c_str());
  if (!written) return "cannot be written (" + std::string(std::strerror(writeError)) + ")";
  if (!closed) return "cannot be written (" + std::string(std::strerror(closeError)) + ")";
  return std::nullopt;
}

std::optional<std::string> why_program_cannot_run(const std::filesystem::path& program) {
  if (!program.is_absolute()) return std::string("is not an absolute path");
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted.
  if (::stat(program.c_str(), &st) != 0) return "cannot be found (" + std::string(std::strerror(errno)) + ")";
  if (!S_ISREG(st.st_mode)) return std::string("is not a file");
  // The effective ids decide, as for the exec that follows.
  if (::faccessat(AT_FDCWD, program.c_str(), X_OK, AT_EACCESS) != 0) {
    return "cannot be executed (" + std::string(std::strerror(errno)) + ")";
  }
  return std::nullopt;
}

}  // namespace norvale::app::platform
