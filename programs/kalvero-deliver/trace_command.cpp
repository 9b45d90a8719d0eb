// trace <företag> <Z3|Z9>: which files a voucher came from, found by its local id or by the
// series and number that the service gave it.
#include "commands.h"

#include "expected.h"
#include "text.h"

#include <fmt/format.h>

#include <charconv>
#include <ostream>

namespace kalvero::deliver_cli {

// Splits a reference at its first digit, so "A12" gives series "A" and number 12. Everything from
// that digit on has to be the number: "B2-7" leaves "2-7", where parsing stops at the dash, and
// the result is nothing. A text without digits also gives nothing, while "12" gives an empty
// series.
std::optional<std::pair<std::string, std::int64_t>> service_reference(std::string_view text) {
  const auto digit = text.find_first_of("0123456789");
  if (digit == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view number_text = text.substr(digit);
  std::int64_t number = 0;
  const auto [end, ec] =
      std::from_chars(number_text.data(), number_text.data() + number_text.size(), number);
  // Both tests are needed: ec reports a number too large for 64 bits, and end shows text left
  // over, as in "A12x", where 12 parses without an error.
  if (ec != std::errc{} || end != number_text.data() + number_text.size()) {
    return std::nullopt;
  }
  return std::pair{std::string(text.substr(0, digit)), number};
}

void print_files(std::string_view name, const std::optional<std::string>& sie_path,
                 const delivery_journal::AttachedPaths& pdf_paths, std::ostream& out) {
  out << fmt::format("Verifikat {}\n", text::escape_controls(name));
  out << fmt::format("  SIE: {}\n", sie_path ? text::escape_controls(*sie_path) : "(okänd)");
  if (!pdf_paths || pdf_paths->empty()) {
    out << "  PDF: (ingen bifogad)\n";
    return;
  }
  bool first = true;
  for (const std::string& path : *pdf_paths) {
    // Later paths are indented by seven spaces, the width of the PDF label, so that they line up
    // under the first.
    out << (first ? "  PDF: " : "       ") << text::escape_controls(path) << '\n';
    first = false;
  }
}

// The local id is tried first, so a voucher whose own id looks like "A12" wins over the service's
// voucher A12. Only when the journal has no such id is the text read as a series and number.
std::expected<void, std::string> trace(delivery_journal::DeliveryJournal& journal,
                                       std::string_view company, std::string_view voucher,
                                       std::ostream& out) {
  TRY(require_company(company));
  TRY_ASSIGN(const auto files, journal.files_for(company, voucher));
  if (files) {
    print_files(voucher, files->sie_path, files->pdf_paths, out);
    return {};
  }
  const auto not_found = [&] {
    return std::unexpected(
        fmt::format("hittade inget verifikat {} för {}", text::quoted(voucher),
                    text::escape_controls(company)));
  };
  const auto reference = service_reference(voucher);
  if (!reference) {
    return not_found();
  }
  const auto& [series, number] = *reference;
  TRY_ASSIGN(const auto row, journal.find_by_kalvero_voucher(company, series, number));
  if (!row) {
    return not_found();
  }
  out << fmt::format("Kalvero {}{} kom från verifikat {}\n", text::escape_controls(series), number,
                     text::escape_controls(row->local_id));
  print_files(row->local_id, row->sie_path, row->pdf_paths, out);
  return {};
}

}  // namespace kalvero::deliver_cli
