// check <företag> <fil.si>: what send would deliver, without contacting the service.
#include "commands.h"

#include "expected.h"
#include "files.h"
#include "text.h"

#include <fmt/format.h>

#include <ostream>
#include <variant>

namespace kalvero::deliver_cli {

// Prints a preview in two stages: first what the voucher file holds, then what the journal knows
// about its local id under this company. An empty company name or a file that cannot be read ends
// the command before anything is printed. A delivered status leads to one more lookup, which
// compares the file with what was delivered. Each status that is found, a refusal or a clash
// included, ends in success, so callers learn it from the text alone.
std::expected<void, std::string> check(delivery_journal::DeliveryJournal& journal,
                                       std::string_view company, std::string_view file,
                                       std::ostream& out) {
  TRY(require_company(company));
  TRY_ASSIGN(const auto voucher, read_voucher(files::path_from_text(file)));

  // Texts from the file are shown with their control characters escaped, so that a file can
  // never send escape sequences to the operator's terminal.
  const std::string local_id = voucher.local_id();
  out << fmt::format("Verifikat {} - {}\n", text::escape_controls(local_id),
                     text::escape_controls(voucher.text));
  out << fmt::format("Datum:     {}\n", text::escape_controls(voucher.date));
  out << fmt::format("Rader:     {}\n", voucher.rows.size());
  for (const auto& row : voucher.rows) {
    // The sign shows only as the word, since the amount is printed as a magnitude: -12500 gives
    // "kredit", while 12500 and 0 give "debet ", padded to the same six letters.
    out << fmt::format("  {} {} {:>10}\n", row.account, row.amount_minor < 0 ? "kredit" : "debet ",
                       text::kronor_magnitude(row.amount_minor));
  }
  const std::int64_t imbalance = voucher.imbalance_minor();
  // An imbalance is reported but does not stop the command, so the journal's status still follows.
  if (imbalance == 0) {
    out << "Balans:    ok\n";
  } else {
    out << fmt::format("Balans:    DIFFERENS {} - filen kan vara skadad\n", text::kronor(imbalance));
  }
  // Puts the preview on screen before the journal is asked, as that lookup can end the command
  // with an error.
  out.flush();

  TRY_ASSIGN(const auto status, journal.status(company, local_id));
  if (std::holds_alternative<delivery_journal::status::NotSent>(status)) {
    out << "\nStatus:    inte skickat - redo att levereras\n";
  } else if (const auto* delivered = std::get_if<delivery_journal::status::Delivered>(&status)) {
    // The status was looked up by local id alone, so the content must be compared before the file
    // can be called already delivered.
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
    // Takes whatever the three tests above did not match, so a status alternative added later
    // would also be shown as unclear until it gets a branch.
    out << "\nStatus:    OKLART - ett tidigare försök avbröts mitt i.\n"
           "           Kontrollera i Kalvero om verifikatet finns innan du försöker igen.\n";
  }
  return {};
}

}  // namespace kalvero::deliver_cli
