/*
 * Delivers payload-free notifications by name, either inside one process or across processes
 * through a shared folder. InProcessNotifier records each post and triggers the name's observer
 * list at once, and each observer queues its handler on its own executor. FolderNotifier turns a
 * post into opening and closing a file named after the notification. The first observe creates the
 * folder, an inotify watch for closes after writing, and one watcher thread that matches each
 * event's file name to an observer list under the shared mutex. The destructor wakes that thread
 * through an eventfd and joins it before closing both descriptors.
 */
#include "platform/cross_process_notifier.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

namespace norvale::app::platform {

FolderNotifier::FolderNotifier(std::filesystem::path folder) : folder_(std::move(folder)) {}

FolderNotifier::~FolderNotifier() {
  // Writing 1 to the eventfd makes it readable, which the watch loop takes as the order to stop.
  // Joining before the closes keeps the thread from polling a descriptor that is already closed.
  if (watcher_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    watcher_.join();
  }
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool FolderNotifier::valid_name(std::string_view name) {
  // Accepts exactly one path component, so a post cannot reach outside folder_. For example,
  // "state" passes, while "", ".", "..", "a/b" and names over 255 bytes are refused.
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool InProcessNotifier::post(std::string_view name) {
  std::lock_guard lock(mu_);
  posts_.emplace_back(name);
  // operator[] creates an empty list for a name nobody observes, so such a post is still recorded
  // and notifies no one.
  lists_[std::string(name)].notify();
  return true;
}

Subscription InProcessNotifier::observe(std::string_view name, Executor& executor, std::function<void()> handler) {
  std::lock_guard lock(mu_);
  // The executor is captured by reference, which is why the interface requires it to outlive the
  // subscription.
  return lists_[std::string(name)].add([&executor, handler = std::move(handler)] { executor.post(handler); });
}

std::vector<std::string> InProcessNotifier::posts() const {
  std::lock_guard lock(mu_);
  return posts_;
}

bool FolderNotifier::post(std::string_view name) {
  if (!valid_name(name)) return false;
  // Observing makes the folder: without it nobody listens, and a post makes nothing (a late one
  // after the uninstall removed the folder, or a tunnel host run by hand).
  const std::filesystem::path path = folder_ / std::string(name);
  // O_CREAT without O_TRUNC leaves existing content alone. O_NOFOLLOW makes the open fail on a
  // symbolic link at that name instead of touching the link's target.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    std::error_code ec;
    // A missing folder means no process observes, so the post counts as done. ENOENT with the
    // folder present, or an error from the existence check, reports failure.
    return errno == ENOENT && !std::filesystem::exists(folder_, ec) && !ec;
  }
  return ::close(fd) == 0;  // the close is the notification
}

Subscription FolderNotifier::observe(std::string_view name, Executor& executor, std::function<void()> handler) {
  if (!valid_name(name)) return Subscription();
  // The flag is handed to with_alive_flag together with the inner subscription. Each queued task
  // reads it just before calling the handler, so a task that is already queued can still be
  // skipped.
  auto alive = std::make_shared<std::atomic<bool>>(true);
  Subscription inner;
  {
    std::lock_guard lock(mu_);
    auto it = observers_.find(name);
    // std::less<> lets find take the string_view directly, and a list is created only for the
    // first observer of a name.
    if (it == observers_.end()) it = observers_.emplace(std::string(name), ObserverList<>()).first;
    inner = it->second.add([&executor, alive, handler = std::move(handler)] {
      executor.post([alive, handler] {
        if (*alive) handler();
      });
    });
  }
  // Called after the lock is released, because start_watching takes mu_ itself and std::mutex
  // cannot be locked twice by one thread.
  start_watching();
  return with_alive_flag(std::move(alive), std::move(inner));
}

void FolderNotifier::start_watching() {
  std::lock_guard lock(mu_);
  // A joinable watcher means the setup has already run and succeeded.
  if (watcher_.joinable()) return;
  std::error_code ec;
  // The error is ignored here; a folder that could not be made shows up as a failing
  // inotify_add_watch below.
  std::filesystem::create_directories(folder_, ec);
  inotify_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // IN_CLOSE_WRITE fires when a file opened for writing is closed, which is exactly what post
  // does.
  if (inotify_fd_ < 0 || wake_fd_ < 0 || ::inotify_add_watch(inotify_fd_, folder_.c_str(), IN_CLOSE_WRITE) < 0) {
    return;  // observers then hear nothing; posts still work
  }
  watcher_ = std::thread([this] { watch_loop(); });
}

void FolderNotifier::watch_loop() {
  // The alignment lets the buffer be read as a sequence of inotify_event records.
  alignas(inotify_event) char buf[8192];
  for (;;) {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // Blocks with no timeout until an inotify event or a wake. A signal only restarts the poll;
    // any other error ends the thread.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A wake wins over pending inotify events, which are left unread at shutdown.
    if (fds[1].revents != 0) return;
    for (;;) {
      // The descriptor is non-blocking, so this loop drains every queued event and stops when read
      // returns -1 (nothing left) before going back to poll.
      const ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
      if (n <= 0) break;
      std::vector<std::string> names;
      for (ssize_t off = 0; off < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + off);
        // Events on the watched folder itself carry no name (len 0) and are skipped. The name
        // field is padded with NULs, so it reads as a C string.
        if (event->len > 0) names.emplace_back(event->name);
        // Each record is the fixed header followed by len bytes of name. For example, a 16-byte
        // header with len 16 moves off forward by 32.
        off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      for (const std::string& name : names) {
        // The lock is taken for each name separately, so observe calls on other threads wait only
        // for one notify at a time.
        std::lock_guard lock(mu_);
        if (auto it = observers_.find(name); it != observers_.end()) it->second.notify();
      }
    }
  }
}

}  // namespace norvale::app::platform
