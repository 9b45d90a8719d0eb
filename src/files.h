// File-system helpers: whole-file reads, displayed path text, private writes.
#pragma once

#include "platform.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kalvero::files {

// A failed system call: its errno value and the system's text for it.
struct SystemError {
  int code = 0;
  std::string text;

  bool not_found() const;
};

SystemError system_error(int code);

// The whole file as bytes.
std::expected<std::string, SystemError> read_bytes(const std::filesystem::path& path);

// The whole of a regular file of at most `limit` bytes. It is opened without waiting for
// anything (a FIFO without a writer), and nothing is read from what is not a regular file: a
// folder fails with EISDIR, a FIFO, socket or device with ENODEV ("ingen vanlig fil ..."). Of a
// regular file at most `limit` + 1 bytes are read: more than `limit` fails with EFBIG ("större
// än ...").
std::expected<std::string, SystemError> read_small_file(const std::filesystem::path& path,
                                                        std::uint64_t limit);

// A file read from its start in pieces, for content too large to hold in memory. It gives
// exactly the bytes of the size it had when it was opened: a file that ends sooner, or turns
// out longer once that size has been read, changed while it was read and fails.
class InputFile {
 public:
  // Opens the file; a folder fails with EISDIR.
  static std::expected<InputFile, SystemError> open(const std::filesystem::path& path);

  // The size when it was opened.
  std::uint64_t size() const { return size_; }

  // The next bytes, up to the buffer's size; 0 once `size()` bytes have been read.
  std::expected<std::size_t, SystemError> read_some(std::span<char> buffer);

 private:
  InputFile(platform::Fd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}

  platform::Fd fd_;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
};

// The whole file, which must be valid UTF-8.
std::expected<std::string, SystemError> read_text(const std::filesystem::path& path);

// The path as UTF-8 text, for libraries that take file names so and for comparing names:
// its bytes unchanged where paths are bytes; where they are UTF-16, converted, each unpaired
// surrogate as U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The path that UTF-8 text names (arguments, the environment, names read back from a
// listing). Where paths are bytes they are the text's bytes; where they are UTF-16, each
// invalid UTF-8 sequence becomes U+FFFD.
std::filesystem::path path_from_text(std::string_view text);

// The file `name` (one component, UTF-8) in the folder `dir`; just the name when `dir` is
// empty. The separator added is '/' on every system, as operators type it, so that the path
// reads back with the bytes it has on Linux (Windows takes '/' as well as '\\').
std::filesystem::path in_folder(const std::filesystem::path& dir, std::string_view name);

// `path` with `suffix` (ASCII) appended to its last component.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

// The path as text for messages and the journal: its bytes, each invalid UTF-8 sequence
// shown as U+FFFD.
std::string display(const std::filesystem::path& path);

// The path as messages show it: display() with control characters escaped, since a path may
// come from a file, an argument or the journal.
std::string shown(const std::filesystem::path& path);

// "{path}: {error}", the path as shown() writes it: the one form of a message about a file.
std::string path_error(const std::filesystem::path& path, std::string_view error);

// Creates the directory and its missing ancestors (existing ones are fine). New directories
// get `mode` (before the umask).
std::expected<void, SystemError> create_directories(const std::filesystem::path& dir,
                                                    unsigned mode = 0777);

// Whether anything (a dangling link included) stands at the path.
std::expected<bool, SystemError> exists(const std::filesystem::path& path);

// A name beside `path` for a temporary file of this process: "{path}.tmp{pid}".
std::filesystem::path temporary_name(const std::filesystem::path& path);

// Removes the file if it is there; failures are ignored.
void remove_file(const std::filesystem::path& path);

// Writes the bytes to a new file at `path` that only the current user can read, and syncs it to
// the disk. Whatever stands at that name before (a stale file with other permissions, a
// symbolic link) is removed, never followed. Given `replacing` (the file it is to be renamed
// onto), a run as root gives it the owner and group of that file, or of that file's folder while
// there is none (platform::give_owner_of), before anything is written.
std::expected<void, SystemError> write_private_file(
    const std::filesystem::path& path, std::string_view bytes,
    const std::optional<std::filesystem::path>& replacing = std::nullopt);

// The one name the system keeps the file under (platform::final_name): a file reached by an 8.3
// short name or through a link on Windows is given its long final name.
std::expected<std::filesystem::path, SystemError> final_name(const std::filesystem::path& path);

// How many names (hard links) the file has; nothing when no file can be read there (none yet,
// a folder, no access: whoever opens it next reports that).
std::optional<std::uint64_t> link_count(const std::filesystem::path& path);

// Where the path really leads: made absolute, with "." and "..", links and (on Windows) short
// names resolved as far as the path exists; what does not exist (a share not mounted) is kept as
// written. No separator at the end.
std::filesystem::path real_location(const std::filesystem::path& path);

// Whether `inner` is `outer` or lies below it, both as real_location gives them: compared part by
// part as the system compares names (without regard to case on Windows).
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Whether two paths name one file by the same name: each made absolute and its "." and ".."
// and links resolved as far as it exists, then compared as the system compares names (without
// regard to case on Windows).
bool same_name(const std::filesystem::path& a, const std::filesystem::path& b);

// Creates a new folder beside `path`, "{path}.tmp{pid}-{random hex}", that only the current
// user can use (run as root, the owner of the folder it is in). Fails when anything stands at
// that name (a link there is never followed), so that what is made in it cannot be reached
// through a name planted in advance.
std::expected<std::filesystem::path, SystemError> make_private_folder_beside(
    const std::filesystem::path& path);

// Fails with "{path}: är ett enhetsnamn i Windows (NUL, CON, AUX, COM1 ...), inte en fil - välj
// ett annat namn" when the path names a device where the system has such names.
std::expected<void, std::string> refuse_device_name(const std::filesystem::path& path);

// Which step of replace_private_file failed: writing the temporary file, renaming it, or
// renaming it while another program held the target open for the whole wait (the temporary
// file is then kept: it holds the bytes).
struct ReplaceError {
  enum class Step { write, rename, in_use };
  Step step = Step::write;
  SystemError error;
};

// Replaces the file at `target` in one step that a crash cannot leave half done: the bytes are
// written to `temporary` (beside it) by write_private_file, which run as root gives it the owner
// of `target` (or of its folder when it is new), renamed onto `target`, and the
// rename is made durable by syncing the folder. While another program holds `target` open so
// that it cannot be replaced, the rename is tried again for up to `wait_while_in_use`
// (`on_in_use`, when given, is called after each such failure); after that the temporary file
// is kept and the step is `in_use`. Any other failed step removes the temporary file.
std::expected<void, ReplaceError> replace_private_file(
    const std::filesystem::path& target, const std::filesystem::path& temporary,
    std::string_view bytes, std::chrono::milliseconds wait_while_in_use = {},
    const std::function<void()>& on_in_use = {});

// Renames `from` to `to` only when nothing stands at `to` (EEXIST otherwise), then makes the
// rename durable by syncing the folder.
std::expected<void, SystemError> rename_no_replace(const std::filesystem::path& from,
                                                   const std::filesystem::path& to);

}  // namespace kalvero::files
