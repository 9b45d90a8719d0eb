/*
 * Carries delivered vouchers from a file of JSON lines into the delivery journal. Each line is
 * parsed on its own and gives a delivery, nothing, or an error. A delivery is then looked up,
 * claimed and confirmed in the journal, in that order, and counted as imported only when all three
 * steps succeed. The first error ends the run, but lines before it have already been handled one
 * by one.
 */
#include "commands.h"

#include "expected.h"
#include "files.h"
#include "json_record.h"
#include "text.h"

#include <fmt/format.h>

#include <ostream>

namespace kalvero::deliver_cli {

namespace {

// A missing member and one of another type both give an empty string, so the caller needs only one
// emptiness test.
std::string string_member(const json_record::Value& object, std::string_view key) {
  const auto* value = object.find(key);
  return value != nullptr && value->kind == json_record::Value::Kind::string ? value->string : "";
}

// Falls back to 0 when the member is missing or as_int64 yields no value; the caller cannot tell
// that from a stored 0.
std::int64_t integer_member(const json_record::Value& object, std::string_view key) {
  const auto* value = object.find(key);
  return value != nullptr ? value->as_int64().value_or(0) : 0;
}

}  // namespace

// An empty optional means "skip this line": blank, valid JSON that is not an object (such as [1]),
// or an event other than "delivered". Malformed JSON is an error instead.
std::expected<std::optional<ImportedDelivery>, std::string> read_import_line(std::string_view line) {
  const std::string_view trimmed = text::trim(line);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  TRY_ASSIGN(const auto value, json_record::parse(trimmed));
  if (value.kind != json_record::Value::Kind::object) {
    return std::nullopt;
  }
  const auto* event = value.find("event");
  if (event == nullptr || event->kind != json_record::Value::Kind::string ||
      event->string != "delivered") {
    return std::nullopt;
  }
  ImportedDelivery delivery{
      .tenant = string_member(value, "tenant"),
      .local_id = string_member(value, "local_id"),
      .voucher_series = string_member(value, "voucher_series"),
      .voucher_number = integer_member(value, "voucher_number"),
      .financial_year = integer_member(value, "financial_year"),
  };
  // These two identify the voucher in every journal call. An empty series or a zero number is let
  // through.
  if (delivery.tenant.empty() || delivery.local_id.empty()) {
    return std::unexpected(std::string("saknar tenant eller local_id"));
  }
  return delivery;
}

namespace {
constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";
}  // namespace

std::expected<void, std::string> import_ndjson(delivery_journal::DeliveryJournal& journal,
                                               const std::filesystem::path& path,
                                               std::ostream& out) {
  const std::string shown = files::shown(path);
  auto content = files::read_text(path);
  if (!content) {
    return std::unexpected(files::path_error(path, content.error().text));
  }
  std::size_t imported = 0;
  std::size_t existing = 0;
  std::size_t line_number = 0;
  std::string_view rest = *content;
  // Editors on other systems start UTF-8 files with a byte order mark.
  if (rest.starts_with(utf8_bom)) {
    rest.remove_prefix(utf8_bom.size());
  }
  while (!rest.empty()) {
    // Without a final newline, find gives npos and substr takes all that is left: "a\nb" yields
    // "a", then "b".
    const auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    if (newline != std::string_view::npos && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    // Counted before parsing, so skipped lines count too and an error names the line's real place
    // in the file.
    ++line_number;
    auto delivery = read_import_line(line);
    if (!delivery) {
      return std::unexpected(fmt::format("{}: rad {}: {}", shown, line_number, delivery.error()));
    }
    if (!*delivery) {
      continue;
    }
    const auto& [tenant, local_id, series, number, financial_year] = **delivery;
    TRY_ASSIGN(const auto status, journal.status(tenant, local_id));
    if (!std::holds_alternative<delivery_journal::status::NotSent>(status)) {
      ++existing;
      continue;
    }
    // A run that claims the voucher meanwhile keeps it: the import only enters vouchers that
    // nobody else touches.
    TRY_ASSIGN(const auto claim, journal.claim(tenant, local_id, ""));
    if (!claim) {
      ++existing;
      continue;
    }
    TRY_ASSIGN(const bool confirmed,
               journal.confirm(tenant, local_id, *claim, series, number, financial_year));
    if (!confirmed) {
      ++existing;
      continue;
    }
    ++imported;
    out << fmt::format("  {} {} -> {}{}\n", text::escape_controls(tenant),
                       text::escape_controls(local_id), text::escape_controls(series), number);
  }
  // Reached only when every line was handled; an error returns earlier, without totals.
  out << fmt::format("\n{} verifikat importerade, {} fanns redan.\n", imported, existing);
  if (imported > 0) {
    out << fmt::format("Den gamla filen kan nu arkiveras: {}\n", shown);
  }
  return {};
}

}  // namespace kalvero::deliver_cli
