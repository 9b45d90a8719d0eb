#include "files.h"

#include "text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

namespace kalvero::files {

bool SystemError::not_found() const { return code == ENOENT || code == ENOTDIR; }

SystemError system_error(int code) { return SystemError{code, std::strerror(code)}; }

std::expected<std::string, SystemError> read_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(system_error(errno));
  }
  std::string content;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      return std::unexpected(system_error(EISDIR));
    }
    if (st.st_size > 0) {
      content.reserve(static_cast<std::size_t>(st.st_size));
    }
  }
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int err = errno;
      ::close(fd);
      return std::unexpected(system_error(err));
    }
    if (n == 0) {
      break;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

std::expected<std::string, SystemError> read_text(const std::filesystem::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) {
    return bytes;
  }
  if (!text::is_valid_utf8(*bytes)) {
    return std::unexpected(SystemError{EILSEQ, "filen är inte giltig UTF-8"});
  }
  return bytes;
}

std::string display(const std::filesystem::path& path) {
  return text::to_valid_utf8(path.native());
}

std::expected<void, SystemError> create_directories(const std::filesystem::path& dir,
                                                    unsigned mode) {
  if (dir.empty()) {
    return {};
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    return std::unexpected(system_error(EEXIST));
  }
  const auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto made = create_directories(parent, mode); !made) {
      return made;
    }
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return std::unexpected(system_error(errno));
  }
  if (::stat(dir.c_str(), &st) != 0) {
    return std::unexpected(system_error(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(system_error(ENOTDIR));
  }
  return {};
}

std::expected<bool, SystemError> exists(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    return true;
  }
  if (errno == ENOENT) {
    return false;
  }
  return std::unexpected(system_error(errno));
}

std::filesystem::path temporary_name(const std::filesystem::path& path) {
  return path.native() + ".tmp" + std::to_string(::getpid());
}

std::expected<void, SystemError> rename_no_replace(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) {
      return std::unexpected(system_error(errno));
    }
    // A file system without the flag: a hard link fails the same way when `to` exists.
    if (::link(from.c_str(), to.c_str()) != 0) {
      return std::unexpected(system_error(errno));
    }
    ::unlink(from.c_str());
  }
  const auto dir = to.parent_path();
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  return {};
}

}  // namespace kalvero::files
