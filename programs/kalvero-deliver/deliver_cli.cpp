#include "deliver_cli.h"

#include "commands.h"
#include "delivery_journal.h"
#include "expected.h"
#include "files.h"
#include "text.h"
#include "version.h"

#include <ostream>

namespace kalvero::deliver_cli {

std::expected<void, std::string> run(const std::vector<std::string>& args, const EnvLookup& env,
                                     std::ostream& out, std::ostream& err) {
  const std::string command = args.empty() ? "help" : args[0];
  // Asking for the version needs no journal: it works where none could be opened.
  if (command == "version" || command == "--version") {
    out << version::line("kalvero-deliver");
    return {};
  }
  const std::string keys = program::location(env, "KALVERO_KEYS", "secrets/keys.json");
  const std::string tokens = program::location(env, "KALVERO_TOKENS", "secrets/tokens.json");
  const std::string journal_location =
      program::location(env, "KALVERO_JOURNAL", "data/deliveries.db");

  TRY_ASSIGN(auto journal, delivery_journal::DeliveryJournal::open(journal_location));

  if (command == "send") {
    if (args.size() < 3) {
      return std::unexpected(std::string(help_text));
    }
    return send(journal, keys, tokens, args, out, err);
  }
  if (command == "check") {
    return check(journal, args, out);
  }
  if (command == "list") {
    return list(journal, journal_location, out);
  }
  if (command == "trace") {
    if (args.size() < 3) {
      return std::unexpected(std::string(help_text));
    }
    return trace(journal, args[1], args[2], out);
  }
  if (command == "import-ndjson") {
    if (args.size() < 2) {
      return std::unexpected(std::string(help_text));
    }
    return import_ndjson(journal, args[1], out);
  }
  out << help_text << "\n";
  return {};
}

int main_with(const std::vector<std::string>& args, const EnvLookup& env, std::ostream& out,
              std::ostream& err) {
  return program::finish(run(args, env, out, err), out, err);
}

}  // namespace kalvero::deliver_cli
