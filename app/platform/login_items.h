// The main application's login item, the stand-in for the platform's service that starts an
// application when the user logs in.
//
// XdgAutostartLoginItem keeps it as an XDG autostart entry, "<home>/.config/autostart/
// <bundle identifier>.desktop", that starts the given program with the options that define the
// run (a platform's own login item starts the application as installed; here the options are
// what makes a run the same application). It is current while its Exec line is the one this
// run would write. Its status: not registered
// without the entry, enabled with it, and also not registered when the entry is switched off
// the way desktops do it ("Hidden=true" or "X-GNOME-Autostart-enabled=false"), since the user
// chose that. Linux desktops ask nobody's approval, so requiresApproval never comes from it.
// Registering writes the entry atomically (an entry the user switched off is replaced);
// unregistering removes it (an error when there is none). The program path and each option are
// written quoted, so a word with spaces or quotes stays one argument.
// ScriptedLoginItem is the tests' fake: a status they set, whether the item is current, scripted
// failures, and a count of registrations and unregistrations.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform_error.h"

namespace norvale::app::platform {

enum class LoginItemStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

class LoginItemService {
 public:
  virtual ~LoginItemService() = default;
  virtual LoginItemStatus status() = 0;
  // None on success.
  virtual std::optional<PlatformError> registerItem() = 0;
  virtual std::optional<PlatformError> unregisterItem() = 0;
  // False when a registered item would start the application otherwise than this run was
  // started; registering again brings it up to date.
  virtual bool isCurrent() { return true; }
};

class XdgAutostartLoginItem final : public LoginItemService {
 public:
  XdgAutostartLoginItem(std::filesystem::path home, std::string bundleIdentifier, std::filesystem::path program,
                        std::vector<std::string> arguments = {});
  LoginItemStatus status() override;
  std::optional<PlatformError> registerItem() override;
  std::optional<PlatformError> unregisterItem() override;
  // True without an entry, or with one that cannot be read (nothing to bring up to date).
  bool isCurrent() override;

  const std::filesystem::path& entryPath() const { return entry_; }
  static constexpr size_t maxEntryBytes = 64 * 1024;
  // The entry's text for `program` started with `arguments`.
  static std::string entryText(const std::filesystem::path& program, const std::vector<std::string>& arguments = {});
  // False when the entry's "[Desktop Entry]" group switches it off; any text is accepted.
  static bool entryEnabled(std::string_view text);
  // The value of the "[Desktop Entry]" group's Exec key (the last one), none without one; any
  // text is accepted.
  static std::optional<std::string> entryExec(std::string_view text);

 private:
  std::filesystem::path entry_;
  std::filesystem::path program_;
  std::vector<std::string> arguments_;
};

class ScriptedLoginItem final : public LoginItemService {
 public:
  LoginItemStatus currentStatus = LoginItemStatus::notRegistered;
  bool current = true;  // a registration makes it current
  std::optional<PlatformError> registerError;    // answered by every registration
  std::optional<PlatformError> unregisterError;  // answered by every unregistration
  int registrations = 0;
  int unregistrations = 0;

  LoginItemStatus status() override { return currentStatus; }
  std::optional<PlatformError> registerItem() override;
  std::optional<PlatformError> unregisterItem() override;
  bool isCurrent() override { return current; }
};

}  // namespace norvale::app::platform
