/*
 * Turns the install step's setting text into the installer it names: one "installer=" line whose
 * path is absolute and free of control characters.
 */
#include "support/update_install_setting.h"

namespace norvale::app::support {

namespace {

bool isSafeAbsolutePath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> parseUpdateInstallSetting(std::string_view text) {
  constexpr std::string_view key = "installer=";
  // Drops one final line feed only; a second one fails the control-character test.
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (!text.starts_with(key)) return std::nullopt;
  text.remove_prefix(key.size());
  if (!isSafeAbsolutePath(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace norvale::app::support
