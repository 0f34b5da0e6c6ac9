// A host that is alive but stuck: a listening AF_UNIX stream socket that never accepts, its
// backlog filled by connections of its own, so that a further connect would wait (a blocking one
// for as long as the socket lives).
#pragma once

#include <filesystem>
#include <vector>

namespace norvale::app::testing {

class StuckSocket {
 public:
  explicit StuckSocket(const std::filesystem::path& path);
  ~StuckSocket();
  StuckSocket(const StuckSocket&) = delete;
  StuckSocket& operator=(const StuckSocket&) = delete;

  // Listening, with its backlog full.
  bool ready() const { return ready_; }

 private:
  int listener_ = -1;
  std::vector<int> queued_;
  bool ready_ = false;
};

}  // namespace norvale::app::testing
