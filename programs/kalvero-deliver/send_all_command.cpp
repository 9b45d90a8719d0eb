// send-all <inställningsfil>: the nightly walk. Sends every Z report below each company's
// folders as send --with-pdf does, in one run that holds the journal's send-all lock, and ends
// with what the operator has to do.
#include "commands.h"

#include "attachments.h"
#include "command_line.h"
#include "delivery_journal.h"
#include "expected.h"
#include "files.h"
#include "nightly.h"
#include "platform.h"
#include "program.h"
#include "text.h"
#include "timestamp.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <system_error>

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
  command_line::Line command;
};

// One folder that could not be read, as the summary names it.
struct UnreadFolder {
  std::string company;
  std::string error;  // the folder and the reason
};

struct Tally {
  std::map<Kind, std::size_t> reports;
  std::vector<ToDo> to_do;
  std::vector<UnreadFolder> unread_folders;
  // Companies whose folders held no report at all (a share not mounted, a register that
  // stopped exporting), in the settings file's order.
  std::vector<std::string> without_reports;
  std::vector<attachments::Candidate> unpaired;  // PDF files that go to no report

  bool operator_needed() const {
    return !to_do.empty() || !unread_folders.empty() || !without_reports.empty();
  }
};

// The command that mends a report of `kind`, or nothing when none is needed. Each carries the
// settings file, so that it acts on this run's journal and token store wherever it is pasted.
std::optional<command_line::Line> command_for(Kind kind, const std::string& company, const fs::path& report,
                                       const std::string& local_id,
                                       const command_line::Settings& settings) {
  switch (kind) {
    case Kind::delivered:
    case Kind::already_delivered:
    case Kind::waiting:
      return std::nullopt;
    case Kind::not_delivered:
      return command_line::send(company, files::display(report), true, settings);
    case Kind::unsettled:
      return command_line::settle(company, files::display(report), {}, settings);
    case Kind::other_content:
      return command_line::trace(company, local_id, settings);
    case Kind::attachments_missing:
      return command_line::attach(company, files::display(report), settings);
  }
  return std::nullopt;
}

// Records the run in the journal as it goes. A record that cannot be written is told once, on
// standard error, and the run goes on: the deliveries matter more than their account.
class NightRecord {
 public:
  NightRecord(DeliveryJournal& journal, const fs::path& settings, std::ostream& err)
      : journal_(journal), err_(err) {
    auto started = journal_.start_night(files::display(settings), now());
    if (!started) {
      failed(started.error());
      return;
    }
    run_id_ = *started;
  }

  void report(const delivery_journal::NightReport& report) {
    if (run_id_) {
      check(journal_.record_night_report(*run_id_, report));
    }
  }
  void folder(const delivery_journal::NightFolder& folder) {
    if (run_id_) {
      check(journal_.record_night_folder(*run_id_, folder));
    }
  }
  void finish(int exit_status) {
    if (run_id_) {
      check(journal_.finish_night(*run_id_, now(), exit_status));
    }
  }

 private:
  static std::string now() {
    return timestamp::format_rfc3339(timestamp::now(), timestamp::Suffix::plus_zero);
  }
  void check(const std::expected<void, std::string>& done) {
    if (!done) {
      failed(done.error());
    }
  }
  void failed(std::string_view error) {
    run_id_.reset();
    err_ << fmt::format("Körningen kunde inte antecknas i journalen (status visar den inte): {}\n",
                        text::escape_controls_keep_newlines(error));
  }

  DeliveryJournal& journal_;
  std::ostream& err_;
  std::optional<std::int64_t> run_id_;
};

std::string summary_text(const Tally& tally) {
  std::string summary;
  auto out = std::back_inserter(summary);
  const auto count = [&](Kind kind) {
    const auto found = tally.reports.find(kind);
    return found == tally.reports.end() ? std::size_t{0} : found->second;
  };
  std::size_t total = 0;
  for (const auto& [kind, n] : tally.reports) {
    total += n;
  }
  fmt::format_to(out, "\nSammanfattning: {} Z-rapporter\n", total);
  fmt::format_to(out, "  levererade nu:                             {}\n", count(Kind::delivered));
  fmt::format_to(out, "  redan levererade:                          {}\n",
                     count(Kind::already_delivered));
  fmt::format_to(out, "  inte levererade (skicka igen):             {}\n",
                     count(Kind::not_delivered));
  fmt::format_to(out, "  oklara (settle behövs):                    {}\n", count(Kind::unsettled));
  fmt::format_to(out, "  annat innehåll under levererat nummer:     {}\n",
                     count(Kind::other_content));
  fmt::format_to(out, "  levererade nu, bilagor saknas (attach):    {}\n",
                     count(Kind::attachments_missing));
  fmt::format_to(out, "  mappar som inte kunde läsas:               {}\n",
                     tally.unread_folders.size());
  if (const std::size_t waiting = count(Kind::waiting); waiting > 0) {
    fmt::format_to(out, "  inte färdigskrivna (tas nästa natt):       {}\n", waiting);
  }
  if (!tally.unpaired.empty()) {
    fmt::format_to(out, "  PDF-filer som inte hör till någon rapport: {}\n", tally.unpaired.size());
  }
  if (!tally.to_do.empty()) {
    summary += "\nBehöver åtgärdas:\n";
    for (const ToDo& item : tally.to_do) {
      fmt::format_to(out, "  {}: {}\n", files::shown(item.report), item.command);
    }
  }
  if (!tally.unread_folders.empty()) {
    summary += "\nMappar som inte kunde läsas:\n";
    for (const UnreadFolder& folder : tally.unread_folders) {
      fmt::format_to(out, "  {} ({})\n", text::escape_controls(folder.error),
                         text::escape_controls(folder.company));
    }
  }
  if (!tally.without_reports.empty()) {
    summary +=
        "\nFöretag vars mappar inte hade någon Z-rapport (exporterar kassan, är mappen "
        "monterad?):\n";
    for (const std::string& company : tally.without_reports) {
      fmt::format_to(out, "  {}\n", text::escape_controls(company));
    }
  }
  if (!tally.unpaired.empty()) {
    summary += "\nPDF-filer som inte hör till någon Z-rapport (bifogas inte):\n";
    for (const attachments::Candidate& file : tally.unpaired) {
      fmt::format_to(out, "  {}\n", files::shown(file.path));
    }
  }
  return summary;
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

  // The commands of the summary name the settings file as a whole path: pasted in another
  // folder, they still act on this run's files.
  std::error_code ec;
  fs::path settings_file = fs::absolute(settings_path, ec);
  if (ec) {
    settings_file = settings_path;
  }
  const command_line::Settings for_commands = settings_file;
  NightRecord record(*journal, settings_file, err);

  Tally tally;
  std::map<std::string, Company> companies;
  std::map<std::string, std::size_t> reports_of_company;
  nightly::Walk walk(settings->folders);
  for (const nightly::CompanyFolder& at : settings->folders) {
    Company& company =
        companies.try_emplace(at.company, at.company, settings->keys, settings->tokens)
            .first->second;
    reports_of_company.try_emplace(at.company, 0);
    const nightly::Reports found = walk.reports_below(at);
    // The FOLDER with its reports (and its reason when it could not be read itself), then each
    // folder below it that could not be read.
    const auto own = std::ranges::find(found.unread, at.folder, &nightly::UnreadFolder::folder);
    record.folder(delivery_journal::NightFolder{
        at.company, files::display(at.folder), static_cast<std::int64_t>(found.reports.size()),
        own != found.unread.end() ? std::optional(own->reason) : std::nullopt});
    for (auto unread = found.unread.begin(); unread != found.unread.end(); ++unread) {
      if (unread != own) {
        record.folder(delivery_journal::NightFolder{at.company, files::display(unread->folder), 0,
                                                    unread->reason});
      }
      const std::string error = files::path_error(unread->folder, unread->reason);
      err << fmt::format("Kunde inte läsa allt under {} ({}): {}\n", files::shown(at.folder),
                         text::escape_controls(at.company), text::escape_controls(error));
      tally.unread_folders.push_back(UnreadFolder{at.company, error});
    }
    reports_of_company[at.company] += found.reports.size();
    tally.unpaired.insert(tally.unpaired.end(), found.unpaired.begin(), found.unpaired.end());
    for (const nightly::Report& listed : found.reports) {
      const fs::path& report = listed.path;
      SendOutcome sent = send_report(*journal, company, report, true, out, err, listed.files);
      // The same lines as a send of its own: its error, as send ends with it.
      if (sent.kind == Kind::waiting) {
        // Not an error yet: the register may still be writing it.
        err << fmt::format("Väntar: {} verkar inte vara färdigskriven - den tas nästa natt.\n",
                           files::shown(report));
      } else if (!sent.result) {
        program::finish(sent.result, out, err);
      }
      ++tally.reports[sent.kind];
      auto command = command_for(sent.kind, at.company, report, sent.local_id, for_commands);
      record.report(delivery_journal::NightReport{
          at.company, files::display(report), sent.local_id,
          std::string(outcome_word(sent.kind)),
          command ? command->command : std::nullopt});
      if (command) {
        tally.to_do.push_back(ToDo{report, std::move(*command)});
      }
    }
  }
  for (const nightly::CompanyFolder& at : settings->folders) {
    auto count = reports_of_company.find(at.company);
    if (count != reports_of_company.end() && count->second == 0) {
      tally.without_reports.push_back(at.company);
      reports_of_company.erase(count);  // named once
    }
  }
  const std::string summary = summary_text(tally);
  out << summary;
  const int printed = program::finish({}, out, err);
  const int status = printed != 0 || tally.operator_needed() ? 1 : 0;
  record.finish(status);
  platform::report_night(status, text::trim(summary));
  return status;
}

}  // namespace kalvero::deliver_cli
