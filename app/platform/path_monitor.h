// The network path as the machine sees it, and a monitor that reports every change: the
// stand-in for the platform's path monitor.
//
//   NetworkPath         status, the usable interfaces in the system's order with their types,
//                       and whether the path is expensive or constrained.
//   PathMonitor         start(queue, handler) calls the handler on `queue` with the current path
//                       soon after the start and again after every change the system reports
//                       (changes may repeat a path: callers compare); cancel() ends it — no
//                       handler call starts afterwards. currentPath() reads the path now, on the
//                       caller's thread.
//   SystemPathMonitor   Linux: rtnetlink link, address and route notices trigger a fresh read,
//                       coalesced over 100 ms. An interface counts when it is up and running;
//                       its type is loopback, Wi-Fi (it answers the wireless extensions), wired
//                       (an Ethernet link) or other (tunnels among them). The path is satisfied
//                       when a default route leaves through one of those interfaces; Linux says
//                       nothing of cost, so a path is never expensive or constrained.
//   ScriptedPathMonitor tests: setPath() makes a path current and reports it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime.h"

namespace norvale::app::platform {

enum class InterfaceType { other, wifi, cellular, wiredEthernet, loopback };

struct NetworkInterface {
  std::string name;
  InterfaceType type = InterfaceType::other;
  bool operator==(const NetworkInterface&) const = default;
};

struct NetworkPath {
  enum class Status { satisfied, unsatisfied, requiresConnection };
  Status status = Status::unsatisfied;
  std::vector<NetworkInterface> availableInterfaces;
  bool isExpensive = false;
  bool isConstrained = false;

  bool satisfied() const { return status == Status::satisfied; }
  // One of the path's interfaces has the type.
  bool usesInterfaceType(InterfaceType type) const;
  bool operator==(const NetworkPath&) const = default;
};

class PathMonitor {
 public:
  using Handler = std::function<void(const NetworkPath&)>;
  virtual ~PathMonitor() = default;
  // `queue` must outlive the monitor; one start per monitor.
  virtual void start(Executor& queue, Handler handler) = 0;
  virtual void cancel() = 0;
  virtual NetworkPath currentPath() const = 0;
};

class ScriptedPathMonitor final : public PathMonitor {
 public:
  explicit ScriptedPathMonitor(NetworkPath initial = {}) : current_(std::move(initial)) {}
  void start(Executor& queue, Handler handler) override;
  void cancel() override;
  NetworkPath currentPath() const override;
  // Makes `path` current and, while started, reports it on the queue.
  void setPath(NetworkPath path);
  bool cancelled() const { return cancelled_; }

 private:
  void deliver(NetworkPath path);
  mutable std::mutex mu_;
  NetworkPath current_;
  Executor* queue_ = nullptr;
  Handler handler_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  bool cancelled_ = false;
};

class SystemPathMonitor final : public PathMonitor {
 public:
  SystemPathMonitor() = default;
  ~SystemPathMonitor() override;
  void start(Executor& queue, Handler handler) override;
  void cancel() override;
  NetworkPath currentPath() const override;

 private:
  // Shared with the jobs on the queue, which may outlive the monitor.
  struct State {
    std::mutex mu;
    Executor* queue = nullptr;
    Handler handler;
    bool pending = false;  // a coalesced read is scheduled
    std::atomic<bool> alive{true};
  };
  static void deliver(const std::shared_ptr<State>& state);
  static void schedule(const std::shared_ptr<State>& state);
  void watch(int netlinkFd);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  int wakeFd_ = -1;
  std::thread watcher_;
};

// The path of the machine now (what SystemPathMonitor reports).
NetworkPath readSystemPath();

}  // namespace norvale::app::platform
