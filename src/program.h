// What both programs do around their commands: collect the arguments, resolve file locations
// from the environment, read the command line against the program's command table, and end a
// run with its exit status.
#pragma once

#include "expected.h"

#include <algorithm>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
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

// Where the programs keep their files: the keys file, the token store and the journal.
struct Locations {
  std::filesystem::path keys;
  std::filesystem::path tokens;
  std::filesystem::path journal;
};

// The environment variables that name the locations, and their defaults.
inline constexpr std::string_view keys_variable = "KALVERO_KEYS";
inline constexpr std::string_view tokens_variable = "KALVERO_TOKENS";
inline constexpr std::string_view journal_variable = "KALVERO_JOURNAL";
inline constexpr std::string_view default_keys = "secrets/keys.json";
inline constexpr std::string_view default_tokens = "secrets/tokens.json";
inline constexpr std::string_view default_journal = "data/deliveries.db";

// The locations as the environment names them (location() of each variable).
Locations environment_locations(const EnvLookup& env);

// The option that takes the locations from a settings file instead of the environment.
inline constexpr std::string_view settings_option = "--settings";

// The words that ask either program for its help text (also shown when no word is given), and
// for its version line; both are answered before any file is opened.
bool is_help_word(std::string_view word);
bool is_version_word(std::string_view word);

// An option that a command knows.
struct Option {
  // Whether the word after the option is its value, whatever that word holds.
  enum class Takes { nothing, value };
  // Where the option counts. After the command's positions: at each appearance there (a value
  // option takes the next word each time). Anywhere: from the command word on, the positions
  // included, at its first appearance only; a later appearance is a known word that takes
  // nothing.
  enum class Counts { after_positions, anywhere };

  std::string_view name;
  Takes takes = Takes::nothing;
  Counts counts = Counts::after_positions;
};

// The options given to a command.
class Options {
 public:
  // Records one appearance of an option that takes nothing.
  void add(std::string_view name);
  // Records one appearance of a value option; `value` is nothing when no word followed it.
  void add(std::string_view name, std::optional<std::string> value);

  bool has(std::string_view name) const;
  // The value of the option's first appearance; nothing when it is not given or that
  // appearance had no word after it.
  std::optional<std::string> value(std::string_view name) const;
  // Whether an appearance of a value option had no word after it to be its value.
  bool lacks_value(std::string_view name) const;

 private:
  struct Given {
    std::vector<std::optional<std::string>> values;  // one per appearance of a value option
  };
  Given& entry(std::string_view name);

  std::map<std::string, Given, std::less<>> given_;
};

// What a command is handed: its positions (the company, the file, ...) as they were typed,
// and its options.
struct Arguments {
  std::vector<std::string> positions;
  Options options;
};

// How one command word is written: the words after it that are positions (any text, also one
// that begins with "--"), the error when fewer are given, and the options it knows. Of the
// words after the positions, one that begins with "--" must be a known option (or the value of
// one); the others are ignored.
struct Syntax {
  std::string_view word;
  std::size_t positions = 0;
  std::string_view too_few;
  std::vector<Option> options;
};

// One entry of a program's command table: its syntax and what runs it.
template <class Run>
struct Command : Syntax {
  Run run;
};

// A program's command line: its name (in "se: {name} help"), its help text (without the last
// line end), its version line and its commands.
template <class Run>
struct Table {
  std::string_view name;
  std::string_view help;
  std::string version;  // version::line of the program
  std::vector<Command<Run>> commands;
};

// "okänt kommando {word} - se: {program} help" and "okänt argument {argument} - se: {program}
// help", the words in quoted form.
std::string unknown_command(std::string_view program, std::string_view word);
std::string unknown_argument(std::string_view program, std::string_view argument);

// Reads the words of a command line (`args`, the command word first) against the syntax of
// that command: too few words give `too_few`, an unknown "--" word unknown_argument.
std::expected<Arguments, std::string> read_arguments(std::string_view program,
                                                     const Syntax& syntax,
                                                     const std::vector<std::string>& args);

// Prints a program's help text, with a line end.
void print_help(std::string_view help, std::ostream& out);
// Prints a program's version line, which ends in its line end.
void print_version(std::string_view line, std::ostream& out);

// The command that the words ask for, with its arguments; nothing when they asked for the help
// text (also with no words) or the version line, which is then printed on `out`. An unknown
// command word gives unknown_command; read_arguments' errors come next. Nothing is opened.
template <class Run>
std::expected<std::optional<std::pair<const Command<Run>*, Arguments>>, std::string> read(
    const Table<Run>& table, const std::vector<std::string>& args, std::ostream& out) {
  const std::string word = args.empty() ? "help" : args[0];
  if (is_help_word(word)) {
    print_help(table.help, out);
    return std::nullopt;
  }
  if (is_version_word(word)) {
    print_version(table.version, out);
    return std::nullopt;
  }
  const auto command = std::ranges::find(table.commands, word, &Syntax::word);
  if (command == table.commands.end()) {
    return std::unexpected(unknown_command(table.name, word));
  }
  TRY_ASSIGN(Arguments arguments, read_arguments(table.name, *command, args));
  return std::pair{&*command, std::move(arguments)};
}

// Ends a run: on failure "\nFel: {}\n" on `err`, with control characters other than line feeds
// escaped (parts of an error text may come from files or answers). Returns the exit status.
int finish(const std::expected<void, std::string>& result, std::ostream& out, std::ostream& err);

}  // namespace kalvero::program
