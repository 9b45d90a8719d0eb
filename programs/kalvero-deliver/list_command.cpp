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

// The status in words; a row that the words do not cover (a delivered one without the service's
// series and number, a state this program does not know) shows its stored state word.
std::string status_text(const delivery_journal::Delivery& row) {
  const auto state = row.state.known();
  if (state == State::claimed) {
    return "OKLART - kontrollera i Kalvero";
  }
  if (state == State::refused) {
    return "avvisat - kan skickas igen";
  }
  if (state == State::delivered && row.voucher_series && row.voucher_number) {
    return fmt::format("-> {}{}", *row.voucher_series, *row.voucher_number);
  }
  return std::string(row.state.word());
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
  TRY(journal.each([&](const delivery_journal::Delivery& row) {
    if (!any) {
      any = true;
      buffer += fmt::format("Leveranser ({}):\n\n", files::shown(journal_location));
    }
    // Columns are counted in characters, as the operator sees them.
    buffer += "  ";
    buffer += text::pad_right(text::escape_controls(row.tenant), 20);
    buffer += ' ';
    buffer += text::pad_right(text::escape_controls(row.local_id), 8);
    buffer += ' ';
    buffer += text::escape_controls(status_text(row));
    buffer += '\n';
    if (row.pdf_paths) {
      buffer += fmt::format("  {:20} {:8}   (PDF bifogad)\n", "", "");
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
