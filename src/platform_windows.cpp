#include "platform.h"

// winsock2.h before windows.h, which would otherwise bring the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>

#include "text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <vector>

namespace kalvero::platform {

namespace {

HANDLE handle_of(const Fd& fd) { return reinterpret_cast<HANDLE>(fd.get()); }

Fd fd_of(HANDLE handle) {
  return Fd(handle == INVALID_HANDLE_VALUE ? FileKind::none
                                           : reinterpret_cast<FileKind::Native>(handle));
}

SOCKET socket_handle(const Socket& socket) { return static_cast<SOCKET>(socket.get()); }

// The C library's error number that the rest of the program knows for a Win32 error code.
int errno_of(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    default:
      return EIO;
  }
}

int last_errno() { return errno_of(::GetLastError()); }

std::expected<void, int> void_or_last_errno(bool ok) {
  if (!ok) {
    return std::unexpected(last_errno());
  }
  return {};
}

// The system's text for a Winsock or Win32 error code, as UTF-8 on one line.
std::string system_text(DWORD code) {
  wchar_t* message = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text;
  if (length > 0 && message != nullptr) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, message, static_cast<int>(length), nullptr,
                                           0, nullptr, nullptr);
    if (size > 0) {
      text.resize(static_cast<std::size_t>(size));
      ::WideCharToMultiByte(CP_UTF8, 0, message, static_cast<int>(length), text.data(), size,
                            nullptr, nullptr);
    }
  }
  if (message != nullptr) {
    ::LocalFree(message);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) {
    text = "Windows-fel " + std::to_string(code);
  }
  return text;
}

std::string socket_error_text() { return system_text(static_cast<DWORD>(::WSAGetLastError())); }

// A security descriptor that lets only the current user in, with no entries inherited from the
// folder above: what mode 0600 or 0700 says on other systems. Folders pass the entry on to
// what is created in them.
class OwnerOnly {
 public:
  enum class For { file, folder };

  explicit OwnerOnly(For what) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      return;
    }
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const bool have_user =
        size > 0 && ::GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    ::CloseHandle(token);
    if (!have_user) {
      return;
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid);
    acl_.resize(acl_size);
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    const DWORD inherit = what == For::folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
    if (!::InitializeAcl(acl, acl_size, ACL_REVISION) ||
        !::AddAccessAllowedAceEx(acl, ACL_REVISION, inherit, FILE_ALL_ACCESS, sid) ||
        !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    ready_ = true;
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;

  // The attributes to create with; nothing when the current user could not be read (then
  // nothing is created: a private file must not fall back to the folder's permissions).
  SECURITY_ATTRIBUTES* attributes() { return ready_ ? &attributes_ : nullptr; }

 private:
  std::vector<unsigned char> user_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool ready_ = false;
};

// Win32 reads and writes at most a DWORD's worth at once.
DWORD chunk_size(std::size_t size) {
  return static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
}

// A file opened with FILE_FLAG_OPEN_REPARSE_POINT is the link itself when one stands there.
bool is_link(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileInformationByHandle(handle, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Whether another handle keeps the file from being deleted or replaced: opening it for
// deletion, with everything shared, fails with a sharing violation.
bool held_by_another(const std::filesystem::path& path) {
  const HANDLE handle = ::CreateFileW(path.c_str(), DELETE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return ::GetLastError() == ERROR_SHARING_VIOLATION;
  }
  ::CloseHandle(handle);
  return false;
}

bool winsock_started() {
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// Output to a console: UTF-8 converted to UTF-16 for WriteConsoleW, since the console shows
// bytes in its own code page. A character split across two writes is kept until it is whole.
class ConsoleBuffer : public std::streambuf {
 public:
  explicit ConsoleBuffer(HANDLE console) : console_(console) { reset_area(0); }

 protected:
  int_type overflow(int_type ch) override {
    if (!write_pending()) {
      return traits_type::eof();
    }
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }

  int sync() override { return write_pending() ? 0 : -1; }

 private:
  void reset_area(std::size_t kept) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    pbump(static_cast<int>(kept));
  }

  bool write_pending() {
    const std::string_view pending(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    const std::size_t kept = text::unfinished_utf8_length(pending);
    const bool written = write_console(pending.substr(0, pending.size() - kept));
    std::memmove(buffer_.data(), pending.data() + pending.size() - kept, kept);
    reset_area(kept);
    return written;
  }

  // Invalid UTF-8 shows as U+FFFD.
  bool write_console(std::string_view bytes) const {
    if (bytes.empty()) {
      return true;
    }
    const int size = static_cast<int>(bytes.size());
    const int units = ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, nullptr, 0);
    if (units <= 0) {
      return false;
    }
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, wide.data(), units);
    std::size_t done = 0;
    while (done < wide.size()) {
      // Older consoles refuse very large writes.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
      DWORD written = 0;
      if (!::WriteConsoleW(console_, wide.data() + done, chunk, &written, nullptr) ||
          written == 0) {
        return false;
      }
      done += written;
    }
    return true;
  }

  HANDLE console_;
  std::array<char, 4096> buffer_{};
};

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

// A console gets a ConsoleBuffer (never freed: the stream flushes it at exit); anything else
// takes the bytes unchanged in binary mode.
void prepare_output(DWORD which, std::FILE* file, std::ostream& stream) {
  const HANDLE handle = ::GetStdHandle(which);
  if (is_console(handle)) {
    stream.rdbuf(new ConsoleBuffer(handle));
  } else {
    ::_setmode(::_fileno(file), _O_BINARY);
  }
}

}  // namespace

void FileKind::close(Native native) noexcept { ::CloseHandle(reinterpret_cast<HANDLE>(native)); }

void SocketKind::close(Native native) noexcept { ::closesocket(static_cast<SOCKET>(native)); }

// --- standard streams -------------------------------------------------------------------------

void prepare_standard_streams() {
  std::cout.flush();
  std::cerr.flush();
  prepare_output(STD_OUTPUT_HANDLE, stdout, std::cout);
  prepare_output(STD_ERROR_HANDLE, stderr, std::cerr);
  // A pasted line read from a console keeps its text mode (CR LF read as a line feed).
  if (!is_console(::GetStdHandle(STD_INPUT_HANDLE))) {
    ::_setmode(::_fileno(stdin), _O_BINARY);
  }
}

// --- files ----------------------------------------------------------------------------------

std::expected<Fd, int> open_for_reading(const std::filesystem::path& path) {
  // Backup semantics open a folder too, as on other systems, so that reading it can say
  // what it is. Others may go on reading, writing, renaming and removing the file meanwhile.
  Fd fd = fd_of(::CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!fd.valid()) {
    return std::unexpected(last_errno());
  }
  return fd;
}

std::expected<Fd, int> open_for_reading_at_once(const std::filesystem::path& path) {
  // Opening waits for nothing here: a pipe without a free instance fails at once.
  return open_for_reading(path);
}

std::optional<OpenFileInfo> file_info(const Fd& fd) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle_of(fd), &info)) {
    return std::nullopt;
  }
  const bool directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Pipes and character devices (NUL, CON, COM1) are of another type than disk files.
  const bool on_disk = ::GetFileType(handle_of(fd)) == FILE_TYPE_DISK;
  return OpenFileInfo{directory, (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow,
                      info.nNumberOfLinks, on_disk && !directory};
}

std::expected<std::size_t, int> read_some(const Fd& fd, std::span<char> buffer) {
  DWORD n = 0;
  if (!::ReadFile(handle_of(fd), buffer.data(), chunk_size(buffer.size()), &n, nullptr)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) {
      return 0;
    }
    return std::unexpected(errno_of(code));
  }
  return static_cast<std::size_t>(n);
}

std::expected<Fd, int> create_private_file(const std::filesystem::path& path) {
  OwnerOnly owner_only(OwnerOnly::For::file);
  if (owner_only.attributes() == nullptr) {
    return std::unexpected(EACCES);
  }
  // CREATE_NEW fails on anything standing there, a symbolic link included, which it never
  // follows.
  Fd fd = fd_of(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              owner_only.attributes(), CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!fd.valid()) {
    return std::unexpected(last_errno());
  }
  return fd;
}

std::expected<void, int> write_all(const Fd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!::WriteFile(handle_of(fd), bytes.data(), chunk_size(bytes.size()), &n, nullptr)) {
      return std::unexpected(last_errno());
    }
    bytes.remove_prefix(n);
  }
  return {};
}

std::expected<void, int> sync(const Fd& fd) {
  return void_or_last_errno(::FlushFileBuffers(handle_of(fd)) != 0);
}

std::expected<void, int> close(Fd fd) {
  // "No file" is INVALID_HANDLE_VALUE, which is also this process's own pseudo handle, and
  // closing that succeeds: it is refused here as a closed descriptor is elsewhere.
  if (!fd.valid()) {
    return std::unexpected(EBADF);
  }
  return void_or_last_errno(::CloseHandle(reinterpret_cast<HANDLE>(fd.release())) != 0);
}

void remove_file(const std::filesystem::path& path) { ::DeleteFileW(path.c_str()); }

std::expected<void, int> rename_replacing(const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
  // Write-through: the call returns only when the rename is on the disk.
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return {};
  }
  const DWORD code = ::GetLastError();
  // Another program has `to` open without letting others delete it (a scanner, a backup
  // agent, an editor): it may let go in a moment. The rename says so as a sharing violation
  // or (Wine) as access denied; asking for the right to delete `to` tells the two apart.
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
      (code == ERROR_ACCESS_DENIED && held_by_another(to))) {
    return std::unexpected(EBUSY);
  }
  const int error = errno_of(code);
  // A folder standing at `to` is refused as "access denied": say what it is.
  if (error == EACCES) {
    const DWORD attributes = ::GetFileAttributesW(to.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return std::unexpected(EISDIR);
    }
  }
  return std::unexpected(error);
}

std::expected<void, int> rename_no_replace(const std::filesystem::path& from,
                                           const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the rename fails when anything stands at `to`.
  return void_or_last_errno(::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) != 0);
}

void sync_folder(const std::filesystem::path&) {
  // A folder cannot be flushed here; the renames are written through when they are made.
}

std::expected<void, int> make_folder(const std::filesystem::path& dir, unsigned mode) {
  // A mode that keeps group and others out stands for the owner-only descriptor; any other
  // folder takes what the folder above passes on.
  if ((mode & 077) == 0) {
    OwnerOnly owner_only(OwnerOnly::For::folder);
    if (owner_only.attributes() == nullptr) {
      return std::unexpected(EACCES);
    }
    return void_or_last_errno(::CreateDirectoryW(dir.c_str(), owner_only.attributes()) != 0);
  }
  return void_or_last_errno(::CreateDirectoryW(dir.c_str(), nullptr) != 0);
}

std::expected<void, int> create_empty_file(const std::filesystem::path& path) {
  if (path.native().find(L'\0') != std::wstring::npos) {
    return std::unexpected(EINVAL);
  }
  // Security as the folder passes it on, as SQLite creates a database.
  Fd fd = fd_of(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!fd.valid()) {
    return std::unexpected(last_errno());
  }
  return close(std::move(fd));
}

std::expected<bool, int> is_folder(const std::filesystem::path& path) {
  // Opened (no access asked for) so that a link is followed to what it names.
  const Fd fd = fd_of(::CreateFileW(path.c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!fd.valid()) {
    return std::unexpected(last_errno());
  }
  const auto info = file_info(fd);
  if (!info) {
    return std::unexpected(last_errno());
  }
  return info->directory;
}

std::expected<bool, int> exists(const std::filesystem::path& path) {
  // The attributes of a link are its own: a dangling link exists.
  if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
    return true;
  }
  const int error = last_errno();
  if (error == ENOENT) {
    return false;
  }
  return std::unexpected(error);
}

namespace {

// The final name of what the open handle names, without the \\?\ prefix where the name has a
// drive or is a network share, so that SQLite and messages see the usual form.
std::expected<std::filesystem::path, int> final_name_of(HANDLE handle) {
  std::wstring name(MAX_PATH, L'\0');
  while (true) {
    const DWORD length = ::GetFinalPathNameByHandleW(handle, name.data(),
                                                     static_cast<DWORD>(name.size()),
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
      return std::unexpected(last_errno());
    }
    if (length < name.size()) {
      name.resize(length);
      break;
    }
    name.resize(length + 1);
  }
  constexpr std::wstring_view unc_prefix = L"\\\\?\\UNC\\";
  constexpr std::wstring_view prefix = L"\\\\?\\";
  if (name.starts_with(unc_prefix) && name.size() - unc_prefix.size() + 14 < MAX_PATH) {
    return std::filesystem::path(L"\\\\" + name.substr(unc_prefix.size()));
  }
  // A long name keeps the prefix, which lets it past MAX_PATH where long paths are not enabled;
  // room is left for the "-journal" that SQLite appends.
  if (name.starts_with(prefix) && name.size() >= prefix.size() + 2 &&
      name[prefix.size() + 1] == L':' && name.size() - prefix.size() + 12 < MAX_PATH) {
    return std::filesystem::path(name.substr(prefix.size()));
  }
  return std::filesystem::path(name);
}

// The full path in its long form (8.3 short names replaced), for where the final name cannot
// be had: Wine answers GetFinalPathNameByHandleW with ERROR_MORE_DATA for a name past MAX_PATH
// whatever the buffer. Links are not resolved this way.
std::expected<std::filesystem::path, int> long_full_name(const std::filesystem::path& path) {
  const auto call = [](auto function, const wchar_t* in) -> std::expected<std::wstring, int> {
    std::wstring out(MAX_PATH, L'\0');
    while (true) {
      const DWORD length = function(in, out.data(), static_cast<DWORD>(out.size()));
      if (length == 0) {
        return std::unexpected(last_errno());
      }
      if (length < out.size()) {
        out.resize(length);
        return out;
      }
      out.resize(length + 1);
    }
  };
  auto full = call([](const wchar_t* in, wchar_t* out, DWORD size) {
    return ::GetFullPathNameW(in, size, out, nullptr);
  }, path.c_str());
  if (!full) {
    return std::unexpected(full.error());
  }
  auto long_name = call(::GetLongPathNameW, full->c_str());
  if (!long_name) {
    return std::unexpected(long_name.error());
  }
  return std::filesystem::path(*long_name);
}

// Opens what the path names, following links, without reading or writing it and without
// keeping others from anything; folders too.
Fd open_to_name(const std::filesystem::path& path) {
  return fd_of(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

bool is_ascii_space_or_dot(wchar_t c) { return c == L' ' || c == L'.'; }

wchar_t ascii_upper(wchar_t c) { return c >= L'a' && c <= L'z' ? c - L'a' + L'A' : c; }

}  // namespace

std::expected<std::filesystem::path, int> final_name(const std::filesystem::path& path) {
  if (const Fd fd = open_to_name(path); fd.valid()) {
    if (auto name = final_name_of(handle_of(fd))) {
      return name;
    }
    return long_full_name(path);
  }
  const DWORD code = ::GetLastError();
  if (code != ERROR_FILE_NOT_FOUND) {
    return std::unexpected(errno_of(code));
  }
  // Not made yet: the folder's final name and the file's own name.
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) {
    folder = L".";
  }
  const Fd fd = open_to_name(folder);
  if (!fd.valid()) {
    return std::unexpected(last_errno());
  }
  auto dir = final_name_of(handle_of(fd));
  if (!dir) {
    dir = long_full_name(folder);
  }
  if (!dir) {
    return dir;
  }
  return *dir / path.filename();
}

std::expected<FileId, int> file_id(const std::filesystem::path& path) {
  const Fd fd = open_to_name(path);
  if (!fd.valid()) {
    return std::unexpected(last_errno());
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle_of(fd), &info)) {
    return std::unexpected(last_errno());
  }
  return FileId{info.dwVolumeSerialNumber,
                (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

bool is_absolute(const std::filesystem::path& path) {
  if (path.is_absolute()) {
    return true;
  }
  // \\server\share\...: two separators, then a server name and a share name.
  const std::wstring& text = path.native();
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (text.size() < 5 || !separator(text[0]) || !separator(text[1]) || separator(text[2])) {
    return false;
  }
  const std::size_t share = text.find_first_of(L"\\/", 2);
  return share != std::wstring::npos && share + 1 < text.size() && !separator(text[share + 1]) &&
         text[2] != L'?' && text[2] != L'.';
}

bool is_device_name(const std::filesystem::path& path) {
  const std::wstring& whole = path.native();
  if (whole.starts_with(L"\\\\.\\") || whole.starts_with(L"//./")) {
    return true;
  }
  // The name up to its first dot (an extension does not make NUL.txt a file), with the spaces
  // and dots that Windows drops from the end of a name dropped too.
  std::wstring stem = path.filename().native();
  stem = stem.substr(0, stem.find(L'.'));
  while (!stem.empty() && is_ascii_space_or_dot(stem.back())) {
    stem.pop_back();
  }
  for (wchar_t& c : stem) {
    c = ascii_upper(c);
  }
  for (const std::wstring_view device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"}) {
    if (stem == device) {
      return true;
    }
  }
  if (stem.size() == 4 && (stem.starts_with(L"COM") || stem.starts_with(L"LPT"))) {
    const wchar_t digit = stem[3];
    // 1-9 and the superscript digits 1, 2 and 3, which Windows takes as the same ports.
    return (digit >= L'1' && digit <= L'9') || digit == L'\u00B9' || digit == L'\u00B2' ||
           digit == L'\u00B3';
  }
  return false;
}

bool same_name(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::wstring& x = a.native();
  const std::wstring& y = b.native();
  return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                                static_cast<int>(y.size()), TRUE) == CSTR_EQUAL;
}

std::uint64_t process_id() { return ::GetCurrentProcessId(); }

// --- owners ---------------------------------------------------------------------------------

std::expected<void, int> give_owner_of(const Fd&, const std::filesystem::path&) {
  // A file made here stays its maker's; who else may use it the folder's inherited access or
  // the owner-only descriptor says.
  return {};
}

// --- the lock file --------------------------------------------------------------------------

std::expected<Fd, int> open_lock_file(const std::filesystem::path& path) {
  OwnerOnly owner_only(OwnerOnly::For::file);
  if (owner_only.attributes() == nullptr) {
    return std::unexpected(EACCES);
  }
  Fd fd = fd_of(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              owner_only.attributes(), OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!fd.valid()) {
    return std::unexpected(last_errno());
  }
  // The link itself was opened: refuse it, as opening without following does elsewhere.
  if (is_link(handle_of(fd))) {
    return std::unexpected(ELOOP);
  }
  return fd;
}

std::expected<bool, int> try_lock(const Fd& fd) {
  OVERLAPPED whole_file{};
  if (::LockFileEx(handle_of(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                   MAXDWORD, &whole_file)) {
    return true;
  }
  const DWORD code = ::GetLastError();
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
    return false;
  }
  return std::unexpected(errno_of(code));
}

// --- the loopback listener's sockets ----------------------------------------------------------

std::expected<Socket, std::string> listen_loopback(std::uint16_t port) {
  if (!winsock_started()) {
    return std::unexpected(socket_error_text());
  }
  // The programs start no other process; not inheriting the socket says so all the same.
  Socket socket(static_cast<SocketKind::Native>(
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
  if (!socket.valid()) {
    return std::unexpected(socket_error_text());
  }
  // No other process may bind the port as well and take the browser's redirect. (Reusing an
  // address is not needed here: a port in TIME_WAIT can be bound again on this system.)
  const BOOL on = TRUE;
  if (::setsockopt(socket_handle(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0) {
    return std::unexpected(socket_error_text());
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(socket_handle(socket), reinterpret_cast<const sockaddr*>(&address),
             sizeof address) != 0 ||
      ::listen(socket_handle(socket), SOMAXCONN) != 0) {
    return std::unexpected(socket_error_text());
  }
  return socket;
}

std::uint16_t local_port(const Socket& socket) {
  sockaddr_in address{};
  int length = sizeof address;
  if (::getsockname(socket_handle(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

std::expected<void, std::string> set_nonblocking(const Socket& socket) {
  u_long on = 1;
  if (::ioctlsocket(socket_handle(socket), FIONBIO, &on) != 0) {
    return std::unexpected(socket_error_text());
  }
  return {};
}

std::expected<Socket, std::string> accept(const Socket& listener) {
  Socket connection(static_cast<SocketKind::Native>(
      ::accept(socket_handle(listener), nullptr, nullptr)));
  if (!connection.valid()) {
    const int code = ::WSAGetLastError();
    if (code == WSAEWOULDBLOCK || code == WSAECONNRESET || code == WSAEINTR) {
      return Socket();
    }
    return std::unexpected(system_text(static_cast<DWORD>(code)));
  }
  // An accepted socket takes its listener's properties; both are set here all the same.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket_handle(connection)), HANDLE_FLAG_INHERIT,
                         0);
  if (auto nonblocking = set_nonblocking(connection); !nonblocking) {
    return std::unexpected(nonblocking.error());
  }
  return connection;
}

std::expected<void, std::string> wait_readable(std::span<Watched> watched, int timeout_ms) {
  // WSAPoll takes only real sockets: the unwatched entries are left out.
  std::vector<WSAPOLLFD> entries;
  std::vector<std::size_t> positions;
  entries.reserve(watched.size());
  for (std::size_t i = 0; i < watched.size(); ++i) {
    watched[i].readable = false;
    if (watched[i].socket != nullptr) {
      entries.push_back(WSAPOLLFD{socket_handle(*watched[i].socket), POLLRDNORM, 0});
      positions.push_back(i);
    }
  }
  if (entries.empty()) {
    ::Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    return {};
  }
  if (::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), timeout_ms) == SOCKET_ERROR) {
    return std::unexpected(socket_error_text());
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    watched[positions[i]].readable = entries[i].revents != 0;
  }
  return {};
}

std::expected<std::size_t, ReceiveError> receive(const Socket& socket, std::span<char> buffer) {
  const int n = ::recv(socket_handle(socket), buffer.data(),
                       static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX)), 0);
  if (n >= 0) {
    return static_cast<std::size_t>(n);
  }
  return std::unexpected(::WSAGetLastError() == WSAEWOULDBLOCK ? ReceiveError::would_block
                                                               : ReceiveError::failed);
}

bool send_all(const Socket& socket, std::string_view bytes) {
  // No signal on this system ends a program whose peer has gone away.
  while (!bytes.empty()) {
    const int n = ::send(socket_handle(socket), bytes.data(),
                         static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX)), 0);
    if (n == SOCKET_ERROR) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void shutdown_send(const Socket& socket) { ::shutdown(socket_handle(socket), SD_SEND); }

// --- the log of the nightly runs --------------------------------------------------------------

namespace {

// The event's id in the message table of the programs' resources
// (programs/windows/kalvero_messages.mc), whose message "%1%0" is the one insertion string as it
// is: Event Viewer shows the text itself.
constexpr DWORD night_event_id = 1;

// One insertion string may hold 31,839 characters; a longer text is cut before that.
constexpr std::size_t event_text_limit = 31'000;

// The text as UTF-16 with each line ending in CR LF, as Windows shows text; invalid UTF-8 as
// U+FFFD. Past the limit it is cut at a whole character and says so.
std::wstring event_text(std::string_view text) {
  std::string lines;
  lines.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
      lines += '\r';
    }
    lines += text[i];
  }
  const int size = static_cast<int>(std::min<std::size_t>(lines.size(), INT_MAX));
  const int units = ::MultiByteToWideChar(CP_UTF8, 0, lines.data(), size, nullptr, 0);
  if (units <= 0) {
    return {};
  }
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, lines.data(), size, wide.data(), units);
  if (wide.size() > event_text_limit) {
    std::size_t cut = event_text_limit;
    if (IS_HIGH_SURROGATE(wide[cut - 1])) {
      --cut;
    }
    wide.resize(cut);
    wide += L"\r\n(texten är förkortad)";
  }
  return wide;
}

}  // namespace

void report_night(int exit_status, std::string_view text) {
  const HANDLE source = ::RegisterEventSourceW(nullptr, L"Kalvero");
  if (source == nullptr) {
    return;
  }
  const WORD type = exit_status == 0   ? EVENTLOG_INFORMATION_TYPE
                    : exit_status == 1 ? EVENTLOG_WARNING_TYPE
                                       : EVENTLOG_ERROR_TYPE;
  const std::wstring wide = event_text(text);
  const wchar_t* strings[] = {wide.c_str()};
  ::ReportEventW(source, type, 0, night_event_id, nullptr, 1, 0, strings, nullptr);
  ::DeregisterEventSource(source);
}

// --- random bytes -----------------------------------------------------------------------------

bool random_bytes(std::span<unsigned char> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const DWORD n = chunk_size(buffer.size() - filled);
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, buffer.data() + filled, n,
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    filled += n;
  }
  return true;
}

// --- hashing ----------------------------------------------------------------------------------

std::optional<Sha256> sha256(std::string_view bytes) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(
          ::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    return std::nullopt;
  }
  Sha256 digest{};
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
  auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
  std::size_t left = bytes.size();
  while (ok && left > 0) {
    const DWORD n = chunk_size(left);
    ok = BCRYPT_SUCCESS(::BCryptHashData(hash, data, n, 0));
    data += n;
    left -= n;
  }
  ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest.data(),
                                                static_cast<ULONG>(digest.size()), 0));
  if (hash != nullptr) {
    ::BCryptDestroyHash(hash);
  }
  ::BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!ok) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace kalvero::platform
