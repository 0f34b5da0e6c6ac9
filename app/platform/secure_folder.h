// A folder of small files that only this user may read, the storage of the keystore and the
// trust settings:
//   - the folder is created 0700 and its files 0600, with those modes at creation (nothing is
//     chmod-ed afterwards); an existing folder is used only when it is a real folder (not a
//     symlink) owned by this user and closed to everyone else;
//   - every file is replaced atomically, so a reader never sees half a file;
//   - a session holds an exclusive lock (flock on ".lock" in the folder) from open to its end,
//     which makes each operation whole across threads and processes;
//   - opening removes the temporary files of writes that never finished (a writer killed before
//     its rename): every write happens under the lock, so once a session holds it no such file
//     can still be in use.
// File names are plain names: no "/", not starting with ".". Files are read without following
// symlinks, and only regular files of at most max_file_bytes count.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvale::app::platform {

class SecureFolder {
 public:
  static constexpr size_t max_file_bytes = 1 << 20;

  enum class Problem {
    none,
    missing,  // the folder does not exist and was not to be created
    unsafe,   // a symlink, not a folder, another owner, or open to others
    denied,   // this user may not create or enter it
    failed,   // any other failure
  };

  class Session {
   public:
    Session(Session&& other) noexcept;
    Session& operator=(Session&&) = delete;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // Releases the lock.
    ~Session();

    // (name, contents) of every readable file whose name ends with `suffix`, in name order.
    std::vector<std::pair<std::string, std::string>> read_all(std::string_view suffix) const;
    std::optional<std::string> read(std::string_view name) const;
    bool write(std::string_view name, std::string_view contents) const;
    // True when the file is gone afterwards.
    bool remove(std::string_view name) const;

   private:
    friend class SecureFolder;
    Session(std::filesystem::path folder, int lock_fd) : folder_(std::move(folder)), lock_fd_(lock_fd) {}
    std::filesystem::path folder_;
    int lock_fd_;
  };

  struct Opened {
    std::optional<Session> session;
    Problem problem = Problem::none;
  };

  explicit SecureFolder(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  // Checks the folder (creating it with its parents when `create`) and takes the lock.
  Opened open(bool create) const;

  static bool valid_name(std::string_view name);

 private:
  std::filesystem::path path_;
};

}  // namespace norvale::app::platform
