// Delivering a voucher under the journal's protection, choosing the financial year, decoding the
// service's answers and attaching files, against an in-process stand-in of the service.
#include "deliver.h"

#include "delivery_journal.h"
#include "fake_service.h"
#include "files.h"
#include "json_record.h"
#include "json_text.h"
#include "testing.h"

#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>

namespace kalvero {
namespace {

using client::Client;
using client::ClientOptions;
using delivery_journal::DeliveryJournal;
using testing::Answer;
using testing::FakeService;
using testing::SeenRequest;
using testing::TempDir;
namespace status = delivery_journal::status;
namespace outcome = deliver::outcome;

// ---------------------------------------------------------------------------------------------
// The service's voucher document

TEST(VoucherDocument, ExactText) {
  // Amounts are whole hundredths, so 10000 is written as 100.0 and -10000 as a credit of 100.0.
  // The number "3" appears nowhere in the document, while the empty description is still sent as
  // an empty string.
  const sie::Voucher voucher{"Z", "3", "20240131", "", {{1910, 10000}, {3010, -10000}}};
  EXPECT_EQ(json_text::write(deliver::voucher_document(voucher)),
            R"({"Voucher":{"VoucherSeries":"Z","TransactionDate":"2024-01-31","Description":"",)"
            R"("VoucherRows":[{"Account":1910,"Debit":100.0},{"Account":3010,"Credit":100.0}]}})");
  // The same document in the other layout: two spaces per level, and members in the same order as
  // in the compact form. Only white space may differ between the two.
  EXPECT_EQ(json_text::write(deliver::voucher_document(voucher), json_text::Layout::pretty),
            "{\n"
            "  \"Voucher\": {\n"
            "    \"VoucherSeries\": \"Z\",\n"
            "    \"TransactionDate\": \"2024-01-31\",\n"
            "    \"Description\": \"\",\n"
            "    \"VoucherRows\": [\n"
            "      {\n"
            "        \"Account\": 1910,\n"
            "        \"Debit\": 100.0\n"
            "      },\n"
            "      {\n"
            "        \"Account\": 3010,\n"
            "        \"Credit\": 100.0\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
}

// The member name carries the sign and the value is the magnitude: -5 on 3001 becomes
// "Credit":0.05. Zero counts as a debit. Amounts keep at least one decimal and drop a trailing
// zero after that, so 1250 gives 12.5 and 1200 gives 12.0. The account number goes through
// unchanged, even when it is negative or zero.
TEST(VoucherDocument, RowsCarryTheSignInTheMemberName) {
  struct Case {
    std::int64_t account;
    std::int64_t amount;
    std::string expected;
  };
  const Case cases[] = {
      {1910, 1200, R"({"Account":1910,"Debit":12.0})"},
      {1910, 0, R"({"Account":1910,"Debit":0.0})"},
      {1910, 1250, R"({"Account":1910,"Debit":12.5})"},
      {1910, 5, R"({"Account":1910,"Debit":0.05})"},
      {1910, 1, R"({"Account":1910,"Debit":0.01})"},
      {1910, 123450, R"({"Account":1910,"Debit":1234.5})"},
      {1910, 99999, R"({"Account":1910,"Debit":999.99})"},
      {1910, 123456789012345, R"({"Account":1910,"Debit":1234567890123.45})"},
      {3001, -5, R"({"Account":3001,"Credit":0.05})"},
      {3001, -123450, R"({"Account":3001,"Credit":1234.5})"},
      {3001, -1, R"({"Account":3001,"Credit":0.01})"},
      {-1910, -10000, R"({"Account":-1910,"Credit":100.0})"},
      {0, 700, R"({"Account":0,"Debit":7.0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const sie::Voucher voucher{"Z", "1", "20250101", "", {{c.account, c.amount}}};
    const auto document = deliver::voucher_document(voucher);
    // Only the single row is compared, so a failure points at the row's own text and not at the
    // document around it.
    EXPECT_EQ(json_text::write(document["Voucher"]["VoucherRows"][0]), c.expected);
  }
}

// The smallest 64-bit integer has no positive counterpart in the same type, so negating it before
// the division would overflow. The row must still come out as a credit with a positive value.
TEST(VoucherDocument, ExtremeAmountsKeepAPositiveMagnitude) {
  const sie::Voucher voucher{"Z", "1", "20250101", "", {{1, std::numeric_limits<std::int64_t>::min()}, {2, std::numeric_limits<std::int64_t>::max()}}};
  const auto rows = deliver::voucher_document(voucher)["Voucher"]["VoucherRows"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].contains("Debit"));
  // Doubles of this size lie 16 apart, so the expected values ending in .08 and .07 are the same
  // double. These checks therefore settle the side and the magnitude, not the last hundredth.
  EXPECT_EQ(rows[0]["Credit"].get<double>(), 92233720368547758.08);
  EXPECT_GT(rows[0]["Credit"].get<double>(), 0.0);
  EXPECT_FALSE(rows[1].contains("Credit"));
  EXPECT_EQ(rows[1]["Debit"].get<double>(), 92233720368547758.07);
}

// The rewriting looks at form alone: eight bytes, each from 0 to 9, get dashes after the fourth
// and the sixth. Everything else is passed on as it came. The last case is eight bytes long but
// made of four two-byte digits, so a check of the length alone would cut it up.
TEST(VoucherDocument, DateIsRewrittenOnlyWhenEightAsciiDigits) {
  struct Case {
    std::string date;
    std::string expected;
  };
  const Case cases[] = {
      {"20240131", "2024-01-31"},
      {"20241300", "2024-13-00"},  // not checked further
      {"2024-01-31", "2024-01-31"},
      {"2024013", "2024013"},
      {"202401311", "202401311"},
      {"2024O131", "2024O131"},
      {"", ""},
      {"2024 131", "2024 131"},
      {"\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4", "\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4"},  // 4 non-ASCII digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    const sie::Voucher voucher{"Z", "1", c.date, "", {{1910, 0}}};
    EXPECT_EQ(deliver::voucher_document(voucher)["Voucher"]["TransactionDate"], c.expected);
  }
}

// The voucher comes from the parser here, so the bytes 8E, 86, 84 and 94 must have become Ä, å, ä
// and ö in UTF-8 before they reach the document. The single backslash in the description is
// doubled by the JSON writer, and the number 4711 is left out.
TEST(VoucherDocument, TextsPassThroughAndTheNumberIsNotSent) {
  ASSERT_OK_AND_ASSIGN(
      const auto voucher,
      sie::parse("#VER \x8E" "S 4711 20250314 \"Z-rapport \x86\x84\x94 \\ kassa\"\n"
                 "#TRANS 1910 {} 1.00\n"));
  EXPECT_EQ(json_text::write(deliver::voucher_document(voucher)),
            R"({"Voucher":{"VoucherSeries":"ÄS","TransactionDate":"2025-03-14",)"
            R"("Description":"Z-rapport åäö \\ kassa","VoucherRows":[{"Account":1910,"Debit":1.0}]}})");
}

// A whole sample file taken from bytes to document. Its debits 1245.00 + 9318.57 + 2725.00 and its
// credits 7901.00 + 1975.25 + 3046.71 + 365.61 both come to 13288.57, so a changed amount in the
// sample would also unbalance it.
TEST(VoucherDocument, SampleZReport) {
  const auto bytes = testing::read_file(testing::source_dir() / "samples" / "z-report" / "Z0042.si");
  ASSERT_OK_AND_ASSIGN(const auto voucher, sie::parse(bytes));
  EXPECT_EQ(json_text::write(deliver::voucher_document(voucher)),
            R"({"Voucher":{"VoucherSeries":"Z","TransactionDate":"2025-03-14",)"
            R"("Description":"Z-rapport 42 kassa 1","VoucherRows":[)"
            R"({"Account":1910,"Debit":1245.0},{"Account":1580,"Debit":9318.57},)"
            R"({"Account":1930,"Debit":2725.0},{"Account":3001,"Credit":7901.0},)"
            R"({"Account":2611,"Credit":1975.25},{"Account":3002,"Credit":3046.71},)"
            R"({"Account":2621,"Credit":365.61}]}})");
}

// ---------------------------------------------------------------------------------------------
// Decoding the answers

template <class Record>
std::expected<Record, std::string> decode_text(std::string_view text) {
  // Text that cannot be parsed gets a prefix of its own, so a case that expects an error from the
  // record's decoder cannot pass on a parse error. It also means that repeated members must
  // survive parsing, since the cases expect the decoder to report them.
  auto value = json_record::parse(text);
  if (!value) return std::unexpected("not JSON: " + value.error());
  return Record::decode(*value);
}

// One text and the start of the error it should give. The error is compared by its beginning
// because a position follows the message.
struct DecodeCase {
  std::string json;
  std::string error_start;  // empty: decodes
};

// Runs the cases against one record type. A failing case must both begin with the expected message
// and give a position, recognised by " at line ", so that a bad answer from the service can be
// traced to its place.
template <class Record>
void check_decoding(const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto result = decode_text<Record>(c.json);
    if (c.error_start.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      // The assertion leaves the function at the first text that decodes against expectation,
      // since there is no error to look at; the remaining cases are then not run.
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
      EXPECT_NE(result.error().find(" at line "), std::string::npos) << result.error();
    }
  }
}

// Unknown members are ignored, but names are matched with their case and a name may occur just
// once. An Id must be written as an integer: 1.0 and 1e2 are refused although their values are
// whole, and so is 9223372036854775808, one above the largest 64-bit integer.
TEST(DecodeFinancialYears, EveryKeyRequiredIntegersOnly) {
  check_decoding<deliver::FinancialYearsResponse>({
      {R"({"FinancialYears":[]})", ""},
      {R"({"FinancialYears":[{"Id":7,"FromDate":"2025-01-01","ToDate":"2025-12-31","AccountingMethod":"CASH"}],"MetaInformation":{"x":1}})",
       ""},
      {R"({"Other":[]})", "missing field `FinancialYears`"},
      {R"({"financialyears":[]})", "missing field `FinancialYears`"},
      {R"({"FinancialYears":[],"FinancialYears":[]})", "duplicate field `FinancialYears`"},
      {R"({"FinancialYears":{}})", "invalid type"},
      {R"({"FinancialYears":null})", "invalid type"},
      {R"([])", "invalid type"},
      {R"({"FinancialYears":[{"FromDate":"a","ToDate":"b"}]})", "missing field `Id`"},
      {R"({"FinancialYears":[{"Id":1,"ToDate":"b"}]})", "missing field `FromDate`"},
      {R"({"FinancialYears":[{"Id":1,"FromDate":"a"}]})", "missing field `ToDate`"},
      {R"({"FinancialYears":[{"Id":1,"Id":2,"FromDate":"a","ToDate":"b"}]})",
       "duplicate field `Id`"},
      {R"({"FinancialYears":[{"Id":1.0,"FromDate":"a","ToDate":"b"}]})", "invalid type"},
      {R"({"FinancialYears":[{"Id":1e2,"FromDate":"a","ToDate":"b"}]})", "invalid type"},
      {R"({"FinancialYears":[{"Id":"7","FromDate":"a","ToDate":"b"}]})", "invalid type"},
      {R"({"FinancialYears":[{"Id":null,"FromDate":"a","ToDate":"b"}]})", "invalid type"},
      {R"({"FinancialYears":[{"Id":9223372036854775808,"FromDate":"a","ToDate":"b"}]})", "invalid"},
      {R"({"FinancialYears":[{"Id":1,"FromDate":20250101,"ToDate":"b"}]})", "invalid type"},
  });
  // The lowest 64-bit integer is still accepted, and the order of members within a year does not
  // matter. The years keep the order of the answer, which the choice between overlapping years
  // depends on.
  ASSERT_OK_AND_ASSIGN(
      auto years,
      decode_text<deliver::FinancialYearsResponse>(
          R"({"FinancialYears":[{"Id":-9223372036854775808,"FromDate":"a","ToDate":"b"},)"
          R"({"ToDate":"2025-12-31","Id":7,"FromDate":"2025-01-01"}]})"));
  ASSERT_EQ(years.financial_years.size(), 2u);
  EXPECT_EQ(years.financial_years[0].id, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(years.financial_years[1].id, 7);
  EXPECT_EQ(years.financial_years[1].from_date, "2025-01-01");
  EXPECT_EQ(years.financial_years[1].to_date, "2025-12-31");
}

// A created voucher is known by its series and number, so both must be present with the right
// type. A number sent as text or with a fraction is an error and is not converted, which makes
// delivery treat such an answer as an unknown outcome.
TEST(DecodeVoucherResponse, SeriesTextNumberInteger) {
  check_decoding<deliver::VoucherResponse>({
      {R"({"Voucher":{"VoucherSeries":"A","VoucherNumber":123,"Url":"x"},"Extra":1})", ""},
      {R"({"voucher":{"VoucherSeries":"A","VoucherNumber":1}})", "missing field `Voucher`"},
      {R"({})", "missing field `Voucher`"},
      {R"({"Voucher":{"VoucherNumber":1}})", "missing field `VoucherSeries`"},
      {R"({"Voucher":{"VoucherSeries":"A"}})", "missing field `VoucherNumber`"},
      {R"({"Voucher":{"VoucherSeries":"A","VoucherNumber":"1"}})", "invalid type"},
      {R"({"Voucher":{"VoucherSeries":"A","VoucherNumber":1.5}})", "invalid type"},
      {R"({"Voucher":{"VoucherSeries":1,"VoucherNumber":1}})", "invalid type"},
      {R"({"Voucher":{"VoucherSeries":"A","VoucherSeries":"B","VoucherNumber":1}})",
       "duplicate field `VoucherSeries`"},
      {R"({"Voucher":{"VoucherSeries":"A","VoucherNumber":1},"Voucher":{"VoucherSeries":"A","VoucherNumber":1}})",
       "duplicate field `Voucher`"},
      {R"({"Voucher":[]})", "invalid type"},
  });
  // The largest 64-bit number is kept exactly, which would fail if it passed through a double on
  // the way. The series may contain letters outside ASCII.
  ASSERT_OK_AND_ASSIGN(
      auto voucher,
      decode_text<deliver::VoucherResponse>(
          R"({"Voucher":{"VoucherSeries":"Å","VoucherNumber":9223372036854775807}})"));
  EXPECT_EQ(voucher.voucher.voucher_series, "Å");
  EXPECT_EQ(voucher.voucher.voucher_number, std::numeric_limits<std::int64_t>::max());
}

// The file id is an opaque string that is sent back when the file is connected to a voucher, so a
// numeric or null id is refused here and not turned into text.
TEST(DecodeInboxResponse, IdOnlyAString) {
  check_decoding<deliver::InboxResponse>({
      {R"({"File":{"Id":"f-1","Name":"a.pdf","Size":12},"Other":true})", ""},
      {R"({"File":{"Id":17}})", "invalid type"},
      {R"({"File":{"Id":null}})", "invalid type"},
      {R"({"File":{}})", "missing field `Id`"},
      {R"({"Id":"f-1"})", "missing field `File`"},
      {R"({"File":{"Id":"a","Id":"b"}})", "duplicate field `Id`"},
      {R"({"File":"f-1"})", "invalid type"},
  });
}

// ---------------------------------------------------------------------------------------------
// A client, a journal and a scripted stand-in

constexpr std::string_view one_year =
    R"({"FinancialYears":[{"Id":7,"FromDate":"2025-01-01","ToDate":"2025-12-31"}]})";
// The answer names series A while the vouchers sent carry Z. A test that reads back A and 123
// thereby shows that the values come from the service's answer and not from the request.
constexpr std::string_view created_a123 =
    R"({"Voucher":{"VoucherSeries":"A","VoucherNumber":123}})";

// Rows 125.00 debit on 1930 and credit on 3001, plus `imbalance` öre on the credit row.
sie::Voucher voucher_z3(std::int64_t imbalance = 0, std::string date = "20250301") {
  // The rows sum to `imbalance`: with 1 they are 12500 and -12499, a difference of 0.01. The
  // defaults give a balanced voucher dated within the year that `one_year` answers with.
  return sie::Voucher{"Z", "3", std::move(date), "Dagskassa 1 mars",
                      {{1930, 12500}, {3001, -12500 + imbalance}}};
}

// Runs SQL on the journal file through a connection of its own (another process's view).
void run_sql(const std::filesystem::path& db_path, const std::string& statement) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  char* message = nullptr;
  const int rc = sqlite3_exec(db.get(), statement.c_str(), nullptr, nullptr, &message);
  // SQLite allocates the message, so it is copied before it is freed and the copy is used in the
  // failure text. The pointer stays null when the statement succeeds, and sqlite3_free accepts
  // null.
  const std::string text = message != nullptr ? message : "";
  sqlite3_free(message);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

class DeliverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::point_client_at(service.base());
    ASSERT_OK_AND_ASSIGN(auto opened, DeliveryJournal::open(journal_path));
    journal = std::make_unique<DeliveryJournal>(std::move(opened));
    paths = testing::write_client_files(
        dir.path(), "acme", testing::tokens_expiring_at(timestamp::now() + std::chrono::hours(1)));
    serve_api();
  }

  // Reads the files named by `paths` at the time of the call, so new client files take effect with
  // the next client opened. It throws on failure because the ASSERT macros work only in functions
  // that return void.
  Client open_client(ClientOptions options = {}) {
    auto client = Client::open(paths.keys, paths.tokens, "acme", std::move(options));
    if (!client) throw std::runtime_error(client.error().text());
    return std::move(*client);
  }

  // Answers the financial years and the voucher post with the given answers; the token
  // endpoint with a new pair; uploads and connections with `extra`.
  void serve_api(Answer years = {200, std::string(one_year)},
                 Answer voucher = {201, std::string(created_a123)},
                 std::function<Answer(const SeenRequest&)> extra = nullptr) {
    // The answers are captured by copy because the handler is called long after serve_api has
    // returned. Vouchers are matched by prefix since the target carries the year as a query.
    // "/3/voucherfileconnections" does not match that prefix, as its next letter is f and not s,
    // and so it reaches `extra`.
    service.on_request([=](const SeenRequest& r) -> Answer {
      if (r.target == "/oauth-v1/token") {
        return {200,
                R"({"access_token":"at-2","refresh_token":"rt-2","expires_in":3600,"scope":"s"})"};
      }
      if (r.target == "/3/financialyears") return years;
      if (r.target.starts_with("/3/vouchers")) return voucher;
      if (extra) return extra(r);
      return {404, ""};
    });
  }

  // A client whose tokens are good when the financial years are fetched (at the first look at
  // the clock) and within the renewal margin when the voucher is posted, two seconds later.
  Client client_expiring_before_the_post() {
    // The tokens last 61 seconds from `start`. The first look at the clock sees 61 seconds left
    // and later ones see 59, so the renewal margin has to lie between the two for this to work.
    // Any further look at the clock before the years are fetched would move the renewal ahead of
    // them.
    const timestamp::Instant start = timestamp::now();
    paths = testing::write_client_files(
        dir.path(), "acme", testing::tokens_expiring_at(start + std::chrono::seconds(61)));
    // The counter is shared because the clock is stored as a copyable function object and an
    // atomic cannot be copied. Copies of the clock then count together, and the counter outlives
    // this function.
    auto looks = std::make_shared<std::atomic<int>>(0);
    ClientOptions options;
    options.clock = [start, looks] {
      // fetch_add returns the value from before the addition, so exactly the first call gets
      // `start`.
      return looks->fetch_add(1) == 0 ? start : start + std::chrono::seconds(2);
    };
    return open_client(options);
  }

  // Looks up the local id "Z3", which is the series followed by the number of voucher_z3. A failed
  // lookup is reported as a test failure, and an empty status is returned so that the caller can
  // go on.
  delivery_journal::Status journal_status() {
    auto s = journal->status("acme", "Z3");
    EXPECT_TRUE(s.has_value()) << s.error();
    return s ? *s : delivery_journal::Status{};
  }

  // Opens a new client for each call while the journal stays the same. Two calls in one test
  // therefore act like two runs of the program, with only the files and the journal carried over.
  std::expected<deliver::DeliveryOutcome, std::string> deliver_z3(
      const sie::Voucher& voucher = voucher_z3()) {
    Client client = open_client();
    return deliver::deliver(client, *journal, voucher, "kassa/z3.si");
  }

  // Members are constructed in this order and destroyed in the reverse one. `dir` has to come
  // before `journal_path`, which is built from it, and it outlives the open journal.
  TempDir dir;
  FakeService service;
  std::filesystem::path journal_path = dir / "journal.db";
  std::unique_ptr<DeliveryJournal> journal;
  testing::ClientFiles paths;
};

// ---------------------------------------------------------------------------------------------
// Choosing the financial year

TEST_F(DeliverTest, FinancialYearCoveringTheDate) {
  // Years 2 and 3 overlap during June 2025, which makes the order of the answer decide. Both ends
  // of a year belong to it, and the dates are compared as text, which works because year, month
  // and day stand in falling order with fixed widths.
  const std::string years =
      R"({"FinancialYears":[)"
      R"({"Id":1,"FromDate":"2024-01-01","ToDate":"2024-12-31"},)"
      R"({"Id":2,"FromDate":"2025-01-01","ToDate":"2025-06-30"},)"
      R"({"Id":3,"FromDate":"2025-06-01","ToDate":"2025-12-31"}]})";
  struct Case {
    std::string date;
    std::int64_t id;  // 0: none covers it
  };
  const Case cases[] = {
      {"20240101", 1},    // first day
      {"20241231", 1},    // last day
      {"20250615", 2},    // two years cover it: the one listed first
      {"20250701", 3},
      {"2025-07-01", 3},  // already with dashes: compared as it stands
      {"20230101", 0},
      {"20260101", 0},
      {"2025070", 0},     // 7 bytes: compared as it stands ("2025070" < "2025-...")
      {"2025-12", 3},     // a beginning of ToDate counts as smaller
  };
  serve_api({200, years});
  // One client serves all the lookups, so they share the same tokens and the same scripted answer.
  Client client = open_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    auto year = deliver::financial_year_for(client, c.date);
    if (c.id == 0) {
      // A date that no year covers is an error of the client's own making and not a response
      // failure, hence the kind `Other` even though the service answered 200.
      ASSERT_FALSE(year.has_value());
      EXPECT_TRUE(year.error().is<client::api_error::Other>());
      continue;
    }
    ASSERT_TRUE(year.has_value()) << year.error().text();
    EXPECT_EQ(year->id, c.id);
  }
  const auto seen = service.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/3/financialyears");
}

// The two failures are told apart: a company without years is named, while a date outside the
// years is shown with the periods that exist, in the order of the answer. A date that can be
// rewritten is shown with dashes. The literal in the last case is split after \xA4, or the digits
// that follow would be read as part of the hex escape.
TEST_F(DeliverTest, FinancialYearFailuresNameTheCompanyOrTheYears) {
  struct Case {
    std::string name;
    std::string body;
    std::string date;
    std::string expected;
  };
  const Case cases[] = {
      {"no years", R"({"FinancialYears":[]})", "20250301",
       "acme har inga räkenskapsår upplagda i Kalvero - lägg upp ett först"},
      {"none covers", R"({"FinancialYears":[{"Id":5,"FromDate":"2024-01-01","ToDate":"2024-12-31"},)"
                      R"({"Id":4,"FromDate":"2023-01-01","ToDate":"2023-12-31"}]})",
       "20250301",
       "inget räkenskapsår i Kalvero täcker 2025-03-01 (finns: 2024-01-01..2024-12-31, "
       "2023-01-01..2023-12-31)"},
      {"date not 8 bytes", R"({"FinancialYears":[{"Id":5,"FromDate":"2024-01-01","ToDate":"2024-12-31"}]})",
       "1 mars", "inget räkenskapsår i Kalvero täcker 1 mars (finns: 2024-01-01..2024-12-31)"},
      // 8 bytes that cannot be split without cutting the letter ä: used as they stand.
      {"8 bytes with a split letter", R"({"FinancialYears":[{"Id":5,"FromDate":"2024-01-01","ToDate":"2024-12-31"}]})",
       "202\xC3\xA4" "001", "inget räkenskapsår i Kalvero täcker 202ä001 (finns: 2024-01-01..2024-12-31)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_api({200, c.body});
    Client client = open_client();
    auto year = deliver::financial_year_for(client, c.date);
    ASSERT_FALSE(year.has_value());
    EXPECT_EQ(year.error().text(), c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Delivering

TEST_F(DeliverTest, CreatedVoucherIsPostedToItsYearAndConfirmed) {
  // The whole successful path: the year is looked up, the voucher is claimed in the journal and
  // posted, and the answer's series and number are both returned and recorded. The year 7 comes
  // from the list of years, as the voucher's answer does not contain it.
  ASSERT_OK_AND_ASSIGN(auto result, deliver_z3());
  const auto* created = std::get_if<outcome::Created>(&result);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->voucher_series, "A");
  EXPECT_EQ(created->voucher_number, 123);
  EXPECT_EQ(created->financial_year, 7);

  // Exactly one post may go out, since a second one would create a second voucher. The chosen year
  // travels in the query and not in the body.
  const auto posts = service.requests_to("/3/vouchers");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].target, "/3/vouchers?financialyear=7");
  EXPECT_EQ(posts[0].body,
            R"({"Voucher":{"VoucherSeries":"Z","TransactionDate":"2025-03-01",)"
            R"("Description":"Dagskassa 1 mars","VoucherRows":[)"
            R"({"Account":1930,"Debit":125.0},{"Account":3001,"Credit":125.0}]}})");
  EXPECT_EQ(posts[0].content_type, "application/json");

  // The journal must hold the same three values as the result, because a later run answers from
  // the journal without asking the service.
  const auto state = journal_status();
  const auto* delivered = std::get_if<status::Delivered>(&state);
  ASSERT_NE(delivered, nullptr);
  EXPECT_EQ(delivered->voucher_series, "A");
  EXPECT_EQ(delivered->voucher_number, 123);
  EXPECT_EQ(delivered->financial_year, 7);
  auto where = journal->files_for("acme", "Z3");
  // There are two layers to check: the lookup may fail, and it may succeed without finding a row.
  // Only then can the path given to deliver be compared.
  ASSERT_TRUE(where.has_value() && where->has_value());
  EXPECT_EQ((*where)->sie_path, "kassa/z3.si");
}

TEST_F(DeliverTest, SettledJournalEntriesSendNothing) {
  // Delivered: the journal's series and number, even for a voucher out of balance.
  ASSERT_OK_AND_ASSIGN(const bool claimed, testing::took(journal->claim("acme", "Z3", "z3.si")));
  ASSERT_TRUE(claimed);
  ASSERT_OK(journal->confirm("acme", "Z3", testing::held_claim(*journal, "acme", "Z3"), "B", 55, 4));
  // This voucher is off by 0.01 and yet no error is given. The journal is consulted before the
  // balance, so a voucher that has been delivered stays delivered even if its file has changed
  // since.
  ASSERT_OK_AND_ASSIGN(auto again, deliver_z3(voucher_z3(1)));
  const auto* already = std::get_if<outcome::AlreadyDelivered>(&again);
  ASSERT_NE(already, nullptr);
  EXPECT_EQ(already->voucher_series, "B");
  EXPECT_EQ(already->voucher_number, 55);

  // An open claim of an earlier run: unclear, and no traffic at all.
  ASSERT_OK_AND_ASSIGN(const bool claimed_z4, testing::took(journal->claim("acme", "Z4", "z4.si")));
  ASSERT_TRUE(claimed_z4);
  // Only the number is changed. That is enough for a new local id, "Z4", which matches the claim
  // made above.
  sie::Voucher z4 = voucher_z3();
  z4.number = "4";
  ASSERT_OK_AND_ASSIGN(auto unclear, deliver_z3(z4));
  const auto* open_claim = std::get_if<outcome::Unclear>(&unclear);
  ASSERT_NE(open_claim, nullptr);
  // No post failure is attached, as this run posted nothing. The missing value is how unclear_text
  // tells an earlier run's claim from a post of its own.
  EXPECT_FALSE(open_claim->post_failure.has_value());

  EXPECT_TRUE(service.requests().empty());
}

// The difference is the plain sum of the rows, sign included. Small negative amounts are listed
// because whole-number division loses their sign: -5 / 100 is 0, yet the text must read -0.05.
// Nothing is claimed on this path, so the cases can share one journal.
TEST_F(DeliverTest, UnbalancedVoucherFailsBeforeAnyTraffic) {
  struct Case {
    std::int64_t imbalance;
    std::string shown;
  };
  const Case cases[] = {{1, "0.01"}, {-250, "-2.50"}, {-5, "-0.05"}, {250, "2.50"}, {-7, "-0.07"},
                        {123456, "1234.56"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.imbalance);
    auto result = deliver_z3(voucher_z3(c.imbalance));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "verifikatet balanserar inte - differens " + c.shown +
                                  " kr. Filen kan vara skadad.");
  }
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(std::holds_alternative<status::NotSent>(journal_status()));
}

// Fetching the years creates nothing at the service, so even a 500 here is a plain error and not
// an unclear outcome. The voucher is claimed only after a year has been found, which leaves the
// journal at NotSent and lets the next case begin from the same state.
TEST_F(DeliverTest, FinancialYearFailureLeavesTheJournalUntouched) {
  struct Case {
    std::string name;
    Answer years;
    std::string expected;
  };
  const Case cases[] = {
      {"no years", {200, R"({"FinancialYears":[]})"},
       "acme har inga räkenskapsår upplagda i Kalvero - lägg upp ett först"},
      {"refused", {403, R"({"ErrorInformation":{"message":"Saknar behörighet","code":2000663}})"},
       "Kalvero svarade HTTP 403: Saknar behörighet (kod 2000663)"},
      {"server error", {500, "oops"}, "Kalvero svarade HTTP 500: oops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_api(c.years);
    auto result = deliver_z3();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_TRUE(std::holds_alternative<status::NotSent>(journal_status()));
  }
  EXPECT_TRUE(service.requests_to("/3/vouchers").empty());
}

TEST_F(DeliverTest, RefusalIsRecordedAndTheVoucherMaySendAgain) {
  // A 400 is a definite no: the service answered and created nothing. The claim can therefore be
  // settled as refused, unlike the server errors tested further down.
  serve_api({200, std::string(one_year)},
            {400, R"({"ErrorInformation":{"message":"Kontot 3001 finns inte","code":2000588}})"});
  auto refused = deliver_z3();
  ASSERT_FALSE(refused.has_value());
  const std::string text = "Kalvero svarade HTTP 400: Kontot 3001 finns inte (kod 2000588)";
  EXPECT_EQ(refused.error(), text);
  const auto state = journal_status();
  const auto* reason = std::get_if<status::Refused>(&state);
  ASSERT_NE(reason, nullptr);
  // The journal keeps the same text that the caller gets, with the service's message and code, so
  // the reason can still be read after the run has ended.
  EXPECT_EQ(reason->reason, text);

  // The cause is mended at the service: the next run claims and posts again.
  serve_api();
  ASSERT_OK_AND_ASSIGN(auto created, deliver_z3());
  EXPECT_TRUE(std::holds_alternative<outcome::Created>(created));
  // Counted over both runs: one refused post and one that succeeded.
  EXPECT_EQ(service.requests_to("/3/vouchers").size(), 2u);
  EXPECT_TRUE(std::holds_alternative<status::Delivered>(journal_status()));
}

// These answers do not tell whether a voucher exists. An unreadable 2xx probably means that it
// does, and a 5xx leaves it open. Deliver returns Unclear as a result and not as an error, and the
// claim stays in the journal so that another run cannot post a duplicate.
TEST_F(DeliverTest, UnknownOutcomeKeepsTheClaimAndWarns) {
  const std::string note =
      "\n\nVerifikatet KAN ha skapats i Kalvero. Kontrollera där innan du försöker igen - ett "
      "verifikat går inte att ta bort.";
  struct Case {
    std::string name;
    Answer voucher;
    std::string text_start;
  };
  const Case cases[] = {
      {"2xx without Voucher", {201, R"({"Id":1})"},
       "kunde inte tolka svaret: missing field `Voucher`"},
      {"2xx not JSON", {200, "<html>ok</html>"}, "kunde inte tolka svaret: "},
      {"2xx with a number as text", {201, R"({"Voucher":{"VoucherSeries":"A","VoucherNumber":"12"}})"},
       "kunde inte tolka svaret: invalid type"},
      // A server error may come after the voucher was stored, or from a gateway in front.
      {"500", {500, R"({"ErrorInformation":{"message":"Internt fel","code":1}})"},
       "Kalvero svarade HTTP 500: Internt fel (kod 1)"},
      {"502", {502, "Bad Gateway"}, "Kalvero svarade HTTP 502: Bad Gateway"},
      {"504", {504, ""}, "Kalvero svarade HTTP 504: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends with its claim still open, which would stop the next case before its post.
    // Settling that claim as refused makes the voucher claimable once more.
    ASSERT_OK(journal->refuse("acme", "Z3", testing::held_claim(*journal, "acme", "Z3"), "reset"));  // claimable again
    serve_api({200, std::string(one_year)}, c.voucher);
    ASSERT_OK_AND_ASSIGN(auto result, deliver_z3());
    const auto* unclear = std::get_if<outcome::Unclear>(&result);
    ASSERT_NE(unclear, nullptr);
    ASSERT_TRUE(unclear->post_failure.has_value());
    EXPECT_TRUE(unclear->post_failure->text().starts_with(c.text_start))
        << unclear->post_failure->text();
    const std::string shown = deliver::unclear_text("Z3", *unclear);
    // With a post failure the text is the failure followed by the note, and the local id passed in
    // does not appear in it.
    EXPECT_EQ(shown, unclear->post_failure->text() + note);
    EXPECT_TRUE(std::holds_alternative<status::Claimed>(journal_status()));

    // A later run sees the open claim and contacts nothing.
    const auto before = service.requests().size();
    ASSERT_OK_AND_ASSIGN(auto later, deliver_z3());
    const auto* open_claim = std::get_if<outcome::Unclear>(&later);
    ASSERT_NE(open_claim, nullptr);
    EXPECT_FALSE(open_claim->post_failure.has_value());
    EXPECT_EQ(service.requests().size(), before);
  }
}

TEST(UnclearText, SaysWhatHappenedAndThatTheServiceMustBeChecked) {
  using client::ApiError;
  const std::string may_exist =
      "\n\nVerifikatet KAN ha skapats i Kalvero. Kontrollera där innan du försöker igen - ett "
      "verifikat går inte att ta bort.";
  struct Case {
    std::string name;
    std::string local_id;
    std::optional<ApiError> post_failure;
    std::string expected;
  };
  const Case cases[] = {
      {"an earlier run's open claim", "Z3", std::nullopt,
       "ett tidigare försök med Z3 avbröts mitt i, och utfallet är okänt.\nKontrollera i Kalvero "
       "om verifikatet finns. Det går inte att ta bort,\nså det får inte skickas igen på måfå."},
      {"a local id with a control character", "Z\x1b" "3", std::nullopt,
       "ett tidigare försök med Z\\u{1b}3 avbröts mitt i, och utfallet är okänt.\nKontrollera i "
       "Kalvero om verifikatet finns. Det går inte att ta bort,\nså det får inte skickas igen på "
       "måfå."},
      {"this run's post, no answer", "Z3",
       ApiError{client::api_error::Network{"https://x/3/vouchers: Timeout was reached", true}},
       "kunde inte nå Kalvero: https://x/3/vouchers: Timeout was reached" + may_exist},
      {"this run's post, a server error", "Z3",
       ApiError{client::api_error::Http{502, "Bad Gateway", std::nullopt}},
       "Kalvero svarade HTTP 502: Bad Gateway" + may_exist},
      {"this run's post, an unreadable answer", "Z3",
       ApiError{client::api_error::Parse{"missing field `Voucher`"}},
       "kunde inte tolka svaret: missing field `Voucher`" + may_exist},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deliver::unclear_text(c.local_id, outcome::Unclear{c.post_failure}), c.expected);
  }
}

// The handler answers the request for the years but holds the post until the gate opens, so the
// client gives up while the voucher's fate is unknown. A timeout after the request has been sent
// must leave the claim open, in contrast to a connection that was refused.
TEST_F(DeliverTest, NoAnswerInTimeKeepsTheClaim) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
  };
  // Shared ownership, because the handler stays installed in the fixture's service after the test
  // body has ended and its local variables are gone.
  auto gate = std::make_shared<Gate>();
  service.on_request([gate](const SeenRequest& r) -> Answer {
    if (r.target == "/3/financialyears") return {200, std::string(one_year)};
    std::unique_lock lock(gate->mutex);
    // The predicate guards against spurious wake-ups and against a gate that was opened before the
    // handler began to wait.
    gate->cv.wait(lock, [&] { return gate->open; });
    return {201, std::string(created_a123)};
  });
  ClientOptions options;
  options.timeout = std::chrono::milliseconds(2000);
  Client client = open_client(options);
  auto result = deliver::deliver(client, *journal, voucher_z3(), "z3.si");
  {
    // The gate is opened only after deliver has returned, so the answer cannot win over the
    // timeout. It is opened before the first assertion that could leave the test, or the handler
    // would stay blocked.
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->cv.notify_all();
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto* unclear = std::get_if<outcome::Unclear>(&*result);
  ASSERT_NE(unclear, nullptr);
  ASSERT_TRUE(unclear->post_failure.has_value());
  EXPECT_TRUE(unclear->post_failure->is<client::api_error::Network>());
  const std::string shown = deliver::unclear_text("Z3", *unclear);
  EXPECT_TRUE(shown.starts_with("kunde inte nå Kalvero: " + service.base() +
                                "/3/vouchers?financialyear=7: "))
      << shown;
  EXPECT_TRUE(shown.ends_with("ett verifikat går inte att ta bort.")) << shown;
  EXPECT_TRUE(std::holds_alternative<status::Claimed>(journal_status()));
}

// The request for the years is the gap between the first look at the journal and the claim. The
// handler uses it to let another run claim the same voucher, so this run finds the journal free at
// first and then loses the claim. It must report what the journal says by then and post nothing.
TEST_F(DeliverTest, ClaimLostToAnotherRunReportsWhatThatRunDid) {
  struct Case {
    std::string name;
    bool other_confirms;
  };
  const Case cases[] = {{"other run delivered", true}, {"other run still posting", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own journal file, since the claim made in the first one would otherwise
    // settle the second.
    TempDir case_dir;
    const auto path = case_dir / "journal.db";
    ASSERT_OK_AND_ASSIGN(auto mine, DeliveryJournal::open(path));
    // While this run asks for the financial years, another run claims (and maybe delivers).
    service.on_request([path, c](const SeenRequest& r) -> Answer {
      if (r.target == "/3/financialyears") {
        // A separate connection to the same file, as another process would have. The claim
        // therefore has to be exclusive in the database itself and not just within one journal
        // object.
        auto other = DeliveryJournal::open(path);
        if (!other) return {500, ""};
        const auto claim = other->claim("acme", "Z3", "other/z3.si");
        // Claiming may fail, or succeed without giving a claim when the row is already taken, so
        // both layers are checked before the claim is handed to confirm.
        if (claim && *claim && c.other_confirms) {
          (void)other->confirm("acme", "Z3", **claim, "A", 900, 7);
        }
        return {200, std::string(one_year)};
      }
      return {201, std::string(created_a123)};
    });
    Client client = open_client();
    ASSERT_OK_AND_ASSIGN(auto result, deliver::deliver(client, mine, voucher_z3(), "z3.si"));
    if (c.other_confirms) {
      const auto* already = std::get_if<outcome::AlreadyDelivered>(&result);
      ASSERT_NE(already, nullptr);
      EXPECT_EQ(already->voucher_series, "A");
      EXPECT_EQ(already->voucher_number, 900);
    } else {
      const auto* unclear = std::get_if<outcome::Unclear>(&result);
      ASSERT_NE(unclear, nullptr);
      EXPECT_FALSE(unclear->post_failure.has_value()) << "the other run's claim is the open one";
    }
  }
  EXPECT_TRUE(service.requests_to("/3/vouchers").empty());
}

// The journal accepts the claim and then stops accepting changes, so the outcome is known but
// cannot be recorded. Both cases are errors that leave the row claimed. After a created voucher
// the message must also give its series and number, because the journal does not have them.
TEST_F(DeliverTest, JournalFailureAfterTheAnswerKeepsTheClaim) {
  struct Case {
    std::string name;
    Answer voucher;
    std::string after;  // what follows the journal's text
  };
  const Case cases[] = {
      // The voucher exists: the text names it and the command that records it.
      {"created, confirm fails", {201, std::string(created_a123)},
       "\n\nVerifikatet skapades i Kalvero som A123, men journalen kunde inte anteckna det. När "
       "felet är åtgärdat, anteckna det med:\n  kalvero-deliver settle \"acme\" \"z3.si\" --found A123"},
      {"refused, refuse fails", {400, R"({"ErrorInformation":{"message":"nej"}})"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir case_dir;
    const auto path = case_dir / "journal.db";
    ASSERT_OK_AND_ASSIGN(auto mine, DeliveryJournal::open(path));
    // Once the voucher is posted, the journal refuses every change to the row.
    service.on_request([path, c](const SeenRequest& r) -> Answer {
      // No trigger exists yet when the years are fetched, so the claim that follows is written as
      // usual.
      if (r.target == "/3/financialyears") return {200, std::string(one_year)};
      // The trigger is added while the post is being answered, which is after the claim and before
      // confirm or refuse. RAISE(ABORT) undoes the update and makes SQLite return the given text,
      // which is the text expected after the journal's path below.
      run_sql(path,
              "CREATE TRIGGER IF NOT EXISTS frozen BEFORE UPDATE ON deliveries "
              "BEGIN SELECT RAISE(ABORT, 'journalen är låst'); END;");
      return c.voucher;
    });
    Client client = open_client();
    auto result = deliver::deliver(client, mine, voucher_z3(), "z3.si");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), files::display(path) + ": journalen är låst" + c.after);
    // The trigger acts on updates only, so the status can still be read.
    ASSERT_OK_AND_ASSIGN(auto state, mine.status("acme", "Z3"));
    EXPECT_TRUE(std::holds_alternative<status::Claimed>(state));
  }
}

TEST_F(DeliverTest, TokensExpiringBetweenTheTwoRequestsAreRenewedBeforeThePost) {
  Client client = client_expiring_before_the_post();
  ASSERT_OK_AND_ASSIGN(auto result, deliver::deliver(client, *journal, voucher_z3(), "z3.si"));
  EXPECT_TRUE(std::holds_alternative<outcome::Created>(result));
  const auto seen = service.requests();
  // Exactly three requests in this order: the years with the old token, the renewal, and the post
  // with the new token. A post sent with the old token first would show up as an additional
  // request.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/3/financialyears");
  EXPECT_EQ(seen[0].authorization, "Bearer at-1");
  EXPECT_EQ(seen[1].target, "/oauth-v1/token");
  EXPECT_EQ(seen[2].target, "/3/vouchers?financialyear=7");
  EXPECT_EQ(seen[2].authorization, "Bearer at-2");
  // The renewal also handed out a new refresh token. It has to be in the tokens file and not just
  // in memory, or the next run would present the one it replaced.
  ASSERT_OK_AND_ASSIGN(auto store, credentials::TokenStore::load(paths.tokens));
  EXPECT_EQ(store.tenants.at("acme").refresh_token, "rt-2");
}

// ---------------------------------------------------------------------------------------------
// A post that failed before it could reach the service

// Serves one connection on 127.0.0.1 with one answer, then stops listening: a later fresh
// connection is refused, so that request never leaves the client.
class OneConnectionServer {
 public:
  // Binding and listening happen before the thread starts, so the port is known and a client can
  // connect as soon as the constructor returns. The thread then accepts one connection, closes the
  // listener, reads one request and writes one answer.
  explicit OneConnectionServer(std::string answer_body) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The address is zeroed, so the port is 0 and the system picks a free one. getsockname reads
    // back which port it became, and base() builds the address from it.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 1) != 0) {
      throw std::runtime_error("bind");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, body = std::move(answer_body)] {
      connection_ = ::accept(listener_, nullptr, nullptr);
      ::close(listener_);  // every later connection is refused
      std::string request;
      char buffer[4096];
      // Reading stops at the blank line that ends the headers. The request line is then complete,
      // which is what the tests look at; a body may be there in part or not at all.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(connection_, buffer, sizeof buffer);
        if (n <= 0) return;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      requests_ = request;
      // Content-Length tells the client where the answer ends, since the connection is not closed
      // after it but stays open until the destructor runs.
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)!::write(connection_, answer.data(), answer.size());
    });
  }
  ~OneConnectionServer() {
    // The join waits for the thread, which sits in accept until someone connects. A test that
    // creates this server must therefore make at least one request to it.
    thread_.join();
    if (connection_ >= 0) ::close(connection_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // What arrived on the one connection (read after the test's requests are done).
  const std::string& requests() const { return requests_; }

 private:
  int listener_ = -1;
  int connection_ = -1;
  int port_ = 0;
  std::string requests_;
  std::thread thread_;
};

// Added when it is certain that the voucher did not leave the client. It is the opposite of the
// note about a voucher that may exist, and it tells the operator that sending again cannot create
// a duplicate.
const std::string nothing_sent =
    "\n\nIngenting skickades till Kalvero - verifikatet kan skickas igen när felet är åtgärdat.";

// Tokens are renewed before the claim, so that the post follows the claim at once. A renewal
// that fails claims nothing and sends nothing; the next run sends the voucher.
TEST_F(DeliverTest, ARenewalFailingBeforeTheClaimClaimsNothingAndSendsNothing) {
  service.on_request([](const SeenRequest& r) -> Answer {
    if (r.target == "/oauth-v1/token") {
      return {400, R"({"error":"invalid_grant","error_description":"Invalid refresh token"})"};
    }
    if (r.target == "/3/financialyears") return {200, std::string(one_year)};
    return {201, std::string(created_a123)};
  });
  // The first look at the clock lets the years through with the old token, so the renewal falls
  // between the years and the post, where the token endpoint refuses it.
  Client client = client_expiring_before_the_post();
  auto result = deliver::deliver(client, *journal, voucher_z3(), "z3.si");
  ASSERT_FALSE(result.has_value());
  const std::string reason =
      "kunde inte förnya token för acme: Kalvero avvisade förfrågan (HTTP 400): invalid_grant - "
      "Invalid refresh token";
  EXPECT_EQ(result.error(), reason + nothing_sent);
  EXPECT_TRUE(service.requests_to("/3/vouchers").empty());
  // NotSent and not Refused: the status shows that the renewal was tried before the journal was
  // touched.
  EXPECT_TRUE(std::holds_alternative<status::NotSent>(journal_status()));

  // Fresh tokens: the next run claims the voucher again and posts it once.
  paths = testing::write_client_files(
      dir.path(), "acme", testing::tokens_expiring_at(timestamp::now() + std::chrono::hours(1)));
  // The successful answers are put back. Both the files and the handler have to be replaced, as
  // either of the old ones would make the renewal fail again.
  serve_api();
  ASSERT_OK_AND_ASSIGN(auto again, deliver_z3());
  EXPECT_TRUE(std::holds_alternative<outcome::Created>(again));
  EXPECT_EQ(service.requests_to("/3/vouchers").size(), 1u);
}

// The post starts within 30 seconds of the claim or not at all: an older claim may already have
// been settled by the operator. The clock jumps past the limit once the claim is in the journal.
TEST_F(DeliverTest, AClaimTooOldAtThePostIsRefusedAndNothingIsSent) {
  const timestamp::Instant start = timestamp::now();
  ClientOptions options;
  const std::filesystem::path path = journal_path;
  // The clock reads the journal through a connection of its own and moves as soon as Z3 is
  // claimed, whatever the number of looks before that. It returns `start` until then, and
  // afterwards the limit plus one second, which is 31 seconds later. The tokens last an hour, so
  // the jump does not cause a renewal.
  options.clock = [start, path] {
    auto view = DeliveryJournal::open(path);
    const bool claimed = view && view->status("acme", "Z3").has_value() &&
                         std::holds_alternative<status::Claimed>(*view->status("acme", "Z3"));
    return claimed ? start + deliver::post_start_limit + std::chrono::seconds(1) : start;
  };
  Client client = open_client(options);
  auto result = deliver::deliver(client, *journal, voucher_z3(), "z3.si");
  ASSERT_FALSE(result.has_value());
  const std::string reason =
      "Z3 skickades inte: mer än 30 sekunder gick mellan anspråket i journalen och sändningen";
  EXPECT_EQ(result.error(), reason + nothing_sent);
  EXPECT_TRUE(service.requests_to("/3/vouchers").empty());
  // The claim was this run's own and nothing was sent under it, so it is settled as refused and a
  // later run may claim the voucher again. The journal stores the bare reason, without the note
  // that the caller's text ends with.
  const auto state = journal_status();
  ASSERT_TRUE(std::holds_alternative<status::Refused>(state));
  EXPECT_EQ(std::get<status::Refused>(state).reason, reason);
}

// The years came over one connection; the post's fresh connection is refused. Nothing of the
// post left, so the claim is settled as refused rather than left open for good.
TEST_F(DeliverTest, APostWhoseConnectionIsRefusedRefusesTheClaim) {
  // The only answer goes to the request for the years. The listener is closed by then, so the post
  // needs a new connection and cannot get one.
  OneConnectionServer server{std::string(one_year)};
  testing::point_client_at(server.base());
  Client client = open_client();
  auto result = deliver::deliver(client, *journal, voucher_z3(), "z3.si");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("kunde inte nå Kalvero: " + server.base() +
                                         "/3/vouchers?financialyear=7: "))
      << result.error();
  EXPECT_TRUE(result.error().ends_with(nothing_sent)) << result.error();
  // The kind of failure is the same as in the timeout test, a service that could not be reached,
  // but here the request never left. That difference is what decides between Refused and an open
  // claim.
  EXPECT_TRUE(std::holds_alternative<status::Refused>(journal_status()));
  EXPECT_TRUE(server.requests().starts_with("GET /3/financialyears ")) << server.requests();
  EXPECT_EQ(server.requests().find("POST"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Attaching a file

class AttachTest : public DeliverTest {
 protected:
  // Answers uploads with `inbox` and connections with `connection`.
  void serve_files(Answer inbox, Answer connection = {200, R"({"VoucherFileConnection":{}})"}) {
    // The years and the voucher keep their usual answers, and only the two file endpoints are
    // scripted. The connection is matched by prefix because its target ends with the year as a
    // query.
    serve_api({200, std::string(one_year)}, {201, std::string(created_a123)},
              [=](const SeenRequest& r) -> Answer {
                if (r.target == "/3/inbox") return inbox;
                if (r.target.starts_with("/3/voucherfileconnections")) return connection;
                return {404, ""};
              });
  }

  // For tests that look at the error alone. It drops the information on whether the failure came
  // at the connection, which attach_with keeps.
  std::expected<void, client::ApiError> attach(const std::filesystem::path& pdf) {
    auto attached = attach_with(pdf);
    if (!attached) return std::unexpected(std::move(attached).error().error);
    return {};
  }

  // Attaches to voucher A12 in financial year 3, values that the requests are compared with. By
  // default the function asked before the connection is empty, and the connection is then sent
  // without a question.
  std::expected<void, deliver::AttachFailure> attach_with(
      const std::filesystem::path& pdf, const deliver::BeforeConnection& before_connection = {}) {
    Client client = open_client();
    return deliver::attach_pdf(client, pdf, "A", 12, 3, before_connection);
  }
};

TEST_F(AttachTest, UploadsThenConnectsToTheVoucher) {
  serve_files({201, R"({"File":{"Id":"f-17","Name":"x","Path":"inbox"},"Extra":[1]})"});
  const auto pdf = dir / "kvitto åäö.pdf";
  // The file is read while it is sent: its first bytes (read for the PDF check) and the rest
  // must arrive as one unchanged content, also past the first piece of the upload.
  std::string large = "%PDF-1.4\n";
  // Grows the file to 3 MiB. The factor 7 and the modulus 251 share no divisor, so the pattern
  // repeats every 251 bytes and does not line up with buffers whose size is a power of two. A
  // piece that was skipped, repeated or moved would change the content.
  while (large.size() < (3 << 20)) {
    large += static_cast<char>(large.size() * 7 % 251);
  }
  // The length 11 is given because the content has a zero byte in it, which would end the string
  // early. It also holds FF, so the upload must treat the file as bytes and not as text.
  for (const std::string& contents : {std::string("%PDF-1.7\n\0\xff", 11), large}) {
    SCOPED_TRACE(contents.size());
    testing::write_file(pdf, contents);
    const auto before = service.requests().size();
    ASSERT_OK(attach(pdf));
    const auto seen = service.requests();
    ASSERT_EQ(seen.size(), before + 2);
    ASSERT_EQ(seen[before].files.count("file"), 1u);
    EXPECT_EQ(seen[before].files.find("file")->second.content, contents);
  }
  const std::string contents = large;

  const auto all_seen = service.requests();
  // The last two requests belong to the large file, which was sent last.
  const std::vector<SeenRequest> seen(all_seen.end() - 2, all_seen.end());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/3/inbox");
  ASSERT_EQ(seen[0].files.count("file"), 1u);
  EXPECT_EQ(seen[0].files.find("file")->second.filename, "kvitto åäö.pdf");
  EXPECT_EQ(seen[0].files.find("file")->second.content, contents);
  EXPECT_EQ(seen[0].files.find("file")->second.content_type, "application/pdf");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/3/voucherfileconnections?financialyear=3");
  // The file id is the one from the upload's answer, which ties the two requests together.
  EXPECT_EQ(seen[1].body,
            R"({"VoucherFileConnection":{"FileId":"f-17","VoucherSeries":"A","VoucherNumber":12}})");
  EXPECT_EQ(seen[1].content_type, "application/json");
}

// The byte FF cannot occur in UTF-8, so the name on disk cannot be sent as text. A fixed name is
// used in its place and the upload goes ahead, as the content is what matters.
TEST_F(AttachTest, ANameThatIsNotTextIsSentAsVerifikatPdf) {
  serve_files({201, R"({"File":{"Id":"f-1"}})"});
  const auto pdf = dir / "kvitto-\xff.pdf";
  testing::write_file(pdf, "%PDF-1.4");
  ASSERT_OK(attach(pdf));
  const auto uploads = service.requests_to("/3/inbox");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].files.find("file")->second.filename, "verifikat.pdf");
}

// Each failure says whether it came at the connection, and whether the connection may have been
// made all the same: only then may sending it again connect the file twice. An upload whose
// outcome is unknown is no such case: it connects nothing.
TEST_F(AttachTest, FailuresAndWhatWasSent) {
  struct Case {
    std::string name;
    Answer inbox;
    Answer connection;
    std::string text_start;
    std::size_t connections;  // connection requests made
    bool at_connection;
    bool unclear;
  };
  // A successful upload, used by the cases that fail at the connection.
  const Answer stored{201, R"({"File":{"Id":"f"}})"};
  // The expected flags follow from where it failed and how. Failures at the upload make no
  // connection request and set neither flag. A 4xx at the connection is a definite no. A 5xx or an
  // unreadable 2xx leaves open whether the file was connected, and sets both.
  const Case cases[] = {
      {"inbox id a number", {201, R"({"File":{"Id":17}})"}, {200, "{}"},
       "kunde inte tolka svaret: invalid type", 0, false, false},
      {"upload refused", {413, R"({"ErrorInformation":{"message":"För stor","code":9}})"}, {200, "{}"},
       "Kalvero svarade HTTP 413: För stor (kod 9)", 0, false, false},
      {"upload failed at the service", {503, "{}"}, {200, "{}"}, "Kalvero svarade HTTP 503", 0,
       false, false},
      {"connection refused", stored, {400, R"({"ErrorInformation":{"message":"Saknar scope"}})"},
       "Kalvero svarade HTTP 400: Saknar scope", 1, true, false},
      {"connection without the right", stored,
       {403, R"({"ErrorInformation":{"message":"Saknar behörighet"}})"},
       "Kalvero svarade HTTP 403: Saknar behörighet", 1, true, false},
      // A server error may come after the connection was made, or from a gateway that passed
      // it on.
      {"connection failed at the service", stored,
       {500, R"({"ErrorInformation":{"message":"Internt fel"}})"},
       "Kalvero svarade HTTP 500: Internt fel", 1, true, true},
      {"connection failed at a gateway", stored, {502, "<html>Bad gateway</html>"},
       "Kalvero svarade HTTP 502", 1, true, true},
      // The connection was made, but the empty answer is not a JSON value.
      {"connection answered empty", stored, {200, ""}, "kunde inte tolka svaret: ", 1, true,
       true},
  };
  const auto pdf = dir / "a.pdf";
  testing::write_file(pdf, "%PDF-1.4");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = service.requests_to("/3/voucherfileconnections").size();
    serve_files(c.inbox, c.connection);
    auto result = attach_with(pdf);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().error.text().starts_with(c.text_start))
        << result.error().error.text();
    EXPECT_EQ(service.requests_to("/3/voucherfileconnections").size() - before, c.connections);
    EXPECT_EQ(result.error().at_connection, c.at_connection);
    EXPECT_EQ(result.error().connection_unclear(), c.unclear);
  }
}

// The connection's own fresh connection is refused: its request never left, so nothing can have
// been connected, and it may be sent again.
TEST_F(AttachTest, AConnectionWhoseRequestNeverLeftIsNotUnclear) {
  // The one connection is used up by the upload. The request that would connect the file needs a
  // new one and is refused.
  OneConnectionServer server{R"({"File":{"Id":"f"}})"};
  testing::point_client_at(server.base());
  const auto pdf = dir / "a.pdf";
  testing::write_file(pdf, "%PDF-1.4");
  auto result = attach_with(pdf);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().error.text().starts_with(
      "kunde inte nå Kalvero: " + server.base() + "/3/voucherfileconnections?financialyear=3: "))
      << result.error().error.text();
  // The two flags part here: the failure came at the connection, yet it is not unclear. Reading
  // at_connection alone as a sign of a possible duplicate would be wrong.
  EXPECT_TRUE(result.error().at_connection);
  EXPECT_FALSE(result.error().connection_unclear());
  EXPECT_TRUE(server.requests().starts_with("POST /3/inbox ")) << server.requests();
}

// What is asked right before the connection is sent can stop it: nothing goes out, and the
// failure is one from before the connection.
TEST_F(AttachTest, TheConnectionIsSentOnlyWhenTheQuestionBeforeItAllowsIt) {
  serve_files({201, R"({"File":{"Id":"f"}})"});
  const auto pdf = dir / "a.pdf";
  testing::write_file(pdf, "%PDF-1.4");
  int asked = 0;
  // The callback's error text becomes the whole error text of the attachment, with nothing added
  // to it.
  auto stopped = attach_with(pdf, [&]() -> std::expected<void, std::string> {
    ++asked;
    return std::unexpected(std::string("journalen är låst"));
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().error.text(), "journalen är låst");
  EXPECT_FALSE(stopped.error().at_connection);
  EXPECT_FALSE(stopped.error().connection_unclear());
  EXPECT_EQ(asked, 1);
  // The question is asked after the upload and not before it. Stopping at this point leaves a file
  // in the service's inbox that is connected to no voucher.
  EXPECT_EQ(service.requests_to("/3/inbox").size(), 1u);
  EXPECT_TRUE(service.requests_to("/3/voucherfileconnections").empty());

  ASSERT_OK(attach_with(pdf, [&]() -> std::expected<void, std::string> {
    ++asked;
    return {};
  }));
  // One question per attachment, and once it is allowed the connection follows. The single
  // connection request below belongs to this second call.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(service.requests_to("/3/voucherfileconnections").size(), 1u);
}

// A ".pdf" name proves nothing (a link to the keys file, a renamed picture): only content that
// begins as a PDF file does is uploaded.
TEST_F(AttachTest, ContentThatIsNotAPdfIsNotUploaded) {
  serve_files({201, R"({"File":{"Id":"f"}})"});
  const auto pdf = dir / "kvitto.pdf";
  // The five bytes %PDF- are required exactly as written. The cases are an empty file, one that
  // ends before the dash, lower case letters, another file format and a JSON text with
  // credentials, which must not reach the service.
  for (const std::string& contents :
       {std::string(), std::string("%PDF"), std::string("%pdf-1.4"), std::string("PK\x03\x04"),
        std::string(R"({"client_id":"x","client_secret":"hemligt"})")}) {
    SCOPED_TRACE(contents);
    testing::write_file(pdf, contents);
    auto result = attach(pdf);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<client::api_error::Other>());
    EXPECT_EQ(result.error().text(),
              files::display(pdf) + ": filen börjar inte med %PDF- och är ingen PDF-fil");
  }
  EXPECT_TRUE(service.requests().empty());
}

// The file is opened before the service is contacted. The error gives the path followed by the
// system's own text for a file that does not exist.
TEST_F(AttachTest, AMissingFileSendsNothing) {
  serve_files({201, R"({"File":{"Id":"f"}})"});
  const auto pdf = dir / "saknas.pdf";
  auto result = attach(pdf);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<client::api_error::Other>());
  EXPECT_EQ(result.error().text(), files::display(pdf) + ": No such file or directory");
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace kalvero
