// What both programs do around their commands: collect the arguments, resolve file locations
// from the environment, and end a run with its exit status.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvero::program {

// Looks an environment variable up; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
std::optional<std::string> process_environment(std::string_view name);

// The arguments after the program name, as text (invalid UTF-8 shown as U+FFFD).
std::vector<std::string> arguments(int argc, char** argv);

// A variable set to valid text names the file as it stands (empty included); otherwise the
// default, relative to the working directory.
std::filesystem::path location(const EnvLookup& env, std::string_view name,
                               std::string_view fallback);

// The words that ask either program for its help text (also shown when no word is given), and
// for its version line; both are answered before any file is opened.
bool is_help_word(std::string_view word);
bool is_version_word(std::string_view word);

// Ends a run: on failure "\nFel: {}\n" on `err`, with control characters other than line feeds
// escaped (parts of an error text may come from files or answers). Returns the exit status.
int finish(const std::expected<void, std::string>& result, std::ostream& out, std::ostream& err);

}  // namespace kalvero::program
