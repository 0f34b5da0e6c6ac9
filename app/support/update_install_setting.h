// What the privileged install step (norvale-update-install) runs. The step runs as root for any
// caller the elevation helper lets through, so nothing it runs comes from its caller: the
// installer is built in ("/usr/sbin/installer"), or named by the setting file
// "norvale-update-install.conf" beside the step's own program. The setting counts only when
// nobody but root (or the user the step runs as, who gains nothing by it) can change it, and the
// installer it names is held to the same rule.
//
// The setting file holds one line, "installer=" followed by an absolute path without control
// characters; a final line feed may follow. Whether a file may be trusted is
// platform::why_changeable_by_others.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace norvale::app::support {

inline constexpr std::string_view updateInstallSettingName = "norvale-update-install.conf";
inline constexpr std::string_view builtInUpdateInstaller = "/usr/sbin/installer";

// The installer a setting file's text names; none when the text is not that one line.
std::optional<std::string> parseUpdateInstallSetting(std::string_view text);

}  // namespace norvale::app::support
