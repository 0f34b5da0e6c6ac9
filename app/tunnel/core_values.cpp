/*
 * Maps each core value key to an escaped file name in one folder, and writes or reads each value
 * as a whole file through the platform file helpers.
 */
#include "tunnel/core_values.h"

#include "platform/files.h"

namespace norvale::app::tunnel {

std::string CoreValueStore::fileName(std::string_view key) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "v-";  // never empty, never "." or ".."
  for (const char c : key) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
                       u == '_' || u == '.';
    // Because '%' is not plain, it is written as "%25", so no two keys share a file: "a/b" gives
    // "v-a%2Fb", while the key "a%2Fb" gives "v-a%252Fb".
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    }
  }
  return out;
}

bool CoreValueStore::persist(std::string_view key, const platform::Bytes& value) const {
  std::error_code ec;
  std::filesystem::create_directories(folder_, ec);
  // Errors from both calls are ignored through ec; a folder that cannot be made shows up as the
  // write's false result.
  std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, ec);
  const std::string_view bytes(reinterpret_cast<const char*>(value.data()), value.size());
  return platform::write_file_atomically(folder_ / fileName(key), bytes, 0600);
}

std::optional<platform::Bytes> CoreValueStore::load(std::string_view key) const {
  const std::optional<std::string> text =
      platform::read_file(folder_ / fileName(key), maxValueBytes, platform::Symlinks::refuse);
  if (!text) return std::nullopt;
  return platform::bytes_of(*text);
}

}  // namespace norvale::app::tunnel
