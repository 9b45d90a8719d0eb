// What differs between operating systems, behind one small interface: owned handles, files
// that only the current user may read, the owners of the files made, a lock file, the loopback
// sockets of the OAuth listener, random bytes and the system's log of the nightly runs. No
// system header is included here; each system has its own source file (platform_posix.cpp,
// platform_windows.cpp), chosen by the build.
//
// File functions fail with the C library's error number (ENOENT, EEXIST, ...), which
// files::system_error turns into text; socket functions fail with the system's text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kalvero::platform {

// Move-only owner of one open handle of the system, closed when dropped. `Kind` names the
// handle's type, its "none" value and the call that closes it.
template <typename Kind>
class Handle {
 public:
  using Native = typename Kind::Native;

  Handle() = default;
  explicit Handle(Native native) : native_(native) {}
  Handle(Handle&& other) noexcept : native_(std::exchange(other.native_, Kind::none)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      native_ = std::exchange(other.native_, Kind::none);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  bool valid() const { return native_ != Kind::none; }
  Native get() const { return native_; }
  Native release() { return std::exchange(native_, Kind::none); }
  void reset() {
    if (valid()) {
      Kind::close(std::exchange(native_, Kind::none));
    }
  }

 private:
  Native native_ = Kind::none;
};

// A file descriptor, or on Windows a file HANDLE (whose invalid value is also -1).
struct FileKind {
#ifdef _WIN32
  using Native = std::intptr_t;
#else
  using Native = int;
#endif
  static constexpr Native none = -1;
  static void close(Native native) noexcept;
};

// Wide enough for a socket of any system; all bits set is "no socket" everywhere.
struct SocketKind {
  using Native = std::uintptr_t;
  static constexpr Native none = ~Native{0};
  static void close(Native native) noexcept;
};

// An open file (or folder).
using Fd = Handle<FileKind>;

// An open socket.
using Socket = Handle<SocketKind>;

// --- the operator's shell ----------------------------------------------------------------------

// The shell in which an operator pastes the command lines that messages offer: POSIX sh on
// Linux, cmd.exe on Windows.
enum class Shell { posix, cmd };
#ifdef _WIN32
inline constexpr Shell operator_shell = Shell::cmd;
#else
inline constexpr Shell operator_shell = Shell::posix;
#endif

// --- standard streams -------------------------------------------------------------------------

// Makes std::cin, std::cout and std::cerr carry the programs' bytes unchanged where the system
// would translate line ends or code pages: a redirected stream is switched to binary, and
// output to a console is written as the console's own text, converted from UTF-8. Called once
// at the start of main, after std::ios::sync_with_stdio(false) and before anything is written.
void prepare_standard_streams();

// --- files ----------------------------------------------------------------------------------

// Opens an existing file for reading its bytes unchanged.
std::expected<Fd, int> open_for_reading(const std::filesystem::path& path);

// Opens an existing file for reading as open_for_reading does, but without waiting at the open
// for anything (a FIFO without a writer): file_info then tells whether it is a file to read.
std::expected<Fd, int> open_for_reading_at_once(const std::filesystem::path& path);

// What an open file is, as far as reading it needs: nothing when that cannot be told.
struct OpenFileInfo {
  bool directory = false;
  std::uint64_t size = 0;
  // How many names (hard links) the file has in the file system.
  std::uint64_t links = 1;
  // A file of bytes on a disk: not a folder, FIFO, socket or device.
  bool regular = false;
};
std::optional<OpenFileInfo> file_info(const Fd& fd);

// What tells a file or folder apart from every other one, whatever path or link leads to it:
// two paths lead to one folder exactly when their ids are equal.
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t index = 0;

  auto operator<=>(const FileId&) const = default;
};

// The id of what the path leads to (links followed).
std::expected<FileId, int> file_id(const std::filesystem::path& path);

// Reads what is there, up to the buffer's size; 0 at the end of the file.
std::expected<std::size_t, int> read_some(const Fd& fd, std::span<char> buffer);

// Creates a new file that only the current user can read and write. Fails when anything
// stands at the path; a symbolic link there is never followed.
std::expected<Fd, int> create_private_file(const std::filesystem::path& path);

std::expected<void, int> write_all(const Fd& fd, std::string_view bytes);

// Forces what was written to the file onto the disk.
std::expected<void, int> sync(const Fd& fd);

// Closes the file and reports what the close found (a delayed write error).
std::expected<void, int> close(Fd fd);

// Removes the file; failures are ignored (the caller has either no use for the file or a
// later step that reports them).
void remove_file(const std::filesystem::path& path);

// Renames `from` to `to`, replacing a file that stands there. EBUSY when another program holds
// `to` open in a way that forbids replacing it (Windows: a sharing violation, as an antivirus
// scanner, a backup agent or an editor causes); the caller may try again later.
std::expected<void, int> rename_replacing(const std::filesystem::path& from,
                                          const std::filesystem::path& to);

// Renames `from` to `to` only when nothing stands at `to` (EEXIST otherwise).
std::expected<void, int> rename_no_replace(const std::filesystem::path& from,
                                           const std::filesystem::path& to);

// Makes the renames and creations finished in the folder survive a crash ("" is the current
// folder). Best effort: a failure loses nothing already written.
void sync_folder(const std::filesystem::path& dir);

// Creates one folder; `mode` (before the umask) says who may use it where the system has
// such modes: 0700 keeps it to the current user. Run as root, the new folder is given the owner
// of the folder it is made in (give_owner_of).
std::expected<void, int> make_folder(const std::filesystem::path& dir, unsigned mode);

// Creates an empty file at `path` with the permissions a new file gets by default (where files
// have modes, 0644 before the umask, as SQLite makes a database), given the owner of its
// folder (give_owner_of). EEXIST when anything stands there; a symbolic link is never followed.
// EINVAL for a name with a NUL character, which the system would take to end there.
std::expected<void, int> create_empty_file(const std::filesystem::path& path);

// Whether a folder stands at the path (following links); the error when the path cannot be
// looked at.
std::expected<bool, int> is_folder(const std::filesystem::path& path);

// Whether anything, a dangling link included, stands at the path.
std::expected<bool, int> exists(const std::filesystem::path& path);

// The one name the system keeps a file under, for a file that may be reached by several: on
// Windows the final name of an existing file (its 8.3 short name or a link there resolved to
// the long name it leads to), or for a file not yet made, the final name of its folder with the
// file's own name; ENOENT when not even the folder exists. Where the system cannot give the
// final name (Wine, past MAX_PATH), the long form of the full path. Elsewhere the path as it is (SQLite
// resolves symbolic links itself; hard links are told by OpenFileInfo::links).
std::expected<std::filesystem::path, int> final_name(const std::filesystem::path& path);

// Whether the path's last part names a device rather than a file: on Windows NUL, CON, PRN,
// AUX, COM1-COM9, LPT1-LPT9 (and their superscript forms), CONIN$ and CONOUT$, in any case and
// with any extension or trailing dots and spaces, and any path in the device namespace
// (\\.\...). Such names are ordinary file names elsewhere: never true there.
bool is_device_name(const std::filesystem::path& path);

// Whether the path names one place whatever the working folder: on Windows a drive with its root
// (C:\x) or a network share (\\server\share\x, which the C++ library does not take as
// absolute there); elsewhere a path from the root.
bool is_absolute(const std::filesystem::path& path);

// Whether two paths that final_name gave are one name: compared without regard to case on
// Windows, as its file systems do; byte for byte elsewhere.
bool same_name(const std::filesystem::path& a, const std::filesystem::path& b);

// This process's id, for names of temporary files.
std::uint64_t process_id();

// --- owners ---------------------------------------------------------------------------------

// Run as root (the superuser) on the files of another user, such as the service's user of the
// nightly runs, each file a program makes there is given to that user, so that the runs as that
// user can go on using it. Gives the open file the owner and group of what `model` names (the
// file it is to replace, or the folder it is made in; links followed). Nothing happens unless
// this process runs as root and the file belongs to root (a file of another user is left as it
// is), nor when the owner and group match already. Windows has no such owners: nothing there.
std::expected<void, int> give_owner_of(const Fd& fd, const std::filesystem::path& model);

// --- the lock file --------------------------------------------------------------------------

// Opens the lock file, creating it readable by the current user only; a symbolic link at the
// path is not followed. Run as root, it is given the owner of its folder (give_owner_of).
std::expected<Fd, int> open_lock_file(const std::filesystem::path& path);

// Takes the lock on the whole file without waiting: false when another holder has it. The
// lock ends when the file is closed.
std::expected<bool, int> try_lock(const Fd& fd);

// --- the loopback listener's sockets ----------------------------------------------------------

// A TCP socket listening on 127.0.0.1:port (0 for any free port), which child processes do
// not inherit.
std::expected<Socket, std::string> listen_loopback(std::uint16_t port);

// The local port the socket is bound to, or 0 when it cannot be read.
std::uint16_t local_port(const Socket& socket);

// Makes accepting on the socket never wait.
std::expected<void, std::string> set_nonblocking(const Socket& socket);

// The next connection waiting on a non-blocking listening socket, itself non-blocking; an
// empty Socket when none is waiting (or it went away before it was taken).
std::expected<Socket, std::string> accept(const Socket& listener);

// One socket to watch: `readable` is set when it has something to read, its peer is gone or
// it failed. A null socket is not watched.
struct Watched {
  const Socket* socket = nullptr;
  bool readable = false;
};

// Waits until a watched socket is readable or `timeout_ms` passes (-1: no limit). A wait that
// a signal interrupts returns with none readable.
std::expected<void, std::string> wait_readable(std::span<Watched> watched, int timeout_ms);

// What one receive gives besides bytes: nothing there yet on a non-blocking socket, or a
// failed connection.
enum class ReceiveError { would_block, failed };

// Receives up to the buffer's size; 0 when the peer has closed its side.
std::expected<std::size_t, ReceiveError> receive(const Socket& socket, std::span<char> buffer);

// Sends all the bytes; false when the connection failed. A peer that has gone away never ends
// the program with a signal.
bool send_all(const Socket& socket, std::string_view bytes);

// Ends the sending side: the peer reads the end of the stream after what was sent.
void shutdown_send(const Socket& socket);

// --- the log of the nightly runs --------------------------------------------------------------

// Leaves a nightly run's outcome where the machine's administrator looks for it: on Windows one
// event in the Application log from the source "Kalvero" (which the installer registers), of
// type Information, Warning or Error for exit status 0, 1 or 2 (and above), with `text` (UTF-8)
// as its message. Elsewhere nothing: the service manager's journal keeps the run's output. A
// failure is ignored; it never changes the run's outcome.
void report_night(int exit_status, std::string_view text);

// --- random bytes -----------------------------------------------------------------------------

// Fills the buffer from the system's random source; false when none could give the bytes.
bool random_bytes(std::span<unsigned char> buffer);

// --- hashing ----------------------------------------------------------------------------------

// The SHA-256 digest of the bytes; nothing when the system's implementation failed.
using Sha256 = std::array<unsigned char, 32>;
std::optional<Sha256> sha256(std::string_view bytes);

}  // namespace kalvero::platform
