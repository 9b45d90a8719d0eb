/*
 * Builds command lines that an operator can paste into a shell, or an empty Line when a word
 * cannot be written exactly. The public functions that return a Line feed their words to a
 * Builder, which passes them through shell_word and joins them with spaces; options and other
 * plain words skip the quoting. The first word without a written form marks the Builder, and
 * finish then yields no command rather than a partial one. The functions for single commands write
 * for platform::operator_shell, while line takes the shell from its caller.
 */
#include "command_line.h"

#include "files.h"
#include "text.h"

#include <fmt/format.h>

#include <algorithm>

namespace kalvero::command_line {

namespace {

constexpr std::string_view deliver_program = "kalvero-deliver";
constexpr std::string_view setup_program = "kalvero-setup";

// The quoted form's own escapes only: `"` and `\` after a backslash.
std::string double_quoted(std::string_view word) {
  std::string out = "\"";
  for (const char c : word) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string single_quoted(std::string_view word) {
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      // Single quotes in sh allow no escape inside them, so the quoted part is closed, an escaped
      // quote is written and a new part is opened: `it's` becomes `'it'\''s'`.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// As the C runtime reads a double-quoted argument back: a backslash is itself unless a run of
// them stands before a double quote, so only the run before the closing quote is doubled.
std::string runtime_quoted(std::string_view word) {
  // Measures the run of backslashes that ends the word; a word that is empty or all backslashes
  // has no other character, so its whole length counts. For `C:\dir\` (7 characters, the last
  // other one at index 5) trailing is 7 - 5 - 1 = 1, and the result is `"C:\dir\\"`.
  const std::size_t last = word.find_last_not_of('\\');
  const std::size_t trailing = last == std::string_view::npos ? word.size() : word.size() - last - 1;
  std::string out = "\"";
  out.append(word);
  out.append(trailing, '\\');
  out.push_back('"');
  return out;
}

// A word that needs no quotes in either shell and is written bare as today: an option or a
// voucher reference.
bool is_bare_word(std::string_view word) {
  // The empty check is needed because all_of is true for an empty word, which written bare would
  // vanish from the line.
  return !word.empty() && std::ranges::all_of(word, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
  });
}

class Builder {
 public:
  Builder(std::string_view program, Shell shell) : shell_(shell) { out_.append(program); }

  // A word written in its quoted or safe form.
  Builder& word(std::string_view word) {
    // A failure is final: after one word without a safe form the rest are ignored, and finish
    // drops what was collected so far.
    if (unsafe_) {
      return *this;
    }
    if (auto written = shell_word(word, shell_)) {
      out_.push_back(' ');
      out_.append(*written);
    } else {
      unsafe_ = true;
    }
    return *this;
  }

  // A word written bare when it is an option or a reference, otherwise as `word` does.
  Builder& bare(std::string_view word) {
    if (unsafe_ || !is_bare_word(word)) {
      return this->word(word);
    }
    out_.push_back(' ');
    out_.append(word);
    return *this;
  }

  Builder& settings(const Settings& settings) {
    if (settings) {
      bare("--settings");
      word(files::path_text(*settings));
    }
    return *this;
  }

  // Moves the collected text out, so the Builder is spent afterwards. The tail goes in unquoted
  // and unchecked, so it must be the program's own text and not a name or a path.
  Line finish(std::string_view template_tail = {}) && {
    if (unsafe_) {
      return Line{};
    }
    if (!template_tail.empty()) {
      out_.push_back(' ');
      out_.append(template_tail);
    }
    return Line{std::move(out_)};
  }

 private:
  Shell shell_;
  std::string out_;
  bool unsafe_ = false;  // a word had no safe form
};

}  // namespace

std::optional<std::string> shell_word(std::string_view word, Shell shell) {
  const text::Escaped escaped = text::escaped_in_quoted(word);
  if (escaped.controls) {
    return std::nullopt;
  }
  if (shell == Shell::cmd) {
    // cmd.exe expands `%` even within double quotes, and `!` too when delayed expansion is on, so
    // quotes cannot keep such a word intact.
    if (escaped.marks || word.find_first_of("\"%!") != std::string_view::npos) {
      return std::nullopt;
    }
    if (word.find('\\') == std::string_view::npos) {
      return double_quoted(word);
    }
    return runtime_quoted(word);
  }
  // Within double quotes sh still expands `$` and backquotes, and some interactive shells expand
  // `!`; single quotes leave all three alone.
  if (escaped.marks || word.find_first_of("$`!") != std::string_view::npos) {
    return single_quoted(word);
  }
  return double_quoted(word);
}

Line line(std::string_view program, std::span<const std::string> words,
                 std::string_view template_tail, Shell shell) {
  // The program name is written as it stands, without shell_word, so a caller must pass a plain
  // name.
  Builder builder(program, shell);
  for (const std::string& word : words) {
    builder.word(word);
  }
  return std::move(builder).finish(template_tail);
}

Line connect(std::string_view company, std::string_view scope, const Settings& settings) {
  return std::move(Builder(setup_program, platform::operator_shell)
                       .bare("connect")
                       .word(company)
                       .bare("--scope")
                       .word(scope)
                       .settings(settings))
      .finish();
}

Line send(std::string_view company, std::string_view file, bool with_pdf,
                 const Settings& settings) {
  Builder builder(deliver_program, platform::operator_shell);
  builder.bare("send").word(company).word(file);
  if (with_pdf) {
    builder.bare("--with-pdf");
  }
  return std::move(builder.settings(settings)).finish();
}

namespace {

// "kalvero-deliver {verb} {company} {word}", then the settings file.
Line deliver_command(std::string_view verb, std::string_view company, std::string_view word,
                            const Settings& settings) {
  // The chained calls return an lvalue reference, while finish can only be called on an rvalue,
  // hence the std::move; the temporary Builder lives until the whole expression has ended.
  return std::move(Builder(deliver_program, platform::operator_shell)
                       .bare(verb)
                       .word(company)
                       .word(word)
                       .settings(settings))
      .finish();
}

}  // namespace

Line attach(std::string_view company, std::string_view file, const Settings& settings) {
  return deliver_command("attach", company, file, settings);
}

Line attach_answer(std::string_view company, std::string_view file, std::string_view pdf,
                   Attached attached, const Settings& settings) {
  // The PDF's name must come right after the flag, because it is the flag's value.
  return std::move(Builder(deliver_program, platform::operator_shell)
                       .bare("attach")
                       .word(company)
                       .word(file)
                       .bare(attached == Attached::yes ? "--attached" : "--not-attached")
                       .word(pdf)
                       .settings(settings))
      .finish();
}

Line trace(std::string_view company, std::string_view voucher, const Settings& settings) {
  return deliver_command("trace", company, voucher, settings);
}

Line settle(std::string_view company, std::string_view file,
                   std::span<const std::string> tail, const Settings& settings,
                   std::string_view template_tail) {
  Builder builder(deliver_program, platform::operator_shell);
  builder.bare("settle").word(company).word(file);
  for (const std::string& word : tail) {
    // `--found` and `A7` go in bare, while a word with any other character, such as a space, falls
    // back to the quoted form.
    builder.bare(word);
  }
  return std::move(builder.settings(settings)).finish(template_tail);
}

Line status(const Settings& settings) {
  return std::move(Builder(deliver_program, platform::operator_shell)
                       .bare("status")
                       .settings(settings))
      .finish();
}

}  // namespace kalvero::command_line
