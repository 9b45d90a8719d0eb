#include "deliver_cli.h"

#include "commands.h"
#include "delivery_journal.h"
#include "expected.h"
#include "files.h"
#include "text.h"
#include "version.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <ostream>

namespace kalvero::deliver_cli {

namespace {

using delivery_journal::DeliveryJournal;

struct Locations {
  std::filesystem::path keys;
  std::filesystem::path tokens;
  std::filesystem::path journal;
};

// One command word: how many arguments it needs (the command word included; fewer fail with the
// help text), how many of those are positions (the company, the file) that may hold any text,
// the options it knows after them, and what it runs with the opened journal. Only commands in
// this table open the journal.
struct Command {
  std::string_view word;
  std::size_t needs;
  std::vector<Option> options;
  std::function<std::expected<void, std::string>(DeliveryJournal&, const Locations&,
                                                 const std::vector<std::string>&, std::ostream&,
                                                 std::ostream&)>
      run;
};

const std::vector<Command>& commands() {
  static const std::vector<Command> table{
      {"send", 3, {{"--with-pdf", false}},
       [](DeliveryJournal& journal, const Locations& at, const std::vector<std::string>& args,
          std::ostream& out, std::ostream& err) {
         return send(journal, at.keys, at.tokens, args, out, err);
       }},
      {"check", 3, {},
       [](DeliveryJournal& journal, const Locations&, const std::vector<std::string>& args,
          std::ostream& out, std::ostream&) { return check(journal, args, out); }},
      {"list", 1, {},
       [](DeliveryJournal& journal, const Locations& at, const std::vector<std::string>&,
          std::ostream& out, std::ostream&) { return list(journal, at.journal, out); }},
      {"trace", 3, {},
       [](DeliveryJournal& journal, const Locations&, const std::vector<std::string>& args,
          std::ostream& out, std::ostream&) { return trace(journal, args[1], args[2], out); }},
      {"import-ndjson", 2, {},
       [](DeliveryJournal& journal, const Locations&, const std::vector<std::string>& args,
          std::ostream& out, std::ostream&) {
         return import_ndjson(journal, files::path_from_text(args[1]), out);
       }},
      {"settle", 3, {{"--found", true}, {"--not-found", false}, {"--with-pdf", false}},
       [](DeliveryJournal& journal, const Locations& at, const std::vector<std::string>& args,
          std::ostream& out, std::ostream& err) {
         return settle(journal, at.keys, at.tokens, args, out, err);
       }},
      {"backup", 2, {},
       [](DeliveryJournal& journal, const Locations&, const std::vector<std::string>& args,
          std::ostream& out, std::ostream&) {
         return backup(journal, files::path_from_text(args[1]), out);
       }},
      {"attach", 3, {},
       [](DeliveryJournal& journal, const Locations& at, const std::vector<std::string>& args,
          std::ostream& out, std::ostream& err) {
         return attach_missing(journal, at.keys, at.tokens, args, out, err);
       }},
  };
  return table;
}

// The words after the command's positions: an argument that begins with "--" must be one of
// the command's options (whose value, when it takes one, is the next word); other words are
// ignored. The "--with-pdf" of send counts anywhere, also in a position.
std::expected<void, std::string> check_options(const Command& command,
                                               const std::vector<std::string>& args) {
  for (std::size_t i = command.needs; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("--")) {
      continue;
    }
    const auto known = std::ranges::find(command.options, arg, &Option::name);
    if (known == command.options.end()) {
      return std::unexpected(fmt::format("okänt argument {} - se: kalvero-deliver help",
                                         text::quoted(arg)));
    }
    if (known->takes_value) {
      ++i;
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> run(const std::vector<std::string>& args, const EnvLookup& env,
                                     std::ostream& out, std::ostream& err) {
  const std::string word = args.empty() ? "help" : args[0];
  if (program::is_help_word(word)) {
    out << help_text << "\n";
    return {};
  }
  // Asking for the version needs no journal: it works where none could be opened.
  if (program::is_version_word(word)) {
    out << version::line("kalvero-deliver");
    return {};
  }
  const auto& table = commands();
  const auto command = std::ranges::find(table, word, &Command::word);
  if (command == table.end()) {
    return std::unexpected(
        fmt::format("okänt kommando {} - se: kalvero-deliver help", text::quoted(word)));
  }
  if (args.size() < command->needs) {
    return std::unexpected(std::string(help_text));
  }
  TRY(check_options(*command, args));

  const Locations at{program::location(env, "KALVERO_KEYS", "secrets/keys.json"),
                     program::location(env, "KALVERO_TOKENS", "secrets/tokens.json"),
                     program::location(env, "KALVERO_JOURNAL", "data/deliveries.db")};
  TRY_ASSIGN(auto journal, DeliveryJournal::open(at.journal));
  return command->run(journal, at, args, out, err);
}

int main_with(const std::vector<std::string>& args, const EnvLookup& env, std::ostream& out,
              std::ostream& err) {
  // The settings file names the journal and says which locations to use, and its own
  // failures have an exit status of their own.
  if (!args.empty() && args[0] == "send-all") {
    return send_all(args, out, err);
  }
  return program::finish(run(args, env, out, err), out, err);
}

}  // namespace kalvero::deliver_cli
