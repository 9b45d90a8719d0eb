// Test helpers: unwrapping expected values, a temporary directory per test, running a built
// program, small file and text helpers.
#pragma once

#include "delivery_journal.h"
#include "expected.h"

#include <gtest/gtest.h>

#include <chrono>
#include <concepts>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Declares (or assigns) `lhs` from an expected value, or fails the test with the error's text.
//   ASSERT_OK_AND_ASSIGN(auto journal, DeliveryJournal::open(path));
#define ASSERT_OK_AND_ASSIGN(lhs, expr)                                                \
  auto&& KALVERO_CAT(kalvero_ok_, __LINE__) = (expr);                                  \
  ASSERT_TRUE(KALVERO_CAT(kalvero_ok_, __LINE__).has_value())                          \
      << ::kalvero::testing::error_text(KALVERO_CAT(kalvero_ok_, __LINE__).error());   \
  lhs = std::move(*KALVERO_CAT(kalvero_ok_, __LINE__))

// Fails the test with the error's text when an expected value holds an error.
#define ASSERT_OK(expr)                                                                \
  do {                                                                                 \
    auto&& kalvero_ok_result = (expr);                                                 \
    ASSERT_TRUE(kalvero_ok_result.has_value())                                         \
        << ::kalvero::testing::error_text(kalvero_ok_result.error());                  \
  } while (false)

namespace kalvero::testing {

// The text of an expected value's error, for a failure message: the text itself, or the error
// type's text() (the service calls' ApiError), message (HTTP) or text (files).
template <class Error>
std::string error_text(const Error& error) {
  if constexpr (std::convertible_to<const Error&, std::string_view>) {
    return std::string(std::string_view(error));
  } else if constexpr (requires { { error.text() } -> std::convertible_to<std::string>; }) {
    return error.text();
  } else if constexpr (requires { { error.message } -> std::convertible_to<std::string>; }) {
    return error.message;
  } else if constexpr (requires { { error.text } -> std::convertible_to<std::string>; }) {
    return error.text;
  } else {
    return ::testing::PrintToString(error);
  }
}

// A fresh directory, removed when the test passed and kept (and named) when it failed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::filesystem::path cwd;                         // empty: the current directory
  std::map<std::string, std::string> env;            // set on top of a minimal environment
  std::optional<std::string> stdin_data;             // none: /dev/null
  bool interactive_stdin = false;                    // ChildProcess: written by write_stdin
  std::chrono::milliseconds timeout{120'000};        // killed after this (status 128+9)
};

// Whether the programs of ours that tests start (kalvero-deliver, kalvero-setup and their
// -sandbox variants) run as Windows executables under Wine: set by KALVERO_TEST_WINDOWS_BIN, the
// folder holding <name>.exe. The stand-in and every other tool stay native programs.
bool windows_programs();

// The command line that starts `program`: under windows_programs(), one of ours becomes Wine and
// the program's .exe; anything else (and every program otherwise) is the path itself. Ours
// include the Windows-only test helpers "kalvero-test-hold-file" (tests/windows/hold_file.cpp),
// "kalvero-test-print-args" and "kalvero-test-cmd" (used by paste_into_cmd) and
// "kalvero-test-event-message" (tests/windows/event_message.cpp), which only a test running under
// windows_programs() may start.
std::vector<std::string> program_command(const std::string& program);

// Runs `line` in cmd.exe under Wine (windows_programs() only) as a line pasted at its prompt,
// in options.cwd, where "kalvero-deliver" is our program `as_deliver` (such as
// KALVERO_DELIVER_SANDBOX_BIN or "kalvero-test-print-args"), found on the Windows PATH: a copy of
// its .exe in `bin`. The line reaches cmd.exe as it stands, through kalvero-test-cmd.
ProcessResult paste_into_cmd(const std::string& line, const std::string& as_deliver,
                             const std::filesystem::path& bin, ProcessOptions options = {});

// The words that kalvero-test-print-args wrote to `out`, each ended by a NUL; anything after the
// last NUL (output of something else) is one more word.
std::vector<std::string> printed_words(std::string_view out);

// Runs the program with the arguments and collects its output. The environment holds only
// PATH, HOME, LANG=C.UTF-8 and the given variables (so KALVERO_* never leaks in from outside);
// under windows_programs() also WINEPREFIX, WINEDEBUG and WINEDLLOVERRIDES when they are set.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

// The user and group that stand for the service's user of the nightly runs (kalvero) in tests
// that run as root: nobody, 65534.
inline constexpr unsigned service_user = 65534;

// Runs the program as the service user and group, without other groups (setpriv); for a test
// that runs as root. Native programs only: that user cannot use the test's Wine prefix.
ProcessResult run_as_service_user(const std::string& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options = {});

// Gives `top` and everything below it (links themselves, never followed) to the service user and
// group.
void give_to_service_user(const std::filesystem::path& top);

// `top` and what is below it that does not belong to the service user and group, in the order
// of a walk.
std::vector<std::filesystem::path> not_of_service_user(const std::filesystem::path& top);

// A program running in the background while the test talks to it; killed when dropped.
class ChildProcess {
 public:
  static ChildProcess start(const std::string& program, const std::vector<std::string>& args,
                            const ProcessOptions& options = {});
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  // Reads standard output until it holds `marker` (or the stream ends or the time runs out);
  // returns everything read so far.
  std::string read_until(std::string_view marker,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for the exit (killing the program after the timeout) and returns all its output.
  ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void kill(int signal);
  int pid() const { return pid_; }
  // With ProcessOptions::interactive_stdin: sends bytes to the program's standard input, and
  // ends that input.
  void write_stdin(std::string_view bytes);
  void close_stdin();

 private:
  ChildProcess() = default;
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;
  std::string out_;
  std::string err_;
  bool waited_ = false;
  ProcessResult result_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// Holds 127.0.0.1:port bound and listening until dropped: a port in use for the test.
class PortHolder {
 public:
  explicit PortHolder(int port);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  // False when the port could not be taken.
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);

// Whether `text` is a time stamp as the programs write them in UTC: YYYY-MM-DDTHH:MM:SS, then
// nothing or a point and 3, 6 or 9 digits, then "+00:00" (only the digits' places are checked).
bool is_utc_stamp(std::string_view text);

// Whether `text` has between `min` and `max` characters, each a digit or a-f.
bool is_lower_hex(std::string_view text, std::size_t min, std::size_t max);

// The address on the first line of `out` that is two spaces and then an address starting with
// `start` (no white space in it), or "" when there is no such line.
std::string indented_address(std::string_view out, std::string_view start);

// The text a socket function of the platform layer fails with: the C library's text for the
// POSIX error number, or on Windows the system's text for the Winsock code ("Windows-fel N"
// where the system has none, as under Wine).
std::string socket_error_text(int posix_code, int winsock_code);

// Winsock's codes of the socket failures the tests bring about.
inline constexpr int winsock_address_in_use = 10048;  // WSAEADDRINUSE
inline constexpr int winsock_not_a_socket = 10038;    // WSAENOTSOCK

// Journal rows as runs leave them, for setting up a test: whether `claim` took the claim, and the
// claim that the journal records as held for a row (the run that took it last), so that a test
// can settle it as that run would. A row without a held claim gives an id that matches nothing.
std::expected<bool, std::string> took(
    std::expected<std::optional<delivery_journal::Claim>, std::string> claim);
delivery_journal::Claim held_claim(const delivery_journal::DeliveryJournal& journal,
                                   std::string_view tenant, std::string_view local_id);

// The directory of the shared real-world fixtures.
std::filesystem::path shared_fixtures();
// The project's source directory.
std::filesystem::path source_dir();

}  // namespace kalvero::testing
