// The command lines that the programs offer the operator to paste ("kör: ...", the nightly
// summary, status): each word written so that the operator's shell hands the program exactly
// that word and runs nothing else, and one function per command that builds its line.
#pragma once

#include "platform.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kalvero::command_line {

using platform::Shell;

// One word as `shell` reads it back exactly, or nothing when no written form is safe to paste.
//
// Where the quoted form that messages use (double quotes, `"` and `\` written `\"` and `\\`)
// already reads back exactly, it is kept byte for byte: in POSIX sh for words without `$`, a
// backquote, `!` or a character that the quoted form escapes. Otherwise POSIX sh gets single
// quotes (`'` written as `'\''`). cmd.exe gets double quotes with the word as the C runtime
// reads it back (backslashes stand as they are, those before the closing quote doubled); a word
// holding `"`, `%` or `!` has no such form there. A control or format character, a line
// separator, an unassigned code point or bytes that are not UTF-8 have no form in either shell:
// pasted, they would break or disguise the line.
std::optional<std::string> shell_word(std::string_view word, Shell shell);

// What is shown instead of a command when a word of it has no safe form. It holds no outside
// text: pasted by mistake, it runs nothing that a name or a path could choose.
inline constexpr std::string_view no_command =
    "(inget kommando att klistra in: ett namn på raden går inte att skriva säkert på en "
    "kommandorad)";

// A command line to offer the operator, or none when a word of it has no safe form. Formatted
// with fmt, it is the command or no_command.
struct Line {
  std::optional<std::string> command;

  std::string shown() const { return command ? *command : std::string(no_command); }
};

// `program` followed by its words, each as shell_word writes it; no command when a word has no
// safe form. `template_tail` is appended as it stands after the words of a line that can be
// pasted (a placeholder the operator fills in, such as "--found <serie><nummer>").
Line line(std::string_view program, std::span<const std::string> words,
          std::string_view template_tail = {}, Shell shell = platform::operator_shell);

// Where the run's files are: a settings file that names them, carried as `--settings {file}` by
// every line, so that a line pasted in another folder acts on the same journal and token store.
using Settings = std::optional<std::filesystem::path>;

// The lines of the commands, one function each.
Line connect(std::string_view company, std::string_view scope, const Settings& settings = {});
Line send(std::string_view company, std::string_view file, bool with_pdf,
                 const Settings& settings = {});
Line attach(std::string_view company, std::string_view file, const Settings& settings = {});
// The operator's answer about one PDF file whose connection to the voucher is unclear:
// `--attached <pdf>` when the service shows it on the voucher, `--not-attached <pdf>` when not.
enum class Attached { yes, no };
Line attach_answer(std::string_view company, std::string_view file, std::string_view pdf,
                   Attached attached, const Settings& settings = {});
Line trace(std::string_view company, std::string_view voucher,
                  const Settings& settings = {});
// `tail`: words after the file ("--found", "A7" or "--not-found"), typed as they stand;
// `template_tail` as for line.
Line settle(std::string_view company, std::string_view file,
                   std::span<const std::string> tail = {}, const Settings& settings = {},
                   std::string_view template_tail = {});
Line status(const Settings& settings = {});

}  // namespace kalvero::command_line

template <>
struct fmt::formatter<kalvero::command_line::Line> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const kalvero::command_line::Line& line, FormatContext& context) const {
    return fmt::formatter<std::string_view>::format(line.shown(), context);
  }
};
