#include "commands.h"

#include "expected.h"
#include "files.h"
#include "text.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>
#include <variant>

namespace kalvero::deliver_cli {

const std::string_view help_text =
    "kalvero-deliver - skicka verifikat till Kalvero\n"
    "\n"
    "  send <företag> <fil.si> [--with-pdf]   skicka ett verifikat\n"
    "  check <företag> <fil.si>               visa vad som skulle skickas\n"
    "  list                                   visa alla leveranser\n"
    "  trace <företag> <Z3|Z9>                visa vilka filer ett verifikat kom från\n"
    "  import-ndjson <fil>                    flytta in en gammal NDJSON-journal\n"
    "  settle <företag> <fil.si> [...]        avgör ett oklart försök (--found Z7 / --not-found)\n"
    "  backup <fil>                           kopiera journalen säkert, även under körning\n"
    "\n"
    "Filer (kan styras med KALVERO_KEYS / KALVERO_TOKENS / KALVERO_JOURNAL):\n"
    "  secrets/keys.json        integrationens nycklar\n"
    "  secrets/tokens.json      tokens per företag\n"
    "  data/deliveries.db       leveransjournal - skyddet mot dubbletter\n"
    "\n"
    "Ett verifikat kan varken ändras eller tas bort i Kalvero. Leveransjournalen\n"
    "är det enda som hindrar att samma Z-rapport bokförs två gånger, så den\n"
    "måste följa med vid flytt eller säkerhetskopiering.";

std::expected<void, std::string> require_company(std::string_view company) {
  if (company.empty()) {
    return std::unexpected(std::string(
        "företagets namn är tomt - ange företaget som det heter i kalvero-setup list"));
  }
  return {};
}

std::expected<std::pair<std::string, std::string>, std::string> two_args(
    const std::vector<std::string>& args) {
  if (args.size() < 3) {
    return std::unexpected(std::string(help_text));
  }
  TRY(require_company(args[1]));
  return std::pair{args[1], args[2]};
}

std::expected<sie::Voucher, std::string> read_voucher(const std::filesystem::path& path) {
  auto bytes = files::read_bytes(path);
  if (!bytes) {
    return std::unexpected(
        fmt::format("{}: {}", text::escape_controls(files::display(path)), bytes.error().text));
  }
  // A file saved as UTF-8 would be read as PC8 and book "Ã¥" for "å" in a voucher that can never
  // be changed.
  if (text::is_valid_utf8(*bytes) &&
      std::ranges::any_of(*bytes, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return std::unexpected(fmt::format(
        "{}: filen är sparad som UTF-8, men en SIE-fil ska vara PC8 (IBM 437) - å, ä och ö "
        "skulle bokföras fel. Exportera filen som PC8.",
        text::escape_controls(files::display(path))));
  }
  auto voucher = sie::parse(*bytes);
  if (!voucher) {
    return std::unexpected(
        fmt::format("{}: {}", text::escape_controls(files::display(path)), voucher.error()));
  }
  return std::move(*voucher);
}

std::expected<void, std::string> check(delivery_journal::DeliveryJournal& journal,
                                       const std::vector<std::string>& args, std::ostream& out) {
  TRY_ASSIGN(const auto company_and_file, two_args(args));
  const auto& [company, file] = company_and_file;
  TRY_ASSIGN(const auto voucher, read_voucher(file));

  // Texts from the file are shown with their control characters escaped, so that a file can
  // never send escape sequences to the operator's terminal.
  const std::string local_id = voucher.local_id();
  out << fmt::format("Verifikat {} - {}\n", text::escape_controls(local_id),
                     text::escape_controls(voucher.text));
  out << fmt::format("Datum:     {}\n", text::escape_controls(voucher.date));
  out << fmt::format("Rader:     {}\n", voucher.rows.size());
  for (const auto& row : voucher.rows) {
    out << fmt::format("  {} {} {:>10}\n", row.account, row.amount_minor < 0 ? "kredit" : "debet ",
                       text::kronor_magnitude(row.amount_minor));
  }
  const std::int64_t imbalance = voucher.imbalance_minor();
  if (imbalance == 0) {
    out << "Balans:    ok\n";
  } else {
    out << fmt::format("Balans:    DIFFERENS {} - filen kan vara skadad\n", text::kronor(imbalance));
  }
  out.flush();

  TRY_ASSIGN(const auto status, journal.status(company, local_id));
  if (std::holds_alternative<delivery_journal::status::NotSent>(status)) {
    out << "\nStatus:    inte skickat - redo att levereras\n";
  } else if (const auto* delivered = std::get_if<delivery_journal::status::Delivered>(&status)) {
    TRY_ASSIGN(const auto collision, deliver::find_collision(journal, company, voucher));
    if (collision) {
      out << fmt::format(
          "\nStatus:    ANNAT INNEHÅLL - {} är redan levererat som {} från {},\n"
          "           men datum, rader eller text skiljer sig. Skickas inte.\n",
          text::escape_controls(local_id), text::escape_controls(collision->delivered_as),
          collision->sie_path.empty() ? std::string("(okänd fil)")
                                      : text::escape_controls(collision->sie_path));
      return {};
    }
    out << fmt::format("\nStatus:    REDAN LEVERERAT som {}{} - skickas inte igen\n",
                       text::escape_controls(delivered->voucher_series), delivered->voucher_number);
  } else if (const auto* refused = std::get_if<delivery_journal::status::Refused>(&status)) {
    out << fmt::format("\nStatus:    tidigare avvisat ({})\n", text::escape_controls(refused->reason));
    out << "           Kan skickas igen när orsaken är åtgärdad.\n";
  } else {
    out << "\nStatus:    OKLART - ett tidigare försök avbröts mitt i.\n"
           "           Kontrollera i Kalvero om verifikatet finns innan du försöker igen.\n";
  }
  return {};
}

}  // namespace kalvero::deliver_cli
