// File writes that no reader may see half done: the bytes go to a temporary file in the same
// folder, are synced, and the temporary file is renamed over the target. A failure leaves the
// old file as it was and no temporary file behind.
// Reads of small files with a size limit, so that no file can make the reader allocate much.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norvale::app::platform {

// `mode` applies to a newly created file. False on any failure.
bool write_file_atomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

enum class Symlinks { follow, refuse };
// The whole content of a regular file of at most `max_bytes`; none when it is missing,
// unreadable, not a regular file, larger, or (refuse) a symbolic link.
std::optional<std::string> read_file(const std::filesystem::path& path, size_t max_bytes,
                                     Symlinks symlinks = Symlinks::follow);

}  // namespace norvale::app::platform
