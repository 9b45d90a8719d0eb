/*
 * Supports tests with temporary directories, whole-file reads and writes, text checks and lookups
 * in the delivery journal. The functions share no state of their own, but the directory cleanup
 * depends on the result of the test that GoogleTest is running. Setup and file errors are thrown
 * as std::runtime_error, while text helpers answer false or an empty string when nothing fits. The
 * journal lookup opens the database file itself through SQLite, so it sees what is stored there
 * rather than what the journal object holds in memory.
 */
#include "testing.h"

#include "files.h"
#include "platform.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kalvero::testing {

#ifdef _WIN32
// A new folder with a random name in the user's temporary folder.
TempDir::TempDir() {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Six random bytes give twelve hex digits, high half first: 0xA7 adds "a7".
    std::array<unsigned char, 6> random{};
    if (!platform::random_bytes(random)) {
      break;
    }
    std::string name = "kalvero-test-";
    for (const unsigned char byte : random) {
      name += "0123456789abcdef"[byte >> 4];
      name += "0123456789abcdef"[byte & 0x0F];
    }
    std::error_code ec;
    // Returns false without an error when the name is already taken, so the loop draws a new name
    // instead of sharing an existing folder.
    if (std::filesystem::create_directory(base / name, ec)) {
      path_ = base / name;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}
#else
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the directory would land in the root.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kalvero-test-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}
#endif

TempDir::~TempDir() {
  // There is no current test outside a running one, and the directory is then removed. Only
  // failures recorded before this destructor runs keep it.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const bool failed = info != nullptr && info->result() != nullptr && info->result()->Failed();
  if (failed) {
    std::fprintf(stderr, "kept temporary directory %s\n", files::path_text(path_).c_str());
    return;
  }
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  // A bare file name has no parent, and there is then no directory to create.
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path());
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Also catches a failed open, since writing to an unopened stream leaves it in a failed state.
  if (!out) {
    throw std::runtime_error("cannot write " + files::path_text(path));
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + files::path_text(path));
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `text` has `shape`'s length and, where the shape has '9', a digit, elsewhere the
// shape's own character.
bool has_shape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '9' in the shape stands for any digit, so ".999" accepts ".123" but not ".12a".
    if (shape[i] == '9' ? !is_digit(text[i]) : text[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool is_utc_stamp(std::string_view text) {
  constexpr std::string_view seconds = "9999-99-99T99:99:99";
  constexpr std::string_view suffix = "+00:00";
  // The length check comes first so that the subtraction below cannot wrap around: 19 characters
  // up to the seconds plus 6 for the offset make 25.
  if (text.size() < seconds.size() + suffix.size() || !text.ends_with(suffix) ||
      !has_shape(text.substr(0, seconds.size()), seconds)) {
    return false;
  }
  // What lies between seconds and offset: "2024-01-31T08:00:00.123+00:00" has 29 characters, which
  // leaves 4, ".123".
  const std::string_view fraction =
      text.substr(seconds.size(), text.size() - seconds.size() - suffix.size());
  return fraction.empty() || has_shape(fraction, ".999") || has_shape(fraction, ".999999") ||
         has_shape(fraction, ".999999999");
}

bool is_lower_hex(std::string_view text, std::size_t min, std::size_t max) {
  if (text.size() < min || text.size() > max) {
    return false;
  }
  for (const char c : text) {
    if (!is_digit(c) && (c < 'a' || c > 'f')) {
      return false;
    }
  }
  return true;
}

std::string indented_address(std::string_view out, std::string_view start) {
  // The newline ties the match to the start of a line, so deeper indentation does not match.
  const std::string marker = "\n  " + std::string(start);
  for (std::size_t at = out.find(marker); at != std::string_view::npos;
       at = out.find(marker, at + 1)) {
    // Skips the newline and two spaces, so the address keeps its start text.
    const std::size_t begin = at + 3;
    const std::size_t end = out.find('\n', begin);
    // A line without its newline may still be incomplete, so it is not accepted.
    if (end == std::string_view::npos) {
      return "";
    }
    const std::string_view address = out.substr(begin, end - begin);
    // A line with more words after the address is passed over and the search goes on.
    if (address.find_first_of(" \t\r\f\v") == std::string_view::npos) {
      return std::string(address);
    }
  }
  return "";
}

#ifdef _WIN32
std::string socket_error_text(int, int winsock_code) {
  wchar_t* message = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(winsock_code), 0, reinterpret_cast<wchar_t*>(&message), 0,
      nullptr);
  // When the system has no text, length is 0 and the string stays empty, which leads to the
  // numbered fallback below.
  std::wstring wide(message != nullptr ? message : L"", length);
  ::LocalFree(message);
  while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ')) {
    wide.pop_back();
  }
  if (wide.empty()) {
    return "Windows-fel " + std::to_string(winsock_code);
  }
  return files::path_text(std::filesystem::path(wide));
}
#else
std::string socket_error_text(int posix_code, int) { return std::strerror(posix_code); }
#endif

std::filesystem::path shared_fixtures() { return KALVERO_SHARED_FIXTURES; }
std::filesystem::path source_dir() { return KALVERO_SOURCE_DIR; }

std::expected<bool, std::string> took(
    std::expected<std::optional<delivery_journal::Claim>, std::string> claim) {
  if (!claim) {
    return std::unexpected(std::move(claim).error());
  }
  // An empty optional is not an error: the call worked but gave no claim, so the answer is false.
  return claim->has_value();
}

delivery_journal::Claim held_claim(const delivery_journal::DeliveryJournal& journal,
                                   std::string_view tenant, std::string_view local_id) {
  // Returned unchanged when the database cannot be opened or no row matches.
  delivery_journal::Claim held{"(ingen)", ""};
  sqlite3* raw = nullptr;
  const std::string path = files::path_text(journal.path());
  if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite can hand out a handle even when opening fails, and it must still be closed.
    sqlite3_close(raw);
    ADD_FAILURE() << "cannot open " << path;
    return held;
  }
  sqlite3_stmt* statement = nullptr;
  // The claim id and its time are in different tables, so a row comes back only when both have the
  // tenant and local id.
  sqlite3_prepare_v2(raw,
                     "SELECT o.claim_id, d.claimed_at FROM claim_owners AS o JOIN deliveries AS d"
                     " ON d.tenant = o.tenant AND d.local_id = o.local_id"
                     " WHERE o.tenant = ?1 AND o.local_id = ?2",
                     -1, &statement, nullptr);
  // The views need not end in NUL, hence the explicit lengths.
  sqlite3_bind_text(statement, 1, tenant.data(), static_cast<int>(tenant.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, 2, local_id.data(), static_cast<int>(local_id.size()),
                    SQLITE_TRANSIENT);
  if (sqlite3_step(statement) == SQLITE_ROW) {
    // Copied into held now, because SQLite's text pointers do not outlive the finalize below.
    held.id = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    held.claimed_at = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
  }
  sqlite3_finalize(statement);
  sqlite3_close(raw);
  return held;
}

}  // namespace kalvero::testing
