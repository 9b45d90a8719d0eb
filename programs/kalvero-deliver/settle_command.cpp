// settle: the operator's way out of an open claim, after looking in the service.
#include "commands.h"

#include "attachments.h"
#include "client.h"
#include "command_line.h"
#include "deliver.h"
#include "expected.h"
#include "files.h"
#include "text.h"
#include "timestamp.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <ostream>

namespace kalvero::deliver_cli {

namespace {

namespace fs = std::filesystem;

// Handed to the journal as the reason when the operator answers --not-found. It names the option,
// so the text itself tells an operator's answer from a refusal by the service.
constexpr std::string_view not_found_reason =
    "inte skapat i Kalvero enligt operatören (settle --not-found)";

// The service's name of a voucher as the operator types it after --found: one or more of the
// upper-case letters A-Z (the series, as the service writes it: "z5" names no voucher there) and a
// number from 1, without sign or leading zero, that fits 64 bits.
std::optional<std::pair<std::string, std::int64_t>> found_reference(std::string_view text) {
  // A plain range test, independent of the locale and well defined for negative char values, so
  // the bytes of "Å" end the series instead of joining it.
  const auto is_letter = [](char c) { return c >= 'A' && c <= 'Z'; };
  std::size_t letters = 0;
  while (letters < text.size() && is_letter(text[letters])) {
    ++letters;
  }
  const std::string_view digits = text.substr(letters);
  // The test on the first digit does the work for zero, signs and leading zeros: "A0", "A-7" and
  // "A07" all stop here. from_chars by itself would accept a minus sign and leading zeros.
  if (letters == 0 || digits.empty() || digits.front() < '1' || digits.front() > '9') {
    return std::nullopt;
  }
  std::int64_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Both halves are needed: "A12x" parses as 12 but leaves end short of the text's end, while
  // "A9223372036854775808" is one past the largest 64-bit value and sets ec.
  if (ec != std::errc{} || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return std::pair{std::string(text.substr(0, letters)), number};
}

// Once settle_args has returned it, at most one of found and not_found is set, and with_pdf
// implies found. With neither set, settle only shows the claim.
struct SettleArgs {
  std::optional<std::string> found;  // the value of --found
  bool not_found = false;
  bool with_pdf = false;
};

std::expected<SettleArgs, std::string> settle_args(const program::Options& options) {
  if (options.lacks_value("--found")) {
    return std::unexpected(std::string(
        "ange verifikatet som Kalvero visar det efter --found, serie och nummer ihop (t.ex. "
        "--found A7)"));
  }
  const SettleArgs parsed{options.value("--found"), options.has("--not-found"),
                          options.has("--with-pdf")};
  if (parsed.found && parsed.not_found) {
    return std::unexpected(std::string("ange antingen --found eller --not-found, inte båda"));
  }
  if (parsed.with_pdf && !parsed.found) {
    return std::unexpected(
        std::string("--with-pdf hör ihop med --found: bilagor går bara till ett verifikat som finns"));
  }
  return parsed;
}

// The claim that may be settled: the voucher's row must be an open claim of this very content.
std::expected<delivery_journal::Entry, std::string> open_claim(
    delivery_journal::DeliveryJournal& journal, std::string_view company,
    const sie::Voucher& voucher) {
  const std::string local_id = voucher.local_id();
  const std::string who =
      fmt::format("{} för {}", text::escape_controls(local_id), text::escape_controls(company));
  // Two layers of absence: TRY_ASSIGN passes on a failed journal read, while an empty entry means
  // that the journal was read and has no row for this voucher.
  TRY_ASSIGN(auto entry, journal.entry(company, local_id));
  if (!entry) {
    return std::unexpected(fmt::format(
        "{} finns inte i journalen - det finns inget oklart försök att avgöra", who));
  }
  if (entry->state == delivery_journal::State::delivered) {
    return std::unexpected(fmt::format(
        "{} är redan levererat som {}{} - det finns inget oklart försök att avgöra", who,
        text::escape_controls(entry->voucher_series.value_or("")),
        entry->voucher_number.value_or(0)));
  }
  if (entry->state == delivery_journal::State::refused) {
    return std::unexpected(fmt::format(
        "{} är avvisat och kan skickas igen med send - det finns inget oklart försök att avgöra",
        who));
  }
  // Catches whatever is left after the states handled above, so a row in a state this function
  // does not handle is never settled as if it were a claim.
  if (entry->state != delivery_journal::State::claimed) {
    return std::unexpected(fmt::format(
        "{} har tillståndet {} i journalen, inte ett oklart försök - det går inte att avgöra här",
        who, text::quoted(entry->state.word())));
  }
  // The local id alone does not prove that the file is the one behind the attempt, so the content
  // is compared too. A row without a fingerprint has nothing to compare and is accepted on its id.
  if (entry->fingerprint && *entry->fingerprint != deliver::content_fingerprint(voucher)) {
    return std::unexpected(fmt::format(
        "{} har ett oklart försök, men från en fil med annat innehåll ({}): datum, rader eller "
        "text skiljer sig. Avgör försöket med den filen.",
        who, text::escape_controls(entry->sie_path.value_or(""))));
  }
  return std::move(*entry);
}

// Only prints, changing nothing in the journal. The path and start time come from the journal row,
// the rest from the report file that open_claim has matched against it.
void show_claim(const delivery_journal::Entry& entry, std::string_view company,
                std::string_view file, const sie::Voucher& voucher, std::ostream& out) {
  std::int64_t debit = 0;
  for (const auto& row : voucher.rows) {
    // Only positive rows are added, because debits and credits of a balanced voucher cancel out.
    // Rows of 12500, -10000 and -2500 give 12500, where a sum of all three would give 0.
    if (row.amount_minor > 0) {
      debit += row.amount_minor;
    }
  }
  out << fmt::format("Oklart försök: {} för {}\n", text::escape_controls(voucher.local_id()),
                     text::escape_controls(company));
  out << fmt::format("  Fil:       {}\n", text::escape_controls(entry.sie_path.value_or("")));
  out << fmt::format("  Påbörjat:  {}\n", text::escape_controls(entry.claimed_at));
  out << fmt::format("  Datum:     {}\n", text::escape_controls(sie::service_date(voucher.date)));
  out << fmt::format("  Text:      {}\n", text::escape_controls(voucher.text));
  out << fmt::format("  Summa:     {} kr\n", text::kronor(debit));
  out << fmt::format("  Rader:     {}\n", voucher.rows.size());
  for (const auto& row : voucher.rows) {
    // The sign is carried by the word, so the amount is printed as a magnitude. A zero amount
    // counts as debit, and "debet " is padded to the width of "kredit" to keep the columns
    // straight.
    out << fmt::format("    {} {} {:>10}\n", row.account, row.amount_minor < 0 ? "kredit" : "debet ",
                       text::kronor_magnitude(row.amount_minor));
  }
  out << "\nLeta i Kalvero efter ett verifikat med det datumet, den texten och de raderna.\n";
  out << fmt::format("  Finns det:      {}   (som Kalvero visar det, t.ex. A7)\n",
                     command_line::settle(company, file, {}, {}, "--found <serie><nummer>"));
  out << fmt::format("  Finns det inte: {}\n",
                     command_line::settle(company, file, std::vector<std::string>{"--not-found"}));
}

}  // namespace

// Checks run from cheap to costly: options, file, journal row, age of the claim, and only then the
// service. Every path that returns before a settle_ call on the journal leaves the claim open.
std::expected<void, std::string> settle(delivery_journal::DeliveryJournal& journal,
                                        const fs::path& keys_path, const fs::path& tokens_path,
                                        std::string_view company, std::string_view file,
                                        const program::Options& options, std::ostream& out,
                                        std::ostream& err) {
  TRY(require_company(company));
  // Comes before the row is looked up, since the journal finds rows by the company's name as it is
  // written.
  TRY(check_company_spelling(journal, tokens_path, company));
  const fs::path sie_path = files::path_from_text(file);
  TRY_ASSIGN(const SettleArgs wanted, settle_args(options));
  // Checked before the file is read or the service contacted. The unconditional dereference of
  // found_reference further down relies on this test.
  if (wanted.found && !found_reference(*wanted.found)) {
    return std::unexpected(fmt::format(
        "--found vill ha verifikatet som Kalvero visar det: serien (en eller flera bokstäver A-Z) "
        "direkt följd av numret från 1, utan tecken och utan inledande nollor (t.ex. A12), inte {}",
        text::quoted(*wanted.found)));
  }
  TRY_ASSIGN(const sie::Voucher voucher, read_voucher(sie_path));
  const std::string local_id = voucher.local_id();
  TRY_ASSIGN(const delivery_journal::Entry claim, open_claim(journal, company, voucher));
  const auto changed_meanwhile = [&] {
    return std::unexpected(fmt::format(
        "{} för {} ändrades av en annan körning medan settle pågick - ingenting ändrades. Kör "
        "settle igen för att se hur det ser ut nu.",
        text::escape_controls(local_id), text::escape_controls(company)));
  };

  if (wanted.found || wanted.not_found) {
    // A run that claimed the voucher may still be waiting for the service's answer: until the
    // post's start limit and its time limit have passed, nobody knows what it will get.
    TRY_ASSIGN(const timestamp::Instant claimed_at, timestamp::parse_rfc3339(claim.claimed_at));
    // Applies only to an answer; showing the claim is allowed at once. A claim exactly as old as
    // the guard passes, and one stamped in the future gives a negative age and is refused.
    if (timestamp::now() - claimed_at < deliver::settle_guard) {
      return std::unexpected(fmt::format(
          "försöket med {} påbörjades för mindre än {} minuter sedan ({}) - en körning kan "
          "fortfarande vänta på svar från Kalvero, och Kalvero kan fortfarande bokföra det. Vänta "
          "till {}, kontrollera i Kalvero och försök igen.",
          text::escape_controls(local_id), deliver::settle_guard.count(),
          text::escape_controls(claim.claimed_at),
          timestamp::format_rfc3339(claimed_at + deliver::settle_guard,
                                    timestamp::Suffix::plus_zero)));
    }
  }

  if (wanted.not_found) {
    // The claim's own start time goes along as a condition: if another run has changed the row
    // since it was read, nothing is written and settled is false.
    TRY_ASSIGN(const bool settled,
               journal.settle_refused(company, local_id, claim.claimed_at, not_found_reason));
    if (!settled) {
      return changed_meanwhile();
    }
    out << fmt::format("Antecknat: {} finns inte i Kalvero och kan skickas igen med send.\n",
                       text::escape_controls(local_id));
    return {};
  }

  if (!wanted.found) {
    show_claim(claim, company, file, voucher, out);
    return {};
  }

  const auto [series, number] = *found_reference(*wanted.found);
  // Opened this late because --not-found and the plain display need neither keys nor tokens.
  auto client = client::Client::open(keys_path, tokens_path, company);
  if (!client) {
    return std::unexpected(client.error().text());
  }
  if (wanted.with_pdf) {
    // Must precede any recording, so that a missing permission for attachments leaves the claim
    // open and the command can be run again.
    TRY(attachments::check_scope(company, client->tokens().scope));
  }
  // The year's id is part of the voucher's identity in the journal: A7 of one financial year is
  // kept apart from A7 of another.
  auto year = deliver::financial_year_for(*client, voucher.date);
  if (!year) {
    return std::unexpected(year.error().text());
  }
  // One voucher of the service is one Z report: a name that the journal already holds for
  // another report is a mistake, and would tie this report's files to that voucher for good.
  TRY_ASSIGN(const auto holders, journal.local_ids_of_voucher(company, series, number, year->id));
  for (const std::string& holder : holders) {
    // A holder equal to this voucher's own id is no conflict.
    if (holder != local_id) {
      return std::unexpected(fmt::format(
          "{}{} är redan antecknat i journalen som verifikatet för {} ({}) - ett verifikat i "
          "Kalvero hör till en enda Z-rapport. Leta upp verifikatet med datumet, texten och "
          "raderna för {}. Ingenting ändrades.",
          text::escape_controls(series), number, text::escape_controls(holder),
          text::escape_controls(company), text::escape_controls(local_id)));
    }
  }
  const std::string name = fmt::format("{}{}", text::escape_controls(series), number);
  // Records the operator's word once; false when another run changed the row meanwhile.
  bool recorded = false;
  // Three results: an error when the journal fails, false when the row had changed, true when
  // written. Only true sets recorded, which the gate and the code after attach use to avoid a
  // second write.
  const auto record = [&]() -> std::expected<bool, std::string> {
    TRY_ASSIGN(const bool settled, journal.settle_delivered(company, local_id, claim.claimed_at,
                                                            series, number, year->id));
    if (settled) {
      recorded = true;
      out << fmt::format("Antecknat: {} är levererat som {}.\n", text::escape_controls(local_id),
                         name);
      out.flush();
    }
    return settled;
  };
  if (!wanted.with_pdf) {
    TRY_ASSIGN(const bool settled, record());
    return settled ? std::expected<void, std::string>{} : changed_meanwhile();
  }

  // The first file that reaches the service's connection step tells whether the named voucher
  // exists; nothing is recorded before that. A voucher it does not hold is never recorded.
  std::optional<std::string> stop;
  // True lets attach go on, false ends it. Say the first file fails before the connection step:
  // true, nothing recorded. The second connects: the voucher is recorded, true. For a third, the
  // first test returns true at once, whatever its result.
  const AttachGate gate =
      [&](const std::expected<void, deliver::AttachFailure>& attempt) -> bool {
    if (recorded) {
      return true;
    }
    // Has to be tested ahead of the at_connection check, since a refused voucher that got past
    // both would fall through to record().
    if (!attempt && attempt.error().voucher_refused()) {
      stop = fmt::format(
          "Kalvero kopplade ingen PDF-fil till {}: {}\nVerifikatet finns inte i Kalvero under "
          "det namnet - ingenting antecknades, och försöket med {} är fortfarande oklart. "
          "Kontrollera namnet i Kalvero och kör settle igen.",
          name, text::escape_controls_keep_newlines(attempt.error().error.text()),
          text::escape_controls(local_id));
      return false;
    }
    if (!attempt && !attempt.error().at_connection) {
      return true;  // the file never reached the voucher: nothing learnt yet
    }
    // Reached by a connected file, and also by one that failed at the connection without the
    // voucher being refused. Either way the operator's word is recorded.
    auto settled = record();
    if (!settled || !*settled) {
      stop = settled ? changed_meanwhile().error() : settled.error();
      return false;
    }
    return true;
  };
  const AttachReport report =
      attach(*client, journal, client->tenant(), sie_path, attachments::beside(sie_path), local_id,
             deliver::outcome::Created{series, number, year->id}, out, err, gate);
  // Must come before the test of recorded: a refused voucher also leaves recorded false, and the
  // fallback below would then record a name that the service does not hold.
  if (stop) {
    return std::unexpected(*stop);
  }
  if (!recorded) {
    // No file reached the voucher (none beside the report, or each failed before): the
    // operator's word stands alone, as without --with-pdf.
    TRY_ASSIGN(const bool settled, record());
    if (!settled) {
      return changed_meanwhile();
    }
  }
  // Missing files give only a hint on err. The command still succeeds, because the claim itself is
  // settled by now.
  if (report.failed > 0 || !report.folder_read || report.not_started) {
    err << fmt::format("Bifoga det som saknas senare med: {}\n", command_line::attach(company, file));
  }
  return {};
}

}  // namespace kalvero::deliver_cli
