// The send command as the operator runs it: the built kalvero-deliver-sandbox program against the
// kalvero-sandbox stand-in service over TLS, with standard output, standard error and exit
// status compared byte for byte, and what the service and the journal hold afterwards.
#include "client.h"
#include "deliver.h"
#include "delivery_journal.h"
#include "json_record.h"
#include "sandbox.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kalvero {
namespace {

namespace fs = std::filesystem;
using delivery_journal::DeliveryJournal;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::Sandbox;
using testing::SandboxOptions;
using testing::TempDir;
namespace status = delivery_journal::status;

const std::string company = "Acme AB";

const std::string skickar = "Skickar Z3 (Kassa dag 3 \xC3\xA5) till Acme AB ...\n";

const std::string unclear_error =
    "\nFel: ett tidigare försök med Z3 avbröts mitt i, och utfallet är okänt.\n"
    "Kontrollera i Kalvero om verifikatet finns. Det går inte att ta bort,\n"
    "så det får inte skickas igen på måfå.\n";

const std::string may_exist =
    "\n\nVerifikatet KAN ha skapats i Kalvero. Kontrollera där innan du försöker igen - ett "
    "verifikat går inte att ta bort.";

// Voucher Z3 of 14 March 2025 in PC8 ("å" is byte 0x86): 125.00 on `account` against 1930,
// plus `imbalance` öre on the bank row.
std::string sie_z3(int account = 3001, std::string_view bank_amount = "125.00") {
  return "#FLAGGA 0\r\n#FORMAT PC8\r\n#SIETYP 4\r\n"
         "#VER Z 3 20250314 \"Kassa dag 3 \x86\"\r\n{\r\n"
         "   #TRANS 1930 {} " + std::string(bank_amount) + "\r\n"
         "   #TRANS " + std::to_string(account) + " {} -125.00\r\n}\r\n";
}

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_service({});
    credentials = testing::write_credentials(*sandbox, dir / "secrets", company);
    fs::create_directories(dir / "kassa");
    testing::write_file(dir / "kassa/z3.si", sie_z3());
  }

  void start_service(SandboxOptions options) {
    options.tls = true;
    options.cert_dir = testing::shared_test_certificates();
    sandbox = std::make_unique<Sandbox>(Sandbox::start(options));
  }

  ProcessOptions options() const {
    ProcessOptions options;
    options.cwd = dir.path();
    options.env = sandbox->env();
    return options;
  }

  // Runs the program in the test directory (default file locations) and checks that no secret
  // reaches its output.
  ProcessResult run(const std::vector<std::string>& args) {
    return check_secrets(testing::run_process(KALVERO_DELIVER_SANDBOX_BIN, args, options()));
  }

  ProcessResult send(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"send", company, "kassa/z3.si"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }

  ProcessResult check_secrets(ProcessResult result) const {
    for (const std::string& secret :
         {credentials.issued.access_token, credentials.issued.refresh_token,
          std::string(testing::sandbox_client_secret)}) {
      EXPECT_EQ(result.out.find(secret), std::string::npos) << "secret on standard output";
      EXPECT_EQ(result.err.find(secret), std::string::npos) << "secret on standard error";
    }
    return result;
  }

  DeliveryJournal journal() {
    auto opened = DeliveryJournal::open(dir / "data/deliveries.db");
    if (!opened) throw std::runtime_error(opened.error());
    return std::move(*opened);
  }

  delivery_journal::Status journal_status() {
    auto s = journal().status(company, "Z3");
    if (!s) throw std::runtime_error(s.error());
    return *s;
  }

  std::optional<std::string> pdf_path() {
    auto where = journal().files_for(company, "Z3");
    if (!where || !*where) throw std::runtime_error("no journal row");
    return (*where)->pdf_path;
  }

  std::size_t vouchers() const { return sandbox->state()["vouchers"].size(); }
  std::int64_t voucher_posts() const {
    return sandbox->state()["counters"]["voucher_posts"].get<std::int64_t>();
  }
  // Every API and token request the service has counted.
  std::int64_t all_requests() const {
    const auto state = sandbox->state();
    std::int64_t total = 0;
    for (const auto& [key, count] : state["counters"]["requests"].items()) {
      total += count.get<std::int64_t>();
    }
    return total;
  }

  TempDir dir;
  std::unique_ptr<Sandbox> sandbox;
  testing::CredentialFiles credentials;
};

// ---------------------------------------------------------------------------------------------
// Journal status at the start and the service's answer

TEST_F(SendTest, CreatedThenAlreadyDelivered) {
  const auto first = send();
  EXPECT_EQ(first.out, skickar + "Levererat som Z1.\n");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.status, 0);
  ASSERT_EQ(vouchers(), 1u);
  const auto stored = sandbox->state()["vouchers"][0];
  EXPECT_EQ(stored["year"], 2);
  EXPECT_EQ(stored["date"], "2025-03-14");
  EXPECT_EQ(stored["description"], "Kassa dag 3 \xC3\xA5");
  const auto state = journal_status();
  const auto* delivered = std::get_if<status::Delivered>(&state);
  ASSERT_NE(delivered, nullptr);
  EXPECT_EQ(delivered->voucher_series, "Z");
  EXPECT_EQ(delivered->voucher_number, 1);
  EXPECT_EQ(delivered->financial_year, 2);

  // Again, even with the attachment flag and a PDF beside the file: nothing is sent.
  testing::write_file(dir / "kassa/kvitto.pdf", "%PDF");
  const auto requests_before = all_requests();
  const auto second = send({"--with-pdf"});
  EXPECT_EQ(second.out, skickar + "Redan levererat som Z1 - ingenting skickades.\n");
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(all_requests(), requests_before);
  EXPECT_EQ(vouchers(), 1u);
}

TEST_F(SendTest, AnOpenClaimIsUnclearWithoutContactingTheService) {
  ASSERT_TRUE(journal().claim(company, "Z3", "kassa/z3.si").value());
  const auto result = send({"--with-pdf"});
  EXPECT_EQ(result.out, skickar);
  EXPECT_EQ(result.err, unclear_error);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(all_requests(), 0);
  EXPECT_TRUE(std::holds_alternative<status::Claimed>(journal_status()));
}

TEST_F(SendTest, RefusedThenSentAgainOnceMended) {
  testing::write_file(dir / "kassa/z3.si", sie_z3(9100));  // no such account at the service
  const auto refused = send();
  const std::string reason = "Kalvero svarade HTTP 400: Kontot finns inte (kod 4001)";
  EXPECT_EQ(refused.out, skickar);
  EXPECT_EQ(refused.err, "\nFel: " + reason + "\n");
  EXPECT_EQ(refused.status, 1);
  const auto state = journal_status();
  const auto* refusal = std::get_if<status::Refused>(&state);
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->reason, reason);
  EXPECT_EQ(vouchers(), 0u);

  testing::write_file(dir / "kassa/z3.si", sie_z3(3001));
  const auto mended = send();
  EXPECT_EQ(mended.out, skickar + "Levererat som Z1.\n");
  EXPECT_EQ(mended.err, "");
  EXPECT_EQ(mended.status, 0);
  EXPECT_EQ(vouchers(), 1u);
  EXPECT_EQ(voucher_posts(), 2);
}

TEST_F(SendTest, FailuresBeforeTheClaimLeaveTheJournalEmpty) {
  struct Case {
    std::string name;
    std::string sie;
    std::optional<std::string> years;  // the company's financial years at the service
    std::string error;
    bool contacts_service;
  };
  const Case cases[] = {
      {"one öre out of balance", sie_z3(3001, "125.01"), std::nullopt,
       "verifikatet balanserar inte - differens 0.01 kr. Filen kan vara skadad.", false},
      {"2.50 out of balance the other way", sie_z3(3001, "122.50"), std::nullopt,
       "verifikatet balanserar inte - differens -2.50 kr. Filen kan vara skadad.", false},
      {"no financial years", sie_z3(), "",
       "Acme AB har inga räkenskapsår upplagda i Kalvero - lägg upp ett först", true},
      {"no year covers the date", sie_z3(), "5:2024-01-01:2024-12-31,6:2026-01-01:2026-12-31",
       "inget räkenskapsår i Kalvero täcker 2025-03-14 (finns: 2024-01-01..2024-12-31, "
       "2026-01-01..2026-12-31)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(dir / "kassa/z3.si", c.sie);
    credentials.issued = sandbox->issue_tokens(company, testing::all_scopes, 3600,
                                               c.years.value_or("2:2025-01-01:2025-12-31"));
    testing::write_token_store(credentials.tokens, {{company, credentials.issued}});
    const auto before = all_requests();
    const auto result = send();
    EXPECT_EQ(result.out, skickar);
    EXPECT_EQ(result.err, "\nFel: " + c.error + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(all_requests() > before, c.contacts_service);
    EXPECT_TRUE(std::holds_alternative<status::NotSent>(journal_status()));
  }
  EXPECT_EQ(voucher_posts(), 0);
}

TEST_F(SendTest, FailuresBeforeTheSkickarLinePrintNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      // The flag counts anywhere, but the company and file stay elements 1 and 2.
      {"flag in the company's place", {"send", "--with-pdf", company, "kassa/z3.si"},
       "Acme AB: No such file or directory"},
      {"company not connected", {"send", "Acme", "kassa/z3.si"},
       "Acme är inte kopplat - kör: kalvero-setup connect \"Acme\" --scope "
       "\"bookkeeping inbox connectfile\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run(c.args);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "\nFel: " + c.error + "\n");
    EXPECT_EQ(result.status, 1);
  }
  EXPECT_EQ(all_requests(), 0);
}

// A company name and a service message with control characters are shown escaped, one line
// each, and the service's text never shows the company's token.
TEST_F(SendTest, OutsideTextCannotForgeALineOrShowAToken) {
  const std::string odd = "Acme\x1b]0;x\x07\xE2\x80\xAE AB";
  credentials = testing::write_credentials(*sandbox, dir / "secrets", odd);
  // The message's line feeds are JSON escapes: the text holds real line feeds once read.
  const std::string body = R"({"ErrorInformation":{"message":"Fel\nLevererat som Z99.\n)" +
                           credentials.issued.access_token + R"(","code":4001}})";
  struct Case {
    int status;
    std::string error;
  };
  const Case cases[] = {
      // Refused: the voucher may be sent again.
      {400, "Kalvero svarade HTTP 400: Fel\\nLevererat som Z99.\\n*** (kod 4001)"},
      // A server error: the outcome is unknown.
      {500, "Kalvero svarade HTTP 500: Fel\\nLevererat som Z99.\\n*** (kod 4001)" + may_exist},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    testing::SandboxFault fault;
    fault.path = "/3/vouchers";
    fault.action = "status";
    fault.status = c.status;
    fault.body = body;
    sandbox->fault(fault);
    const auto result = run({"send", odd, "kassa/z3.si"});
    EXPECT_EQ(result.out, "Skickar Z3 (Kassa dag 3 \xC3\xA5) till Acme\\u{1b}]0;x\\u{7}\\u{202e} AB ...\n");
    EXPECT_EQ(result.err, "\nFel: " + c.error + "\n");
    EXPECT_EQ(result.status, 1);
  }
  EXPECT_EQ(vouchers(), 0u);
}

// The service may have created the voucher although the run got no usable answer: the claim
// stays, the operator is warned, and no later run sends it again.
TEST_F(SendTest, UnknownOutcomeLeavesOneVoucherAtMostAndBlocksLaterRuns) {
  struct Case {
    std::string action;
    int status;
    std::string error_start;  // after "\nFel: "
    std::size_t created;      // vouchers the service holds afterwards
  };
  const std::string url = sandbox->url() + "/3/vouchers?financialyear=2";
  const Case cases[] = {
      // Carried out, then the connection closed before any byte of the answer.
      {"drop_after", 0, "kunde inte nå Kalvero: " + url + ": ", 1},
      {"reset_after", 0, "kunde inte nå Kalvero: " + url + ": ", 1},
      // Carried out; the answer arrived but its body broke off or was not JSON.
      {"cut_body", 0, "kunde inte tolka svaret: " + url + ": ", 1},
      {"garbage", 0, "kunde inte tolka svaret: ", 1},
      // Server errors: not carried out, and carried out before the error.
      {"status", 500, "Kalvero svarade HTTP 500: Simulerat fel (kod 9999)", 0},
      {"status_after", 502, "Kalvero svarade HTTP 502: Simulerat fel (kod 9999)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    TempDir case_dir;
    start_service({});
    credentials = testing::write_credentials(*sandbox, case_dir / "secrets", company);
    fs::create_directories(case_dir / "kassa");
    testing::write_file(case_dir / "kassa/z3.si", sie_z3());
    ProcessOptions opts;
    opts.cwd = case_dir.path();
    opts.env = sandbox->env();
    const std::string case_url = sandbox->url() + "/3/vouchers?financialyear=2";
    std::string start = c.error_start;
    if (const auto at = start.find(url); at != std::string::npos) start.replace(at, url.size(), case_url);

    sandbox->fault("POST", "/3/vouchers", c.action, c.status);
    const auto result = check_secrets(testing::run_process(
        KALVERO_DELIVER_SANDBOX_BIN, {"send", company, "kassa/z3.si", "--with-pdf"}, opts));
    EXPECT_EQ(result.out, skickar);
    ASSERT_TRUE(result.err.starts_with("\nFel: " + start)) << result.err;
    EXPECT_TRUE(result.err.ends_with(may_exist + "\n")) << result.err;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(voucher_posts(), 1);
    EXPECT_EQ(vouchers(), c.created);

    const auto before = all_requests();
    const auto later = check_secrets(testing::run_process(
        KALVERO_DELIVER_SANDBOX_BIN, {"send", company, "kassa/z3.si"}, opts));
    EXPECT_EQ(later.out, skickar);
    EXPECT_EQ(later.err, unclear_error);
    EXPECT_EQ(later.status, 1);
    EXPECT_EQ(all_requests(), before);
    EXPECT_EQ(voucher_posts(), 1);
  }
}

TEST_F(SendTest, ConcurrentSendsOfOneFileCreateOneVoucher) {
  for (const int runs : {2, 8}) {
    SCOPED_TRACE(runs);
    TempDir case_dir;
    start_service({});
    credentials = testing::write_credentials(*sandbox, case_dir / "secrets", company);
    fs::create_directories(case_dir / "kassa");
    testing::write_file(case_dir / "kassa/z3.si", sie_z3());
    ProcessOptions opts;
    opts.cwd = case_dir.path();
    opts.env = sandbox->env();
    // Every run is held at its financial-year request until all have arrived, so that they
    // reach the journal's claim together.
    sandbox->fault("GET", "/3/financialyears", "stall_before", 0, runs);
    std::vector<testing::ChildProcess> children;
    for (int i = 0; i < runs; ++i) {
      children.push_back(testing::ChildProcess::start(
          KALVERO_DELIVER_SANDBOX_BIN, {"send", company, "kassa/z3.si"}, opts));
    }
    ASSERT_EQ(sandbox->wait_stalled("/3/financialyears", runs), runs);
    EXPECT_EQ(sandbox->release("/3/financialyears"), runs);

    int created = 0;
    for (auto& child : children) {
      const auto result = check_secrets(child.wait());
      if (result.out == skickar + "Levererat som Z1.\n") {
        ++created;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
      } else if (result.status == 0) {
        EXPECT_EQ(result.out, skickar + "Redan levererat som Z1 - ingenting skickades.\n");
        EXPECT_EQ(result.err, "");
      } else {
        EXPECT_EQ(result.out, skickar);
        EXPECT_EQ(result.err, unclear_error);
      }
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(vouchers(), 1u);
    EXPECT_EQ(voucher_posts(), 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Tokens

TEST_F(SendTest, ExpiredTokensAreRenewedAndSaved) {
  credentials = testing::write_credentials(*sandbox, dir / "secrets", company,
                                           testing::all_scopes, 30);  // within the 60 s margin
  const auto result = send();
  EXPECT_EQ(result.out, skickar + "Levererat som Z1.\n");
  EXPECT_EQ(result.status, 0);
  auto store = credentials::TokenStore::load(credentials.tokens);
  ASSERT_TRUE(store.has_value());
  const auto& saved = store->tenants.at(company);
  EXPECT_NE(saved.refresh_token, credentials.issued.refresh_token);
  // The saved pair is the one the service issued last: its refresh token is still unused.
  bool found = false;
  const auto state = sandbox->state();
  for (const auto& token : state["tokens"]) {
    if (token["refresh_hash"] == Sandbox::token_hash(saved.refresh_token)) {
      found = true;
      EXPECT_FALSE(token["refresh_used"].get<bool>());
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(SendTest, RenewedTokensThatCannotBeSavedAreReportedLostAndNothingIsSent) {
  credentials = testing::write_credentials(*sandbox, dir / "secrets", company,
                                           testing::all_scopes, 30);  // within the 60 s margin
  const std::string before = testing::read_file(credentials.tokens);
  sandbox->fault("POST", "/oauth-v1/token", "stall_before");
  auto child = testing::ChildProcess::start(KALVERO_DELIVER_SANDBOX_BIN,
                                            {"send", company, "kassa/z3.si"}, options());
  ASSERT_EQ(sandbox->wait_stalled("/oauth-v1/token"), 1);
  // While the service renews, the run's temporary file beside the store becomes unwritable.
  const std::string temp = "secrets/tokens.json.tmp" + std::to_string(child.pid());
  fs::create_directory(dir / temp);
  testing::write_file(dir / temp / "inside", "x");
  sandbox->release("/oauth-v1/token");
  const auto result = check_secrets(child.wait());
  EXPECT_EQ(result.out, skickar);
  EXPECT_EQ(result.err, "\nFel: " + temp +
                            ": File exists\nDe nya tokens för Acme AB kunde inte sparas och gick "
                            "förlorade; den gamla refresh-token är redan förbrukad.\nKoppla "
                            "företaget igen: kalvero-setup connect \"Acme AB\" --scope "
                            "\"bookkeeping inbox connectfile\"\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(testing::read_file(credentials.tokens), before);
  EXPECT_EQ(voucher_posts(), 0);
  EXPECT_TRUE(std::holds_alternative<status::NotSent>(journal_status()));
}

// Runs for many companies that share one token store all renew at once: every company's
// renewed pair must survive in the store, or that company is locked out after its refresh
// token was spent.
TEST_F(SendTest, ParallelRenewalsForManyCompaniesKeepEveryPair) {
  constexpr int companies = 8;
  std::map<std::string, testing::IssuedTokens> issued;
  for (int i = 0; i < companies; ++i) {
    const std::string name = "Bolag " + std::to_string(i);
    issued[name] = sandbox->issue_tokens(name, testing::all_scopes, 30);
    testing::write_file(dir / "kassa" / (std::to_string(i) + ".si"), sie_z3());
  }
  testing::write_token_store(dir / "secrets/tokens.json", issued);
  // The first renewal is held until all runs have started, so that they queue up behind it.
  sandbox->fault("POST", "/oauth-v1/token", "stall_before", 0, 1);
  std::vector<testing::ChildProcess> children;
  for (int i = 0; i < companies; ++i) {
    children.push_back(testing::ChildProcess::start(
        KALVERO_DELIVER_SANDBOX_BIN,
        {"send", "Bolag " + std::to_string(i), "kassa/" + std::to_string(i) + ".si"}, options()));
  }
  ASSERT_EQ(sandbox->wait_stalled("/oauth-v1/token", 1), 1);
  sandbox->release("/oauth-v1/token");
  for (auto& child : children) {
    const auto result = child.wait();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out.ends_with("Levererat som Z1.\n")) << result.out;
  }
  auto store = credentials::TokenStore::load(dir / "secrets/tokens.json");
  ASSERT_TRUE(store.has_value());
  ASSERT_EQ(store->tenants.size(), static_cast<std::size_t>(companies));
  const auto state = sandbox->state();
  for (const auto& [name, tokens] : store->tenants) {
    SCOPED_TRACE(name);
    EXPECT_NE(tokens.refresh_token, issued.at(name).refresh_token);
    bool usable = false;
    for (const auto& token : state["tokens"]) {
      if (token["refresh_hash"] == Sandbox::token_hash(tokens.refresh_token)) {
        usable = !token["refresh_used"].get<bool>() && !token["revoked"].get<bool>();
      }
    }
    EXPECT_TRUE(usable);
  }
  EXPECT_EQ(sandbox->requests("POST /oauth-v1/token"), companies);
}

// ---------------------------------------------------------------------------------------------
// Service answers that are not what the client expects

TEST_F(SendTest, UnreadableFinancialYearAnswersFailWithoutAClaim) {
  const std::string big(50 * 1024 * 1024, 'x');
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string expected_error;  // empty: the Parse text built from the reader below
  };
  const Case cases[] = {
      {"not JSON", 200, "<html>Underhåll pågår</html>", ""},
      {"wrong type", 200, R"({"FinancialYears":[{"Id":"2","FromDate":"2025-01-01","ToDate":"2025-12-31"}]})", ""},
      {"50 MB", 200, big, ""},
      {"refused with a long error", 503, std::string(400, 'e'),
       "Kalvero svarade HTTP 503: " + std::string(300, 'e') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SandboxFault fault;
    fault.method = "GET";
    fault.path = "/3/financialyears";
    fault.action = "status";
    fault.status = c.status;
    fault.body = c.body;
    sandbox->fault(fault);
    std::string expected = c.expected_error;
    if (expected.empty()) {
      auto value = json_record::parse(c.body);
      const std::string reason =
          value ? deliver::FinancialYearsResponse::decode(*value).error() : value.error();
      expected = "kunde inte tolka svaret: " + reason + " (svar: " + client::truncate(c.body) + ")";
    }
    const auto result = send();
    EXPECT_EQ(result.out, skickar);
    EXPECT_EQ(result.err, "\nFel: " + expected + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(std::holds_alternative<status::NotSent>(journal_status()));
  }
}

TEST_F(SendTest, ControlCharactersFromTheFileAreShownEscaped) {
  testing::write_file(dir / "kassa/z3.si",
                      "#VER Z 3 20250314 \"Kassa \x1b[2J\"\r\n#TRANS 1930 {} 1.00\r\n"
                      "#TRANS 3001 {} -1.00\r\n");
  const auto result = send();
  EXPECT_EQ(result.out, "Skickar Z3 (Kassa \\u{1b}[2J) till Acme AB ...\nLevererat som Z1.\n");
  EXPECT_EQ(result.status, 0);
}

// ---------------------------------------------------------------------------------------------
// Attachments

TEST_F(SendTest, AttachesThePdfFilesBesideTheVoucherInNameOrder) {
  for (const char* name : {"b.pdf", "A.pdf", "notes.PDF", "readme.txt", ".pdf", "10.pdf", "2.pdf"}) {
    testing::write_file(dir / "kassa" / name, std::string("%PDF ") + name);
  }
  fs::create_directory(dir / "kassa/x.pdf");
  fs::create_symlink("A.pdf", dir / "kassa/link.pdf");      // a link to a file counts
  fs::create_symlink("missing", dir / "kassa/dead.pdf");    // a broken link does not
  const auto result = send({"--with-pdf"});
  EXPECT_EQ(result.out, skickar +
                            "Levererat som Z1.\n"
                            "Bilaga: 10.pdf\n"
                            "Bilaga: 2.pdf\n"
                            "Bilaga: A.pdf\n"
                            "Bilaga: b.pdf\n"
                            "Bilaga: link.pdf\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(pdf_path(), "kassa/10.pdf\nkassa/2.pdf\nkassa/A.pdf\nkassa/b.pdf\nkassa/link.pdf");

  const auto state = sandbox->state();
  ASSERT_EQ(state["files"].size(), 5u);
  EXPECT_EQ(state["files"][2]["name"], "A.pdf");
  ASSERT_EQ(state["connections"].size(), 5u);
  for (const auto& connection : state["connections"]) {
    EXPECT_EQ(connection["series"], "Z");
    EXPECT_EQ(connection["number"], 1);
    EXPECT_EQ(connection["year"], 2);
  }
}

TEST_F(SendTest, NoPdfFilesIsAWarningOnly) {
  struct Case {
    std::string name;
    fs::path cwd;
    std::string file;
    std::string warning;
  };
  const Case cases[] = {
      {"directory part", dir.path(), "kassa/z3.si", "Inga PDF-bilagor i kassa - hoppar över.\n"},
      // Without a directory part the working directory is listed and shown as written (empty).
      {"no directory part", dir / "kassa", "z3.si", "Inga PDF-bilagor i  - hoppar över.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(journal().refuse(company, "Z3", "").has_value());  // may be sent again
    auto opts = options();
    opts.cwd = c.cwd;
    opts.env["KALVERO_KEYS"] = credentials.keys.string();
    opts.env["KALVERO_TOKENS"] = credentials.tokens.string();
    opts.env["KALVERO_JOURNAL"] = (dir / "data/deliveries.db").string();
    const auto result = check_secrets(testing::run_process(
        KALVERO_DELIVER_SANDBOX_BIN, {"send", company, c.file, "--with-pdf"}, opts));
    EXPECT_TRUE(result.out.starts_with(skickar + "Levererat som Z")) << result.out;
    EXPECT_EQ(result.err, c.warning);
    EXPECT_EQ(result.status, 0);
  }
}

TEST_F(SendTest, WithoutADirectoryPartTheWorkingDirectorysPdfsAreAttached) {
  testing::write_file(dir / "kassa/kvitto.pdf", "%PDF");
  auto opts = options();
  opts.cwd = dir / "kassa";
  opts.env["KALVERO_KEYS"] = credentials.keys.string();
  opts.env["KALVERO_TOKENS"] = credentials.tokens.string();
  opts.env["KALVERO_JOURNAL"] = (dir / "data/deliveries.db").string();
  const auto result = check_secrets(
      testing::run_process(KALVERO_DELIVER_SANDBOX_BIN, {"send", company, "z3.si", "--with-pdf"}, opts));
  EXPECT_EQ(result.out, skickar + "Levererat som Z1.\nBilaga: kvitto.pdf\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(pdf_path(), "kvitto.pdf");
}

TEST_F(SendTest, AFailedUploadIsWarnedAndNotRecorded) {
  testing::write_file(dir / "kassa/A.pdf", "%PDF A");
  testing::write_file(dir / "kassa/b.pdf", "%PDF b");
  sandbox->fault("POST", "/3/inbox", "status", 500, 1);
  const auto result = send({"--with-pdf"});
  EXPECT_EQ(result.out, skickar + "Levererat som Z1.\nBilaga: b.pdf\n");
  EXPECT_EQ(result.err,
            "Verifikatet är levererat, men A.pdf kunde inte bifogas: Kalvero svarade HTTP 500: "
            "Simulerat fel (kod 9999)\nKräver scope 'inbox' och 'connectfile'.\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(pdf_path(), "kassa/b.pdf");
}

TEST_F(SendTest, AllUploadsFailingWritesNothingToTheJournal) {
  credentials = testing::write_credentials(*sandbox, dir / "secrets", company, "bookkeeping");
  testing::write_file(dir / "kassa/A.pdf", "%PDF A");
  testing::write_file(dir / "kassa/b.pdf", "%PDF b");
  const auto result = send({"--with-pdf"});
  EXPECT_EQ(result.out, skickar + "Levererat som Z1.\n");
  const std::string refusal =
      "kunde inte bifogas: Kalvero svarade HTTP 403: Saknar behörighet (scope inbox) (kod "
      "2000663)\nKräver scope 'inbox' och 'connectfile'.\n";
  EXPECT_EQ(result.err, "Verifikatet är levererat, men A.pdf " + refusal +
                            "Verifikatet är levererat, men b.pdf " + refusal);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(pdf_path(), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<status::Delivered>(journal_status()));
}

TEST_F(SendTest, ADirectoryThatCannotBeListedIsAWarningOnly) {
  // The directory disappears while the voucher is being created (the service holds the answer
  // until it is gone), so it cannot be listed for attachments.
  testing::write_file(dir / "kassa/A.pdf", "%PDF A");
  sandbox->fault("POST", "/3/vouchers", "stall_after", 0, 1);
  auto child = testing::ChildProcess::start(KALVERO_DELIVER_SANDBOX_BIN,
                                            {"send", company, "kassa/z3.si", "--with-pdf"}, options());
  ASSERT_EQ(sandbox->wait_stalled("/3/vouchers", 1), 1);
  fs::rename(dir / "kassa", dir / "kassa-moved");
  sandbox->release("/3/vouchers");
  const auto result = check_secrets(child.wait());
  EXPECT_EQ(result.out, skickar + "Levererat som Z1.\n");
  EXPECT_EQ(result.err, "Kunde inte läsa kassa: No such file or directory\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(pdf_path(), std::nullopt);
  EXPECT_EQ(sandbox->requests("POST /3/inbox"), 0);
}

}  // namespace
}  // namespace kalvero
