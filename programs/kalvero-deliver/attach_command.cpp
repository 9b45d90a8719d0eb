// attach <företag> <fil.si>: attaches the PDF files beside a delivered voucher's report that did
// not reach it at the send (an upload that failed, a file added afterwards). Also the attachment
// step that send --with-pdf and settle --found --with-pdf take.
#include "commands.h"

#include "attachments.h"
#include "client.h"
#include "command_line.h"
#include "deliver.h"
#include "expected.h"
#include "files.h"
#include "text.h"

#include <fmt/format.h>

#include <ostream>
#include <variant>

namespace kalvero::deliver_cli {

namespace {

namespace fs = std::filesystem;
namespace status = delivery_journal::status;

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

}  // namespace

AttachReport attach(client::Client& client, delivery_journal::DeliveryJournal& journal,
                    std::string_view tenant, const fs::path& sie_path,
                    const std::expected<attachments::Beside, std::string>& found,
                    std::string_view local_id, const deliver::outcome::Created& created,
                    std::ostream& out, std::ostream& err, const std::vector<std::string>& recorded,
                    const AttachGate& gate) {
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
  const std::vector<attachments::Candidate> missing =
      attachments::still_to_attach(found->pdf, recorded);
  report.already_attached = found->pdf.size() - missing.size();
  std::vector<std::string> attached = recorded;
  for (const attachments::Candidate& candidate : missing) {
    const std::string shown = text::escape_controls(text::to_valid_utf8(candidate.name));
    auto result = deliver::attach_pdf(client, candidate.path, created.voucher_series,
                                      created.voucher_number, created.financial_year);
    if (gate && !gate(result)) {
      return report;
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
    attached.push_back(files::display(candidate.path));
    // Recorded after every file, so that a run that stops half-way leaves the journal true.
    if (auto recorded_now = journal.record_attachments(tenant, local_id, attached);
        !recorded_now) {
      err << fmt::format("Bilagorna är bifogade men kunde inte antecknas i journalen: {}\n",
                         text::escape_controls_keep_newlines(recorded_now.error()));
    }
  }
  return report;
}

std::expected<void, std::string> attach_missing(delivery_journal::DeliveryJournal& journal,
                                                const fs::path& keys_path,
                                                const fs::path& tokens_path,
                                                std::string_view company, std::string_view file,
                                                std::ostream& out, std::ostream& err) {
  TRY(require_company(company));
  TRY(check_company_spelling(journal, tokens_path, company));
  const fs::path sie_path = files::path_from_text(file);
  TRY_ASSIGN(const sie::Voucher voucher, read_voucher(sie_path));
  auto client = client::Client::open(keys_path, tokens_path, company);
  if (!client) {
    return std::unexpected(client.error().text());
  }
  TRY(attachments::check_scope(company, client->tokens().scope));
  const std::string& tenant = client->tenant();
  const std::string local_id = voucher.local_id();
  TRY_ASSIGN(const deliver::outcome::Created created,
             delivered_voucher(journal, tenant, file, voucher));
  TRY_ASSIGN(const auto files_of, journal.files_for(tenant, local_id));
  std::vector<std::string> recorded;
  if (files_of && files_of->pdf_paths) {
    recorded = *files_of->pdf_paths;
  }

  const AttachReport report = attach(*client, journal, tenant, sie_path,
                                     attachments::beside(sie_path), local_id, created, out, err,
                                     recorded);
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
  if (report.failed > 0) {
    return std::unexpected(fmt::format(
        "{} av {} PDF-filer kunde inte bifogas till {}. Försök igen med:\n  {}", report.failed,
        report.failed + report.attached, name, command_line::attach(company, file)));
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
