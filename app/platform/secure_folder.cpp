/*
 * Opens a folder of small per-user files only after checking it is a real directory owned by the
 * effective user with no group or other permission bits, then takes an exclusive flock on its
 * ".lock" file and gives that descriptor to a Session. Every Session read, write and remove first
 * checks the name with valid_name, so the dot-prefixed lock file and hidden files are never
 * reached through it. Opening also deletes temporaries left by atomic writes that never reached
 * their rename. The lock lasts until the Session is destroyed; a moved-from Session holds -1 and
 * releases nothing.
 */
#include "platform/secure_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/files.h"

namespace norvale::app::platform {

namespace fs = std::filesystem;

namespace {

SecureFolder::Problem problem_of(int err) {
  // EACCES, EPERM and EROFS become denied; every other errno, including an ENOENT met after
  // creation, becomes failed.
  return (err == EACCES || err == EPERM || err == EROFS) ? SecureFolder::Problem::denied : SecureFolder::Problem::failed;
}

std::optional<std::string> read_regular_file(const fs::path& path) {
  return read_file(path, SecureFolder::max_file_bytes, Symlinks::refuse);
}

// Removes what writers of this folder left when they died between creating their temporary file
// and renaming it. The caller holds the lock, so no writer of this folder is running.
void remove_abandoned_temporaries(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  // Names are gathered first and unlinked only after closedir, so the directory is not changed
  // while it is being read.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // A name is kept only when atomic_write_target yields a target and that target is itself a
    // valid name here, so temporaries of names this folder could never hold are left alone.
    if (const auto target = atomic_write_target(name); target && SecureFolder::valid_name(*target)) {
      names.emplace_back(name);
    }
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    struct stat st {};
    const fs::path path = folder / name;
    // lstat with S_ISREG leaves symlinks and directories that carry a temporary's name untouched.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
}

}  // namespace

bool SecureFolder::valid_name(std::string_view name) {
  // A leading '.' is refused, which keeps ".lock" out of reach of every Session operation.
  return !name.empty() && name.size() <= 200 && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

SecureFolder::Opened SecureFolder::open(bool create) const {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0) {
    // Errors other than ENOENT, such as EACCES on a parent, are reported without trying to create
    // anything.
    if (errno != ENOENT) return {std::nullopt, problem_of(errno)};
    if (!create) return {std::nullopt, Problem::missing};
    std::error_code ec;
    // Errors from creating the parents are ignored here; mkdir below reports them.
    fs::create_directories(path_.parent_path(), ec);
    // EEXIST is accepted because another process may create the folder between lstat and mkdir;
    // the second lstat then checks whatever is there.
    if (::mkdir(path_.c_str(), 0700) != 0 && errno != EEXIST) return {std::nullopt, problem_of(errno)};
    if (::lstat(path_.c_str(), &st) != 0) return {std::nullopt, problem_of(errno)};
  }
  // lstat does not follow links, so a symlink fails S_ISDIR and is reported as unsafe; the check
  // also applies to a folder created just above.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return {std::nullopt, Problem::unsafe};
  const fs::path lock = path_ / ".lock";
  // O_NOFOLLOW refuses a symlink planted at ".lock".
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return {std::nullopt, problem_of(errno)};
  int rc;
  // Blocks until every other session, in any process, has released the lock; EINTR retries.
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // errno is saved because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return {std::nullopt, problem_of(err)};
  }
  remove_abandoned_temporaries(path_);
  return {Session(path_, fd), Problem::none};
}

SecureFolder::Session::Session(Session&& other) noexcept
    : folder_(std::move(other.folder_)), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

SecureFolder::Session::~Session() {
  if (lock_fd_ >= 0) {
    ::flock(lock_fd_, LOCK_UN);
    ::close(lock_fd_);
  }
}

std::vector<std::pair<std::string, std::string>> SecureFolder::Session::read_all(std::string_view suffix) const {
  std::vector<std::pair<std::string, std::string>> out;
  DIR* dir = ::opendir(folder_.c_str());
  if (dir == nullptr) return out;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // The size test excludes a file named only the suffix; an empty suffix matches every valid
    // name.
    if (valid_name(name) && name.size() > suffix.size() && name.ends_with(suffix)) names.emplace_back(name);
  }
  ::closedir(dir);
  // Sorting makes the result independent of readdir order.
  std::sort(names.begin(), names.end());
  for (std::string& name : names) {
    if (auto text = read_regular_file(folder_ / name)) out.emplace_back(std::move(name), std::move(*text));
  }
  return out;
}

std::optional<std::string> SecureFolder::Session::read(std::string_view name) const {
  if (!valid_name(name)) return std::nullopt;
  return read_regular_file(folder_ / std::string(name));
}

bool SecureFolder::Session::write(std::string_view name, std::string_view contents) const {
  if (!valid_name(name)) return false;
  return write_file_atomically(folder_ / std::string(name), contents, 0600);
}

bool SecureFolder::Session::remove(std::string_view name) const {
  if (!valid_name(name)) return false;
  // ENOENT counts as success, because the file is gone either way.
  return ::unlink((folder_ / std::string(name)).c_str()) == 0 || errno == ENOENT;
}

}  // namespace norvale::app::platform
