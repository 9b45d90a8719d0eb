/*
 * Turns raw process input into checked values and closes a run with an exit status. Argument words
 * become UTF-8 text first, then read_arguments matches them against one command's syntax in two
 * passes and stores what it finds in an Options map. File locations come through a lookup function
 * passed in by the caller, so they need not come from the real environment. The print functions
 * leave stream errors unchecked; finish, called last, picks them up from the stream's state.
 */
#include "program.h"

#include "files.h"
#include "text.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ostream>

namespace kalvero::program {

namespace {
constexpr std::string_view unwritten_output =
    "kunde inte skriva till standard ut - utdata saknas eller är ofullständig";
}  // namespace

std::optional<std::string> process_environment(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary.
  // The result is copied because later changes to the environment may invalidate the pointer.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.push_back(text::to_valid_utf8(argv[i]));
  }
  return args;
}

std::filesystem::path location(const EnvLookup& env, std::string_view name,
                               std::string_view fallback) {
  // A value that is not valid UTF-8 is treated like an unset variable and gives the fallback, with
  // no error.
  if (auto value = env(name); value && text::is_valid_utf8(*value)) {
    return files::path_from_text(*value);
  }
  return files::path_from_text(fallback);
}

Locations environment_locations(const EnvLookup& env) {
  return Locations{location(env, keys_variable, default_keys),
                   location(env, tokens_variable, default_tokens),
                   location(env, journal_variable, default_journal)};
}

bool is_help_word(std::string_view word) {
  return word == "help" || word == "--help" || word == "-h";
}

bool is_version_word(std::string_view word) { return word == "version" || word == "--version"; }

Options::Given& Options::entry(std::string_view name) {
  auto found = given_.find(name);
  if (found == given_.end()) {
    // The key is copied into an owned string only on first insertion; lookups compare the view
    // directly through std::less<>.
    found = given_.emplace(std::string(name), Given{}).first;
  }
  return found->second;
}

// Leaves the value list empty, so has() is true while value() gives nothing and lacks_value() is
// false.
void Options::add(std::string_view name) { entry(name); }

void Options::add(std::string_view name, std::optional<std::string> value) {
  entry(name).values.push_back(std::move(value));
}

bool Options::has(std::string_view name) const { return given_.contains(name); }

std::optional<std::string> Options::value(std::string_view name) const {
  const auto found = given_.find(name);
  if (found == given_.end() || found->second.values.empty()) {
    return std::nullopt;
  }
  return found->second.values.front();
}

// Looks at every recorded appearance, unlike value(). For "--a x --a" the list is {"x", nothing}:
// value() gives "x", yet this returns true.
bool Options::lacks_value(std::string_view name) const {
  const auto found = given_.find(name);
  return found != given_.end() &&
         std::ranges::any_of(found->second.values, [](const auto& value) { return !value; });
}

std::string unknown_command(std::string_view program, std::string_view word) {
  return fmt::format("okänt kommando {} - se: {} help", text::quoted(word), program);
}

std::string unknown_argument(std::string_view program, std::string_view argument) {
  return fmt::format("okänt argument {} - se: {} help", text::quoted(argument), program);
}

std::expected<Arguments, std::string> read_arguments(std::string_view program,
                                                     const Syntax& syntax,
                                                     const std::vector<std::string>& args) {
  const std::size_t first_after = 1 + syntax.positions;
  // Must precede the iterator arithmetic below, which would otherwise run past the end. With two
  // positions first_after is 3, so the command word plus one more word is too few.
  if (args.size() < first_after) {
    return std::unexpected(std::string(syntax.too_few));
  }
  Arguments arguments;
  arguments.positions.assign(args.begin() + 1,
                             args.begin() + static_cast<std::ptrdiff_t>(first_after));
  const auto next_word = [&](std::size_t i) {
    return i + 1 < args.size() ? std::optional<std::string>(args[i + 1]) : std::nullopt;
  };
  // The words taken as the value of an option found anywhere: never options themselves.
  std::vector<std::size_t> values;
  for (const Option& option : syntax.options) {
    if (option.counts != Option::Counts::anywhere) {
      continue;
    }
    const auto first = std::ranges::find(args, option.name);
    if (first == args.end()) {
      continue;
    }
    const auto at = static_cast<std::size_t>(first - args.begin());
    if (option.takes == Option::Takes::value) {
      arguments.options.add(option.name, next_word(at));
      // Recorded so that the second pass skips this word even if it begins with "--": in "run
      // --settings --x" index 2 is a value, not an unknown argument. An index past the end matches
      // nothing.
      values.push_back(at + 1);
    } else {
      arguments.options.add(option.name);
    }
  }
  for (std::size_t i = first_after; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("--") || std::ranges::find(values, i) != values.end()) {
      continue;
    }
    const auto known = std::ranges::find(syntax.options, arg, &Option::name);
    if (known == syntax.options.end()) {
      return std::unexpected(unknown_argument(program, arg));
    }
    // Already recorded by the first pass; adding it again would count it twice.
    if (known->counts == Option::Counts::anywhere) {
      continue;
    }
    if (known->takes == Option::Takes::value) {
      arguments.options.add(known->name, next_word(i));
      // Steps over the value so that it is not read as an option itself.
      ++i;
    } else {
      arguments.options.add(known->name);
    }
  }
  return arguments;
}

void print_help(std::string_view help, std::ostream& out) { out << help << "\n"; }

void print_version(std::string_view line, std::ostream& out) { out << line; }

int finish(const std::expected<void, std::string>& result, std::ostream& out, std::ostream& err) {
  // Buffered output may fail only when it is written out, so the flush has to come before the
  // stream is tested.
  out.flush();
  if (!result) {
    err << "\nFel: " << text::escape_controls_keep_newlines(result.error()) << "\n";
    err.flush();
    return 1;
  }
  // Output that never arrived (a full disk, a closed pipe) is a failure, not a success.
  if (!out) {
    err << "\nFel: " << unwritten_output << "\n";
    err.flush();
    return 1;
  }
  return 0;
}

}  // namespace kalvero::program
