#pragma once
// Replacing a file so that a crash or a full disk leaves either the old file or the new one,
// never less.

#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/types.h>

namespace vorn::utils {

struct AtomicWriteOptions {
  // The permission bits of a file made new; unset: 0666 less the umask. An existing file's
  // bits are kept either way. The temporary file has its final bits before its first byte.
  std::optional<mode_t> new_file_mode;
  // Replaceable so tests can make the last step fail.
  int (*rename)(const char* from, const char* to) = nullptr;
};

// Writes the bytes to "<path>.tmp.<pid>.<n>" (a name of this write alone), syncs it, renames it
// over `path` and syncs the folder. The old file is never deleted or truncated. Throws
// std::system_error (the errno, and a text naming the step and the file) after removing the
// temporary file.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           const AtomicWriteOptions& options = {});

}  // namespace vorn::utils
