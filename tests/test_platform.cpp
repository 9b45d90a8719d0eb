// The system layer: owned handles, private files and their replacement, the lock file, the
// loopback sockets and random bytes.
#include "files.h"
#include "platform.h"
#include "testing.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kalvero {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

using Native = platform::Fd::Native;

#ifdef _WIN32
bool is_open(Native fd) {
  DWORD flags = 0;
  return ::GetHandleInformation(reinterpret_cast<HANDLE>(fd), &flags) != 0;
}

// No umask here: what a folder passes on decides, unless the file brings its own descriptor.
class Umask {
 public:
  explicit Umask(unsigned) {}
};

// Symbolic links need a privilege on Windows, and MinGW's library makes none ("Function not
// implemented"): the cases with links run where one can be made.
bool can_link(const fs::path& dir) {
  std::error_code ec;
  fs::create_symlink(dir / "link-probe-target", dir / "link-probe", ec);
  if (ec) {
    return false;
  }
  fs::remove(dir / "link-probe", ec);
  return true;
}
#else
bool is_open(Native fd) { return ::fcntl(fd, F_GETFD) != -1; }

unsigned permissions(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the umask for the test's lifetime, so that a mode given when creating is all there is.
class Umask {
 public:
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  ~Umask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

bool can_link(const fs::path&) { return true; }
#endif

// The mode bits a file or folder got, where the system has them; Windows has a descriptor
// instead, which test_platform_windows.cpp reads.
void expect_mode([[maybe_unused]] const fs::path& path, [[maybe_unused]] unsigned mode) {
#ifndef _WIN32
  EXPECT_EQ(permissions(path), mode) << path;
#endif
}

// ---------------------------------------------------------------------------------------------
// Owned handles

TEST(PlatformHandle, ClosesExactlyOnceWhateverMovesIt) {
  TempDir dir;
  write_file(dir / "a", "a");
  write_file(dir / "b", "b");
  ASSERT_OK_AND_ASSIGN(platform::Fd a, platform::open_for_reading(dir / "a"));
  ASSERT_OK_AND_ASSIGN(platform::Fd b, platform::open_for_reading(dir / "b"));
  const Native a_fd = a.get();
  const Native b_fd = b.get();

  platform::Fd moved(std::move(a));
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(moved.get(), a_fd);
  a.reset();  // a moved-from handle owns nothing
  EXPECT_TRUE(is_open(a_fd));

  b = std::move(moved);  // the handle assigned over is closed, the moved one kept
  EXPECT_FALSE(is_open(b_fd));
  EXPECT_TRUE(is_open(a_fd));
  EXPECT_EQ(b.get(), a_fd);

  const Native released = b.release();
  EXPECT_FALSE(b.valid());
  EXPECT_TRUE(is_open(released));
  {
    platform::Fd again(released);
  }
  EXPECT_FALSE(is_open(released));
}

TEST(PlatformHandle, CloseReportsAnError) {
  EXPECT_EQ(platform::close(platform::Fd()).error(), EBADF);
  TempDir dir;
  write_file(dir / "f", "x");
  ASSERT_OK_AND_ASSIGN(platform::Fd fd, platform::open_for_reading(dir / "f"));
  const Native native = fd.get();
  ASSERT_OK(platform::close(std::move(fd)));
  EXPECT_FALSE(is_open(native));
}

// ---------------------------------------------------------------------------------------------
// Files

TEST(PlatformFiles, ReadingGivesTheBytesUnchanged) {
  TempDir dir;
  const std::string bytes("a\r\nb\x1a" "c\0d\n", 9);  // CR LF, Ctrl-Z and a zero byte
  write_file(dir / "f", bytes);
  ASSERT_OK_AND_ASSIGN(const std::string read, files::read_bytes(dir / "f"));
  EXPECT_EQ(read, bytes);

  const auto folder = files::read_bytes(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, EISDIR);
  const auto missing = files::read_bytes(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_EQ(missing.error().text, std::strerror(ENOENT));
}

// A file streamed while it is uploaded gives exactly the bytes of the size it had when it was
// opened; one that shrinks or grows meanwhile fails instead of handing on a cut or mixed copy.
TEST(PlatformFiles, AnInputFileGivesTheSizeItWasOpenedWithOrFails) {
  const std::string bytes = "%PDF-1.4 0123456789abcdef";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;  // run after the first piece was read
    bool fails;
  };
  const Case cases[] = {
      {"unchanged", [](const fs::path&) {}, false},
      {"shrunk", [](const fs::path& f) { fs::resize_file(f, 10); }, true},
      {"grown",
       [](const fs::path& f) {
         std::ofstream(f, std::ios::binary | std::ios::app) << "mer";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "f", bytes);
    ASSERT_OK_AND_ASSIGN(files::InputFile file, files::InputFile::open(dir / "f"));
    EXPECT_EQ(file.size(), bytes.size());
    std::string read;
    std::optional<files::SystemError> failure;
    std::array<char, 4> piece{};
    while (true) {
      auto n = file.read_some(piece);
      if (!n) {
        failure = n.error();
        break;
      }
      if (*n == 0) {
        break;
      }
      if (read.empty()) {
        c.change(dir / "f");
      }
      read.append(piece.data(), *n);
    }
    if (c.fails) {
      ASSERT_TRUE(failure.has_value()) << read;
      EXPECT_EQ(failure->text, "filen ändrades medan den lästes");
    } else {
      EXPECT_FALSE(failure.has_value());
      EXPECT_EQ(read, bytes);
    }
  }

  TempDir dir;
  const auto folder = files::InputFile::open(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, EISDIR);
  const auto missing = files::InputFile::open(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
}

TEST(PlatformFiles, APrivateFileIsNewOwnerOnlyAndNeverFollowsALink) {
  const Umask open_umask(0);
  TempDir dir;
  ASSERT_OK_AND_ASSIGN(platform::Fd fd, platform::create_private_file(dir / "new"));
  ASSERT_OK(platform::write_all(fd, "secret"));
  ASSERT_OK(platform::close(std::move(fd)));
  expect_mode(dir / "new", 0600u);
  EXPECT_EQ(read_file(dir / "new"), "secret");

  write_file(dir / "victim", "kept");
  const bool links = can_link(dir.path());
  if (links) {
    fs::create_symlink(dir / "victim", dir / "link");
  }
  struct Case {
    const char* name;
    fs::path path;
  };
  for (const Case& c : {Case{"existing file", dir / "new"}, Case{"symbolic link", dir / "link"},
                        Case{"folder", dir.path()}}) {
    SCOPED_TRACE(c.name);
    if (!links && c.path == dir / "link") {
      continue;
    }
    const auto created = platform::create_private_file(c.path);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), EEXIST);
  }
  EXPECT_EQ(read_file(dir / "victim"), "kept");
  EXPECT_EQ(read_file(dir / "new"), "secret");
}

TEST(PlatformFiles, WritePrivateFileReplacesWhatStoodThere) {
  const Umask open_umask(0);
  TempDir dir;
  write_file(dir / "victim", "kept");
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& at, const fs::path& victim);
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&, const fs::path&) {}},
      {"a file readable by all",
       [](const fs::path& at, const fs::path&) {
         write_file(at, "old and longer than the new content");
         fs::permissions(at, fs::perms::all);
       }},
      {"a symbolic link", [](const fs::path& at, const fs::path& victim) {
         fs::create_symlink(victim, at);
       }},
  };
  const bool links = can_link(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!links && &c == &cases[2]) {
      continue;
    }
    const fs::path at = dir / (std::string("store-") + std::to_string(&c - cases));
    c.prepare(at, dir / "victim");
    ASSERT_OK(files::write_private_file(at, "new"));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(at)));
    EXPECT_EQ(read_file(at), "new");
    expect_mode(at, 0600u);
  }
  EXPECT_EQ(read_file(dir / "victim"), "kept");

  // A folder that stands there is not removed: creating the file reports it.
  fs::create_directory(dir / "folder");
  const auto over_folder = files::write_private_file(dir / "folder", "x");
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error().code, EEXIST);
  EXPECT_EQ(over_folder.error().text, std::strerror(EEXIST));
}

TEST(PlatformFiles, ReplacePrivateFileSaysWhichStepFailedAndLeavesNoTemporaryFile) {
  TempDir dir;
  write_file(dir / "target", "old");
  ASSERT_OK(files::replace_private_file(dir / "target", dir / "target.tmp", "new"));
  EXPECT_EQ(read_file(dir / "target"), "new");
  expect_mode(dir / "target", 0600u);
  EXPECT_FALSE(fs::exists(dir / "target.tmp"));

  // The temporary file cannot be written: its folder is missing.
  const auto unwritable =
      files::replace_private_file(dir / "target", dir / "missing" / "target.tmp", "x");
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().step, files::ReplaceError::Step::write);
  EXPECT_EQ(unwritable.error().error.code, ENOENT);
  EXPECT_EQ(read_file(dir / "target"), "new");

  // The rename fails: a folder that is not empty stands at the target.
  fs::create_directories(dir / "busy" / "inside");
  const auto unrenamed = files::replace_private_file(dir / "busy", dir / "busy.tmp", "x");
  ASSERT_FALSE(unrenamed);
  EXPECT_EQ(unrenamed.error().step, files::ReplaceError::Step::rename);
  EXPECT_EQ(unrenamed.error().error.code, EISDIR);
  EXPECT_FALSE(fs::exists(dir / "busy.tmp"));
  EXPECT_TRUE(fs::is_directory(dir / "busy" / "inside"));
}

TEST(PlatformFiles, RenameNoReplaceNeverOverwrites) {
  TempDir dir;
  write_file(dir / "from", "from");
  write_file(dir / "to", "to");
  const auto refused = files::rename_no_replace(dir / "from", dir / "to");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EEXIST);
  EXPECT_EQ(read_file(dir / "to"), "to");
  EXPECT_EQ(read_file(dir / "from"), "from");

  ASSERT_OK(files::rename_no_replace(dir / "from", dir / "free"));
  EXPECT_EQ(read_file(dir / "free"), "from");
  EXPECT_FALSE(fs::exists(dir / "from"));
}

TEST(PlatformFiles, PrivateFoldersAndTheirErrors) {
  const Umask open_umask(0);
  TempDir dir;
  ASSERT_OK(files::create_directories(dir / "a" / "b", 0700));
  expect_mode(dir / "a", 0700u);
  expect_mode(dir / "a" / "b", 0700u);
  ASSERT_OK(files::create_directories(dir / "a" / "b", 0700));  // existing ones are fine

  write_file(dir / "file", "x");
  const auto over_file = files::create_directories(dir / "file", 0700);
  ASSERT_FALSE(over_file);
  EXPECT_EQ(over_file.error().code, EEXIST);
  const auto under_file = files::create_directories(dir / "file" / "sub", 0700);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().code, EEXIST);
}

TEST(PlatformFiles, ExistsSeesDanglingLinks) {
  TempDir dir;
  if (!can_link(dir.path())) {
    GTEST_SKIP() << "this system makes no symbolic links for this user";
  }
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  write_file(dir / "file", "x");
  struct Case {
    const char* name;
    fs::path path;
    bool exists;
  };
  for (const Case& c : {Case{"dangling link", dir / "dangling", true},
                        Case{"file", dir / "file", true}, Case{"nothing", dir / "none", false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_OK_AND_ASSIGN(const bool found, files::exists(c.path));
    EXPECT_EQ(found, c.exists);
  }
  const auto through_file = files::exists(dir / "file" / "x");
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error().code, ENOTDIR);
}

TEST(PlatformFiles, PathTextKeepsTheNamesBytes) {
  // Names as an operator's files have them: non-ASCII, and bytes that are not UTF-8 at all,
  // which only messages may replace.
  struct Case {
    std::string name;
    std::string displayed;
  };
  const Case cases[] = {
      {"Kaf\xC3\xA9 \xC3\x85ker\xC3\xB6 AB.si", "Kaf\xC3\xA9 \xC3\x85ker\xC3\xB6 AB.si"},
      {"z\xFF\xFE.si", "z\xEF\xBF\xBD\xEF\xBF\xBD.si"},
      {"\xF0\x9F\x93\x84 kvitto.pdf", "\xF0\x9F\x93\x84 kvitto.pdf"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.displayed);
#ifdef _WIN32
    // Names are UTF-16 here: text that is not UTF-8 cannot name a file as it is.
    const std::string& name = c.displayed;
#else
    const std::string& name = c.name;
#endif
    const fs::path path = dir.path() / files::path_from_text(c.name);
    write_file(path, "x");
    EXPECT_EQ(files::path_text(path.filename()), name);
    EXPECT_EQ(files::display(path.filename()), c.displayed);
    // The name as the directory lists it is the one written.
    bool listed = false;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      listed = listed || files::path_text(entry.path().filename()) == name;
    }
    EXPECT_TRUE(listed);
    // A suffix goes on the last component, and the file beside it is a new one.
    const fs::path beside = files::with_suffix(path, ".tmp42");
    EXPECT_EQ(beside.parent_path(), path.parent_path());
    EXPECT_EQ(files::path_text(beside.filename()), name + ".tmp42");
    EXPECT_EQ(files::temporary_name(path).parent_path(), path.parent_path());
  }
}

// A file found in a folder reads back as the folder as typed, '/' and the name, on every
// system: the journal and the messages hold the same bytes wherever the program ran.
TEST(PlatformPaths, AFileInAFolderIsJoinedWithASlash) {
  struct Case {
    std::string dir;
    std::string name;
    std::string joined;
  };
  const Case cases[] = {
      {"kassa", "A.pdf", "kassa/A.pdf"},
      {"kassa \xC3\xA4/dag 1", "kvitto \xC3\xB6.pdf", "kassa \xC3\xA4/dag 1/kvitto \xC3\xB6.pdf"},
      {"", "A.pdf", "A.pdf"},          // the working directory: the name alone
      {"/", "A.pdf", "/A.pdf"},        // a root gets no second separator
      {"kassa/", "A.pdf", "kassa/A.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.joined);
    const fs::path joined = files::in_folder(files::path_from_text(c.dir), c.name);
    EXPECT_EQ(files::path_text(joined), c.joined);
    EXPECT_EQ(files::path_text(joined.filename()), c.name);
  }
}

// ---------------------------------------------------------------------------------------------
// Owners

#ifndef _WIN32
struct Owner {
  uid_t user;
  gid_t group;
  bool operator==(const Owner&) const = default;
};

void PrintTo(const Owner& owner, std::ostream* out) { *out << owner.user << ":" << owner.group; }

std::optional<Owner> owner_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::nullopt;
  }
  return Owner{st.st_uid, st.st_gid};
}

// Run as root in a folder of another user (the service's user of the nightly runs), each file
// or folder the programs make is that user's; a file that belongs to a third user already stays
// theirs. Without root nothing can be given away and nothing is tried.
TEST(PlatformOwners, RunAsRootWhatIsMadeInAnotherUsersFolderIsTheirs) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can give a file to another user";
  }
  const Owner service{65534, 65534};
  const Owner third{1234, 4321};
  const Owner root{0, 0};
  struct Case {
    const char* name;
    // What stands in the service user's folder before (may be nothing).
    std::function<void(const fs::path& dir)> before;
    std::function<void(const fs::path& dir)> make;
    std::vector<std::string> made;
    Owner expected;
  };
  const auto file_of = [](const fs::path& at, const Owner& owner) {
    write_file(at, "old");
    ASSERT_EQ(::lchown(at.c_str(), owner.user, owner.group), 0) << at;
  };
  const auto replace = [](const fs::path& dir) {
    ASSERT_OK(files::replace_private_file(dir / "tokens.json", dir / "tokens.json.tmp1", "new"));
  };
  const auto lock = [](const fs::path& dir) {
    ASSERT_OK(platform::open_lock_file(dir / "tokens.json.lock"));
  };
  const Case cases[] = {
      {"a replaced file of the service user",
       [&](const fs::path& dir) { file_of(dir / "tokens.json", service); }, replace,
       {"tokens.json"}, service},
      {"a replaced file of a third user keeps that user",
       [&](const fs::path& dir) { file_of(dir / "tokens.json", third); }, replace,
       {"tokens.json"}, third},
      {"a new file takes its folder's owner", [](const fs::path&) {}, replace, {"tokens.json"},
       service},
      {"a new lock file", [](const fs::path&) {}, lock, {"tokens.json.lock"}, service},
      {"a lock file an earlier run as root left behind",
       [&](const fs::path& dir) { file_of(dir / "tokens.json.lock", root); }, lock,
       {"tokens.json.lock"}, service},
      {"a lock file of a third user keeps that user",
       [&](const fs::path& dir) { file_of(dir / "tokens.json.lock", third); }, lock,
       {"tokens.json.lock"}, third},
      {"new folders, each in the one made before", [](const fs::path&) {},
       [](const fs::path& dir) { ASSERT_OK(files::create_directories(dir / "data" / "natt")); },
       {"data", "data/natt"}, service},
      {"an empty file, as a new journal is made", [](const fs::path&) {},
       [](const fs::path& dir) { ASSERT_OK(platform::create_empty_file(dir / "deliveries.db")); },
       {"deliveries.db"}, service},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir top;
    const fs::path dir = top / "kalvero";
    fs::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), service.user, service.group), 0);
    c.before(dir);
    c.make(dir);
    for (const std::string& made : c.made) {
      EXPECT_EQ(owner_of(dir / made), c.expected) << made;
    }
    // Nothing else was left behind for another owner.
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      EXPECT_NE(owner_of(entry.path()), root) << entry.path();
    }
  }
  // A private folder beside a file, made for a backup's copy.
  TempDir top;
  ASSERT_EQ(::chown(top.path().c_str(), service.user, service.group), 0);
  ASSERT_OK_AND_ASSIGN(const fs::path folder, files::make_private_folder_beside(top / "kopia.db"));
  EXPECT_EQ(owner_of(folder), service);
  expect_mode(folder, 0700u);
}
#endif

// ---------------------------------------------------------------------------------------------
// The lock file

TEST(PlatformLock, OneHolderAtATimeUntilItsFileCloses) {
  const Umask open_umask(0);
  TempDir dir;
  const fs::path path = dir / "store.lock";
  ASSERT_OK_AND_ASSIGN(platform::Fd first, platform::open_lock_file(path));
  expect_mode(path, 0600u);
  ASSERT_OK_AND_ASSIGN(platform::Fd second, platform::open_lock_file(path));

  ASSERT_OK_AND_ASSIGN(const bool first_locked, platform::try_lock(first));
  EXPECT_TRUE(first_locked);
  ASSERT_OK_AND_ASSIGN(const bool second_while_held, platform::try_lock(second));
  EXPECT_FALSE(second_while_held);
  first.reset();
  ASSERT_OK_AND_ASSIGN(const bool second_after, platform::try_lock(second));
  EXPECT_TRUE(second_after);

  if (can_link(dir.path())) {
    fs::create_symlink(path, dir / "link.lock");
    const auto through_link = platform::open_lock_file(dir / "link.lock");
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error(), ELOOP);
  }
  EXPECT_EQ(platform::try_lock(platform::Fd()).error(), EBADF);
}

// ---------------------------------------------------------------------------------------------
// Loopback sockets

#ifdef _WIN32
SOCKET native(const platform::Socket& socket) { return static_cast<SOCKET>(socket.get()); }
#else
int native(const platform::Socket& socket) { return static_cast<int>(socket.get()); }
#endif

// A blocking client connection to 127.0.0.1:port, closed when dropped.
platform::Socket connect_to(std::uint16_t port) {
#ifdef _WIN32
  WSADATA data{};
  EXPECT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  platform::Socket socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
#else
  platform::Socket socket(
      static_cast<platform::Socket::Native>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
#endif
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(::connect(native(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address),
            0);
  return socket;
}

bool send_text(const platform::Socket& socket, std::string_view text) {
  return ::send(native(socket), text.data(), static_cast<int>(text.size()), 0) ==
         static_cast<int>(text.size());
}

std::string read_to_end(const platform::Socket& socket) {
  std::string out;
  char buffer[256];
  while (true) {
    const auto n = ::recv(native(socket), buffer, sizeof buffer, 0);
    if (n <= 0) {
      return out;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Waits without a time limit for the entries; the test's own timeout ends a hang.
std::array<bool, 2> wait_for(const platform::Socket* first, const platform::Socket* second) {
  platform::Watched watched[2] = {{first}, {second}};
  const auto waited = platform::wait_readable(watched, -1);
  EXPECT_TRUE(waited) << waited.error();
  return {watched[0].readable, watched[1].readable};
}

TEST(PlatformSockets, ListenAcceptReceiveSendAndClose) {
  ASSERT_OK_AND_ASSIGN(const platform::Socket listener, platform::listen_loopback(0));
  const std::uint16_t port = platform::local_port(listener);
  ASSERT_NE(port, 0);
  ASSERT_OK(platform::set_nonblocking(listener));

  const auto taken = platform::listen_loopback(port);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(),
            testing::socket_error_text(EADDRINUSE, testing::winsock_address_in_use));

  // Nothing waits: accepting returns at once with no connection, and a wait that may not
  // take any time sees nothing.
  ASSERT_OK_AND_ASSIGN(const platform::Socket none, platform::accept(listener));
  EXPECT_FALSE(none.valid());
  platform::Watched idle[1] = {{&listener}};
  ASSERT_OK(platform::wait_readable(idle, 0));
  EXPECT_FALSE(idle[0].readable);

  const platform::Socket client = connect_to(port);
  EXPECT_EQ(wait_for(&listener, nullptr), (std::array<bool, 2>{true, false}));
  ASSERT_OK_AND_ASSIGN(const platform::Socket connection, platform::accept(listener));
  ASSERT_TRUE(connection.valid());

  char buffer[8];
  const auto nothing_yet = platform::receive(connection, buffer);
  ASSERT_FALSE(nothing_yet);
  EXPECT_EQ(nothing_yet.error(), platform::ReceiveError::would_block);

  ASSERT_TRUE(send_text(client, "hello"));
  EXPECT_EQ(wait_for(&listener, &connection), (std::array<bool, 2>{false, true}));
  ASSERT_OK_AND_ASSIGN(const std::size_t got, platform::receive(connection, buffer));
  EXPECT_EQ(std::string(buffer, got), "hello");

  // What is sent arrives whole, followed by the end of the stream.
  const std::string answer(3000, 'x');
  EXPECT_TRUE(platform::send_all(connection, answer));
  platform::shutdown_send(connection);
  EXPECT_EQ(read_to_end(client), answer);
}

TEST(PlatformSockets, APeerThatIsGoneEndsReceivingAndSending) {
  ASSERT_OK_AND_ASSIGN(const platform::Socket listener, platform::listen_loopback(0));
  platform::Socket client = connect_to(platform::local_port(listener));
  ASSERT_OK_AND_ASSIGN(const platform::Socket connection, platform::accept(listener));
  ASSERT_TRUE(connection.valid());
  client.reset();

  EXPECT_EQ(wait_for(&connection, nullptr), (std::array<bool, 2>{true, false}));
  char buffer[8];
  ASSERT_OK_AND_ASSIGN(const std::size_t got, platform::receive(connection, buffer));
  EXPECT_EQ(got, 0u);
  // Sending into a closed connection fails, and once the peer's reset has come, a send that
  // would raise SIGPIPE (and end the test) fails as well.
  int sent = 0;
  while (sent < 100'000 && platform::send_all(connection, "x")) {
    ++sent;
  }
  EXPECT_LT(sent, 100'000);
  EXPECT_FALSE(platform::send_all(connection, "x"));
}

TEST(PlatformSockets, AClosedSocketGivesTheSystemsErrors) {
  const platform::Socket none;
  const std::string no_socket = testing::socket_error_text(EBADF, testing::winsock_not_a_socket);
  EXPECT_EQ(platform::set_nonblocking(none).error(), no_socket);
  EXPECT_EQ(platform::accept(none).error(), no_socket);
  EXPECT_EQ(platform::local_port(none), 0);
  char buffer[4];
  EXPECT_EQ(platform::receive(none, buffer).error(), platform::ReceiveError::failed);
  EXPECT_FALSE(platform::send_all(none, "x"));
}

// ---------------------------------------------------------------------------------------------
// Random bytes

TEST(PlatformRandom, FillsTheWholeBufferAnewEachTime) {
  // Each draw must reach every byte: a zero tail in either draw would show here (the chance
  // that 16 random bytes are all zero is 2^-128).
  std::array<unsigned char, 48> first{};
  std::array<unsigned char, 48> second{};
  ASSERT_TRUE(platform::random_bytes(first));
  ASSERT_TRUE(platform::random_bytes(second));
  EXPECT_NE(first, second);
  for (std::size_t start = 0; start < first.size(); start += 16) {
    SCOPED_TRACE(start);
    const auto zero = [&](const std::array<unsigned char, 48>& a) {
      for (std::size_t i = start; i < start + 16; ++i) {
        if (a[i] != 0) {
          return false;
        }
      }
      return true;
    };
    EXPECT_FALSE(zero(first));
    EXPECT_FALSE(zero(second));
  }
}

// ---------------------------------------------------------------------------------------------
// Hashing

TEST(PlatformSha256, MatchesTheStandardsTestVectors) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string digest;
  };
  std::string every_byte_twice;
  for (int round = 0; round < 2; ++round) {
    for (int b = 0; b < 256; ++b) {
      every_byte_twice += static_cast<char>(b);
    }
  }
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // NUL and bytes with the high bit set are hashed as they are.
      {"every byte", every_byte_twice,
       "110009dcee21620b166f3abfecb5eff7a873be729d1c2d53822e7acc5f34eb9b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto digest = platform::sha256(c.bytes);
    ASSERT_TRUE(digest.has_value());
    std::string hex;
    for (const unsigned char byte : *digest) {
      hex += "0123456789abcdef"[byte >> 4];
      hex += "0123456789abcdef"[byte & 0x0F];
    }
    EXPECT_EQ(hex, c.digest);
  }
}

}  // namespace
}  // namespace kalvero
