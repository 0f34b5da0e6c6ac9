/*
 * Keeps the application's login item as a desktop autostart entry file and reads it back.
 * Registering builds the entry's text from the program and arguments, each word quoted by
 * quotedExec, and writes it atomically. status and isCurrent read the file back, capped at
 * maxEntryBytes, and parse only its "[Desktop Entry]" group through forEachEntryKey. isCurrent
 * compares the stored Exec value with the line this object would write now, so a changed program
 * path or argument list shows as out of date. ScriptedLoginItem's methods update its public fields
 * so tests can follow register and unregister calls.
 */
#include "platform/login_items.h"

#include <cerrno>
#include <cstring>
#include <sstream>
#include <system_error>

#include "platform/files.h"

namespace norvale::app::platform {

namespace fs = std::filesystem;

namespace {

// Wraps an errno-style code in a PlatformError in the POSIX domain, appending the system's text
// for that code to `what`.
PlatformError posixError(int code, const std::string& what) {
  return PlatformError{"NSPOSIXErrorDomain", code, what + ": " + std::strerror(code)};
}

// One word of the Exec key, quoted as the desktop-entry rules ask: inside double quotes,
// backslash before '"', '`', '$' and '\', and '%' doubled (a field code otherwise). A line
// break would end the key, so it becomes a space.
std::string quotedExec(const std::string& word) {
  // Worked example: the word a%b"c comes out as "a%%b\"c", outer quotes included.
  std::string out = "\"";
  for (char c : word) {
    // The replaced character then goes through the checks below, so a line break ends up as a
    // plain space.
    if (c == '\n' || c == '\r') c = ' ';
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// Program first, then each argument, joined by single spaces; isCurrent compares a stored Exec
// value against this exact string, so it must stay what entryText writes.
std::string execLine(const fs::path& program, const std::vector<std::string>& arguments) {
  std::string line = quotedExec(program.string());
  for (const std::string& argument : arguments) line += " " + quotedExec(argument);
  return line;
}

// Trailing spaces, tabs and carriage returns are dropped, since a CRLF file leaves '\r' after
// getline; at the front only spaces and tabs are dropped.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.pop_back();
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  return text.substr(start);
}

// Calls `visit(key, value)` for each key of the "[Desktop Entry]" group, in order, both trimmed.
template <typename Visit>
void forEachEntryKey(std::string_view text, Visit visit) {
  std::istringstream in{std::string(text)};
  bool inEntry = false;
  for (std::string line; std::getline(in, line);) {
    line = trimmed(line);
    if (!line.empty() && line.front() == '[') {
      // Only the exact "[Desktop Entry]" header switches parsing on; keys of any other group, and
      // lines before the first header, are skipped.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    // Split at the first '=', so a value may itself contain '='; lines without one are skipped.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    visit(trimmed(line.substr(0, eq)), trimmed(line.substr(eq + 1)));
  }
}

}  // namespace

// The file name comes from the bundle identifier alone, so two instances with the same identifier
// share one entry.
XdgAutostartLoginItem::XdgAutostartLoginItem(fs::path home, std::string bundleIdentifier, fs::path program,
                                             std::vector<std::string> arguments)
    : entry_(home / ".config/autostart" / (bundleIdentifier + ".desktop")),
      program_(std::move(program)),
      arguments_(std::move(arguments)) {}

std::string XdgAutostartLoginItem::entryText(const fs::path& program, const std::vector<std::string>& arguments) {
  // NoDisplay keeps the entry out of application menus; the Name is fixed whatever the program.
  return "[Desktop Entry]\nType=Application\nName=Norvale\nExec=" + execLine(program, arguments) +
         "\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n";
}

bool XdgAutostartLoginItem::entryEnabled(std::string_view text) {
  // Starts enabled: an entry without the switch-off keys, or with other values for them, counts as
  // enabled, and once one key switched it off no later key turns it back on.
  bool enabled = true;
  forEachEntryKey(text, [&](const std::string& key, const std::string& value) {
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) {
      enabled = false;
    }
  });
  return enabled;
}

std::optional<std::string> XdgAutostartLoginItem::entryExec(std::string_view text) {
  std::optional<std::string> exec;
  forEachEntryKey(text, [&](const std::string& key, const std::string& value) {
    // Each Exec key overwrites the previous one, so the last in the group wins.
    if (key == "Exec") exec = value;
  });
  return exec;
}

LoginItemStatus XdgAutostartLoginItem::status() {
  std::error_code ec;
  // An error from exists() also reads as not registered, because exists then returns false and ec
  // is not looked at.
  if (!fs::exists(entry_, ec)) return LoginItemStatus::notRegistered;
  const std::optional<std::string> text = read_file(entry_, maxEntryBytes);
  // An entry too large or unreadable is still there: the desktop would try to start it.
  if (!text) return LoginItemStatus::enabled;
  // An entry the user switched off reports notRegistered, so registering again replaces it.
  return entryEnabled(*text) ? LoginItemStatus::enabled : LoginItemStatus::notRegistered;
}

std::optional<PlatformError> XdgAutostartLoginItem::registerItem() {
  std::error_code ec;
  fs::create_directories(entry_.parent_path(), ec);
  // ec carries the failing call's own error code, so the PlatformError keeps the real cause.
  if (ec) return posixError(ec.value(), "cannot create " + entry_.parent_path().string());
  // write_file_atomically only reports success or failure, so EIO stands for every write failure.
  if (!write_file_atomically(entry_, entryText(program_, arguments_))) return posixError(EIO, "cannot write " + entry_.string());
  return std::nullopt;
}

bool XdgAutostartLoginItem::isCurrent() {
  const std::optional<std::string> text = read_file(entry_, maxEntryBytes);
  // Covers a missing file and one that is unreadable or larger than maxEntryBytes: nothing here
  // can be rewritten into shape.
  if (!text) return true;
  // An entry with no Exec key gives none, which never equals a string, so it counts as out of
  // date.
  return entryExec(*text) == execLine(program_, arguments_);
}

std::optional<PlatformError> XdgAutostartLoginItem::unregisterItem() {
  std::error_code ec;
  // remove returns false both on an error and when there was no file; ec tells the two apart.
  if (!fs::remove(entry_, ec)) {
    if (ec) return posixError(ec.value(), "cannot remove " + entry_.string());
    // A missing entry is answered with the not-registered error rather than with success.
    return PlatformError{"SMAppServiceErrorDomain", 3, "The login item is not registered."};
  }
  return std::nullopt;
}

std::optional<PlatformError> ScriptedLoginItem::registerItem() {
  // Counts every call, failed ones included, before the scripted error is checked.
  ++registrations;
  // A scripted failure leaves the status and the current flag untouched.
  if (registerError) return registerError;
  currentStatus = LoginItemStatus::enabled;
  current = true;
  return std::nullopt;
}

std::optional<PlatformError> ScriptedLoginItem::unregisterItem() {
  ++unregistrations;
  if (unregisterError) return unregisterError;
  // current is left as it was; only the status changes.
  currentStatus = LoginItemStatus::notRegistered;
  return std::nullopt;
}

}  // namespace norvale::app::platform
