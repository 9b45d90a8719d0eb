#include "deliver.h"

#include "command_line.h"
#include "expected.h"
#include "files.h"
#include "json_text.h"
#include "platform.h"
#include "text.h"
#include "timestamp.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>
#include <utility>

namespace kalvero::deliver {

namespace {

using client::ApiError;
using json_record::Record;
using json_record::Value;

constexpr std::string_view pdf_magic = "%PDF-";

constexpr std::string_view not_sent_note =
    "\n\nIngenting skickades till Kalvero - verifikatet kan skickas igen när felet är åtgärdat.";

constexpr std::string_view unknown_outcome_note =
    "\n\nVerifikatet KAN ha skapats i Kalvero. Kontrollera där innan du försöker igen - ett "
    "verifikat går inte att ta bort.";

// The member under `key`, which must be an array.
std::expected<const std::vector<Value>*, std::string> required_array(const Record& record,
                                                                     std::string_view key) {
  TRY_ASSIGN(const Value* value, record.required(key));
  if (value->kind != Value::Kind::array) {
    return std::unexpected(json_record::error_at(
        fmt::format("invalid type: {}, expected a sequence", json_record::kind_name(value->kind)),
        value->position));
  }
  return &value->array;
}

// The upload's file name: the path's last component when it is valid text.
std::string upload_name(const std::filesystem::path& path) {
  const std::string name = files::path_text(path.filename());
  if (name.empty() || !text::is_valid_utf8(name)) {
    return "verifikat.pdf";
  }
  return name;
}

}  // namespace

std::expected<FinancialYear, std::string> FinancialYear::decode(const Value& value) {
  TRY_ASSIGN(const Record record, Record::open(value, {"Id", "FromDate", "ToDate"}));
  FinancialYear year;
  TRY_ASSIGN(year.id, record.required_int64("Id"));
  TRY_ASSIGN(year.from_date, record.required_string("FromDate"));
  TRY_ASSIGN(year.to_date, record.required_string("ToDate"));
  return year;
}

std::expected<FinancialYearsResponse, std::string> FinancialYearsResponse::decode(
    const Value& value) {
  TRY_ASSIGN(const Record record, Record::open(value, {"FinancialYears"}));
  TRY_ASSIGN(const std::vector<Value>* years, required_array(record, "FinancialYears"));
  FinancialYearsResponse response;
  response.financial_years.reserve(years->size());
  for (const Value& item : *years) {
    TRY_ASSIGN(FinancialYear year, FinancialYear::decode(item));
    response.financial_years.push_back(std::move(year));
  }
  return response;
}

std::expected<CreatedVoucher, std::string> CreatedVoucher::decode(const Value& value) {
  TRY_ASSIGN(const Record record, Record::open(value, {"VoucherSeries", "VoucherNumber"}));
  CreatedVoucher voucher;
  TRY_ASSIGN(voucher.voucher_series, record.required_string("VoucherSeries"));
  TRY_ASSIGN(voucher.voucher_number, record.required_int64("VoucherNumber"));
  return voucher;
}

std::expected<VoucherResponse, std::string> VoucherResponse::decode(const Value& value) {
  TRY_ASSIGN(const Record record, Record::open(value, {"Voucher"}));
  TRY_ASSIGN(const Value* voucher, record.required("Voucher"));
  TRY_ASSIGN(CreatedVoucher created, CreatedVoucher::decode(*voucher));
  return VoucherResponse{std::move(created)};
}

std::expected<InboxFile, std::string> InboxFile::decode(const Value& value) {
  TRY_ASSIGN(const Record record, Record::open(value, {"Id"}));
  InboxFile file;
  TRY_ASSIGN(file.id, record.required_string("Id"));
  return file;
}

std::expected<InboxResponse, std::string> InboxResponse::decode(const Value& value) {
  TRY_ASSIGN(const Record record, Record::open(value, {"File"}));
  TRY_ASSIGN(const Value* file, record.required("File"));
  TRY_ASSIGN(InboxFile inbox_file, InboxFile::decode(*file));
  return InboxResponse{std::move(inbox_file)};
}

std::expected<FinancialYear, ApiError> financial_year_for(client::Client& client,
                                                          std::string_view date) {
  TRY_ASSIGN(const FinancialYearsResponse response,
             client.get<FinancialYearsResponse>("/3/financialyears"));
  if (response.financial_years.empty()) {
    return std::unexpected(ApiError::other(fmt::format(
        "{} har inga räkenskapsår upplagda i Kalvero - lägg upp ett först",
        text::escape_controls(client.tenant()))));
  }
  const std::string wanted = sie::service_date(date);
  for (const FinancialYear& year : response.financial_years) {
    if (year.from_date <= wanted && wanted <= year.to_date) {
      return year;
    }
  }
  std::string listed;
  for (const FinancialYear& year : response.financial_years) {
    if (!listed.empty()) {
      listed += ", ";
    }
    listed += year.from_date + ".." + year.to_date;
  }
  return std::unexpected(ApiError::other(
      fmt::format("inget räkenskapsår i Kalvero täcker {} (finns: {})",
                  text::escape_controls(wanted), text::escape_controls(listed))));
}

nlohmann::ordered_json voucher_document(const sie::Voucher& voucher) {
  auto voucher_rows = nlohmann::ordered_json::array();
  for (const auto& row : voucher.rows) {
    // The magnitude as a double; converting first keeps INT64_MIN exact.
    const double magnitude = std::abs(static_cast<double>(row.amount_minor)) / 100.0;
    // "Account" and exactly one of "Debit" / "Credit".
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["Account"] = row.account;
    object[row.amount_minor >= 0 ? "Debit" : "Credit"] = magnitude;
    voucher_rows.push_back(std::move(object));
  }

  nlohmann::ordered_json inner = nlohmann::ordered_json::object();
  inner["VoucherSeries"] = voucher.series;
  inner["TransactionDate"] = sie::transaction_date(voucher.date);
  inner["Description"] = voucher.text;
  inner["VoucherRows"] = std::move(voucher_rows);
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["Voucher"] = std::move(inner);
  return document;
}

std::string content_fingerprint(const sie::Voucher& voucher) {
  const std::string document = json_text::write(voucher_document(voucher));
  const auto digest = platform::sha256(document);
  if (!digest) {
    // Not expected from the system's SHA-256; an empty fingerprint matches nothing stored.
    return {};
  }
  return text::lower_hex(*digest);
}

std::expected<std::optional<Collision>, std::string> find_collision(
    delivery_journal::DeliveryJournal& journal, std::string_view tenant,
    const sie::Voucher& voucher) {
  TRY_ASSIGN(const auto entry, journal.entry(tenant, voucher.local_id()));
  if (!entry || entry->state != delivery_journal::State::delivered || !entry->fingerprint ||
      *entry->fingerprint == content_fingerprint(voucher)) {
    return std::nullopt;
  }
  return Collision{fmt::format("{}{}", entry->voucher_series.value_or(""),
                               entry->voucher_number.value_or(0)),
                   entry->sie_path.value_or("")};
}

std::string collision_text(std::string_view local_id, const Collision& collision) {
  return fmt::format(
      "{} är redan levererat som {} från {}, men den här filen har ett annat innehåll: datum, "
      "rader eller text skiljer sig.\nTvå olika Z-rapporter har samma nummer (två kassor, eller "
      "en kassa som har börjat om) - ingenting skickades.",
      text::escape_controls(local_id), text::escape_controls(collision.delivered_as),
      collision.sie_path.empty() ? std::string("(okänd fil)")
                                 : text::escape_controls(collision.sie_path));
}

namespace {

// The outcome when the journal already holds the voucher (delivered, or an open claim); a
// delivered voucher of other content is an error, never "already delivered".
std::expected<DeliveryOutcome, std::string> settled_outcome(
    delivery_journal::DeliveryJournal& journal, std::string_view tenant,
    const sie::Voucher& voucher, const delivery_journal::Status& status) {
  if (const auto* delivered = std::get_if<delivery_journal::status::Delivered>(&status)) {
    TRY_ASSIGN(const auto collision, find_collision(journal, tenant, voucher));
    if (collision) {
      return std::unexpected(collision_text(voucher.local_id(), *collision));
    }
    return outcome::AlreadyDelivered{delivered->voucher_series, delivered->voucher_number};
  }
  return outcome::Unclear{};
}

}  // namespace

std::expected<DeliveryOutcome, std::string> deliver(client::Client& client,
                                                    delivery_journal::DeliveryJournal& journal,
                                                    const sie::Voucher& voucher,
                                                    const std::filesystem::path& sie_path) {
  const std::string& tenant = client.tenant();
  const std::string local_id = voucher.local_id();

  TRY_ASSIGN(const delivery_journal::Status status, journal.status(tenant, local_id));
  if (std::holds_alternative<delivery_journal::status::Delivered>(status) ||
      std::holds_alternative<delivery_journal::status::Claimed>(status)) {
    return settled_outcome(journal, tenant, voucher, status);
  }

  if (const std::int64_t imbalance = voucher.imbalance_minor(); imbalance != 0) {
    return std::unexpected(fmt::format(
        "verifikatet balanserar inte - differens {} kr. Filen kan vara skadad.",
        text::kronor(imbalance)));
  }

  // Everything that may wait (the year, a renewal under the token store's lock) comes before the
  // claim, so that the post follows the claim at once.
  auto year = financial_year_for(client, voucher.date);
  if (!year) {
    return std::unexpected(year.error().text());
  }
  if (auto fresh = client.ensure_fresh(); !fresh) {
    return std::unexpected(fresh.error().text() + std::string(not_sent_note));
  }

  const timestamp::Instant claimed_at = client.now();
  TRY_ASSIGN(const auto claim,
             journal.claim(tenant, local_id, sie_path, content_fingerprint(voucher)));
  if (!claim) {
    // Another run claimed or delivered it since the status was read.
    TRY_ASSIGN(const delivery_journal::Status now, journal.status(tenant, local_id));
    return settled_outcome(journal, tenant, voucher, now);
  }

  // An older claim may already have been settled by the operator, who trusts a claim only while
  // a post could still be under way: a post that cannot start in time is not started.
  const client::StartBy start_by{
      claimed_at + post_start_limit,
      fmt::format("{} skickades inte: mer än {} sekunder gick mellan anspråket i journalen och "
                  "sändningen",
                  text::escape_controls(local_id), post_start_limit.count())};
  auto posted = client.post<VoucherResponse>(
      fmt::format("/3/vouchers?financialyear={}", year->id), voucher_document(voucher), start_by);
  if (posted) {
    const CreatedVoucher& created = posted->voucher;
    const std::string name = text::escape_controls(
        fmt::format("{}{}", created.voucher_series, created.voucher_number));
    auto confirmed = journal.confirm(tenant, local_id, *claim, created.voucher_series,
                                     created.voucher_number, year->id);
    if (!confirmed) {
      return std::unexpected(fmt::format(
          "{}\n\nVerifikatet skapades i Kalvero som {}, men journalen kunde inte anteckna det. "
          "När felet är åtgärdat, anteckna det med:\n  {}",
          confirmed.error(), name,
          command_line::settle(
              tenant, files::display(sie_path),
              std::vector<std::string>{"--found", fmt::format("{}{}", created.voucher_series,
                                                              created.voucher_number)})));
    }
    if (!*confirmed) {
      return std::unexpected(fmt::format(
          "verifikatet skapades i Kalvero som {}, men journalraden för {} ändrades av en annan "
          "körning medan den här väntade på svar - journalen ändrades inte. Kalvero kan nu ha "
          "den här Z-rapporten två gånger: kontrollera {} och verifikatet som journalen visar "
          "för {} ({}).",
          name, text::escape_controls(local_id), name, text::escape_controls(local_id),
          command_line::trace(tenant, local_id)));
    }
    return outcome::Created{created.voucher_series, created.voucher_number, year->id};
  }

  const ApiError& error = posted.error();
  // Only an answer below 500 is a refusal. A server error may come from a gateway that passed
  // the voucher on, or after the voucher was stored: the outcome is unknown.
  if (const auto* http = std::get_if<client::api_error::Http>(&error.kind);
      http != nullptr && http->status < 500) {
    const std::string reason = error.text();
    TRY(journal.refuse(tenant, local_id, *claim, reason));
    return std::unexpected(reason);
  }
  // Failed before the request could reach the service (tokens could not be renewed, the claim
  // was too old to start the post, the request could not be built, its fresh connection or TLS
  // handshake failed): the outcome is known, nothing was created, and the voucher may be claimed
  // again. A claim that is no longer this run's is left as it is.
  if (!error.request_may_have_reached_service()) {
    const std::string reason = error.text();
    TRY(journal.refuse(tenant, local_id, *claim, reason));
    return std::unexpected(reason + std::string(not_sent_note));
  }
  return outcome::Unclear{error};
}

std::string unclear_text(std::string_view local_id, const outcome::Unclear& unclear) {
  if (unclear.post_failure) {
    return unclear.post_failure->text() + std::string(unknown_outcome_note);
  }
  return fmt::format(
      "ett tidigare försök med {} avbröts mitt i, och utfallet är okänt.\nKontrollera i Kalvero "
      "om verifikatet finns. Det går inte att ta bort,\nså det får inte skickas igen på måfå.",
      text::escape_controls(local_id));
}

bool AttachFailure::voucher_refused() const {
  const auto* http = std::get_if<client::api_error::Http>(&error.kind);
  return at_connection && http != nullptr && http->status >= 400 && http->status < 500 &&
         http->status != 401 && http->status != 403;
}

bool AttachFailure::connection_unclear() const {
  // As for the voucher: only an answer below 500 is a refusal, and a failure before the request
  // could leave (its connection or TLS handshake, a renewal that failed) sent nothing.
  const auto* http = std::get_if<client::api_error::Http>(&error.kind);
  return at_connection && error.request_may_have_reached_service() &&
         !(http != nullptr && http->status < 500);
}

namespace {

std::expected<void, ApiError> upload_and_connect(client::Client& client,
                                                 const std::filesystem::path& pdf_path,
                                                 std::string_view voucher_series,
                                                 std::int64_t voucher_number,
                                                 std::int64_t financial_year,
                                                 const BeforeConnection& before_connection,
                                                 bool& at_connection) {
  // The file is streamed while it is uploaded, never held whole: a PDF may be larger than the
  // memory there is.
  auto file = files::InputFile::open(pdf_path);
  if (!file) {
    return std::unexpected(ApiError::other(files::path_error(pdf_path, file.error().text)));
  }
  const auto unreadable = [&](const files::SystemError& error) {
    return files::path_error(pdf_path, error.text);
  };
  // Only PDF files reach the customer's inbox: a ".pdf" name (or a link) can stand for anything.
  // The first bytes are kept and sent as the content's start.
  std::string start(pdf_magic.size(), '\0');
  std::size_t start_size = 0;
  while (start_size < start.size()) {
    auto n = file->read_some(std::span(start).subspan(start_size));
    if (!n) {
      return std::unexpected(ApiError::other(unreadable(n.error())));
    }
    if (*n == 0) {
      break;
    }
    start_size += *n;
  }
  start.resize(start_size);
  if (!start.starts_with(pdf_magic)) {
    return std::unexpected(ApiError::other(fmt::format(
        "{}: filen börjar inte med %PDF- och är ingen PDF-fil",
        files::shown(pdf_path))));
  }
  std::size_t start_given = 0;
  http::Content content{
      file->size(), [&](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
        if (start_given < start.size()) {
          const std::size_t n = std::min(buffer.size(), start.size() - start_given);
          std::copy_n(start.data() + start_given, n, buffer.data());
          start_given += n;
          return n;
        }
        auto n = file->read_some(buffer);
        if (!n) {
          return std::unexpected(unreadable(n.error()));
        }
        return *n;
      }};
  // An upload only adds a file to the company's inbox; nothing ties it to a voucher yet. An
  // upload whose outcome is unknown is a failure like any other: the next attempt uploads the
  // file anew, and at worst an unused copy waits in the inbox. A second connection, on the
  // other hand, shows the file twice on a voucher that can never be changed: only the
  // connection below must never be sent again on a guess.
  TRY_ASSIGN(const InboxResponse inbox,
             client.post_file<InboxResponse>("/3/inbox", upload_name(pdf_path),
                                             std::move(content), "application/pdf"));

  if (before_connection) {
    if (auto ready = before_connection(); !ready) {
      return std::unexpected(ApiError::other(std::move(ready).error()));
    }
  }
  at_connection = true;
  nlohmann::ordered_json connection = nlohmann::ordered_json::object();
  connection["FileId"] = inbox.file.id;
  connection["VoucherSeries"] = std::string(voucher_series);
  connection["VoucherNumber"] = voucher_number;
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["VoucherFileConnection"] = std::move(connection);

  TRY(client.post<client::AnyJson>(
      fmt::format("/3/voucherfileconnections?financialyear={}", financial_year), body));
  return {};
}

}  // namespace

std::expected<void, AttachFailure> attach_pdf(client::Client& client,
                                              const std::filesystem::path& pdf_path,
                                              std::string_view voucher_series,
                                              std::int64_t voucher_number,
                                              std::int64_t financial_year,
                                              const BeforeConnection& before_connection) {
  bool at_connection = false;
  auto attached = upload_and_connect(client, pdf_path, voucher_series, voucher_number,
                                     financial_year, before_connection, at_connection);
  if (!attached) {
    return std::unexpected(AttachFailure{std::move(attached).error(), at_connection});
  }
  return {};
}

}  // namespace kalvero::deliver
