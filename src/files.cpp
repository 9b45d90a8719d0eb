/*
 * Reads, writes, names and moves files through the platform layer, whose error numbers become
 * SystemError values with a text. The readers open a file first and ask the open descriptor, not
 * the path, for its kind and size, so both belong to the file that is read. Names pass between
 * paths and UTF-8 text through one pair of converters, on which the naming and message helpers
 * build. A file is replaced by writing the new contents in full under a temporary name, syncing
 * them and only then renaming over the target, so the target's name never stands for half-written
 * contents.
 */
#include "files.h"

#include "expected.h"
#include "platform.h"
#include "text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <vector>

namespace kalvero::files {

namespace {

// The failure as a SystemError, for the platform's calls that give an error number.
template <typename T>
std::expected<T, SystemError> with_text(std::expected<T, int> result) {
  if (!result) {
    return std::unexpected(system_error(result.error()));
  }
  // An expected<void> holds no value to move out, so the branch has to be chosen at compile time.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace

// ENOTDIR counts as well: in "a.txt/b", where a.txt is a file, nothing can exist at the full path.
bool SystemError::not_found() const { return code == ENOENT || code == ENOTDIR; }

SystemError system_error(int code) { return SystemError{code, std::strerror(code)}; }

std::expected<std::string, SystemError> read_bytes(const std::filesystem::path& path) {
  TRY_ASSIGN(const platform::Fd fd, with_text(platform::open_for_reading(path)));
  std::string content;
  // The size only serves to reserve memory. If it cannot be had, or the file changes meanwhile,
  // the loop below still reads until the end of the file.
  if (const auto info = platform::file_info(fd)) {
    if (info->directory) {
      return std::unexpected(system_error(EISDIR));
    }
    if (info->size > 0) {
      content.reserve(static_cast<std::size_t>(info->size));
    }
  }
  char buffer[65536];
  while (true) {
    TRY_ASSIGN(const std::size_t n, with_text(platform::read_some(fd, buffer)));
    if (n == 0) {
      break;
    }
    content.append(buffer, n);
  }
  return content;
}

std::expected<std::string, SystemError> read_small_file(const std::filesystem::path& path,
                                                        std::uint64_t limit) {
  TRY_ASSIGN(const platform::Fd fd, with_text(platform::open_for_reading_at_once(path)));
  const auto info = platform::file_info(fd);
  if (info && info->directory) {
    return std::unexpected(system_error(EISDIR));
  }
  // Unlike read_bytes, a missing answer is refused here, since the limit is checked against the
  // size. Other kinds are refused before any read, because reading a FIFO can wait for a writer
  // without end.
  if (!info || !info->regular) {
    return std::unexpected(
        SystemError{ENODEV, "inte en vanlig fil (en FIFO, en socket eller en enhet)"});
  }
  const auto too_large = [&] {
    constexpr std::uint64_t mebibyte = 1024 * 1024;
    // A limit of 2097152 is shown as "2 MiB", one of 1000 as "1000 byte".
    return std::unexpected(
        SystemError{EFBIG, limit % mebibyte == 0 ? fmt::format("större än {} MiB", limit / mebibyte)
                                                 : fmt::format("större än {} byte", limit)});
  };
  if (info->size > limit) {
    return too_large();
  }
  // The file may have grown since its size was asked for: reading stops one byte past the
  // limit, which is enough to tell.
  std::string content;
  content.reserve(static_cast<std::size_t>(info->size) + 1);
  char buffer[65536];
  while (content.size() <= limit) {
    // With a limit of 10 and 8 bytes read, at most 3 more are asked for. An 11th byte ends the
    // loop as too large; a file of exactly 10 bytes gets one more read, which returns 0 and so the
    // content.
    const auto wanted = static_cast<std::size_t>(
        std::min<std::uint64_t>(sizeof buffer, limit + 1 - content.size()));
    TRY_ASSIGN(const std::size_t n, with_text(platform::read_some(fd, std::span(buffer, wanted))));
    if (n == 0) {
      return content;
    }
    content.append(buffer, n);
  }
  return too_large();
}

// The size is kept as the measure for read_some, so here a file whose size cannot be read is an
// error.
std::expected<InputFile, SystemError> InputFile::open(const std::filesystem::path& path) {
  TRY_ASSIGN(platform::Fd fd, with_text(platform::open_for_reading(path)));
  const auto info = platform::file_info(fd);
  if (!info) {
    return std::unexpected(SystemError{EIO, "filens storlek gick inte att läsa"});
  }
  if (info->directory) {
    return std::unexpected(system_error(EISDIR));
  }
  return InputFile(std::move(fd), info->size);
}

// Hands out the file piece by piece and holds it to the size it had when opened: both a shorter
// and a longer file end in an error. 0 means the end, or an empty buffer.
std::expected<std::size_t, SystemError> InputFile::read_some(std::span<char> buffer) {
  const auto changed = [] {
    return std::unexpected(SystemError{EIO, "filen ändrades medan den lästes"});
  };
  // Cannot wrap below zero: position_ grows by at most the number of bytes asked for, which is
  // never more than what is left.
  const std::uint64_t left = size_ - position_;
  if (left == 0 || buffer.empty()) {
    return 0;
  }
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
  TRY_ASSIGN(const std::size_t n, with_text(platform::read_some(fd_, buffer.first(wanted))));
  // The file ended before its recorded size, so it was shortened after opening.
  if (n == 0) {
    return changed();
  }
  position_ += n;
  if (position_ == size_) {
    // Anything after the size it was opened with: the file grew, and what was read is not
    // the whole file.
    char extra = 0;
    TRY_ASSIGN(const std::size_t more, with_text(platform::read_some(fd_, std::span(&extra, 1))));
    if (more != 0) {
      return changed();
    }
  }
  return n;
}

// Bytes that are not UTF-8 make the whole read fail; nothing is replaced or dropped.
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

namespace {

// Where a path's units are bytes the text is them; where they are UTF-16 (the parameter
// `Units`), it is converted here rather than by the library, which throws on an unpaired
// surrogate. Templates, so that only the branch of this system's paths is compiled.
template <typename Units>
std::string text_of_units(const Units& units) {
  if constexpr (std::is_same_v<typename Units::value_type, char>) {
    return units;
  } else {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
      const char32_t unit = static_cast<char16_t>(units[i]);
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size()) {
        const char32_t low = static_cast<char16_t>(units[i + 1]);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The second unit is
          // skipped as well, or it would be read again as an unpaired one.
          text::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          ++i;
          continue;
        }
      }
      text::append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? U'\uFFFD' : unit);
    }
    return out;
  }
}

template <typename Unit>
std::basic_string<Unit> units_of_text(std::string_view text) {
  if constexpr (std::is_same_v<Unit, char>) {
    return std::string(text);
  } else {
    std::basic_string<Unit> units;
    units.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
      char32_t c = U'\uFFFD';
      std::size_t length = 1;
      // A byte that does not decode becomes U+FFFD and counts as length 1, so the loop moves on
      // even in invalid text.
      if (const auto decoded = text::decode_utf8(text, pos)) {
        c = decoded->code_point;
        length = decoded->length;
      }
      // The reverse of the pairing above: 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D
      // give D83D and whose lower ten bits 0x200 give DE00.
      if (c >= 0x10000) {
        units += static_cast<Unit>(0xD800 + ((c - 0x10000) >> 10));
        units += static_cast<Unit>(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        units += static_cast<Unit>(c);
      }
      pos += length;
    }
    return units;
  }
}

}  // namespace

// Where path units are bytes they come back unchanged, even if they are not UTF-8. Text that must
// be valid goes through display().
std::string path_text(const std::filesystem::path& path) { return text_of_units(path.native()); }

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(units_of_text<std::filesystem::path::value_type>(text));
}

// Appends rather than joins: operator/ would drop the folder for an absolute name, while this
// keeps it in front, so "data" and "/x" give "data//x".
std::filesystem::path in_folder(const std::filesystem::path& dir, std::string_view name) {
  std::filesystem::path out = dir;
  // Where operator/ would add its separator: after a last component (not after a root, a
  // drive or a separator already there).
  if (out.has_filename()) {
    out += "/";
  }
  out += path_from_text(name);
  return out;
}

// The suffix goes after the extension: "a/b.txt" with ".tmp7" is "a/b.txt.tmp7". The result stays
// in the same folder, which temporary_name relies on for a later rename.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::filesystem::path out = path;
  out += std::string(suffix);
  return out;
}

std::string display(const std::filesystem::path& path) {
  return text::to_valid_utf8(path_text(path));
}

// Control characters are escaped so that a line break in a file name cannot split a message.
std::string shown(const std::filesystem::path& path) {
  return text::escape_controls(display(path));
}

std::string path_error(const std::filesystem::path& path, std::string_view error) {
  return fmt::format("{}: {}", shown(path), error);
}

// Works from the top down by calling itself for the parent: for "a/b/c" where only "a" exists, it
// makes "a/b" and then "a/b/c". mode applies to the folders it makes; existing ones are left as
// they are.
std::expected<void, SystemError> create_directories(const std::filesystem::path& dir,
                                                    unsigned mode) {
  if (dir.empty()) {
    return {};
  }
  if (const auto folder = platform::is_folder(dir)) {
    if (*folder) {
      return {};
    }
    return std::unexpected(system_error(EEXIST));
  }
  const auto parent = dir.parent_path();
  // A root is its own parent, so without the second test the recursion would not end there.
  if (!parent.empty() && parent != dir) {
    if (auto made = create_directories(parent, mode); !made) {
      return made;
    }
  }
  // EEXIST is let through because another program may have made the folder since the check above.
  // The check below then tells a folder from a file of that name.
  if (auto made = platform::make_folder(dir, mode); !made && made.error() != EEXIST) {
    return std::unexpected(system_error(made.error()));
  }
  TRY_ASSIGN(const bool folder, with_text(platform::is_folder(dir)));
  if (!folder) {
    return std::unexpected(system_error(ENOTDIR));
  }
  return {};
}

std::expected<bool, SystemError> exists(const std::filesystem::path& path) {
  return with_text(platform::exists(path));
}

// The process id keeps two running programs apart, but within one process the same path always
// gives the same name.
std::filesystem::path temporary_name(const std::filesystem::path& path) {
  return with_suffix(path, ".tmp" + std::to_string(platform::process_id()));
}

void remove_file(const std::filesystem::path& path) { platform::remove_file(path); }

// Creates the file anew and returns only once its bytes are synced and closed. On failure a partly
// written file may remain; replace_private_file removes it.
std::expected<void, SystemError> write_private_file(
    const std::filesystem::path& path, std::string_view bytes,
    const std::optional<std::filesystem::path>& replacing) {
  // Should this fail (say, a folder stands there), creating the file reports it.
  platform::remove_file(path);
  TRY_ASSIGN(platform::Fd fd, with_text(platform::create_private_file(path)));
  if (replacing) {
    std::error_code ec;
    const bool replaces = std::filesystem::exists(*replacing, ec);
    std::filesystem::path folder = replacing->parent_path();
    if (folder.empty()) {
      folder = ".";
    }
    // The owner is set before any contents are written: that of the file being replaced or, if
    // there is none, of its folder. A bare "x.txt" has no parent path, hence the "." above.
    TRY(with_text(platform::give_owner_of(fd, replaces ? *replacing : folder)));
  }
  TRY(with_text(platform::write_all(fd, bytes)));
  TRY(with_text(platform::sync(fd)));
  return with_text(platform::close(std::move(fd)));
}

std::expected<std::filesystem::path, SystemError> final_name(const std::filesystem::path& path) {
  return with_text(platform::final_name(path));
}

std::optional<std::uint64_t> link_count(const std::filesystem::path& path) {
  const auto fd = platform::open_for_reading(path);
  if (!fd) {
    return std::nullopt;
  }
  const auto info = platform::file_info(*fd);
  if (!info || info->directory) {
    return std::nullopt;
  }
  return info->links;
}

// Does not fail: each step that cannot be done keeps the path from the step before.
std::filesystem::path real_location(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) {
    absolute = path;
  }
  std::filesystem::path real = std::filesystem::weakly_canonical(absolute, ec);
  if (ec) {
    real = absolute;
  }
  real = real.lexically_normal();
  // Where the C++ library does not resolve links (Windows), the system's final name does.
  if (auto final = platform::final_name(real)) {
    real = std::move(*final);
  }
  // Drops a trailing separator, so "/data/" becomes "/data". A bare root has no relative part and
  // stays as it is.
  if (!real.has_filename() && real.has_relative_path()) {
    real = real.parent_path();
  }
  return real;
}

// Compares whole components, so "/data2" is not within "/data". A path is within itself. Links and
// ".." are not resolved here; for that the paths have to go through real_location first.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  const auto parts = [](const std::filesystem::path& path) {
    std::vector<std::filesystem::path> out;
    for (const std::filesystem::path& part : path) {
      if (!part.empty()) {
        out.push_back(part);
      }
    }
    return out;
  };
  const std::vector<std::filesystem::path> in = parts(inner);
  const std::vector<std::filesystem::path> out = parts(outer);
  // The size test comes first because std::equal reads as many parts of the inner path as the
  // outer one has.
  return out.size() <= in.size() &&
         std::equal(out.begin(), out.end(), in.begin(),
                    [](const auto& a, const auto& b) { return platform::same_name(a, b); });
}

// Compares resolved names, not file identity: two hard links to one file count as different.
bool same_name(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto resolved = [](const std::filesystem::path& path) {
    // What does not exist yet is taken as written: "kopior/../data" is "data" once a backup
    // has made "kopior".
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    if (ec) {
      return path.lexically_normal();
    }
    auto canonical = std::filesystem::weakly_canonical(absolute, ec);
    return (ec ? absolute : canonical).lexically_normal();
  };
  return platform::same_name(resolved(a), resolved(b));
}

// Eight random bytes add 16 hex digits to the temporary name, so repeated calls in one process get
// different folders. Nothing here removes the folder again.
std::expected<std::filesystem::path, SystemError> make_private_folder_beside(
    const std::filesystem::path& path) {
  std::array<unsigned char, 8> random{};
  if (!platform::random_bytes(random)) {
    return std::unexpected(system_error(EIO));
  }
  std::string suffix = "-";
  suffix += text::lower_hex(random);
  const std::filesystem::path folder = with_suffix(temporary_name(path), suffix);
  TRY(with_text(platform::make_folder(folder, 0700)));
  return folder;
}

std::expected<void, std::string> refuse_device_name(const std::filesystem::path& path) {
  if (platform::is_device_name(path)) {
    return std::unexpected(path_error(
        path, "är ett enhetsnamn i Windows (NUL, CON, AUX, COM1 ...), inte en fil - välj ett annat namn"));
  }
  return {};
}

// Writes the temporary file, then renames it over the target, and reports in Step which part
// failed. temporary should be in the target's folder, since a rename does not cross file systems.
std::expected<void, ReplaceError> replace_private_file(const std::filesystem::path& target,
                                                       const std::filesystem::path& temporary,
                                                       std::string_view bytes,
                                                       std::chrono::milliseconds wait_while_in_use,
                                                       const std::function<void()>& on_in_use) {
  if (auto written = write_private_file(temporary, bytes, target); !written) {
    platform::remove_file(temporary);
    return std::unexpected(ReplaceError{ReplaceError::Step::write, std::move(written.error())});
  }
  const auto deadline = std::chrono::steady_clock::now() + wait_while_in_use;
  while (true) {
    auto renamed = platform::rename_replacing(temporary, target);
    if (renamed) {
      break;
    }
    // Only EBUSY is worth waiting for. After other errors the temporary file is removed and the
    // target keeps its old contents.
    if (renamed.error() != EBUSY) {
      platform::remove_file(temporary);
      return std::unexpected(
          ReplaceError{ReplaceError::Step::rename, system_error(renamed.error())});
    }
    if (on_in_use) {
      on_in_use();
    }
    // Checked after the attempt, so a wait of 0 still tries once. With 250 ms the attempts come at
    // about 0, 100, 200 and 300 ms, each failed one calling on_in_use. When time runs out the
    // temporary file stays, with the complete new contents.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(ReplaceError{
          ReplaceError::Step::in_use, SystemError{EBUSY, "filen hålls öppen av ett annat program"}});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The rename is an entry in the folder, so the folder is synced as well, or a power cut could
  // bring the old entry back.
  platform::sync_folder(target.parent_path());
  return {};
}

// The counterpart for a target that must not exist yet. The folder is synced only after a
// successful rename.
std::expected<void, SystemError> rename_no_replace(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) {
  TRY(with_text(platform::rename_no_replace(from, to)));
  platform::sync_folder(to.parent_path());
  return {};
}

}  // namespace kalvero::files
