// The commands of kalvero-deliver and the pieces they share.
#pragma once

#include "delivery_journal.h"
#include "sie.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalvero::deliver_cli {

// The 16-line help text (no final line end); also the error text of too few arguments.
extern const std::string_view help_text;

// (element 1, element 2) as (company, file), or the help text as error with fewer than 3.
std::expected<std::pair<std::string, std::string>, std::string> two_args(
    const std::vector<std::string>& args);

// Reads and parses a voucher file; errors "{path}: {reason}".
std::expected<sie::Voucher, std::string> read_voucher(const std::filesystem::path& path);

std::expected<void, std::string> check(delivery_journal::DeliveryJournal& journal,
                                       const std::vector<std::string>& args, std::ostream& out);

std::expected<void, std::string> list(delivery_journal::DeliveryJournal& journal,
                                      std::string_view journal_location, std::ostream& out);

std::expected<void, std::string> trace(delivery_journal::DeliveryJournal& journal,
                                       std::string_view company, std::string_view voucher,
                                       std::ostream& out);

void print_files(std::string_view name, const std::optional<std::string>& sie_path,
                 const std::optional<std::string>& pdf_path, std::ostream& out);

// One delivered voucher read from a line of an import file.
struct ImportedDelivery {
  std::string tenant;
  std::string local_id;
  std::string voucher_series;     // "" when absent or not a string
  std::int64_t voucher_number = 0;  // 0 when absent or not a 64-bit integer
  std::int64_t financial_year = 0;
};

// Reads one line of an import file (without its line end): nothing for a blank line, a value
// that is not an object or an event other than "delivered"; the error is the reason alone,
// without file name or line number.
std::expected<std::optional<ImportedDelivery>, std::string> read_import_line(std::string_view line);

std::expected<void, std::string> import_ndjson(delivery_journal::DeliveryJournal& journal,
                                               const std::filesystem::path& path,
                                               std::ostream& out);

// send <företag> <fil.si> [--with-pdf]
std::expected<void, std::string> send(delivery_journal::DeliveryJournal& journal,
                                      const std::filesystem::path& keys_path,
                                      const std::filesystem::path& tokens_path,
                                      const std::vector<std::string>& args, std::ostream& out,
                                      std::ostream& err);

}  // namespace kalvero::deliver_cli
