// The delivery journal: a SQLite database with one row per voucher and company, written before
// every delivery attempt and again with its outcome. It alone guards against double delivery.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sqlite.h"

namespace kalvero::delivery_journal {

// The journal's one table, created on every open when missing; an existing table is used as it is.
inline constexpr std::string_view create_table_sql =
    "\n"
    "CREATE TABLE IF NOT EXISTS deliveries (\n"
    "    tenant          TEXT    NOT NULL,\n"
    "    local_id        TEXT    NOT NULL,\n"
    "    state           TEXT    NOT NULL,\n"
    "    claimed_at      TEXT    NOT NULL,\n"
    "    settled_at      TEXT,\n"
    "    sie_path        TEXT,\n"
    "    pdf_path        TEXT,\n"
    "    voucher_series  TEXT,\n"
    "    voucher_number  INTEGER,\n"
    "    financial_year  INTEGER,\n"
    "    reason          TEXT,\n"
    "    PRIMARY KEY (tenant, local_id)\n"
    ");\n";

namespace status {
struct NotSent {};
struct Delivered {
  std::string voucher_series;
  std::int64_t voucher_number = 0;
  std::int64_t financial_year = 0;
};
struct Claimed {};
struct Refused {
  std::string reason;
};
}  // namespace status

using Status = std::variant<status::NotSent, status::Delivered, status::Claimed, status::Refused>;

struct Delivery {
  std::string tenant;
  std::string local_id;
  std::string state;
  std::optional<std::string> voucher_series;
  std::optional<std::int64_t> voucher_number;
  std::optional<std::int64_t> financial_year;
  std::optional<std::string> sie_path;
  std::optional<std::string> pdf_path;
  std::optional<std::string> settled_at;
};

struct Files {
  std::optional<std::string> sie_path;
  std::optional<std::string> pdf_path;
};

// Every error is "{path}: {SQLite's text}", the path as passed to open.
class DeliveryJournal {
 public:
  // Opens or creates the journal (and its directory). A location that would keep the journal
  // nowhere (empty, ":memory:", a memory or temporary database) is refused.
  static std::expected<DeliveryJournal, std::string> open(const std::filesystem::path& path);

  std::expected<Status, std::string> status(std::string_view tenant, std::string_view local_id);
  // Every row, oldest claim first.
  std::expected<std::vector<Delivery>, std::string> all();
  std::expected<std::optional<Files>, std::string> files_for(std::string_view tenant,
                                                             std::string_view local_id);
  std::expected<std::optional<Delivery>, std::string> find_by_kalvero_voucher(
      std::string_view tenant, std::string_view voucher_series, std::int64_t voucher_number);

  // True when this call took the claim (new row, or a refused row claimed again).
  std::expected<bool, std::string> claim(std::string_view tenant, std::string_view local_id,
                                         const std::filesystem::path& sie_path);
  std::expected<void, std::string> confirm(std::string_view tenant, std::string_view local_id,
                                           std::string_view voucher_series,
                                           std::int64_t voucher_number,
                                           std::int64_t financial_year);
  std::expected<void, std::string> refuse(std::string_view tenant, std::string_view local_id,
                                          std::string_view reason);
  std::expected<void, std::string> record_attachments(std::string_view tenant,
                                                      std::string_view local_id,
                                                      const std::vector<std::string>& paths);
  std::expected<void, std::string> record_pdf(std::string_view tenant, std::string_view local_id,
                                              const std::filesystem::path& pdf_path);

  const std::filesystem::path& path() const { return path_; }

 private:
  DeliveryJournal(std::filesystem::path path, sqlite::Db conn);

  // "{path}: {text}", the path as passed to open.
  std::string failure(std::string_view text) const;
  template <typename T>
  std::expected<T, std::string> located(std::expected<T, std::string> result) const;

  std::filesystem::path path_;
  sqlite::Db conn_;
};

}  // namespace kalvero::delivery_journal
