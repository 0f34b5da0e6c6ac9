// File writes that no reader may see half done: the bytes go to a temporary file in the same
// folder, are synced, and the temporary file is renamed over the target. A failure leaves the
// old file as it was and no temporary file behind.
#pragma once

#include <filesystem>
#include <string_view>

namespace norvale::app::platform {

// `mode` applies to a newly created file. False on any failure.
bool write_file_atomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

}  // namespace norvale::app::platform
