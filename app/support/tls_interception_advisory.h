// TlsInterceptionAdvisory: when the application last saw signs that something intercepts its TLS
// connections (a server of the vendor failing the pinned root), kept in the app-group suite under
// "tlsInterceptionDetectedMs" (wall-clock milliseconds, a Double) so that the tunnel host and the
// environment report see it too, and whether that was recent.
//
//   record(host, detail)  stamps now and logs the warning "interception suspected: host=<host>"
//                         (plus " — <detail>" when a detail is given) under "TLS"; a call within
//                         30 s of the last recording of this process does nothing at all.
//   isActive()            a stamp greater than 0 that is less than ten minutes old (a stamp in
//                         the future counts as active); false when the suite cannot be opened.
//   clear()               forgets the last recording (the next record is never throttled) and
//                         removes a stamp that is not 0.
// One instance per process, shared by the client-certificate session, the network-path relay
// and the environment report. Every method may be called from any thread; the lock guards only
// the time of the last recording and is never held while the suite is written or a line logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/clocks.h"
#include "platform/preferences.h"
#include "support/support_log.h"

namespace norvale::app::support {

class TlsInterceptionAdvisory {
 public:
  static constexpr std::string_view detectedKey = "tlsInterceptionDetectedMs";
  static constexpr std::chrono::seconds recordThrottle{30};
  static constexpr int64_t activeForMs = 600'000;

  TlsInterceptionAdvisory(platform::PreferencesStore& preferences, std::shared_ptr<const platform::Clocks> clocks,
                          SupportLogBuffer& log);

  void record(std::string_view host, std::optional<std::string_view> detail = std::nullopt);
  bool isActive() const;
  void clear();

 private:
  platform::Preferences suite() const;

  platform::PreferencesStore& preferences_;
  const std::shared_ptr<const platform::Clocks> clocks_;
  SupportLogBuffer& log_;
  std::mutex lock_;
  std::optional<platform::Date> lastRecorded_;  // guarded by lock_
};

}  // namespace norvale::app::support
