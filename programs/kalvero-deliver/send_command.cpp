// send <företag> <fil.si> [--with-pdf]: delivers the voucher once and attaches the PDF files
// beside it to a voucher this run created.
#include "commands.h"

#include "attachments.h"
#include "client.h"
#include "command_line.h"
#include "deliver.h"
#include "expected.h"
#include "files.h"
#include "text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <ostream>

namespace kalvero::deliver_cli {

namespace fs = std::filesystem;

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

namespace {

using Kind = SendOutcome::Kind;

constexpr std::array<std::pair<Kind, std::string_view>, 7> outcome_words{{
    {Kind::delivered, "delivered"},
    {Kind::already_delivered, "already_delivered"},
    {Kind::not_delivered, "not_delivered"},
    {Kind::unsettled, "unsettled"},
    {Kind::other_content, "other_content"},
    {Kind::attachments_missing, "attachments_missing"},
    {Kind::waiting, "waiting"},
}};

// A report that is still unfinished this long after it was last written is no longer one that
// the register is writing: someone has to look at it.
constexpr std::chrono::hours unfinished_for_long{24};

// What a report that could not be read is to the night: one still being written waits for the
// next night; any other needs mending (and sending) by the operator.
Kind unread_report_kind(const std::filesystem::path& sie_path, std::string_view error) {
  if (!error.ends_with(sie::unfinished_error)) {
    return Kind::not_delivered;
  }
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(sie_path, ec);
  if (ec || std::filesystem::file_time_type::clock::now() - written > unfinished_for_long) {
    return Kind::not_delivered;
  }
  return Kind::waiting;
}

}  // namespace

std::string_view outcome_word(Kind kind) {
  const auto found = std::ranges::find(outcome_words, kind, &std::pair<Kind, std::string_view>::first);
  return found == outcome_words.end() ? std::string_view{} : found->second;
}

std::optional<Kind> outcome_from_word(std::string_view word) {
  const auto found =
      std::ranges::find(outcome_words, word, &std::pair<Kind, std::string_view>::second);
  if (found == outcome_words.end()) {
    return std::nullopt;
  }
  return found->first;
}

SendOutcome send_report(delivery_journal::DeliveryJournal& journal, Company& company,
                        const fs::path& sie_path, bool with_pdf, std::ostream& out,
                        std::ostream& err, const std::optional<attachments::Beside>& listed) {
  const auto not_delivered = [](std::string error) {
    return SendOutcome{SendOutcome::Kind::not_delivered, std::unexpected(std::move(error)), {}};
  };
  if (auto spelling = company.check_spelling(journal); !spelling) {
    return not_delivered(spelling.error());
  }
  auto read = read_voucher(sie_path);
  if (!read) {
    const Kind kind = unread_report_kind(sie_path, read.error());
    return SendOutcome{kind, std::unexpected(std::move(read).error()), {}};
  }
  const sie::Voucher& voucher = *read;
  auto opened = company.client();
  if (!opened) {
    return not_delivered(opened.error());
  }
  client::Client& client = **opened;
  if (with_pdf) {
    if (auto scope = attachments::check_scope(company.name(), client.tokens().scope); !scope) {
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
    // The folder is listed after the post (a file written meanwhile is taken too), unless
    // send-all has listed it already.
    const AttachReport report =
        attach(client, journal, client.tenant(), sie_path,
               listed ? std::expected<attachments::Beside, std::string>(*listed)
                      : attachments::beside(sie_path),
               local_id, *created, out, err);
    // A file whose connection is unclear waits for the operator's answer, which its warning
    // names; attach would pass it over.
    if (report.failed > 0 || !report.folder_read || report.not_started) {
      err << fmt::format("Bifoga det som saknas senare med: {}\n",
                         command_line::attach(company.name(), files::display(sie_path)));
    }
    const bool missing = report.failed > 0 || !report.folder_read || report.left_out > 0 ||
                         report.not_started || report.needs_answer();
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
                                      std::string_view company, std::string_view file,
                                      bool with_pdf, std::ostream& out, std::ostream& err) {
  TRY(require_company(company));
  Company sender(std::string(company), keys_path, tokens_path);
  return send_report(journal, sender, files::path_from_text(file), with_pdf, out, err).result;
}

}  // namespace kalvero::deliver_cli
