// Writing whole files for the stand-in: its state, uploaded files and test certificates.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kalvero::sandbox {

// Creates or truncates `path` with `mode` (before the umask) and writes `bytes` to it; the error
// names the file and the reason.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view bytes, mode_t mode);

// Writes `bytes` to a temporary file beside `path` with mode 0600 and renames it over `path`,
// so that a reader sees the old or the new content, never a part.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes);

}  // namespace kalvero::sandbox
