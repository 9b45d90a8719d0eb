// send-all <inställningsfil>: the nightly walk. Sends every Z report below each company's
// folders as send --with-pdf does, in one run that holds the journal's send-all lock, and ends
// with what the operator has to do.
#include "commands.h"

#include "delivery_journal.h"
#include "expected.h"
#include "files.h"
#include "nightly.h"
#include "platform.h"
#include "program.h"
#include "text.h"
#include "timestamp.h"

#include <fmt/format.h>

#include <system_error>
#include <map>
#include <ostream>
#include <sstream>

namespace kalvero::deliver_cli {

namespace {

namespace fs = std::filesystem;
using delivery_journal::DeliveryJournal;
using Kind = SendOutcome::Kind;

// Held while a send-all run walks the journal's reports: an advisory lock on
// "{journal}.send-all.lock", named after the journal's one final name (links resolved) so that
// every spelling of the journal takes the same lock, released by the system when the run ends however it
// ends. Who holds it is written beside it ("{journal}.send-all"), for the run that finds it
// taken; that file is only ever read for a message.
class RunLock {
 public:
  static std::expected<RunLock, std::string> take(const DeliveryJournal& journal) {
    // SQLite follows a link to the journal itself; so does the lock's name.
    std::error_code ec;
    fs::path base = fs::canonical(journal.file(), ec);
    if (ec) {
      base = journal.file();
    }
    const fs::path lock_path = files::with_suffix(base, ".send-all.lock");
    const fs::path holder_path = files::with_suffix(base, ".send-all");
    auto fd = platform::open_lock_file(lock_path);
    if (!fd) {
      return std::unexpected(files::path_error(lock_path, files::system_error(fd.error()).text));
    }
    auto locked = platform::try_lock(*fd);
    if (!locked) {
      return std::unexpected(
          files::path_error(lock_path, files::system_error(locked.error()).text));
    }
    if (!*locked) {
      const auto holder = files::read_text(holder_path);
      return std::unexpected(fmt::format(
          "en annan send-all-körning ({}) går redan mot journalen {} - den här körningen "
          "skickade ingenting. Vänta tills den är klar.",
          holder && !holder->empty() ? text::escape_controls(*holder)
                                     : std::string("okänd process"),
          files::shown(journal.path())));
    }
    // Only a message reads it: a run that cannot write it still holds the lock.
    const fs::path temporary = files::temporary_name(holder_path);
    if (!files::replace_private_file(
            holder_path, temporary,
            fmt::format("process {}, startad {}", platform::process_id(),
                        timestamp::format_rfc3339(timestamp::now(), timestamp::Suffix::plus_zero)))) {
      files::remove_file(temporary);
    }
    return RunLock(std::move(*fd));
  }

 private:
  explicit RunLock(platform::Fd fd) : fd_(std::move(fd)) {}
  platform::Fd fd_;
};

// One report that needs the operator, and the command that does what is needed.
struct ToDo {
  fs::path report;
  std::string command;
};

// One folder that could not be read (in part or whole).
struct UnreadFolder {
  std::string company;
  std::string error;
};

struct Tally {
  std::map<Kind, std::size_t> reports;
  std::vector<ToDo> to_do;
  std::vector<UnreadFolder> unread_folders;

  bool operator_needed() const { return !to_do.empty() || !unread_folders.empty(); }
};

std::string quoted_path(const fs::path& path) { return text::quoted(files::display(path)); }

// The command that mends a report of `kind`, or nothing when none is needed.
std::optional<std::string> command_for(Kind kind, const std::string& company, const fs::path& report,
                                       const std::string& local_id) {
  switch (kind) {
    case Kind::delivered:
    case Kind::already_delivered:
      return std::nullopt;
    case Kind::not_delivered:
      return fmt::format("kalvero-deliver send {} {} --with-pdf", text::quoted(company),
                         quoted_path(report));
    case Kind::unsettled:
      return fmt::format("kalvero-deliver settle {} {}", text::quoted(company), quoted_path(report));
    case Kind::other_content:
      return fmt::format("kalvero-deliver trace {} {}", text::quoted(company),
                         text::quoted(local_id));
    case Kind::attachments_missing:
      return attach_command(company, files::display(report));
  }
  return std::nullopt;
}

void print_summary(const Tally& tally, std::ostream& out) {
  const auto count = [&](Kind kind) {
    const auto found = tally.reports.find(kind);
    return found == tally.reports.end() ? std::size_t{0} : found->second;
  };
  std::size_t total = 0;
  for (const auto& [kind, n] : tally.reports) {
    total += n;
  }
  out << fmt::format("\nSammanfattning: {} Z-rapporter\n", total);
  out << fmt::format("  levererade nu:                             {}\n", count(Kind::delivered));
  out << fmt::format("  redan levererade:                          {}\n",
                     count(Kind::already_delivered));
  out << fmt::format("  inte levererade (skicka igen):             {}\n",
                     count(Kind::not_delivered));
  out << fmt::format("  oklara (settle behövs):                    {}\n", count(Kind::unsettled));
  out << fmt::format("  annat innehåll under levererat nummer:     {}\n",
                     count(Kind::other_content));
  out << fmt::format("  levererade nu, bilagor saknas (attach):    {}\n",
                     count(Kind::attachments_missing));
  out << fmt::format("  mappar som inte kunde läsas:               {}\n",
                     tally.unread_folders.size());
  if (!tally.to_do.empty()) {
    out << "\nBehöver åtgärdas:\n";
    for (const ToDo& item : tally.to_do) {
      out << fmt::format("  {}: {}\n", files::shown(item.report), item.command);
    }
  }
  if (!tally.unread_folders.empty()) {
    out << "\nMappar som inte kunde läsas:\n";
    for (const UnreadFolder& folder : tally.unread_folders) {
      out << fmt::format("  {} ({})\n", text::escape_controls(folder.error),
                         text::escape_controls(folder.company));
    }
  }
}

}  // namespace

int send_all(const fs::path& settings_path, std::ostream& out, std::ostream& err) {
  // A run that ends before its walk leaves its last line in the system's log.
  const auto ended = [&](int status, std::string error) {
    platform::report_night(status, "Fel: " + text::escape_controls_keep_newlines(error));
    program::finish(std::unexpected(std::move(error)), out, err);
    return status;
  };
  const auto failed = [&](std::string error) { return ended(1, std::move(error)); };
  auto settings = nightly::read_settings(settings_path);
  if (!settings) {
    return ended(2, settings.error());
  }
  auto journal = DeliveryJournal::open(settings->journal);
  if (!journal) {
    return failed(journal.error());
  }
  auto lock = RunLock::take(*journal);
  if (!lock) {
    return failed(lock.error());
  }

  Tally tally;
  std::map<std::string, Company> companies;
  for (const nightly::CompanyFolder& at : settings->folders) {
    Company& company =
        companies.try_emplace(at.company, at.company, settings->keys, settings->tokens)
            .first->second;
    const nightly::Reports found = nightly::reports_below(at.folder);
    if (found.error) {
      err << fmt::format("Kunde inte läsa allt under {} ({}): {}\n", files::shown(at.folder),
                         text::escape_controls(at.company), text::escape_controls(*found.error));
      tally.unread_folders.push_back(UnreadFolder{at.company, *found.error});
    }
    for (const fs::path& report : found.paths) {
      SendOutcome sent = send_report(*journal, company, report, true, out, err);
      // The same lines as a send of its own: its error, as send ends with it.
      if (!sent.result) {
        program::finish(sent.result, out, err);
      }
      ++tally.reports[sent.kind];
      if (auto command = command_for(sent.kind, at.company, report, sent.local_id)) {
        tally.to_do.push_back(ToDo{report, std::move(*command)});
      }
    }
  }
  std::ostringstream summary;
  print_summary(tally, summary);
  out << summary.str();
  const int status = program::finish({}, out, err) != 0 || tally.operator_needed() ? 1 : 0;
  platform::report_night(status, text::trim(summary.str()));
  return status;
}

}  // namespace kalvero::deliver_cli
