/*
 * Writes whole files with plain system calls and reports a failure as text made from the path and
 * errno. replace_file builds on write_file: it fills a sibling file first and only then renames it
 * into place.
 */
#include "files.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kalvero::sandbox {

namespace {

std::string failure(const std::filesystem::path& path, int error) {
  return fmt::format("{}: {}", path.string(), std::strerror(error));
}

}  // namespace

std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    return std::unexpected(failure(path, errno));
  }
  std::size_t written = 0;
  // One write may take fewer bytes than asked, so the loop goes on from `written`; a call
  // interrupted by a signal is repeated.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // close may change errno, so the cause is kept first.
      const int error = errno;
      ::close(fd);
      return std::unexpected(failure(path, error));
    }
    written += static_cast<std::size_t>(n);
  }
  // Some write errors surface only at close.
  if (::close(fd) != 0) {
    return std::unexpected(failure(path, errno));
  }
  return {};
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes) {
  // A sibling, because rename cannot cross file systems.
  const std::filesystem::path temp = path.string() + ".tmp";
  if (auto written = write_file(temp, bytes, 0600); !written) {
    return written;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(failure(path, error));
  }
  return {};
}

}  // namespace kalvero::sandbox
