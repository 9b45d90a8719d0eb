// list: every voucher the journal knows, one line each, with its delivery status in words.
#include "commands.h"

#include "expected.h"
#include "files.h"
#include "text.h"

#include <fmt/format.h>

#include <ostream>

namespace kalvero::deliver_cli {

namespace {

using delivery_journal::State;

// The status in words, appended to `line`; a row that the words do not cover (a delivered one
// without the service's series and number, a state this program does not know) shows its stored
// state word. Text from the journal is shown through escape_controls.
void append_status(std::string& line, const delivery_journal::Delivery& row) {
  const auto state = row.state.known();
  if (state == State::claimed) {
    line += "OKLART - kontrollera i Kalvero";
  } else if (state == State::refused) {
    line += "avvisat - kan skickas igen";
  } else if (state == State::delivered && row.voucher_series && row.voucher_number) {
    line += "-> ";
    text::append_escaped_controls(line, *row.voucher_series);
    const fmt::format_int number(*row.voucher_number);
    line.append(number.data(), number.size());
  } else {
    text::append_escaped_controls(line, row.state.word());
  }
}

// The text appended to `line`, escaped as escape_controls does and padded with spaces on the
// right to `width` characters, as the operator sees them (never cut).
void append_column(std::string& line, std::string_view text, std::size_t width) {
  const std::size_t start = line.size();
  text::append_escaped_controls(line, text);
  const std::size_t count = text::code_point_count(std::string_view(line).substr(start));
  if (count < width) {
    line.append(width - count, ' ');
  }
}

}  // namespace

std::expected<void, std::string> list(delivery_journal::DeliveryJournal& journal,
                                      const std::filesystem::path& journal_location,
                                      std::ostream& out) {
  // Rows are printed as they are read, in blocks, so that a large journal is never held whole.
  std::string buffer;
  bool any = false;
  const auto flush = [&] {
    out << buffer;
    buffer.clear();
    return static_cast<bool>(out);
  };
  const std::string pdf_line = fmt::format("  {:20} {:8}   (PDF bifogad)\n", "", "");
  TRY(journal.each([&](const delivery_journal::Delivery& row) {
    if (!any) {
      any = true;
      buffer += fmt::format("Leveranser ({}):\n\n", files::shown(journal_location));
    }
    // Columns are counted in characters, as the operator sees them.
    buffer += "  ";
    append_column(buffer, row.tenant, 20);
    buffer += ' ';
    append_column(buffer, row.local_id, 8);
    buffer += ' ';
    append_status(buffer, row);
    buffer += '\n';
    if (row.pdf_paths) {
      buffer += pdf_line;
    }
    // A closed or full standard output ends the reading too.
    return buffer.size() < (1 << 16) || flush();
  }));
  if (!any) {
    out << fmt::format("Inga leveranser än ({}).\n", files::shown(journal_location));
    return {};
  }
  flush();
  return {};
}

}  // namespace kalvero::deliver_cli
