/*
 * Derives a stable id from the machine id: the text of /etc/machine-id, resolved under the
 * environment's observed system, is trimmed and hex-decoded to 16 bytes, used as the HMAC-SHA-256
 * key over this application's fixed id, and the digest's first 16 bytes are formatted by
 * uuid_string_v4. Any failure along the way gives no id.
 */
#include "platform/platform_uuid.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "platform/bytes.h"
#include "platform/files.h"
#include "platform/security.h"

namespace norvale::app::platform {

namespace {

std::optional<std::string> read_small_file(const std::filesystem::path& path) { return read_file(path, 256); }

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// This application's own id, hashed under the machine id: fixed, so the derived id is stable.
constexpr std::array<uint8_t, 16> kAppId = {0x6e, 0x3b, 0x91, 0x0c, 0x5a, 0xd4, 0x47, 0x2f,
                                             0xb8, 0x19, 0xe2, 0x73, 0x0d, 0xa6, 0x58, 0xc1};

}  // namespace

std::optional<std::string> read_platform_uuid(const AppEnvironment& env) {
  if (auto text = read_small_file(env.observed_path("/etc/machine-id"))) {
    const auto id = hex_decode(trimmed(*text));
    // Only an id of exactly 16 bytes is used, so an empty, short or non-hex file gives no id.
    if (id && id->size() == 16) {
      uint8_t mac[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      if (HMAC(EVP_sha256(), id->data(), static_cast<int>(id->size()), kAppId.data(), kAppId.size(), mac, &len) != nullptr &&
          len >= 16) {
        return uuid_string_v4(std::span<const uint8_t, 16>(mac, 16));
      }
    }
  }
  return std::nullopt;
}

}  // namespace norvale::app::platform
