// Lines of the old delivery log that import-ndjson reads into the journal.
#include "commands.h"
#include "invariants.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kalvero;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // The file is read as UTF-8 text and split at line feeds before a line gets here.
  if (!text::is_valid_utf8(line) || line.find('\n') != std::string_view::npos) {
    return 0;
  }
  const auto delivery = deliver_cli::read_import_line(line);
  if (!delivery) {
    fuzz::check_message(delivery.error());
    return 0;
  }
  if (!*delivery) {
    return 0;
  }
  const auto& d = **delivery;
  fuzz::check(!d.tenant.empty() && !d.local_id.empty(), "delivery without tenant or local id");
  // What the import prints about the line stays on one line.
  fuzz::check_message(text::escape_controls(d.tenant));
  fuzz::check_message(text::escape_controls(d.local_id));
  fuzz::check_message(text::escape_controls(d.voucher_series));
  return 0;
}
