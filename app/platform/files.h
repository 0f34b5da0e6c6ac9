// File writes that no reader may see half done: the bytes go to a temporary file in the same
// folder, are synced, and the temporary file is renamed over the target. A failure leaves the
// old file as it was and no temporary file behind.
// Reads of small files with a size limit, so that no file can make the reader allocate much.
// Checks, before a program relies on them, that a folder can hold its files and that a program
// can be run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norvale::app::platform {

// `mode` applies to a newly created file. False on any failure. The temporary file is named
// "." + the target's name + ".tmp." + the process id + "." + a per-process counter.
bool write_file_atomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);
// The target's name when `name` has the form of such a temporary file's name; else none.
std::optional<std::string_view> atomic_write_target(std::string_view name);

// Why someone other than root or `owner` could change what `path` names; empty when nobody can.
// `path` and every folder above it, before and after symbolic links are resolved, must belong to
// root or `owner`, and only their owner may write them, except a sticky folder (as /tmp), where
// nobody can rename or remove what belongs to someone else.
std::string why_changeable_by_others(const std::filesystem::path& path, unsigned owner);

enum class Symlinks { follow, refuse };
// The whole content of a regular file of at most `max_bytes`; none when it is missing,
// unreadable, not a regular file, larger, or (refuse) a symbolic link.
std::optional<std::string> read_file(const std::filesystem::path& path, size_t max_bytes,
                                     Symlinks symlinks = Symlinks::follow);
// What a regular file holds from byte `offset` on, at most its last `max_bytes`; empty when there
// is nothing there or it cannot be read.
std::string read_file_from(const std::filesystem::path& path, uint64_t offset, size_t max_bytes);

// Makes `folder` (with the folders above it) when it is missing, then creates, writes and removes
// a small file in it. None when all of that works; else why not, to follow the folder's name:
// "cannot be created (…)", "is a link to a place that does not exist (…)", "is not a folder" or
// "cannot be written (…)".
std::optional<std::string> why_folder_cannot_be_written(const std::filesystem::path& folder);

// None when `program` is an absolute path to a regular file this process may execute; else why
// not, to follow the program's name: "is not an absolute path", "cannot be found (…)", "is not a
// file" or "cannot be executed (…)".
std::optional<std::string> why_program_cannot_run(const std::filesystem::path& program);

}  // namespace norvale::app::platform
