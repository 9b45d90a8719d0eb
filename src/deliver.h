// Delivering one voucher exactly once: journal status, balance, financial year, claim, post,
// and the journal's record of the answer; the voucher document the service gets. Also attaching
// a PDF to a created voucher.
#pragma once

#include "client.h"
#include "delivery_journal.h"
#include "json_record.h"
#include "sie.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kalvero::deliver {

struct FinancialYear {
  std::int64_t id = 0;
  std::string from_date;
  std::string to_date;
  static std::expected<FinancialYear, std::string> decode(const json_record::Value& value);
};

struct FinancialYearsResponse {
  std::vector<FinancialYear> financial_years;
  static std::expected<FinancialYearsResponse, std::string> decode(const json_record::Value& value);
};

struct CreatedVoucher {
  std::string voucher_series;
  std::int64_t voucher_number = 0;
  static std::expected<CreatedVoucher, std::string> decode(const json_record::Value& value);
};

struct VoucherResponse {
  CreatedVoucher voucher;
  static std::expected<VoucherResponse, std::string> decode(const json_record::Value& value);
};

struct InboxFile {
  std::string id;
  static std::expected<InboxFile, std::string> decode(const json_record::Value& value);
};

struct InboxResponse {
  InboxFile file;
  static std::expected<InboxResponse, std::string> decode(const json_record::Value& value);
};

namespace outcome {
struct Created {
  std::string voucher_series;
  std::int64_t voucher_number = 0;
  std::int64_t financial_year = 0;
};
struct AlreadyDelivered {
  std::string voucher_series;
  std::int64_t voucher_number = 0;
};
// Nobody knows whether the service holds the voucher; its claim stays open, so that no run sends
// it again on its own. Either an earlier run's claim was never settled, or this run's post
// failed in a way that may have reached the service.
struct Unclear {
  // This run's failed post; nothing when the open claim is an earlier run's.
  std::optional<client::ApiError> post_failure;
};
}  // namespace outcome

using DeliveryOutcome = std::variant<outcome::Created, outcome::AlreadyDelivered, outcome::Unclear>;

// How long after its claim a run may still start the voucher post; later, it sends nothing.
inline constexpr std::chrono::seconds post_start_limit{30};
// How old an open claim must be before the operator may settle it. A run may still be waiting
// for the post's answer until the start limit and the request's time limit have passed, and
// the service may still be working on a post it holds past our time limit (a queue, a slow
// database) and book it later: the guard leaves it ten minutes.
inline constexpr std::chrono::minutes settle_guard{10};
static_assert(post_start_limit + http::request_time_limit + std::chrono::minutes(5) <= settle_guard,
              "settle must not trust a claim while its post can still be booked");

// The document that creates the voucher in the service (member order as the service expects;
// write it with json_text::write).
nlohmann::ordered_json voucher_document(const sie::Voucher& voucher);

// The SHA-256 (lower-case hex) of the voucher document that the service gets for this voucher:
// the same for a re-export of the same report, different when date, rows or text differ.
std::string content_fingerprint(const sie::Voucher& voucher);

// A delivered voucher whose local id this voucher shares, while its content differs.
struct Collision {
  std::string delivered_as;  // the service's series and number written together, such as A1
  std::string sie_path;      // where the delivered one came from ("" when unknown)
};

// The delivered voucher that this one collides with, if any. Rows without a fingerprint (older
// journals, imports) never collide.
std::expected<std::optional<Collision>, std::string> find_collision(
    delivery_journal::DeliveryJournal& journal, std::string_view tenant,
    const sie::Voucher& voucher);

// The error text of `send` for a collision: what was delivered, from where, and that nothing
// was sent.
std::string collision_text(std::string_view local_id, const Collision& collision);

// The first financial year (in the service's order) whose FromDate..ToDate covers the date.
std::expected<FinancialYear, client::ApiError> financial_year_for(client::Client& client,
                                                                  std::string_view date);

// What the operator is told about an unclear outcome for the voucher `local_id`: what happened,
// and that the service must be looked at before the voucher is sent again.
std::string unclear_text(std::string_view local_id, const outcome::Unclear& unclear);

// Delivers the voucher at most once. An outcome that nobody knows is `Unclear`, not an error;
// the error text is ready to show.
std::expected<DeliveryOutcome, std::string> deliver(client::Client& client,
                                                    delivery_journal::DeliveryJournal& journal,
                                                    const sie::Voucher& voucher,
                                                    const std::filesystem::path& sie_path);

// Why a file was not attached, and whether it failed at the connection to the voucher itself
// (the upload went through, and the connection was sent or about to be): a refusal there may
// mean that no such voucher exists.
struct AttachFailure {
  client::ApiError error;
  bool at_connection = false;

  // The service refused to connect the file to the voucher with an answer that is no lack of
  // rights (401, 403): the voucher named is not one it holds.
  bool voucher_refused() const;
  // Nobody knows whether the file is connected to the voucher: the connection may have reached
  // the service, and no answer below 500 showed that it was not made (a server error, no
  // answer in time, a connection that broke after the request left, an answer that could not
  // be read). Sending it again may connect the file twice.
  bool connection_unclear() const;
};

// Asked after the upload, right before the connection is sent; an error stops the attachment
// there, and the connection is not sent (a failure before the connection, with that text).
using BeforeConnection = std::function<std::expected<void, std::string>()>;

// Uploads the file to the inbox and connects it to the voucher.
std::expected<void, AttachFailure> attach_pdf(client::Client& client,
                                              const std::filesystem::path& pdf_path,
                                              std::string_view voucher_series,
                                              std::int64_t voucher_number,
                                              std::int64_t financial_year,
                                              const BeforeConnection& before_connection = {});

}  // namespace kalvero::deliver
