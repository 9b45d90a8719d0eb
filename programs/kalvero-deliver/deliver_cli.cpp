#include "deliver_cli.h"

#include "commands.h"
#include "delivery_journal.h"
#include "expected.h"
#include "files.h"
#include "nightly.h"
#include "version.h"

#include <functional>
#include <ostream>
#include <variant>

namespace kalvero::deliver_cli {

namespace {

using delivery_journal::DeliveryJournal;
using program::Arguments;
using program::Option;

using nightly::Locations;

// A command that runs with the journal at KALVERO_JOURNAL (or the settings file's) opened; main
// prints its error.
using WithJournal = std::function<std::expected<void, std::string>(
    DeliveryJournal&, const Locations&, const Arguments&, std::ostream&, std::ostream&)>;
// A command that opens no journal before it runs (its input names the locations, or it must not
// create one) and prints its own errors: it returns its exit status.
using OwnStatus =
    std::function<int(const Arguments&, const EnvLookup&, std::ostream&, std::ostream&)>;

using Run = std::variant<WithJournal, OwnStatus>;

// Each command's positions, after the command word: company and file, or one file.
const program::Table<Run>& commands() {
  // Every command that uses the files may take their locations from a settings file.
  const Option settings{program::settings_option, Option::Takes::value};
  static const program::Table<Run> table{
      "kalvero-deliver",
      help_text,
      version::line("kalvero-deliver"),
      {
          // "--with-pdf" counts also in a position.
          {{"send", 2, help_text,
            {{"--with-pdf", Option::Takes::nothing, Option::Counts::anywhere}, settings}},
           WithJournal([](DeliveryJournal& journal, const Locations& at, const Arguments& given,
                          std::ostream& out, std::ostream& err) {
             return send(journal, at.keys, at.tokens, given.positions[0], given.positions[1],
                         given.options.has("--with-pdf"), out, err);
           })},
          {{"check", 2, help_text, {settings}},
           WithJournal([](DeliveryJournal& journal, const Locations&, const Arguments& given,
                          std::ostream& out, std::ostream&) {
             return check(journal, given.positions[0], given.positions[1], out);
           })},
          {{"list", 0, help_text, {settings}},
           WithJournal([](DeliveryJournal& journal, const Locations& at, const Arguments&,
                          std::ostream& out, std::ostream&) {
             return list(journal, at.journal, out);
           })},
          {{"trace", 2, help_text, {settings}},
           WithJournal([](DeliveryJournal& journal, const Locations&, const Arguments& given,
                          std::ostream& out, std::ostream&) {
             return trace(journal, given.positions[0], given.positions[1], out);
           })},
          {{"import-ndjson", 1, help_text, {settings}},
           WithJournal([](DeliveryJournal& journal, const Locations&, const Arguments& given,
                          std::ostream& out, std::ostream&) {
             return import_ndjson(journal, files::path_from_text(given.positions[0]), out);
           })},
          {{"settle", 2, help_text,
            {{"--found", Option::Takes::value}, {"--not-found"}, {"--with-pdf"}, settings}},
           WithJournal([](DeliveryJournal& journal, const Locations& at, const Arguments& given,
                          std::ostream& out, std::ostream& err) {
             return settle(journal, at.keys, at.tokens, given.positions[0], given.positions[1],
                           given.options, out, err);
           })},
          {{"backup", 1, help_text, {settings}},
           WithJournal([](DeliveryJournal& journal, const Locations&, const Arguments& given,
                          std::ostream& out, std::ostream&) {
             return backup(journal, files::path_from_text(given.positions[0]), out);
           })},
          {{"attach", 2, help_text,
            {{"--not-attached", Option::Takes::value}, {"--attached", Option::Takes::value},
             settings}},
           WithJournal([](DeliveryJournal& journal, const Locations& at, const Arguments& given,
                          std::ostream& out, std::ostream& err) {
             return attach_missing(journal, at.keys, at.tokens, given.positions[0],
                                   given.positions[1], given.options, out, err);
           })},
          // The settings file names the journal and the other locations, and a settings file
          // that cannot be used has an exit status of its own.
          {{"send-all", 1, help_text, {}},
           OwnStatus([](const Arguments& given, const EnvLookup&, std::ostream& out,
                        std::ostream& err) {
             return send_all(files::path_from_text(given.positions[0]), out, err);
           })},
          // Reads the journal without creating it, and has exit statuses of its own.
          {{"status", 0, help_text, {{"--json"}, settings}},
           OwnStatus([](const Arguments& given, const EnvLookup& env, std::ostream& out,
                        std::ostream& err) {
             return status(given.options, env, out, err);
           })},
      }};
  return table;
}

}  // namespace

int main_with(const std::vector<std::string>& args, const EnvLookup& env, std::ostream& out,
              std::ostream& err) {
  auto request = program::read(commands(), args, out);
  if (!request || !*request) {
    return program::finish(request ? std::expected<void, std::string>{}
                                   : std::unexpected(std::move(request).error()),
                           out, err);
  }
  const auto& [command, given] = **request;
  if (const auto* own = std::get_if<OwnStatus>(&command->run)) {
    return (*own)(given, env, out, err);
  }
  auto located = nightly::locations(given.options, env);
  if (!located) {
    return program::finish(std::unexpected(std::move(located).error()), out, err);
  }
  const Locations& at = *located;
  auto journal = DeliveryJournal::open(at.journal);
  if (!journal) {
    return program::finish(std::unexpected(std::move(journal).error()), out, err);
  }
  return program::finish(std::get<WithJournal>(command->run)(*journal, at, given, out, err), out,
                         err);
}

}  // namespace kalvero::deliver_cli
