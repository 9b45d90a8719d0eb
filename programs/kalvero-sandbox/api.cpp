// The REST API under /3/: financial years, vouchers, the inbox and file connections, each for
// the company of the bearer token and only with the scope it needs.
#include "answers.h"
#include "codec.h"
#include "files.h"
#include "service.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <string>

namespace kalvero::sandbox {

namespace {

using httplib::Request;
using httplib::Response;
using nlohmann::ordered_json;

// Compares whole words, so a scope that merely begins with the wanted one does not match. In
// "bookkeeping inbox" the first word ends at 11 and the next starts at 12; the last word ends at
// the text's size, 17, which puts start at 18 and ends the loop.
bool has_scope(std::string_view scopes, std::string_view wanted) {
  std::size_t start = 0;
  while (start <= scopes.size()) {
    auto end = scopes.find(' ', start);
    if (end == std::string_view::npos) {
      end = scopes.size();
    }
    if (scopes.substr(start, end - start) == wanted) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// The result points into company.years, so it is valid only while that list is unchanged; the
// handlers use it under the store lock.
const Year* find_year(const Company& company, std::int64_t id) {
  for (const auto& year : company.years) {
    if (year.id == id) {
      return &year;
    }
  }
  return nullptr;
}

// Amount in kronor as sent, in öre after rounding to whole öre.
std::optional<std::int64_t> to_ore(const ordered_json& amount) {
  if (!amount.is_number()) {
    return std::nullopt;
  }
  const double value = amount.get<double>();
  // The limit keeps the amount times 100 within 1e15, which fits in 64 bits and is still below the
  // point where a double stops holding every whole number.
  if (!std::isfinite(value) || std::fabs(value) > 1e13) {
    return std::nullopt;
  }
  // Rounding matters because 0.29 times 100 is slightly less than 29 as a double; cutting off the
  // decimals would give 28 öre.
  return std::llround(value * 100.0);
}

// Expects an integer, which post_voucher has checked. The JSON library keeps non-negative and
// negative integers as different types; reading a huge unsigned value as signed could wrap it, so
// each is read as its own type before the range test.
bool account_in_range(const ordered_json& account) {
  if (account.is_number_unsigned()) {
    const auto number = account.get<std::uint64_t>();
    return number >= 1000 && number <= 8999;
  }
  const auto number = account.get<std::int64_t>();
  return number >= 1000 && number <= 8999;
}

// The handlers follow one pattern: lock the store, authorize, validate, and only then change the
// state. The lock is held for the whole handler, so what a check found still holds when the change
// is made. The class keeps only a reference to the service, which must outlive it.
class Api {
 public:
  explicit Api(Service& service) : service_(service) {}

  void financial_years(const Request& req, Response& res);
  void post_voucher(const Request& req, Response& res);
  void post_inbox(const Request& req, Response& res);
  void post_connection(const Request& req, Response& res);

 private:
  // The company of the request's bearer token when the token is live and holds the scope;
  // otherwise nothing, with the 401 or 403 answer set.
  std::optional<std::int64_t> authorize(State& state, const Request& req, Response& res,
                                        std::string_view scope);

  struct YearOfCaller {
    std::int64_t company = 0;
    const Year* year = nullptr;
  };
  // authorize(), and then the company's year named by the financialyear parameter; nothing,
  // with the answer set, when either is missing.
  std::optional<YearOfCaller> authorize_for_year(State& state, const Request& req,
                                                 Response& res, std::string_view scope);

  Service& service_;
};

// Tokens are looked up by the SHA-256 of their text, so the presented token is hashed first. A
// missing header, another scheme, and an unknown, revoked or expired token all get the same 401; a
// live token without the scope gets 403. A token counts as expired from the very millisecond in
// expires_ms.
std::optional<std::int64_t> Api::authorize(State& state, const Request& req, Response& res,
                                           std::string_view scope) {
  const std::string authorization = req.get_header_value("Authorization");
  const TokenPair* pair = nullptr;
  if (authorization.starts_with("Bearer ")) {
    pair = state.token_by_access(sha256_hex(authorization.substr(7)));
  }
  if (pair == nullptr || pair->revoked || pair->expires_ms <= now_ms()) {
    res.set_header("WWW-Authenticate", "Bearer");
    set_api_error(res, 401, "Ogiltig eller utgången token", code_bad_token);
    return std::nullopt;
  }
  if (!has_scope(pair->scope, scope)) {
    set_api_error(res, 403, fmt::format("Saknar behörighet (scope {})", scope), code_missing_scope);
    return std::nullopt;
  }
  return pair->company;
}

// Authorization comes first, so a caller with a bad token gets 401 and learns nothing about years.
// After that, a missing parameter, one that is no number and the id of another company's year all
// end in the same 400, because the search covers only the years of the token's company.
std::optional<Api::YearOfCaller> Api::authorize_for_year(State& state, const Request& req,
                                                         Response& res, std::string_view scope) {
  const auto company_id = authorize(state, req, res, scope);
  if (!company_id) {
    return std::nullopt;
  }
  const Company* company = state.company_by_id(*company_id);
  const auto year_id = parse_int(req.get_param_value("financialyear"));
  const Year* year = (company != nullptr && year_id) ? find_year(*company, *year_id) : nullptr;
  if (year == nullptr) {
    set_api_error(res, 400, "Räkenskapsåret finns inte", code_unknown_year);
    return std::nullopt;
  }
  // The year is a pointer into the locked state, so the caller must keep its lock for as long as
  // it uses the result.
  return YearOfCaller{*company_id, year};
}

void Api::financial_years(const Request& req, Response& res) {
  auto state = service_.store.lock();
  const auto company_id = authorize(*state, req, res, "bookkeeping");
  if (!company_id) {
    return;
  }
  ordered_json years = ordered_json::array();
  // A token whose company is not in the state still gets 200, with an empty list.
  if (const Company* company = state->company_by_id(*company_id)) {
    for (const auto& y : company->years) {
      years.push_back({{"Id", y.id},
                       {"FromDate", y.from_date},
                       {"ToDate", y.to_date},
                       {"AccountChartType", y.chart},
                       {"@url", fmt::format("{}/3/financialyears/{}", service_.base_url, y.id)}});
    }
  }
  set_json(res, 200, {{"FinancialYears", years}});
}

// Checks run from shape to meaning: the JSON structure, then the date, the accounts and the
// balance. The first failure decides the answer, so a voucher that is both outside the year and
// unbalanced reports code_outside_year. Nothing is stored and no number is taken until every check
// has passed.
void Api::post_voucher(const Request& req, Response& res) {
  auto state = service_.store.lock();
  const auto caller = authorize_for_year(*state, req, res, "bookkeeping");
  if (!caller) {
    return;
  }
  const std::int64_t company_id = caller->company;
  const Year* year = caller->year;
  const auto malformed = [&](std::string_view what) {
    set_api_error(res, 400, fmt::format("Ogiltigt verifikat: {}", what), code_malformed);
  };
  const auto body = parse_json_body(req);
  // The order of these tests matters: operator[] on a constant JSON object requires that the key
  // exists, so contains() has to come before it.
  if (!body || !body->is_object() || !body->contains("Voucher") ||
      !(*body)["Voucher"].is_object()) {
    malformed("objektet Voucher saknas");
    return;
  }
  const ordered_json& voucher = (*body)["Voucher"];
  // Gives nothing both for an absent member and for one that is not text; a caller that must tell
  // the two apart has to ask contains() first.
  const auto text_member = [&](const char* name) -> std::optional<std::string> {
    const auto it = voucher.find(name);
    if (it == voucher.end() || !it->is_string()) {
      return std::nullopt;
    }
    return it->get<std::string>();
  };
  const auto series = text_member("VoucherSeries");
  if (!series || series->empty()) {
    malformed("VoucherSeries saknas");
    return;
  }
  const auto date = text_member("TransactionDate");
  if (!date || !is_iso_date(*date)) {
    malformed("TransactionDate ska vara ett datum ÅÅÅÅ-MM-DD");
    return;
  }
  std::string description;
  // Description may be left out and is then stored as an empty text, but one that is present and
  // not text is refused.
  if (voucher.contains("Description")) {
    const auto text = text_member("Description");
    if (!text) {
      malformed("Description ska vara text");
      return;
    }
    description = *text;
  }
  const auto rows_it = voucher.find("VoucherRows");
  if (rows_it == voucher.end() || !rows_it->is_array() || rows_it->empty()) {
    malformed("VoucherRows saknas eller är tom");
    return;
  }
  // Shape of every row first; the business rules below assume it.
  for (const auto& row : *rows_it) {
    if (!row.is_object() || !row.contains("Account") || !row["Account"].is_number_integer() ||
        (!row.contains("Debit") && !row.contains("Credit"))) {
      malformed("varje rad ska ha Account och Debit eller Credit");
      return;
    }
    // Every amount present has to convert here, because the summing loop further down dereferences
    // the result of to_ore() without testing it.
    for (const char* side : {"Debit", "Credit"}) {
      if (row.contains(side) && !to_ore(row[side])) {
        malformed(fmt::format("{} ska vara ett belopp", side));
        return;
      }
    }
  }
  // Dates in the form YYYY-MM-DD sort as text in calendar order, so plain string comparison is
  // enough as long as the year's own dates have that form. The first and last day both belong to
  // the year.
  if (*date < year->from_date || *date > year->to_date) {
    set_api_error(res, 400, "Datumet ligger utanför räkenskapsåret", code_outside_year);
    return;
  }
  for (const auto& row : *rows_it) {
    if (!account_in_range(row["Account"])) {
      set_api_error(res, 400, "Kontot finns inte", code_unknown_account);
      return;
    }
  }
  // The sums are whole öre, so the balance test is exact. A debit of 100.10 becomes 10010, and two
  // credits of 50.05 become 5005 each, which leaves no difference.
  std::int64_t debit = 0;
  std::int64_t credit = 0;
  nlohmann::json stored_rows = nlohmann::json::array();
  for (const auto& row : *rows_it) {
    const std::int64_t d = row.contains("Debit") ? *to_ore(row["Debit"]) : 0;
    const std::int64_t c = row.contains("Credit") ? *to_ore(row["Credit"]) : 0;
    debit += d;
    credit += c;
    // The stored row keeps the members the client sent and gains amount_ore, positive for debit
    // and negative for credit; a member of that name in the request is overwritten. The answer
    // repeats the rows as sent, without the addition.
    nlohmann::json stored = row;
    stored["amount_ore"] = d - c;
    stored_rows.push_back(std::move(stored));
  }
  if (debit != credit) {
    set_api_error(res, 400, "Verifikatet balanserar inte", code_unbalanced);
    return;
  }
  // The number is taken and the voucher added under the same lock, so two simultaneous requests
  // cannot both be given one number in a series.
  const std::int64_t number = state->next_voucher_number(company_id, year->id, *series);
  state->vouchers.push_back(StoredVoucher{company_id, year->id, *series, number, *date,
                                          description, stored_rows, now_ms()});
  set_json(res, 201,
           {{"Voucher",
             {{"VoucherSeries", *series},
              {"VoucherNumber", number},
              {"Year", year->id},
              {"TransactionDate", *date},
              {"Description", description},
              {"VoucherRows", *rows_it},
              {"@url", fmt::format("{}/3/vouchers/{}/{}?financialyear={}", service_.base_url,
                                   form_encode(*series), number, year->id)}}}});
}

void Api::post_inbox(const Request& req, Response& res) {
  auto state = service_.store.lock();
  const auto company_id = authorize(*state, req, res, "inbox");
  if (!company_id) {
    return;
  }
  // The server library reads the parts (see the error handler for a body it cannot read); the
  // backslash escapes of the quoted file name are undone here.
  const auto part = req.files.find("file");
  // A part without a file name is treated like a missing part, since the name is stored and
  // returned.
  if (part == req.files.end() || part->second.filename.empty()) {
    set_api_error(res, 400, "Filen saknas (delen \"file\" med filnamn)", code_no_file_part);
    return;
  }
  const std::string& content = part->second.content;
  // The generated id also names the file on disk, so the client's file name never becomes part of
  // a path and two uploads with the same name stay apart.
  const std::string id = random_uuid();
  // The content is kept only in a state folder; in memory the service keeps its size and hash.
  if (const auto& folder = service_.store.folder()) {
    const auto dir = *folder / "files";
    std::error_code ec;
    // A folder that already exists is not an error here, so this can run on every upload.
    std::filesystem::create_directories(dir, ec);
    // Mode 0666 before the umask, as any file the service's user creates.
    if (ec || !write_file(dir / id, content, 0666)) {
      set_api_error(res, 500, "Tjänsten kunde inte spara filen", code_internal);
      return;
    }
  }
  const auto size = static_cast<std::int64_t>(content.size());
  // A file name that is not UTF-8 cannot stand in JSON; it is kept with replacement characters.
  const std::string name =
      ordered_json::parse(dump(ordered_json(unescape_quoted(part->second.filename))), nullptr, false)
          .get<std::string>();
  // The record is added after the content has been written; a failed write returns earlier and
  // leaves no entry for a file that cannot be found in the folder.
  state->files.push_back(
      StoredFile{id, *company_id, name, size, sha256_hex(content), now_ms()});
  set_json(res, 201,
           {{"File",
             {{"Id", id},
              {"Name", name},
              {"Size", size},
              {"@url", fmt::format("{}/3/inbox/{}", service_.base_url, id)}}}});
}

// Connects an uploaded file to a stored voucher of the chosen year. A file can be connected once,
// but a voucher can have several files, because only the file is checked for an earlier
// connection.
void Api::post_connection(const Request& req, Response& res) {
  auto state = service_.store.lock();
  const auto caller = authorize_for_year(*state, req, res, "connectfile");
  if (!caller) {
    return;
  }
  const std::int64_t company_id = caller->company;
  const Year* year = caller->year;
  const auto body = parse_json_body(req);
  // Stays null unless the outer object has the right shape, so the single test below covers a body
  // that is not JSON as well as a missing member. It points into body, which must stay alive while
  // it is used.
  const ordered_json* connection = nullptr;
  if (body && body->is_object() && body->contains("VoucherFileConnection") &&
      (*body)["VoucherFileConnection"].is_object()) {
    connection = &(*body)["VoucherFileConnection"];
  }
  if (connection == nullptr || !connection->contains("FileId") ||
      !(*connection)["FileId"].is_string() || !connection->contains("VoucherSeries") ||
      !(*connection)["VoucherSeries"].is_string() || !connection->contains("VoucherNumber") ||
      !(*connection)["VoucherNumber"].is_number_integer()) {
    set_api_error(res, 400,
                  "Ogiltig koppling: VoucherFileConnection ska ha FileId, VoucherSeries och "
                  "VoucherNumber",
                  code_malformed);
    return;
  }
  const auto file_id = (*connection)["FileId"].get<std::string>();
  const auto series = (*connection)["VoucherSeries"].get<std::string>();
  const auto number = (*connection)["VoucherNumber"].get<std::int64_t>();
  // The search is limited to the token's company, so another company's file gets the same answer
  // as one that does not exist.
  if (state->file_by_id(company_id, file_id) == nullptr) {
    set_api_error(res, 400, "Filen finns inte", code_unknown_file);
    return;
  }
  if (state->voucher(company_id, year->id, series, number) == nullptr) {
    set_api_error(res, 400, "Verifikatet finns inte", code_unknown_voucher);
    return;
  }
  // This test and the push_back below share one lock, so two requests cannot both connect the same
  // file.
  if (state->file_connected(company_id, file_id)) {
    set_api_error(res, 400, "Filen är redan kopplad till ett verifikat", code_file_connected);
    return;
  }
  state->connections.push_back(FileConnection{company_id, year->id, file_id, series, number});
  set_json(res, 200,
           {{"VoucherFileConnection",
             {{"FileId", file_id},
              {"VoucherSeries", series},
              {"VoucherNumber", number},
              {"VoucherYear", year->id}}}});
}

}  // namespace

// Each handler holds a shared pointer to one Api object, which keeps it alive after this function
// returns. The service is captured by reference inside it and has to outlive the server.
void install_api_routes(httplib::Server& server, Service& service) {
  const auto routes = std::make_shared<Api>(service);
  server.Get("/3/financialyears",
             service.with_faults([routes](const Request& req, Response& res) {
               routes->financial_years(req, res);
             }));
  server.Post("/3/vouchers", service.with_faults([routes](const Request& req, Response& res) {
    routes->post_voucher(req, res);
  }));
  server.Post("/3/inbox", service.with_faults([routes](const Request& req, Response& res) {
    routes->post_inbox(req, res);
  }));
  server.Post("/3/voucherfileconnections",
              service.with_faults([routes](const Request& req, Response& res) {
                routes->post_connection(req, res);
              }));
}

}  // namespace kalvero::sandbox
