// backup <fil>: a consistent copy of the journal, also while other runs use it.
#include "commands.h"

#include "expected.h"
#include "files.h"

#include <fmt/format.h>

#include <ostream>

namespace kalvero::deliver_cli {

std::expected<void, std::string> backup(delivery_journal::DeliveryJournal& journal,
                                        const std::filesystem::path& target, std::ostream& out) {
  if (target.empty()) {
    return std::unexpected(std::string(help_text));
  }
  TRY_ASSIGN(const std::int64_t rows, journal.backup(target));
  out << fmt::format("Säkerhetskopia sparad: {} ({} leveranser)\n", files::shown(target), rows);
  return {};
}

}  // namespace kalvero::deliver_cli
