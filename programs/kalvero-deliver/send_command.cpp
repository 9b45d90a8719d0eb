// send <företag> <fil.si> [--with-pdf]: delivers the voucher once and attaches the PDF files
// beside it to a voucher this run created.
#include "commands.h"

#include "client.h"
#include "credentials.h"
#include "deliver.h"
#include "expected.h"
#include "files.h"
#include "text.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <ostream>
#include <system_error>

namespace kalvero::deliver_cli {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view with_pdf_flag = "--with-pdf";

struct Candidate {
  std::string name;  // the file name's bytes
  fs::path path;     // the directory part joined with the name
};

// The text after the last point of a file name that has one not at its start.
std::string_view extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    return {};
  }
  return name.substr(dot + 1);
}

bool is_pdf_name(std::string_view name) { return extension(name) == "pdf"; }

// ".PDF", ".Pdf" and the like: not attached, but never passed over in silence.
bool is_pdf_name_in_other_case(std::string_view name) {
  const std::string_view ext = extension(name);
  return ext.size() == 3 && ext != "pdf" && (ext[0] | 0x20) == 'p' && (ext[1] | 0x20) == 'd' &&
         (ext[2] | 0x20) == 'f';
}

// The file name of a path as the journal records it.
std::string recorded_name(std::string_view recorded_path) {
  return files::display(files::path_from_text(recorded_path).filename());
}

// The regular files (links followed) of the directory (the working directory when `dir` is
// empty) whose names pass `wanted`, by name byte for byte; the system's error text when the
// directory cannot be listed. Entries that cannot be read are skipped.
template <class Wanted>
std::expected<std::vector<Candidate>, std::string> files_in(const fs::path& dir, Wanted wanted) {
  std::vector<Candidate> found;
  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
  if (ec) {
    return std::unexpected(files::system_error(ec.value()).text);
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      break;
    }
    const std::string name = files::path_text(it->path().filename());
    std::error_code kind_ec;
    if (!wanted(name) || !fs::is_regular_file(it->path(), kind_ec) || kind_ec) {
      continue;
    }
    found.push_back(Candidate{name, files::in_folder(dir, name)});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Candidate& a, const Candidate& b) { return a.name < b.name; });
  return found;
}

std::string shown_dir(const fs::path& dir) {
  return dir.empty() ? std::string(".") : files::shown(dir);
}

// True for the service's answers that mean the company's connection lacks a right.
bool is_access_refusal(const client::ApiError& error) {
  const auto* http = std::get_if<client::api_error::Http>(&error.kind);
  return http != nullptr && (http->status == 401 || http->status == 403);
}

}  // namespace

std::expected<void, std::string> check_attachment_folder(const fs::path& sie_path) {
  const fs::path dir = sie_path.parent_path();
  const std::string own = files::path_text(sie_path.filename());
  auto others = files_in(dir, [&](std::string_view name) { return sie::is_sie_file_name(name) && name != own; });
  if (!others || others->empty()) {
    return {};
  }
  return std::unexpected(fmt::format(
      "{}: mappen har fler SIE-filer än {} (till exempel {}), och --with-pdf bifogar alla "
      "PDF-filer i mappen till verifikatet - även andra dagars kvitton, och ett verifikat går "
      "inte att ändra. Lägg varje Z-rapport med sina PDF-filer i en egen mapp. Ingenting "
      "skickades.",
      shown_dir(dir), text::escape_controls(text::to_valid_utf8(own)),
      text::escape_controls(text::to_valid_utf8(others->front().name))));
}

std::expected<void, std::string> check_attachment_scope(std::string_view company,
                                                        std::string_view scope) {
  if (text::is_blank(scope)) {
    return {};
  }
  const auto words = text::split_white_space(scope);
  const auto has = [&](std::string_view word) { return std::ranges::find(words, word) != words.end(); };
  if (has("inbox") && has("connectfile")) {
    return {};
  }
  return std::unexpected(fmt::format(
      "{} är kopplat med scope {}, men bilagor kräver även inbox och connectfile - ingenting "
      "skickades. Koppla om företaget:\n  kalvero-setup connect {} --scope {}",
      text::escape_controls(company), text::quoted(scope), text::quoted(company),
      text::quoted(credentials::full_scope)));
}

AttachReport attach(client::Client& client, delivery_journal::DeliveryJournal& journal,
                    std::string_view tenant, const fs::path& sie_path, std::string_view local_id,
                    const deliver::outcome::Created& created, std::ostream& out, std::ostream& err,
                    const std::vector<std::string>& recorded, const AttachGate& gate) {
  AttachReport report;
  const fs::path dir = sie_path.parent_path();
  auto listed = files_in(dir, [](std::string_view name) {
    return is_pdf_name(name) || is_pdf_name_in_other_case(name);
  });
  if (!listed) {
    err << fmt::format("Kunde inte läsa {}: {}\n", files::shown(dir),
                       listed.error());
    report.folder_read = false;
    return report;
  }
  std::vector<Candidate> candidates;
  for (Candidate& found : *listed) {
    if (is_pdf_name(found.name)) {
      candidates.push_back(std::move(found));
    } else {
      ++report.left_out;
      err << fmt::format(
          "{} bifogas inte: bara filer vars namn slutar på .pdf med små bokstäver bifogas.\n",
          text::escape_controls(text::to_valid_utf8(found.name)));
    }
  }
  if (candidates.empty()) {
    err << fmt::format("Inga PDF-bilagor i {} - hoppar över.\n",
                       files::shown(dir));
    return report;
  }
  // Matched by name: the report's folder may have been written otherwise when they were
  // attached.
  std::vector<std::string> recorded_names;
  std::ranges::transform(recorded, std::back_inserter(recorded_names), recorded_name);
  std::vector<std::string> attached = recorded;
  for (const Candidate& candidate : candidates) {
    if (std::ranges::find(recorded_names, text::to_valid_utf8(candidate.name)) !=
        recorded_names.end()) {
      ++report.already_attached;
      continue;
    }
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

std::string attach_command(std::string_view company, std::string_view file) {
  return fmt::format("kalvero-deliver attach {} {}", text::quoted(company), text::quoted(file));
}

Company::Company(std::string name, fs::path keys_path, fs::path tokens_path)
    : name_(std::move(name)), keys_path_(std::move(keys_path)), tokens_path_(std::move(tokens_path)) {}

std::expected<void, std::string> Company::check_spelling(delivery_journal::DeliveryJournal& journal) {
  if (!spelling_) {
    spelling_ = check_company_spelling(journal, tokens_path_, name_);
  }
  return *spelling_;
}

std::expected<client::Client*, std::string> Company::client() {
  if (!client_) {
    client_ = client::Client::open(keys_path_, tokens_path_, name_);
  }
  if (!*client_) {
    return std::unexpected((*client_).error().text());
  }
  return &**client_;
}

SendOutcome send_report(delivery_journal::DeliveryJournal& journal, Company& company,
                        const fs::path& sie_path, bool with_pdf, std::ostream& out,
                        std::ostream& err) {
  const auto not_delivered = [](std::string error) {
    return SendOutcome{SendOutcome::Kind::not_delivered, std::unexpected(std::move(error)), {}};
  };
  if (auto spelling = company.check_spelling(journal); !spelling) {
    return not_delivered(spelling.error());
  }
  auto read = read_voucher(sie_path);
  if (!read) {
    return not_delivered(read.error());
  }
  const sie::Voucher& voucher = *read;
  if (with_pdf) {
    if (auto folder = check_attachment_folder(sie_path); !folder) {
      return not_delivered(folder.error());
    }
  }
  auto opened = company.client();
  if (!opened) {
    return not_delivered(opened.error());
  }
  client::Client& client = **opened;
  if (with_pdf) {
    if (auto scope = check_attachment_scope(company.name(), client.tokens().scope); !scope) {
      return not_delivered(scope.error());
    }
  }
  const std::string local_id = voucher.local_id();
  // The voucher's texts come from the file and the series from the service: control characters
  // are shown escaped, never sent to the terminal as they are.
  out << fmt::format("Skickar {} ({}) till {} ...\n", text::escape_controls(local_id),
                     text::escape_controls(voucher.text), text::escape_controls(company.name()));
  out.flush();

  auto outcome = deliver::deliver(client, journal, voucher, sie_path);
  if (!outcome) {
    // Where the journal row stands now tells what the operator has to do: an open claim is
    // settled, a delivered row of other content is traced, anything else is sent again once
    // the cause is mended.
    auto now = journal.status(client.tenant(), local_id);
    SendOutcome::Kind kind = SendOutcome::Kind::not_delivered;
    if (now && std::holds_alternative<delivery_journal::status::Claimed>(*now)) {
      kind = SendOutcome::Kind::unsettled;
    } else if (now && std::holds_alternative<delivery_journal::status::Delivered>(*now)) {
      kind = SendOutcome::Kind::other_content;
    }
    return SendOutcome{kind, std::unexpected(std::move(outcome).error()), local_id};
  }

  if (const auto* created = std::get_if<deliver::outcome::Created>(&*outcome)) {
    out << fmt::format("Levererat som {}{}.\n", text::escape_controls(created->voucher_series),
                       created->voucher_number);
    out.flush();
    if (!with_pdf) {
      return SendOutcome{SendOutcome::Kind::delivered, {}, local_id};
    }
    const AttachReport report =
        attach(client, journal, client.tenant(), sie_path, local_id, *created, out, err);
    if (report.failed > 0 || !report.folder_read) {
      err << fmt::format("Bifoga det som saknas senare med: {}\n",
                         attach_command(company.name(), files::display(sie_path)));
    }
    const bool missing = report.failed > 0 || !report.folder_read || report.left_out > 0;
    return SendOutcome{missing ? SendOutcome::Kind::attachments_missing
                               : SendOutcome::Kind::delivered,
                       {}, local_id};
  }
  if (const auto* delivered = std::get_if<deliver::outcome::AlreadyDelivered>(&*outcome)) {
    out << fmt::format("Redan levererat som {}{} - ingenting skickades.\n",
                       text::escape_controls(delivered->voucher_series),
                       delivered->voucher_number);
    return SendOutcome{SendOutcome::Kind::already_delivered, {}, local_id};
  }
  return SendOutcome{
      SendOutcome::Kind::unsettled,
      std::unexpected(deliver::unclear_text(local_id, std::get<deliver::outcome::Unclear>(*outcome))),
      local_id};
}

std::expected<void, std::string> send(delivery_journal::DeliveryJournal& journal,
                                      const fs::path& keys_path, const fs::path& tokens_path,
                                      const std::vector<std::string>& args, std::ostream& out,
                                      std::ostream& err) {
  TRY_ASSIGN(const auto company_and_file, two_args(args));
  const auto& [name, file] = company_and_file;
  Company company(name, keys_path, tokens_path);
  const bool with_pdf = std::ranges::find(args, with_pdf_flag) != args.end();
  return send_report(journal, company, files::path_from_text(file), with_pdf, out, err).result;
}

}  // namespace kalvero::deliver_cli
