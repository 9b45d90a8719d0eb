#include "commands.h"

#include "expected.h"
#include "text.h"

#include <fmt/format.h>

#include <charconv>
#include <ostream>

namespace kalvero::deliver_cli {

namespace {

std::string status_text(const delivery_journal::Delivery& row) {
  if (row.state == "claimed") {
    return "OKLART - kontrollera i Kalvero";
  }
  if (row.state == "refused") {
    return "avvisat - kan skickas igen";
  }
  if (row.state == "delivered" && row.voucher_series && row.voucher_number) {
    return fmt::format("-> {}{}", *row.voucher_series, *row.voucher_number);
  }
  return row.state;
}

// A service voucher reference such as A9: the series is everything before the first ASCII
// digit, the number the rest, which must be digits only and fit 64 bits.
std::optional<std::pair<std::string_view, std::int64_t>> service_reference(std::string_view arg) {
  const auto digit = arg.find_first_of("0123456789");
  if (digit == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view number_text = arg.substr(digit);
  std::int64_t number = 0;
  const auto [end, ec] = std::from_chars(number_text.data(), number_text.data() + number_text.size(), number);
  if (ec != std::errc{} || end != number_text.data() + number_text.size()) {
    return std::nullopt;
  }
  return std::pair{arg.substr(0, digit), number};
}

}  // namespace

std::expected<void, std::string> list(delivery_journal::DeliveryJournal& journal,
                                      std::string_view journal_location, std::ostream& out) {
  TRY_ASSIGN(const auto rows, journal.all());
  if (rows.empty()) {
    out << fmt::format("Inga leveranser än ({}).\n", journal_location);
    return {};
  }
  out << fmt::format("Leveranser ({}):\n\n", journal_location);
  std::string buffer;
  for (const auto& row : rows) {
    // Columns are counted in characters, as the operator sees them.
    buffer += "  ";
    buffer += text::pad_right(text::escape_controls(row.tenant), 20);
    buffer += ' ';
    buffer += text::pad_right(text::escape_controls(row.local_id), 8);
    buffer += ' ';
    buffer += text::escape_controls(status_text(row));
    buffer += '\n';
    if (row.pdf_path) {
      buffer += fmt::format("  {:20} {:8}   (PDF bifogad)\n", "", "");
    }
    if (buffer.size() > 1 << 16) {
      out << buffer;
      buffer.clear();
    }
  }
  out << buffer;
  return {};
}

void print_files(std::string_view name, const std::optional<std::string>& sie_path,
                 const std::optional<std::string>& pdf_path, std::ostream& out) {
  out << fmt::format("Verifikat {}\n", text::escape_controls(name));
  out << fmt::format("  SIE: {}\n", sie_path ? text::escape_controls(*sie_path) : "(okänd)");
  if (pdf_path && !pdf_path->empty()) {
    std::string_view rest = *pdf_path;
    bool first = true;
    while (true) {
      const auto newline = rest.find('\n');
      const std::string_view piece = rest.substr(0, newline);
      out << (first ? "  PDF: " : "       ") << text::escape_controls(piece) << '\n';
      first = false;
      if (newline == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(newline + 1);
    }
  } else {
    out << "  PDF: (ingen bifogad)\n";
  }
}

std::expected<void, std::string> trace(delivery_journal::DeliveryJournal& journal,
                                       std::string_view company, std::string_view voucher,
                                       std::ostream& out) {
  TRY_ASSIGN(const auto files, journal.files_for(company, voucher));
  if (files) {
    print_files(voucher, files->sie_path, files->pdf_path, out);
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
  print_files(row->local_id, row->sie_path, row->pdf_path, out);
  return {};
}

}  // namespace kalvero::deliver_cli
