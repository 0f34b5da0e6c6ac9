#include "platform/login_items.h"

#include <cerrno>
#include <cstring>
#include <sstream>
#include <system_error>

#include "platform/files.h"

namespace norvale::app::platform {

namespace fs = std::filesystem;

namespace {

PlatformError posixError(int code, const std::string& what) {
  return PlatformError{"NSPOSIXErrorDomain", code, what + ": " + std::strerror(code)};
}

// A value of the Exec key, quoted as the desktop-entry rules ask: inside double quotes,
// backslash before '"', '`', '$' and '\', and '%' doubled (a field code otherwise).
std::string quotedExec(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.pop_back();
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  return text.substr(start);
}

}  // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(fs::path home, std::string bundleIdentifier, fs::path program)
    : entry_(home / ".config/autostart" / (bundleIdentifier + ".desktop")), program_(std::move(program)) {}

std::string XdgAutostartLoginItem::entryText(const fs::path& program) {
  std::string name = program.string();
  for (char& c : name) {
    if (c == '\n' || c == '\r') c = ' ';  // a line break would end the key
  }
  return "[Desktop Entry]\nType=Application\nName=Norvale\nExec=" + quotedExec(name) +
         "\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n";
}

bool XdgAutostartLoginItem::entryEnabled(std::string_view text) {
  std::istringstream in{std::string(text)};
  bool inEntry = false;
  for (std::string line; std::getline(in, line);) {
    line = trimmed(line);
    if (!line.empty() && line.front() == '[') {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trimmed(line.substr(0, eq));
    const std::string value = trimmed(line.substr(eq + 1));
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) {
      return false;
    }
  }
  return true;
}

LoginItemStatus XdgAutostartLoginItem::status() {
  std::error_code ec;
  if (!fs::exists(entry_, ec)) return LoginItemStatus::notRegistered;
  const std::optional<std::string> text = read_file(entry_, maxEntryBytes);
  // An entry too large or unreadable is still there: the desktop would try to start it.
  if (!text) return LoginItemStatus::enabled;
  return entryEnabled(*text) ? LoginItemStatus::enabled : LoginItemStatus::notRegistered;
}

std::optional<PlatformError> XdgAutostartLoginItem::registerItem() {
  std::error_code ec;
  fs::create_directories(entry_.parent_path(), ec);
  if (ec) return posixError(ec.value(), "cannot create " + entry_.parent_path().string());
  if (!write_file_atomically(entry_, entryText(program_))) return posixError(EIO, "cannot write " + entry_.string());
  return std::nullopt;
}

std::optional<PlatformError> XdgAutostartLoginItem::unregisterItem() {
  std::error_code ec;
  if (!fs::remove(entry_, ec)) {
    if (ec) return posixError(ec.value(), "cannot remove " + entry_.string());
    return PlatformError{"SMAppServiceErrorDomain", 3, "The login item is not registered."};
  }
  return std::nullopt;
}

std::optional<PlatformError> ScriptedLoginItem::registerItem() {
  ++registrations;
  if (registerError) return registerError;
  currentStatus = LoginItemStatus::enabled;
  return std::nullopt;
}

std::optional<PlatformError> ScriptedLoginItem::unregisterItem() {
  ++unregistrations;
  if (unregisterError) return unregisterError;
  currentStatus = LoginItemStatus::notRegistered;
  return std::nullopt;
}

}  // namespace norvale::app::platform
