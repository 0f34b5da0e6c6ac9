// Notifications by name between processes (the tunnel host tells the application that its
// state changed). A post carries no payload; observers of the name in every process — the
// posting one included — are called once per post, on the executor they gave.
//
// FolderNotifier keeps one file per name in a shared folder: a post opens the name's file for
// writing and closes it, and every observer's process sees the close through inotify. The first
// observer makes the folder; a post finds nobody to tell without it, and makes nothing. Names are
// file names (not empty, no "/", not "." or ".."); a post of another name is refused.
//
// InProcessNotifier delivers within the process alone (tests, the menu demo): a post reaches
// every observer of the name on its executor, asynchronously, as the folder notifier does.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/observers.h"
#include "platform/runtime.h"

namespace norvale::app::platform {

class CrossProcessNotifier {
 public:
  virtual ~CrossProcessNotifier() = default;
  // False when the name is refused or the post could not be made.
  virtual bool post(std::string_view name) = 0;
  // `executor` must outlive the subscription.
  virtual Subscription observe(std::string_view name, Executor& executor, std::function<void()> handler) = 0;
};

class InProcessNotifier final : public CrossProcessNotifier {
 public:
  bool post(std::string_view name) override;
  Subscription observe(std::string_view name, Executor& executor, std::function<void()> handler) override;
  // Every name posted, in order.
  std::vector<std::string> posts() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, ObserverList<>, std::less<>> lists_;
  std::vector<std::string> posts_;
};

class FolderNotifier final : public CrossProcessNotifier {
 public:
  explicit FolderNotifier(std::filesystem::path folder);
  ~FolderNotifier() override;

  bool post(std::string_view name) override;
  Subscription observe(std::string_view name, Executor& executor, std::function<void()> handler) override;

  static bool valid_name(std::string_view name);

 private:
  void start_watching();
  void watch_loop();

  std::filesystem::path folder_;
  std::mutex mu_;
  std::map<std::string, ObserverList<>, std::less<>> observers_;
  int inotify_fd_ = -1;
  int wake_fd_ = -1;
  std::thread watcher_;
};

}  // namespace norvale::app::platform
