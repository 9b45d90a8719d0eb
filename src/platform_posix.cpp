/*
 * Wraps Linux system calls for files, locks, loopback sockets, random bytes and hashing as small
 * functions that keep no state between calls. A descriptor is put into an owning Fd or Socket as
 * soon as it is opened and moved out to the caller on success. File functions report failure as an
 * errno value and most socket functions as text, so errno has to be read before another call can
 * change it. Everything that creates a file or folder for later runs goes through give_owner_of,
 * which acts only for root. On the socket side, a listener from listen_loopback is watched with
 * wait_readable, emptied with accept, and its connections are served by receive and send_all.
 */
#include "platform.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kalvero::platform {

namespace {

// strerror may reuse its buffer on the next call; the returned string is a copy that outlives it.
std::string system_text(int code) { return std::strerror(code); }

int fd_of(const Socket& socket) { return static_cast<int>(socket.get()); }

// A failed call's -1 may be passed in: listen_loopback does so and asks valid() afterwards.
Socket socket_of(int fd) { return Socket(static_cast<SocketKind::Native>(fd)); }

// `value` is computed before `ok` is looked at, so the caller must pass something harmless on
// failure too. Nothing that can set errno may run between the system call and this one.
template <typename T>
std::expected<T, int> or_errno(bool ok, T value) {
  if (!ok) {
    return std::unexpected(errno);
  }
  return value;
}

std::expected<void, int> void_or_errno(bool ok) {
  if (!ok) {
    return std::unexpected(errno);
  }
  return {};
}

// The folder a file at `path` is in ("" is the current folder).
std::filesystem::path folder_of(const std::filesystem::path& path) {
  // "kalvero.lock" has an empty parent path, which stat would refuse with ENOENT, so it becomes
  // "."; "/srv/data/lock" gives "/srv/data".
  const std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

// The result is dropped here; a caller that must know whether closing failed uses close(Fd) below.
void FileKind::close(Native native) noexcept { ::close(native); }

void SocketKind::close(Native native) noexcept { ::close(static_cast<int>(native)); }

// --- files ----------------------------------------------------------------------------------

void prepare_standard_streams() {
  // Standard streams here are bytes already.
}

// Opening a FIFO here waits for a writer. A folder opens as well, and only reading it fails, with
// EISDIR.
std::expected<Fd, int> open_for_reading(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return std::unexpected(errno);
  }
  return fd;
}

// O_NOCTTY keeps a terminal named by `path` from becoming the process's controlling terminal.
std::expected<Fd, int> open_for_reading_at_once(const std::filesystem::path& path) {
  // O_NONBLOCK makes the open of a FIFO return at once; a regular file reads as without it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    return std::unexpected(errno);
  }
  return fd;
}

std::optional<OpenFileInfo> file_info(const Fd& fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::nullopt;
  }
  // A negative size is reported as 0, since the cast to unsigned would turn -1 into the largest
  // 64-bit number.
  return OpenFileInfo{S_ISDIR(st.st_mode),
                      st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0,
                      static_cast<std::uint64_t>(st.st_nlink), S_ISREG(st.st_mode)};
}

std::expected<FileId, int> file_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(errno);
  }
  // Inode numbers repeat across file systems, so only the pair identifies a file. stat follows
  // links, so a symbolic link and its target give the same id, as do two hard links.
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// May return fewer bytes than the buffer holds. For a buffer that is not empty, 0 means the end of
// the file, so a caller reads until it sees 0.
std::expected<std::size_t, int> read_some(const Fd& fd, std::span<char> buffer) {
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return std::unexpected(errno);
    }
  }
}

std::expected<Fd, int> create_private_file(const std::filesystem::path& path) {
  // O_EXCL makes this fail with EEXIST when anything stands at `path`, even a dangling link, so an
  // existing file is never opened or cut short.
  Fd fd(::open(path.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return std::unexpected(errno);
  }
  // The umask may only take permissions away, but a file created 0600 is set so explicitly.
  if (::fchmod(fd.get(), 0600) != 0) {
    // errno is copied into the result before `fd` goes out of scope, so closing it cannot change
    // the error reported.
    return std::unexpected(errno);
  }
  return fd;
}

// One write may take only part: of 10 bytes with 4 taken, the loop goes on with the last 6. After
// an error, some of the bytes may already be in the file.
std::expected<void, int> write_all(const Fd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Flushes the file itself, not its name in the folder; sync_folder is for that.
std::expected<void, int> sync(const Fd& fd) { return void_or_errno(::fsync(fd.get()) == 0); }

// release() comes first so that the destructor does not close the same number again. EINTR is not
// retried: Linux has freed the descriptor by then, and the number may already belong to another
// file.
std::expected<void, int> close(Fd fd) { return void_or_errno(::close(fd.release()) == 0); }

void remove_file(const std::filesystem::path& path) { ::unlink(path.c_str()); }

std::expected<void, int> rename_replacing(const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
  // The replacement is atomic: whoever opens `to` gets either the old file or the new one. Across
  // file systems it fails with EXDEV.
  return void_or_errno(::rename(from.c_str(), to.c_str()) == 0);
}

std::expected<void, int> rename_no_replace(const std::filesystem::path& from,
                                           const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  // EEXIST leaves here, as the answer the caller asked for. Only a flag or call that is not
  // supported goes on to the link, which is made before the old name is removed, so the file has a
  // name throughout.
  if (errno != EINVAL && errno != ENOSYS) {
    return std::unexpected(errno);
  }
  // A file system without the flag: a hard link fails the same way when `to` exists.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(errno);
  }
  ::unlink(from.c_str());
  return {};
}

// Makes creations and renames in the folder last through a power cut, as far as possible: failures
// are not reported.
void sync_folder(const std::filesystem::path& dir) {
  const Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) {
    ::fsync(fd.get());
  }
}

std::expected<void, int> make_folder(const std::filesystem::path& dir, unsigned mode) {
  // The umask still takes bits away from `mode`. An existing folder is an error, EEXIST.
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    return std::unexpected(errno);
  }
  if (::geteuid() != 0) {
    return {};
  }
  const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    return std::unexpected(errno);
  }
  // "dir/.." is the folder it was made in, also when `dir` ends in a separator.
  return give_owner_of(fd, dir / "..");
}

std::expected<void, int> create_empty_file(const std::filesystem::path& path) {
  // c_str() ends at the first NUL, so a name such as "a.db", NUL, "x" would otherwise create
  // "a.db".
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(EINVAL);
  }
  Fd fd(::open(path.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    return std::unexpected(errno);
  }
  // A file that cannot be given its owner is removed again. The error is already held in `given`,
  // so unlink cannot overwrite it.
  if (auto given = give_owner_of(fd, folder_of(path)); !given) {
    ::unlink(path.c_str());
    return given;
  }
  // Closed by hand rather than by the destructor, so that a failure reaches the caller.
  return close(std::move(fd));
}

std::expected<bool, int> is_folder(const std::filesystem::path& path) {
  struct stat st {};
  const bool ok = ::stat(path.c_str(), &st) == 0;
  // `st` counts only when stat succeeded. A path that does not exist is thus an error, not false.
  return or_errno(ok, ok && S_ISDIR(st.st_mode));
}

std::expected<bool, int> exists(const std::filesystem::path& path) {
  struct stat st {};
  // lstat looks at the link itself, so a dangling link exists. Only ENOENT means no; ENOTDIR or
  // EACCES goes back as an error.
  if (::lstat(path.c_str(), &st) == 0) {
    return true;
  }
  if (errno == ENOENT) {
    return false;
  }
  return std::unexpected(errno);
}

std::expected<std::filesystem::path, int> final_name(const std::filesystem::path& path) {
  return path;
}

bool is_device_name(const std::filesystem::path&) { return false; }

bool is_absolute(const std::filesystem::path& path) { return path.is_absolute(); }

// Compares element by element and with case: "a//b" equals "a/b", but "A.db" and "a.db" differ.
bool same_name(const std::filesystem::path& a, const std::filesystem::path& b) { return a == b; }

std::uint64_t process_id() { return static_cast<std::uint64_t>(::getpid()); }

// --- owners ---------------------------------------------------------------------------------

std::expected<void, int> give_owner_of(const Fd& fd, const std::filesystem::path& model) {
  // Nothing more is asked of the system unless run as root: the nightly service's system call
  // filter ends a process that so much as tries to change an owner.
  if (::geteuid() != 0) {
    return {};
  }
  struct stat own {};
  if (::fstat(fd.get(), &own) != 0) {
    return std::unexpected(errno);
  }
  // Only a file that is root's own is given away; one that already belongs to another user stays
  // as it is.
  if (own.st_uid != 0) {
    return {};
  }
  struct stat wanted {};
  if (::stat(model.c_str(), &wanted) != 0) {
    return std::unexpected(errno);
  }
  // The group counts too: a file of 0:0 beside a model of 0:50 is still changed.
  if (own.st_uid == wanted.st_uid && own.st_gid == wanted.st_gid) {
    return {};
  }
  // Changed through the descriptor, so it is the opened file that gets the owner, whatever its
  // path names by now.
  return void_or_errno(::fchown(fd.get(), wanted.st_uid, wanted.st_gid) == 0);
}

// --- the lock file --------------------------------------------------------------------------

std::expected<Fd, int> open_lock_file(const std::filesystem::path& path) {
  // Without O_EXCL or O_TRUNC an existing lock file is opened as it is; 0600 applies only when it
  // is created here.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return std::unexpected(errno);
  }
  // Also a lock that an earlier run as root left behind as root's own.
  if (auto given = give_owner_of(fd, folder_of(path)); !given) {
    return std::unexpected(given.error());
  }
  return fd;
}

// The lock belongs to this opening of the file and lasts until its descriptor is closed, so the
// caller keeps `fd` for as long as it needs the lock. A second open_lock_file in the same process
// gets false here as well.
std::expected<bool, int> try_lock(const Fd& fd) {
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) {
      continue;
    }
    if (errno == EWOULDBLOCK) {
      return false;
    }
    return std::unexpected(errno);
  }
  return true;
}

// --- the loopback listener's sockets ----------------------------------------------------------

std::expected<Socket, std::string> listen_loopback(std::uint16_t port) {
  Socket socket = socket_of(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) {
    return std::unexpected(system_text(errno));
  }
  const int fd = fd_of(socket);
  // A run started again right after the last one may bind the port its connections still
  // hold in TIME_WAIT.
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return std::unexpected(system_text(errno));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which local_port then tells.
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    return std::unexpected(system_text(errno));
  }
  return socket;
}

// 0 stands for failure; a listening socket has a port of its own, so the two cannot be confused.
std::uint16_t local_port(const Socket& socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

std::expected<void, std::string> set_nonblocking(const Socket& socket) {
  const int flags = ::fcntl(fd_of(socket), F_GETFL);
  // The flags are read first so that the others survive. A failed read must stop here, as -1 would
  // set every bit.
  if (flags < 0 || ::fcntl(fd_of(socket), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(system_text(errno));
  }
  return {};
}

std::expected<Socket, std::string> accept(const Socket& listener) {
  while (true) {
    // On Linux a connection does not inherit the listener's non-blocking mode, so it is asked for
    // here.
    const int fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      return socket_of(fd);
    }
    if (errno == EINTR) {
      continue;
    }
    // Nobody is waiting, or the peer gave up first. This is no error but an empty Socket, so the
    // caller must check valid() before using the result.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
      return Socket();
    }
    return std::unexpected(system_text(errno));
  }
}

std::expected<void, std::string> wait_readable(std::span<Watched> watched, int timeout_ms) {
  std::vector<pollfd> entries;
  entries.reserve(watched.size());
  for (Watched& w : watched) {
    w.readable = false;
    // An unwatched place gets -1, which poll skips with revents 0. Each entry thus keeps the index
    // of its `watched` element, which the loop below relies on.
    entries.push_back(pollfd{w.socket != nullptr ? fd_of(*w.socket) : -1, POLLIN, 0});
  }
  if (::poll(entries.data(), entries.size(), timeout_ms) < 0) {
    // A signal looks like a timeout to the caller: every `readable` is already false, and the rest
    // of the time is not waited out.
    if (errno == EINTR) {
      return {};
    }
    return std::unexpected(system_text(errno));
  }
  for (std::size_t i = 0; i < watched.size(); ++i) {
    // Also set for a hang-up or an error, not just for data, so that receive gets called and
    // reports it.
    watched[i].readable = entries[i].revents != 0;
  }
  return {};
}

// For a buffer that is not empty, 0 means the peer has finished sending. would_block is kept apart
// from failed because the caller may wait and try again.
std::expected<std::size_t, ReceiveError> receive(const Socket& socket, std::span<char> buffer) {
  while (true) {
    const ssize_t n = ::recv(fd_of(socket), buffer.data(), buffer.size(), 0);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) {
      continue;
    }
    return std::unexpected(errno == EAGAIN || errno == EWOULDBLOCK ? ReceiveError::would_block
                                                                   : ReceiveError::failed);
  }
}

// False may come after part of the bytes has been sent.
bool send_all(const Socket& socket, std::string_view bytes) {
  const int fd = fd_of(socket);
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a browser that has gone away must not end the program with SIGPIPE.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // send refuses a descriptor that is not a socket; write takes the same bytes, and its result
    // passes through the checks below.
    if (n < 0 && errno == ENOTSOCK) {
      n = ::write(fd, bytes.data(), bytes.size());
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The peer reads to the end of what was sent and then sees the end of the stream, while receive
// still works on this side.
void shutdown_send(const Socket& socket) { ::shutdown(fd_of(socket), SHUT_WR); }

// --- the log of the nightly runs --------------------------------------------------------------

void report_night(int, std::string_view) {
  // The service manager keeps the run's output in its journal.
}

// --- random bytes -----------------------------------------------------------------------------

bool random_bytes(std::span<unsigned char> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    // getrandom may give less than asked: if 16 of 48 bytes come, the next call asks for 32 at
    // offset 16. An empty buffer never gets here and succeeds.
    const ssize_t n = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // The fallback below fills the whole buffer again from its start, including what getrandom
      // had given.
      break;
    }
  }
  // Without getrandom (an old kernel, a filter that refuses it) OpenSSL's generator fills it.
  return filled == buffer.size() ||
         RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) == 1;
}

// --- hashing ----------------------------------------------------------------------------------

std::optional<Sha256> sha256(std::string_view bytes) {
  Sha256 digest{};
  unsigned int length = 0;
  // Writes its 32 bytes before `length` can be compared, so Sha256 must have room for them. Empty
  // input has a digest too and is no failure.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace kalvero::platform
