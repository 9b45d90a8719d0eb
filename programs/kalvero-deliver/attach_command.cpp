// attach <företag> <fil.si>: attaches the PDF files beside a delivered voucher's report that did
// not reach it at the send (an upload that failed, a file added afterwards), and records the
// operator's answer about a file whose connection is unclear (--not-attached, --attached). Also
// the attachment step that send --with-pdf and settle --found --with-pdf take.
#include "commands.h"

#include "attachments.h"
#include "client.h"
#include "command_line.h"
#include "deliver.h"
#include "expected.h"
#include "files.h"
#include "text.h"

#include <fmt/format.h>

#include <chrono>
#include <ostream>
#include <thread>
#include <variant>

namespace kalvero::deliver_cli {

namespace {

namespace fs = std::filesystem;
namespace status = delivery_journal::status;
using delivery_journal::AttachmentClaim;
using delivery_journal::DeliveryJournal;

// How long the attachment step waits for another run that holds the voucher's files before it
// leaves them to that run.
constexpr std::chrono::seconds holder_wait{3};
constexpr std::chrono::milliseconds holder_poll{100};

// The voucher the files go to: the journal must show this report's content as delivered, with
// the service's series, number and financial year.
std::expected<deliver::outcome::Created, std::string> delivered_voucher(
    delivery_journal::DeliveryJournal& journal, std::string_view tenant, std::string_view file,
    const sie::Voucher& voucher) {
  const std::string local_id = voucher.local_id();
  const std::string who =
      fmt::format("{} för {}", text::escape_controls(local_id), text::escape_controls(tenant));
  TRY_ASSIGN(const delivery_journal::Status state, journal.status(tenant, local_id));
  if (std::holds_alternative<status::NotSent>(state)) {
    return std::unexpected(fmt::format(
        "{} är inte levererat (det finns inte i journalen), och bilagor går bara till ett "
        "levererat verifikat - skicka det med send --with-pdf. Ingenting skickades.",
        who));
  }
  if (std::holds_alternative<status::Refused>(state)) {
    return std::unexpected(fmt::format(
        "{} är inte levererat (Kalvero avvisade det), och bilagor går bara till ett levererat "
        "verifikat - skicka det igen med send --with-pdf. Ingenting skickades.",
        who));
  }
  const auto* delivered = std::get_if<status::Delivered>(&state);
  if (delivered == nullptr) {
    return std::unexpected(fmt::format(
        "{} är inte levererat: ett tidigare försök är oklart. Avgör det först med\n  {}\n"
        "Ingenting skickades.",
        who, command_line::settle(tenant, file)));
  }
  const std::string name = text::escape_controls(
      fmt::format("{}{}", delivered->voucher_series, delivered->voucher_number));
  if (delivered->voucher_series.empty() || delivered->financial_year == 0) {
    return std::unexpected(fmt::format(
        "{} är levererat som {}, men journalen saknar verifikatets serie eller räkenskapsår "
        "(en importerad leverans), så bilagor kan inte kopplas till det. Ingenting skickades.",
        who, name));
  }
  // The files beside another report that reuses the number must never go to this voucher.
  TRY_ASSIGN(const auto collision, deliver::find_collision(journal, tenant, voucher));
  if (collision) {
    return std::unexpected(deliver::collision_text(local_id, *collision));
  }
  return deliver::outcome::Created{delivered->voucher_series, delivered->voucher_number,
                                   delivered->financial_year};
}

std::string folder_shown(const fs::path& dir) {
  return dir.empty() ? std::string(".") : files::shown(dir);
}

// True for the service's answers that mean the company's connection lacks a right.
bool is_access_refusal(const client::ApiError& error) {
  const auto* http = std::get_if<client::api_error::Http>(&error.kind);
  return http != nullptr && (http->status == 401 || http->status == 403);
}

// The voucher's files for this run, after waiting a little while a live run holds them; the
// error says which run holds them, or why the journal could not tell.
std::expected<AttachmentClaim, std::string> hold_files(DeliveryJournal& journal,
                                                       std::string_view tenant,
                                                       std::string_view local_id) {
  const auto deadline = std::chrono::steady_clock::now() + holder_wait;
  while (true) {
    TRY_ASSIGN(auto attempt, journal.claim_attachments(tenant, local_id));
    if (auto* claim = std::get_if<AttachmentClaim>(&attempt)) {
      return std::move(*claim);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      const auto& holder = std::get<delivery_journal::AttachmentHolder>(attempt);
      return std::unexpected(fmt::format(
          "en annan körning (process {}, startad {}) bifogar redan PDF-filer till {} för {}",
          holder.process_id, text::escape_controls(holder.claimed_at),
          text::escape_controls(local_id), text::escape_controls(tenant)));
    }
    std::this_thread::sleep_for(holder_poll);
  }
}

// The two answers the operator gives about a file whose connection is unclear, after looking at
// the voucher in the service.
std::string answer_lines(std::string_view tenant, const fs::path& sie_path, std::string_view pdf) {
  const std::string file = files::display(sie_path);
  return fmt::format("  finns den inte där: {}\n  finns den där:      {}\n",
                     command_line::attach_answer(tenant, file, pdf, command_line::Attached::no),
                     command_line::attach_answer(tenant, file, pdf, command_line::Attached::yes));
}

// The unclear connection of the journal that names the file `name` (matched as the journal's
// list of attached files is matched); nothing when there is none.
const delivery_journal::UnclearConnection* unclear_of(
    const std::vector<delivery_journal::UnclearConnection>& unclear, std::string_view name) {
  for (const auto& connection : unclear) {
    if (attachments::recorded_name(connection.pdf_path) == name) {
      return &connection;
    }
  }
  return nullptr;
}

// The attachment step once the voucher's files are this run's (`claim`): the lists of attached
// and unclear files are read under it, so that no other run changes them meanwhile.
void attach_held(client::Client& client, DeliveryJournal& journal, const AttachmentClaim& claim,
                 std::string_view tenant, const fs::path& sie_path,
                 const std::vector<attachments::Candidate>& pdf,
                 const deliver::outcome::Created& created, std::ostream& out, std::ostream& err,
                 const AttachGate& gate, AttachReport& report) {
  const std::string local_id = claim.local_id;
  const std::string name =
      text::escape_controls(fmt::format("{}{}", created.voucher_series, created.voucher_number));
  const auto files_of = journal.files_for(tenant, local_id);
  const auto unclear = journal.unclear_connections(tenant, local_id);
  if (!files_of || !unclear) {
    report.not_started =
        text::escape_controls_keep_newlines(!files_of ? files_of.error() : unclear.error());
    err << fmt::format("Verifikatet är levererat, men inga PDF-filer bifogades: {}\n",
                       *report.not_started);
    return;
  }
  std::vector<std::string> attached;
  if (*files_of && (*files_of)->pdf_paths) {
    attached = *(*files_of)->pdf_paths;
  }
  const std::vector<attachments::Candidate> missing = attachments::still_to_attach(pdf, attached);
  report.already_attached = pdf.size() - missing.size();
  const std::string report_path = files::display(sie_path);
  for (const attachments::Candidate& candidate : missing) {
    const std::string shown = text::escape_controls(text::to_valid_utf8(candidate.name));
    const std::string pdf_path = files::display(candidate.path);
    if (const auto* earlier = unclear_of(*unclear, text::to_valid_utf8(candidate.name))) {
      ++report.held_back;
      err << fmt::format(
          "{} bifogas inte: det är oklart om den redan är kopplad till {} ({}, {}).\n"
          "Kontrollera i Kalvero om {} finns på verifikatet {} och ange svaret med attach:\n{}",
          shown, name,
          earlier->reason ? text::escape_controls_keep_newlines(*earlier->reason)
                          : std::string("ett tidigare försök avbröts innan svaret kom"),
          text::escape_controls(earlier->started_at), shown, name,
          answer_lines(tenant, sie_path, earlier->pdf_path));
      continue;
    }
    // The connection is recorded as unclear before it is sent, so that a run that dies waiting
    // for its answer leaves it unclear, never forgotten.
    bool started = false;
    const deliver::BeforeConnection record_start = [&]() -> std::expected<void, std::string> {
      TRY_ASSIGN(const bool recorded, journal.start_connection(claim, report_path, pdf_path));
      if (!recorded) {
        return std::unexpected(fmt::format(
            "journalen visar inte längre den här körningen som den som bifogar filer till {} - "
            "filen kopplades inte",
            text::escape_controls(local_id)));
      }
      started = true;
      return {};
    };
    auto result = deliver::attach_pdf(client, candidate.path, created.voucher_series,
                                      created.voucher_number, created.financial_year, record_start);
    const bool unclear_now = !result && result.error().connection_unclear();
    if (!result && started) {
      auto noted = unclear_now
                       ? journal.connection_unclear(claim, pdf_path, result.error().error.text())
                       : journal.connection_failed(claim, pdf_path);
      if (!noted) {
        err << fmt::format("Journalen kunde inte anteckna hur det gick med {}: {}\n", shown,
                           text::escape_controls_keep_newlines(noted.error()));
      }
    }
    if (gate && !gate(result)) {
      return;
    }
    if (unclear_now) {
      ++report.unclear;
      err << fmt::format(
          "Verifikatet är levererat, men det är oklart om {} kopplades till {}: {}\n"
          "Filen bifogas inte igen förrän du har kontrollerat i Kalvero om {} finns på "
          "verifikatet {} och angett svaret med attach:\n{}",
          shown, name, text::escape_controls_keep_newlines(result.error().error.text()), shown,
          name, answer_lines(tenant, sie_path, pdf_path));
      continue;
    }
    if (!result) {
      ++report.failed;
      err << fmt::format("Verifikatet är levererat, men {} kunde inte bifogas: {}\n{}", shown,
                         text::escape_controls_keep_newlines(result.error().error.text()),
                         is_access_refusal(result.error().error)
                             ? "Kräver scope 'inbox' och 'connectfile'.\n"
                             : "");
      continue;
    }
    ++report.attached;
    out << fmt::format("Bilaga: {}\n", shown);
    out.flush();
    attached.push_back(pdf_path);
    // Recorded after every file, so that a run that stops half-way leaves the journal true.
    // Until it is recorded, the connection stays unclear and is never sent again.
    if (auto recorded_now = journal.connection_made(claim, pdf_path, attached); !recorded_now) {
      err << fmt::format(
          "{} är bifogad, men det kunde inte antecknas i journalen: {}\n"
          "Den bifogas inte igen; anteckna den när felet är åtgärdat med:\n  {}\n",
          shown, text::escape_controls_keep_newlines(recorded_now.error()),
          command_line::attach_answer(tenant, report_path, pdf_path, command_line::Attached::yes));
    }
  }
}

}  // namespace

AttachReport attach(client::Client& client, DeliveryJournal& journal, std::string_view tenant,
                    const fs::path& sie_path,
                    const std::expected<attachments::Beside, std::string>& found,
                    std::string_view local_id, const deliver::outcome::Created& created,
                    std::ostream& out, std::ostream& err, const AttachGate& gate) {
  AttachReport report;
  const fs::path dir = sie_path.parent_path();
  if (!found) {
    err << fmt::format("Kunde inte läsa {}: {}\n", files::shown(dir), found.error());
    report.folder_read = false;
    return report;
  }
  report.shared_folder = found->shared_folder;
  for (const attachments::Candidate& left_out : found->other_case) {
    ++report.left_out;
    err << fmt::format(
        "{} bifogas inte: bara filer vars namn slutar på .pdf med små bokstäver bifogas.\n",
        text::escape_controls(text::to_valid_utf8(left_out.name)));
  }
  if (!found->unpaired.empty()) {
    const std::string own = text::escape_controls(text::to_valid_utf8(
        attachments::stem(files::path_text(sie_path.filename()))));
    for (const attachments::Candidate& unpaired : found->unpaired) {
      err << fmt::format(
          "{} bifogas inte: filnamnet visar inte vilken Z-rapport i mappen den hör till. En "
          "bilaga till {} ska heta {}.pdf eller börja med {} följt av mellanslag, -, _ eller "
          "punkt.\n",
          text::escape_controls(text::to_valid_utf8(unpaired.name)), files::shown(sie_path), own,
          own);
    }
  }
  if (found->pdf.empty()) {
    err << (found->shared_folder
                ? fmt::format("Inga PDF-bilagor till {} - hoppar över.\n", files::shown(sie_path))
                : fmt::format("Inga PDF-bilagor i {} - hoppar över.\n", files::shown(dir)));
    return report;
  }
  // One run at a time works on a voucher's files: two runs reading the same list of what is
  // missing would both connect what they found.
  auto held = hold_files(journal, tenant, local_id);
  if (!held) {
    report.not_started = text::escape_controls_keep_newlines(held.error());
    err << fmt::format("Verifikatet är levererat, men inga PDF-filer bifogades: {}\n",
                       *report.not_started);
    return report;
  }
  attach_held(client, journal, *held, tenant, sie_path, found->pdf, created, out, err, gate,
              report);
  if (auto released = journal.release_attachments(std::move(*held)); !released) {
    err << fmt::format("Journalen kunde inte anteckna att bilagorna är klara: {}\n",
                       text::escape_controls_keep_newlines(released.error()));
  }
  return report;
}

namespace {

// The operator's answer about a file whose connection is unclear (--not-attached or --attached
// with the file); nothing when neither option is given.
struct Answer {
  delivery_journal::Finding finding;
  std::string pdf;
};

std::expected<std::optional<Answer>, std::string> answer_args(const program::Options& options) {
  for (const char* option : {"--not-attached", "--attached"}) {
    if (options.lacks_value(option)) {
      return std::unexpected(fmt::format(
          "ange PDF-filen efter {}, som attach skrev ut den (t.ex. {} kassa/kvitto.pdf)", option,
          option));
    }
  }
  const auto not_attached = options.value("--not-attached");
  const auto attached = options.value("--attached");
  if (not_attached && attached) {
    return std::unexpected(std::string("ange antingen --not-attached eller --attached, inte båda"));
  }
  if (not_attached) {
    return Answer{delivery_journal::Finding::not_attached, *not_attached};
  }
  if (attached) {
    return Answer{delivery_journal::Finding::attached, *attached};
  }
  return std::nullopt;
}

// Records the operator's answer about the unclear connection of one file (matched by name, as
// the journal's list of attached files is): not attached, and the next attach sends it; or
// attached, and it joins the voucher's attached files. Nothing is sent.
std::expected<void, std::string> record_answer(DeliveryJournal& journal, std::string_view company,
                                               std::string_view file, const sie::Voucher& voucher,
                                               const Answer& answer, std::ostream& out) {
  const std::string local_id = voucher.local_id();
  TRY_ASSIGN(const deliver::outcome::Created created,
             delivered_voucher(journal, company, file, voucher));
  const std::string name =
      text::escape_controls(fmt::format("{}{}", created.voucher_series, created.voucher_number));
  const std::string shown = text::escape_controls(answer.pdf);
  TRY_ASSIGN(AttachmentClaim claim, hold_files(journal, company, local_id));
  const auto recorded = [&]() -> std::expected<void, std::string> {
    TRY_ASSIGN(const auto unclear, journal.unclear_connections(company, local_id));
    const auto* connection = unclear_of(unclear, attachments::recorded_name(answer.pdf));
    if (connection == nullptr) {
      return std::unexpected(fmt::format(
          "journalen har inget oklart försök att koppla {} till {} ({} för {}) - det finns "
          "inget svar att anteckna, och ingenting ändrades",
          shown, name, text::escape_controls(local_id), text::escape_controls(company)));
    }
    TRY_ASSIGN(const bool settled,
               journal.settle_connection(claim, connection->pdf_path, answer.finding));
    if (!settled) {
      return std::unexpected(fmt::format(
          "försöket att koppla {} ändrades av en annan körning medan attach pågick - ingenting "
          "ändrades. Kör attach igen för att se hur det ser ut nu.",
          shown));
    }
    const std::string journal_name = text::escape_controls(connection->pdf_path);
    if (answer.finding == delivery_journal::Finding::attached) {
      out << fmt::format("Antecknat: {} är kopplad till {} och bifogas inte igen.\n", journal_name,
                         name);
    } else {
      out << fmt::format("Antecknat: {} är inte kopplad till {}. Bifoga den med:\n  {}\n",
                         journal_name, name, command_line::attach(company, file));
    }
    return {};
  };
  auto done = recorded();
  auto released = journal.release_attachments(std::move(claim));
  TRY(done);
  return released;
}

}  // namespace

std::expected<void, std::string> attach_missing(delivery_journal::DeliveryJournal& journal,
                                                const fs::path& keys_path,
                                                const fs::path& tokens_path,
                                                std::string_view company, std::string_view file,
                                                const program::Options& options, std::ostream& out,
                                                std::ostream& err) {
  TRY(require_company(company));
  TRY(check_company_spelling(journal, tokens_path, company));
  TRY_ASSIGN(const std::optional<Answer> answer, answer_args(options));
  const fs::path sie_path = files::path_from_text(file);
  TRY_ASSIGN(const sie::Voucher voucher, read_voucher(sie_path));
  if (answer) {
    return record_answer(journal, company, file, voucher, *answer, out);
  }
  auto client = client::Client::open(keys_path, tokens_path, company);
  if (!client) {
    return std::unexpected(client.error().text());
  }
  TRY(attachments::check_scope(company, client->tokens().scope));
  const std::string& tenant = client->tenant();
  const std::string local_id = voucher.local_id();
  TRY_ASSIGN(const deliver::outcome::Created created,
             delivered_voucher(journal, tenant, file, voucher));

  const AttachReport report = attach(*client, journal, tenant, sie_path,
                                     attachments::beside(sie_path), local_id, created, out, err);
  const std::string name =
      text::escape_controls(fmt::format("{}{}", created.voucher_series, created.voucher_number));
  const std::string folder = folder_shown(sie_path.parent_path());
  // In a folder of several reports only the files named after this one are its own.
  const std::string whose = report.shared_folder
                                ? fmt::format("som hör till {}", files::shown(sie_path))
                                : fmt::format("i {}", folder);
  if (!report.folder_read) {
    return std::unexpected(fmt::format(
        "mappen {} gick inte att läsa - inga bilagor bifogades till {}", folder, name));
  }
  if (report.not_started) {
    return std::unexpected(
        fmt::format("inga PDF-filer bifogades till {}. Försök igen senare med:\n  {}", name,
                    command_line::attach(company, file)));
  }
  std::vector<std::string> problems;
  if (report.failed > 0) {
    problems.push_back(
        fmt::format("{} av {} PDF-filer kunde inte bifogas till {}. Försök igen med:\n  {}",
                    report.failed, report.failed + report.attached + report.unclear, name,
                    command_line::attach(company, file)));
  }
  if (report.needs_answer()) {
    problems.push_back(fmt::format(
        "det är oklart om {} av PDF-filerna redan är kopplade till {}: de bifogas inte igen "
        "förrän du har kontrollerat dem i Kalvero och angett svaret med attach, som står ovan.",
        report.unclear + report.held_back, name));
  }
  if (!problems.empty()) {
    std::string message = problems.front();
    for (std::size_t i = 1; i < problems.size(); ++i) {
      message += "\n" + problems[i];
    }
    return std::unexpected(std::move(message));
  }
  if (report.attached > 0) {
    out << fmt::format("Klart: alla PDF-filer {} är nu bifogade till {}.\n", whose, name);
  } else if (report.already_attached > 0) {
    out << fmt::format("Ingenting saknades: alla PDF-filer {} är redan bifogade till {}.\n",
                       whose, name);
  }
  return {};
}

}  // namespace kalvero::deliver_cli
