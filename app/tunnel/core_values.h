// CoreValueStore: the values a hosted core persists through its host ("p95.doq", "ladder.throttle",
// …), one file per key in a folder of the tunnel host's owner-only state folder. A key becomes the
// file name "v-" + the key with every byte outside letters, digits, "-", "_" and "." written as
// "%XX", so no key can name another place. Files are replaced atomically (0600) and read with
// a size limit, never through a symlink. Callable from the core's threads at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace norvale::app::tunnel {

class CoreValueStore {
 public:
  static constexpr size_t maxValueBytes = 1 << 20;

  explicit CoreValueStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  bool persist(std::string_view key, const platform::Bytes& value) const;
  std::optional<platform::Bytes> load(std::string_view key) const;

  static std::string fileName(std::string_view key);
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace norvale::app::tunnel
