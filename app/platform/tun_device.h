// A TUN interface of the kernel: IP packets without a packet-information header, read and written
// through the descriptor of /dev/net/tun. Creating one needs CAP_NET_ADMIN. The interface and
// every route through it disappear when the device is closed (when this object goes, or the
// process ends).
//
//   open(nameTemplate)  a new interface named after the template ("norvale%d" takes the first
//                       free number); why not, when it cannot be made.
//   read()              blocks until a packet arrives; none once cancel() was called or the
//                       device failed.
//   write(packet)       one packet; callable from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace norvale::app::platform {

class TunDevice {
 public:
  static constexpr const char* devicePath = "/dev/net/tun";

  static std::unique_ptr<TunDevice> open(const std::string& nameTemplate, std::string& error);
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  const std::string& name() const { return name_; }
  std::optional<std::vector<uint8_t>> read();
  bool write(std::span<const uint8_t> packet);
  // From any thread: the pending and every later read() gives none.
  void cancel();

  // The kernel offers TUN devices here (the device node exists).
  static bool available();

 private:
  TunDevice(int fd, std::string name);
  int fd_;
  int cancelFd_;
  std::string name_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace norvale::app::platform
