// The send command as the operator runs it: the built kalvero-deliver-sandbox program against the
// kalvero-sandbox stand-in service over TLS, with standard output, standard error and exit
// status compared byte for byte, and what the service and the journal hold afterwards.
#include "client.h"
#include "deliver.h"
#include "delivery_journal.h"
#include "json_record.h"
#include "sandbox.h"
#include "testing.h"
#include "timestamp.h"
#include "text.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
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

// The last line of standard error after a send whose attachments did not all go through.
const std::string attach_hint =
    "Bifoga det som saknas senare med: kalvero-deliver attach \"Acme AB\" \"kassa/z3.si\"\n";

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

// The same report under another number.
std::string sie_numbered(int number) {
  std::string sie = sie_z3();
  sie.replace(sie.find("#VER Z 3 "), 9, "#VER Z " + std::to_string(number) + " ");
  return sie;
}

// The warning about a PDF file in the folder of kassa/z3.si that goes to no report.
std::string unpaired_warning(const std::string& name) {
  return name +
         " bifogas inte: filnamnet visar inte vilken Z-rapport i mappen den hör till. En bilaga "
         "till kassa/z3.si ska heta z3.pdf eller börja med z3 följt av mellanslag, -, _ eller "
         "punkt.\n";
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

  delivery_journal::AttachedPaths pdf_paths() {
    auto where = journal().files_for(company, "Z3");
    if (!where || !*where) throw std::runtime_error("no journal row");
    return (*where)->pdf_paths;
  }

  std::size_t vouchers() const { return sandbox->state()["vouchers"].size(); }
  // The service's own count of connections to a voucher of the files it holds under `name`.
  std::size_t connections_of(const std::string& name) const {
    const auto state = sandbox->state();
    std::size_t count = 0;
    for (const auto& connection : state["connections"]) {
      for (const auto& file : state["files"]) {
        if (file["id"] == connection["file_id"] && file["name"] == name) ++count;
      }
    }
    return count;
  }
  // The inbox files the service holds under `name`, connected or not.
  std::size_t files_named(const std::string& name) const {
    const auto state = sandbox->state();
    return static_cast<std::size_t>(
        std::count_if(state["files"].begin(), state["files"].end(),
                      [&](const auto& file) { return file["name"] == name; }));
  }
  std::vector<delivery_journal::UnclearConnection> unclear_connections() {
    auto unclear = journal().unclear_connections(company, "Z3");
    if (!unclear) throw std::runtime_error(unclear.error());
    return *unclear;
  }
  // The lock files of attachment claims beside the journal.
  std::vector<std::string> attachment_locks() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "data")) {
      const std::string name = entry.path().filename().string();
      if (name.find(".attach-") != std::string::npos) names.push_back(name);
    }
    return names;
  }
  // Waits until the service's state satisfies `condition` (a request released after its client
  // died is carried out on the service's own time); false when it did not within the limit.
  bool eventually(const std::function<bool(const nlohmann::json&)>& condition) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition(sandbox->state())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  std::string trace_of(const std::string& voucher) {
    return run({"trace", company, voucher}).out;
  }
  std::int64_t voucher_posts() const {
    return sandbox->state()["counters"]["voucher_posts"].get<std::int64_t>();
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
  testing::write_file(dir / "kassa/kvitto.pdf", "%PDF-1.4");
  const auto requests_before = sandbox->all_requests();
  const auto second = send({"--with-pdf"});
  EXPECT_EQ(second.out, skickar + "Redan levererat som Z1 - ingenting skickades.\n");
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(sandbox->all_requests(), requests_before);
  EXPECT_EQ(vouchers(), 1u);
}

TEST_F(SendTest, AnOpenClaimIsUnclearWithoutContactingTheService) {
  ASSERT_OK_AND_ASSIGN(const bool claimed, testing::took(journal().claim(company, "Z3", "kassa/z3.si")));
  ASSERT_TRUE(claimed);
  const auto result = send({"--with-pdf"});
  EXPECT_EQ(result.out, skickar);
  EXPECT_EQ(result.err, unclear_error);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(sandbox->all_requests(), 0);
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
    const auto before = sandbox->all_requests();
    const auto result = send();
    EXPECT_EQ(result.out, skickar);
    EXPECT_EQ(result.err, "\nFel: " + c.error + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(sandbox->all_requests() > before, c.contacts_service);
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
  EXPECT_EQ(sandbox->all_requests(), 0);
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

    const auto before = sandbox->all_requests();
    const auto later = check_secrets(testing::run_process(
        KALVERO_DELIVER_SANDBOX_BIN, {"send", company, "kassa/z3.si"}, opts));
    EXPECT_EQ(later.out, skickar);
    EXPECT_EQ(later.err, unclear_error);
    EXPECT_EQ(later.status, 1);
    EXPECT_EQ(sandbox->all_requests(), before);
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

// The tokens run out while the financial years are fetched, and renewing them before the claim
// fails: nothing is claimed or posted, and the next send posts it.
TEST_F(SendTest, ARenewalFailingRightBeforeThePostSendsNothingAndLeavesNoOpenClaim) {
  credentials = testing::write_credentials(*sandbox, dir / "secrets", company,
                                           testing::all_scopes, 64);  // outside the margin for 4 s more
  sandbox->fault("GET", "/3/financialyears", "stall_before");
  sandbox->fault("POST", "/oauth-v1/token", "status", 400);
  auto child = testing::ChildProcess::start(KALVERO_DELIVER_SANDBOX_BIN,
                                            {"send", company, "kassa/z3.si"}, options());
  ASSERT_EQ(sandbox->wait_stalled("/3/financialyears", 1), 1);
  // Not a race: the run must find its tokens within the 60 s margin at its next request.
  while (timestamp::now() < credentials.issued.expires_at - std::chrono::seconds(59)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  sandbox->release("/3/financialyears");
  const auto result = check_secrets(child.wait());
  EXPECT_EQ(result.out, skickar);
  EXPECT_TRUE(result.err.starts_with("\nFel: kunde inte förnya token för Acme AB: ")) << result.err;
  EXPECT_TRUE(result.err.ends_with(
      "\n\nIngenting skickades till Kalvero - verifikatet kan skickas igen när felet är "
      "åtgärdat.\n"))
      << result.err;
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(voucher_posts(), 0);
  EXPECT_TRUE(std::holds_alternative<status::NotSent>(journal_status()));

  credentials = testing::write_credentials(*sandbox, dir / "secrets", company);
  const auto again = send();
  EXPECT_EQ(again.out, skickar + "Levererat som Z1.\n");
  EXPECT_EQ(voucher_posts(), 1);
}

// `kalvero-setup remove` while a run waits to renew the company's tokens: the renewal finds the
// company gone from the store and stops; it never writes the company back.
TEST_F(SendTest, ACompanyRemovedWhileARunWaitsToRenewStaysRemoved) {
  credentials = testing::write_credentials(*sandbox, dir / "secrets", company,
                                           testing::all_scopes, 30);  // within the 60 s margin
  // Held as `remove` holds it while it takes the company out.
  ASSERT_OK_AND_ASSIGN(auto lock, credentials::StoreLock::acquire(credentials.tokens));
  auto child = testing::ChildProcess::start(KALVERO_DELIVER_SANDBOX_BIN,
                                            {"send", company, "kassa/z3.si"}, options());
  // The run has read the store (it names the company only after that) and now waits.
  ASSERT_EQ(child.read_until(skickar), skickar);
  ASSERT_OK_AND_ASSIGN(auto store, credentials::TokenStore::load(credentials.tokens));
  store.tenants.erase(company);
  ASSERT_OK(store.save(credentials.tokens));
  { [[maybe_unused]] auto released = std::move(lock); }

  const auto result = check_secrets(child.wait());
  EXPECT_EQ(result.out, skickar);
  EXPECT_EQ(result.err,
            "\nFel: Acme AB har tagits bort ur token-lagret secrets/tokens.json medan körningen "
            "pågick - ingenting förnyades\n");
  EXPECT_EQ(result.status, 1);
  ASSERT_OK_AND_ASSIGN(auto after, credentials::TokenStore::load(credentials.tokens));
  EXPECT_FALSE(after.tenants.contains(company));
  EXPECT_EQ(sandbox->requests("POST /oauth-v1/token"), 0);
  EXPECT_EQ(voucher_posts(), 0);
  EXPECT_TRUE(std::holds_alternative<status::NotSent>(journal_status()));
}

TEST_F(SendTest, ExpiredTokensAreRenewedAndSaved) {
  credentials = testing::write_credentials(*sandbox, dir / "secrets", company,
                                           testing::all_scopes, 30);  // within the 60 s margin
  const auto result = send();
  EXPECT_EQ(result.out, skickar + "Levererat som Z1.\n");
  EXPECT_EQ(result.status, 0);
  ASSERT_OK_AND_ASSIGN(auto store, credentials::TokenStore::load(credentials.tokens));
  const auto& saved = store.tenants.at(company);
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
  if (testing::windows_programs()) {
    GTEST_SKIP() << "the temporary file is named by the Windows process id, which the test "
                    "cannot learn from the Linux side";
  }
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
  ASSERT_OK_AND_ASSIGN(auto store, credentials::TokenStore::load(dir / "secrets/tokens.json"));
  ASSERT_EQ(store.tenants.size(), static_cast<std::size_t>(companies));
  const auto state = sandbox->state();
  for (const auto& [name, tokens] : store.tenants) {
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
// Two reports under one local id

// Two registers that both count from 1 give different reports the same local id: the second is
// never taken for the first.
TEST_F(SendTest, AnotherReportUnderADeliveredNumberIsRefusedBeforeAnythingIsSent) {
  ASSERT_EQ(send().status, 0);

  // The same report exported again (other line ends, other labels around it) is the same.
  testing::write_file(dir / "kassa/z3.si",
                      "#FLAGGA 0\n#PROGRAM \"Kassa\" 2.0\n#GEN 20250315\n"
                      "#VER Z 3 20250314 \"Kassa dag 3 \x86\"\n{\n#TRANS 1930 {} 125.00\n"
                      "#TRANS 3001 {} -125.00\n}\n");
  const auto again = send();
  EXPECT_EQ(again.out, skickar + "Redan levererat som Z1 - ingenting skickades.\n");
  EXPECT_EQ(again.status, 0);

  // Another register's Z3: other rows, another date, another text.
  fs::create_directories(dir / "kassa2");
  const std::vector<std::pair<std::string, std::string>> others = {
      {"rows", sie_z3(3002)},
      {"date", "#VER Z 3 20250315 \"Kassa dag 3 \x86\"\n#TRANS 1930 {} 125.00\n#TRANS 3001 {} -125.00\n"},
      {"text", "#VER Z 3 20250314 \"Kassa 2\"\n#TRANS 1930 {} 125.00\n#TRANS 3001 {} -125.00\n"},
  };
  for (const auto& [what, content] : others) {
    SCOPED_TRACE(what);
    testing::write_file(dir / "kassa2/z3.si", content);
    const auto before = sandbox->all_requests();
    const auto result =
        check_secrets(testing::run_process(KALVERO_DELIVER_SANDBOX_BIN, {"send", company, "kassa2/z3.si"}, options()));
    EXPECT_EQ(result.err,
              "\nFel: Z3 är redan levererat som Z1 från kassa/z3.si, men den här filen har ett annat "
              "innehåll: datum, rader eller text skiljer sig.\nTvå olika Z-rapporter har samma nummer "
              "(två kassor, eller en kassa som har börjat om) - ingenting skickades.\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(sandbox->all_requests(), before);

    const auto checked = run({"check", company, "kassa2/z3.si"});
    EXPECT_EQ(checked.status, 0);
    EXPECT_TRUE(checked.out.ends_with(
        "\nStatus:    ANNAT INNEHÅLL - Z3 är redan levererat som Z1 från kassa/z3.si,\n"
        "           men datum, rader eller text skiljer sig. Skickas inte.\n"))
        << checked.out;
  }
  EXPECT_EQ(vouchers(), 1u);
}

// A refused voucher may come back with other content (the operator mended the file): the new
// claim brings its fingerprint, and the refused content is then the other one.
TEST_F(SendTest, AMendedReportReplacesTheFingerprintOfTheRefusedOne) {
  testing::write_file(dir / "kassa/z3.si", sie_z3(9100));  // no such account at the service
  ASSERT_EQ(send().status, 1);
  testing::write_file(dir / "kassa/z3.si", sie_z3(3001));
  ASSERT_EQ(send().status, 0);
  testing::write_file(dir / "kassa/z3.si", sie_z3(9100));
  const auto result = send();
  EXPECT_TRUE(result.err.starts_with("\nFel: Z3 är redan levererat som Z1 från kassa/z3.si, men"))
      << result.err;
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(vouchers(), 1u);
}

// Rows from before fingerprints (and imported ones) have nothing to compare: as before.
TEST_F(SendTest, ARowWithoutAFingerprintIsAlreadyDeliveredAsBefore) {
  testing::write_file(dir / "old.ndjson",
                      R"({"event":"delivered","tenant":"Acme AB","local_id":"Z3","voucher_series":"B","voucher_number":4})"
                      "\n");
  ASSERT_EQ(run({"import-ndjson", "old.ndjson"}).status, 0);
  const auto result = send();
  EXPECT_EQ(result.out, skickar + "Redan levererat som B4 - ingenting skickades.\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(sandbox->all_requests(), 0);
}

// ---------------------------------------------------------------------------------------------
// Settling an open claim

class SettleTest : public SendTest {
 protected:
  // Leaves Z3 claimed: the service answers the post with a server error (nothing created), or
  // creates the voucher and drops the connection before answering.
  void leave_claim_open(const std::string& action, int status = 0) {
    sandbox->fault("POST", "/3/vouchers", action, status);
    const auto result = send();
    ASSERT_EQ(result.status, 1);
    ASSERT_TRUE(result.err.ends_with(may_exist + "\n")) << result.err;
    ASSERT_TRUE(std::holds_alternative<status::Claimed>(journal_status()));
  }

  ProcessResult settle(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"settle", company, "kassa/z3.si"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }

  std::string claimed_at() {
    auto entry = journal().entry(company, "Z3");
    if (!entry || !*entry) throw std::runtime_error("no journal row");
    return (*entry)->claimed_at;
  }

  // What settle answers for a claim that a run may still be waiting on.
  std::string young_claim_error() {
    const std::string at = claimed_at();
    const auto parsed = timestamp::parse_rfc3339(at);
    if (!parsed) throw std::runtime_error("unreadable claim time " + at);
    const std::string settle_from =
        timestamp::format_rfc3339(*parsed + std::chrono::minutes(10), timestamp::Suffix::plus_zero);
    return "\nFel: försöket med Z3 påbörjades för mindre än 10 minuter sedan (" + at +
           ") - en körning kan fortfarande vänta på svar från Kalvero, och Kalvero kan "
           "fortfarande bokföra det. Vänta till " + settle_from +
           ", kontrollera i Kalvero och försök igen.\n";
  }

  // Moves the open claim into the past, as if it had been taken `minutes` ago.
  void age_claim(int minutes) {
    const auto then = timestamp::now() - std::chrono::minutes(minutes);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "data/deliveries.db").c_str(), &db), SQLITE_OK);
    const std::string sql = "UPDATE deliveries SET claimed_at = '" +
                            timestamp::format_rfc3339(then, timestamp::Suffix::plus_zero) + "'";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
};

TEST_F(SettleTest, ShowsTheClaimAndWhatToLookForWithoutChangingIt) {
  leave_claim_open("status", 500);
  const auto before = sandbox->all_requests();
  const auto result = settle();
  EXPECT_EQ(result.out,
            "Oklart försök: Z3 för Acme AB\n"
            "  Fil:       kassa/z3.si\n"
            "  Påbörjat:  " + claimed_at() + "\n"
            "  Datum:     2025-03-14\n"
            "  Text:      Kassa dag 3 å\n"
            "  Summa:     125.00 kr\n"
            "  Rader:     2\n"
            "    1930 debet      125.00\n"
            "    3001 kredit     125.00\n"
            "\n"
            "Leta i Kalvero efter ett verifikat med det datumet, den texten och de raderna.\n"
            "  Finns det:      kalvero-deliver settle \"Acme AB\" \"kassa/z3.si\" --found "
            "<serie><nummer>   (som Kalvero visar det, t.ex. A7)\n"
            "  Finns det inte: kalvero-deliver settle \"Acme AB\" \"kassa/z3.si\" --not-found\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(sandbox->all_requests(), before);
  EXPECT_TRUE(std::holds_alternative<status::Claimed>(journal_status()));
}

// The voucher was created, the answer lost. The operator finds it as Z1 and records it; the
// PDF files go to it as with send.
TEST_F(SettleTest, FoundRecordsTheVoucherAndAttachesItsFiles) {
  testing::write_file(dir / "kassa/A.pdf", "%PDF-1.4 A");
  leave_claim_open("drop_after");
  ASSERT_EQ(vouchers(), 1u);
  age_claim(11);
  const auto result = settle({"--found", "Z1", "--with-pdf"});
  EXPECT_EQ(result.out, "Antecknat: Z3 är levererat som Z1.\nBilaga: A.pdf\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  const auto state = journal_status();
  const auto* delivered = std::get_if<status::Delivered>(&state);
  ASSERT_NE(delivered, nullptr);
  EXPECT_EQ(delivered->voucher_series, "Z");
  EXPECT_EQ(delivered->voucher_number, 1);
  EXPECT_EQ(delivered->financial_year, 2);  // asked of the service for the voucher's date
  EXPECT_EQ(pdf_paths(), (std::vector<std::string>{"kassa/A.pdf"}));
  EXPECT_EQ(sandbox->state()["connections"].size(), 1u);

  const auto later = send();
  EXPECT_EQ(later.out, skickar + "Redan levererat som Z1 - ingenting skickades.\n");
  EXPECT_EQ(later.status, 0);
  EXPECT_EQ(voucher_posts(), 1);
  EXPECT_EQ(trace_of("Z1"), "Kalvero Z1 kom från verifikat Z3\nVerifikat Z3\n  SIE: kassa/z3.si\n"
                            "  PDF: kassa/A.pdf\n");
}

// In a folder of several reports --with-pdf attaches only the files named after this report.
TEST_F(SettleTest, FoundWithPdfInAFolderOfSeveralReportsAttachesTheReportsOwnFiles) {
  testing::write_file(dir / "kassa/z4.si", sie_numbered(4));
  testing::write_file(dir / "kassa/z3.pdf", "%PDF-1.4 z3");
  testing::write_file(dir / "kassa/z4.pdf", "%PDF-1.4 z4");
  leave_claim_open("drop_after");
  age_claim(11);
  const auto result = settle({"--found", "Z1", "--with-pdf"});
  EXPECT_EQ(result.out, "Antecknat: Z3 är levererat som Z1.\nBilaga: z3.pdf\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(pdf_paths(), (std::vector<std::string>{"kassa/z3.pdf"}));
  ASSERT_EQ(sandbox->state()["files"].size(), 1u);
  EXPECT_EQ(sandbox->state()["files"][0]["name"], "z3.pdf");
}

// Nothing was created. The operator may say so once the claim is old enough that no run can
// still be waiting for its answer; the next send posts the voucher.
TEST_F(SettleTest, NotFoundWaitsTwoMinutesThenLetsTheNextSendPost) {
  leave_claim_open("status", 500);
  ASSERT_EQ(vouchers(), 0u);
  const auto young = settle({"--not-found"});
  EXPECT_EQ(young.out, "");
  EXPECT_EQ(young.err, young_claim_error());
  EXPECT_EQ(young.status, 1);
  EXPECT_TRUE(std::holds_alternative<status::Claimed>(journal_status()));

  age_claim(11);
  const auto settled = settle({"--not-found"});
  EXPECT_EQ(settled.out, "Antecknat: Z3 finns inte i Kalvero och kan skickas igen med send.\n");
  EXPECT_EQ(settled.status, 0);
  const auto state = journal_status();
  ASSERT_TRUE(std::holds_alternative<status::Refused>(state));
  EXPECT_EQ(std::get<status::Refused>(state).reason,
            "inte skapat i Kalvero enligt operatören (settle --not-found)");

  const auto sent = send();
  EXPECT_EQ(sent.out, skickar + "Levererat som Z1.\n");
  EXPECT_EQ(sent.status, 0);
  EXPECT_EQ(vouchers(), 1u);
}

// A run may wait for the post's answer, and the service may still book a post it held past our
// time limit, for up to ten minutes after the claim: neither answer of the operator is taken
// before that, and nothing is asked of the service.
TEST_F(SettleTest, AYoungClaimIsSettledNeitherWay) {
  leave_claim_open("drop_after");
  const auto before = sandbox->all_requests();
  for (const int minutes : {0, 3, 9}) {
    if (minutes > 0) age_claim(minutes);
    for (const std::vector<std::string>& form :
         {std::vector<std::string>{"--not-found"}, {"--found", "Z1"}, {"--found", "Z1", "--with-pdf"}}) {
      SCOPED_TRACE(std::to_string(minutes) + " " + form[0]);
      const auto result = settle(form);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, young_claim_error());
      EXPECT_EQ(result.status, 1);
    }
  }
  EXPECT_TRUE(std::holds_alternative<status::Claimed>(journal_status()));
  EXPECT_EQ(sandbox->all_requests(), before);
}

// The double booking that the claim's lifetime closes: a run's post is held at the service past
// the moment the operator may settle; the operator says "not found" and sends again (Z1). When
// the held post is answered (Z2), the first run changes nothing in the journal and says that
// the service may now hold the report twice.
TEST_F(SettleTest, ARunWhoseClaimWasSettledMeanwhileChangesNothingAndSaysSo) {
  sandbox->fault("POST", "/3/vouchers", "stall_before");
  auto first = testing::ChildProcess::start(KALVERO_DELIVER_SANDBOX_BIN,
                                            {"send", company, "kassa/z3.si"}, options());
  ASSERT_EQ(sandbox->wait_stalled("/3/vouchers", 1), 1);
  age_claim(11);  // as if the post had been held for eleven minutes

  const auto settled = settle({"--not-found"});
  ASSERT_EQ(settled.status, 0) << settled.err;
  const auto second = send();
  EXPECT_EQ(second.out, skickar + "Levererat som Z1.\n");
  ASSERT_EQ(second.status, 0);

  ASSERT_EQ(sandbox->release("/3/vouchers"), 1);
  const auto late = check_secrets(first.wait());
  EXPECT_EQ(late.out, skickar);
  EXPECT_EQ(late.err,
            "\nFel: verifikatet skapades i Kalvero som Z2, men journalraden för Z3 ändrades av en "
            "annan körning medan den här väntade på svar - journalen ändrades inte. Kalvero kan "
            "nu ha den här Z-rapporten två gånger: kontrollera Z2 och verifikatet som journalen "
            "visar för Z3 (kalvero-deliver trace \"Acme AB\" \"Z3\").\n");
  EXPECT_EQ(late.status, 1);
  const auto state = journal_status();
  const auto* delivered = std::get_if<status::Delivered>(&state);
  ASSERT_NE(delivered, nullptr);
  EXPECT_EQ(delivered->voucher_series, "Z");
  EXPECT_EQ(delivered->voucher_number, 1);
}

// The same, with the operator's "found": the late answer never writes over the operator's word.
TEST_F(SettleTest, ALateAnswerNeverWritesOverTheOperatorsFound) {
  sandbox->fault("POST", "/3/vouchers", "stall_before");
  auto first = testing::ChildProcess::start(KALVERO_DELIVER_SANDBOX_BIN,
                                            {"send", company, "kassa/z3.si"}, options());
  ASSERT_EQ(sandbox->wait_stalled("/3/vouchers", 1), 1);
  age_claim(11);
  // The operator names a voucher (wrongly, as it turns out: the held post creates Z1).
  const auto settled = settle({"--found", "Z7"});
  ASSERT_EQ(settled.status, 0) << settled.err;
  ASSERT_EQ(sandbox->release("/3/vouchers"), 1);
  const auto late = check_secrets(first.wait());
  EXPECT_TRUE(late.err.starts_with("\nFel: verifikatet skapades i Kalvero som Z1, men "
                                   "journalraden för Z3 ändrades av en annan körning"))
      << late.err;
  EXPECT_EQ(late.status, 1);
  const auto state = journal_status();
  const auto* delivered = std::get_if<status::Delivered>(&state);
  ASSERT_NE(delivered, nullptr);
  EXPECT_EQ(delivered->voucher_number, 7);
}

// With --with-pdf the file's connection tells whether the named voucher exists: a name the
// service does not hold records nothing, and the claim stays open.
TEST_F(SettleTest, FoundWithPdfOfAVoucherTheServiceDoesNotHoldRecordsNothing) {
  testing::write_file(dir / "kassa/A.pdf", "%PDF-1.4 A");
  leave_claim_open("drop_after");
  age_claim(11);
  const auto result = settle({"--found", "Z999", "--with-pdf"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "\nFel: Kalvero kopplade ingen PDF-fil till Z999: Kalvero svarade HTTP 400: "
            "Verifikatet finns inte (kod 2000004)\nVerifikatet finns inte i Kalvero under "
            "det namnet - ingenting antecknades, och försöket med Z3 är fortfarande oklart. "
            "Kontrollera namnet i Kalvero och kör settle igen.\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(std::holds_alternative<status::Claimed>(journal_status()));
  EXPECT_EQ(sandbox->state()["connections"].size(), 0u);

  // The right name then records it and attaches the file.
  const auto found = settle({"--found", "Z1", "--with-pdf"});
  EXPECT_EQ(found.out, "Antecknat: Z3 är levererat som Z1.\nBilaga: A.pdf\n");
  EXPECT_EQ(found.status, 0);
  EXPECT_EQ(pdf_paths(), (std::vector<std::string>{"kassa/A.pdf"}));
}

// One voucher of the service is one Z report: --found with a voucher that the journal records
// for another report of the company (in the same financial year) is refused, naming it.
TEST_F(SettleTest, FoundWithAnotherReportsVoucherIsRefused) {
  // Z4 is delivered as Z1 (year 2); Z3's claim is left open.
  fs::create_directories(dir / "kassa4");
  std::string z4 = sie_z3();
  z4.replace(z4.find("#VER Z 3"), 8, "#VER Z 4");
  testing::write_file(dir / "kassa4/z4.si", z4);
  ASSERT_EQ(run({"send", company, "kassa4/z4.si"}).status, 0);
  leave_claim_open("status", 500);
  age_claim(11);
  testing::write_file(dir / "kassa/A.pdf", "%PDF-1.4 A");
  const auto before = sandbox->state();
  for (const std::vector<std::string>& form :
       {std::vector<std::string>{"--found", "Z1"}, {"--found", "Z1", "--with-pdf"}}) {
    SCOPED_TRACE(form.size());
    const auto result = settle(form);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "\nFel: Z1 är redan antecknat i journalen som verifikatet för Z4 (Acme AB) - ett "
              "verifikat i Kalvero hör till en enda Z-rapport. Leta upp verifikatet med "
              "datumet, texten och raderna för Z3. Ingenting ändrades.\n");
    EXPECT_EQ(result.status, 1);
  }
  EXPECT_TRUE(std::holds_alternative<status::Claimed>(journal_status()));
  EXPECT_EQ(sandbox->state()["files"], before["files"]);
  EXPECT_EQ(sandbox->state()["connections"], before["connections"]);
}

// Only an open claim of this very content can be settled; every form says why not, exit 1.
TEST_F(SettleTest, AnythingButAnOpenClaimOfThisContentIsAnError) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string error;  // after "\nFel: "
  };
  const Case cases[] = {
      {"no row", [] {}, "Z3 för Acme AB finns inte i journalen - det finns inget oklart försök att avgöra"},
      {"delivered", [&] { ASSERT_EQ(send().status, 0); },
       "Z3 för Acme AB är redan levererat som Z1 - det finns inget oklart försök att avgöra"},
      {"refused",
       [&] {
         sandbox->fault("POST", "/3/vouchers", "status", 400);
         ASSERT_EQ(send().status, 1);
       },
       "Z3 för Acme AB är avvisat och kan skickas igen med send - det finns inget oklart försök att "
       "avgöra"},
      {"an unknown state",
       [&] {
         ASSERT_OK_AND_ASSIGN(const bool claimed, testing::took(journal().claim(company, "Z3", "kassa/z3.si")));
         ASSERT_TRUE(claimed);
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open((dir / "data/deliveries.db").c_str(), &db), SQLITE_OK);
         sqlite3_exec(db, "UPDATE deliveries SET state = 'pending'", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       },
       "Z3 för Acme AB har tillståndet \"pending\" i journalen, inte ett oklart försök - det går "
       "inte att avgöra här"},
      {"other content",
       [&] {
         leave_claim_open("status", 500);
         testing::write_file(dir / "kassa/z3.si", sie_z3(3002));
       },
       "Z3 för Acme AB har ett oklart försök, men från en fil med annat innehåll (kassa/z3.si): "
       "datum, rader eller text skiljer sig. Avgör försöket med den filen."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "data");
    start_service({});
    credentials = testing::write_credentials(*sandbox, dir / "secrets", company);
    testing::write_file(dir / "kassa/z3.si", sie_z3());
    c.prepare();
    ASSERT_OK_AND_ASSIGN(const auto before, journal().all());
    for (const std::vector<std::string>& form :
         {std::vector<std::string>{}, {"--found", "Z1"}, {"--not-found"}}) {
      SCOPED_TRACE(form.empty() ? "(show)" : form[0]);
      const auto result = settle(form);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "\nFel: " + c.error + "\n");
      EXPECT_EQ(result.status, 1);
    }
    ASSERT_OK_AND_ASSIGN(const auto after, journal().all());
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].state, before[i].state);
      EXPECT_EQ(after[i].settled_at, before[i].settled_at);
    }
  }
}

TEST_F(SettleTest, FoundNeedsASeriesAndNumberAndOneWayOnly) {
  leave_claim_open("status", 500);
  age_claim(11);  // old enough to settle: only the words are wrong
  const auto bad_name = [](const std::string& name) {
    return "--found vill ha verifikatet som Kalvero visar det: serien (en eller flera bokstäver "
           "A-Z) direkt följd av numret från 1, utan tecken och utan inledande nollor (t.ex. "
           "A12), inte \"" + name + "\"";
  };
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--found"}, "ange verifikatet som Kalvero visar det efter --found, serie och nummer ihop (t.ex. --found A7)"},
      {{"--found", "Z"}, bad_name("Z")},
      {{"--found", "Z1x"}, bad_name("Z1x")},
      {{"--found", "7"}, bad_name("7")},
      {{"--found", "Z-1"}, bad_name("Z-1")},
      {{"--found", "Z+1"}, bad_name("Z+1")},
      {{"--found", "Z01"}, bad_name("Z01")},
      {{"--found", "Z0"}, bad_name("Z0")},
      {{"--found", "Z 1"}, bad_name("Z 1")},
      {{"--found", "\xC3\x85" "1"}, bad_name("\xC3\x85" "1")},  // Å1: the series is ASCII letters
      // The service writes its series in upper case: z5 names no voucher there.
      {{"--found", "z1"}, bad_name("z1")},
      {{"--found", "zZ1"}, bad_name("zZ1")},
      {{"--found", "Zz1"}, bad_name("Zz1")},
      {{"--found", "Z99999999999999999999"}, bad_name("Z99999999999999999999")},
      {{"--found", "Z1", "--not-found"}, "ange antingen --found eller --not-found, inte båda"},
      {{"--not-found", "--with-pdf"}, "--with-pdf hör ihop med --found: bilagor går bara till ett verifikat som finns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto result = settle(c.args);
    EXPECT_EQ(result.err, "\nFel: " + c.error + "\n");
    EXPECT_EQ(result.status, 1);
  }
  EXPECT_TRUE(std::holds_alternative<status::Claimed>(journal_status()));
}

// ---------------------------------------------------------------------------------------------
// Attachments

TEST_F(SendTest, AttachesThePdfFilesBesideTheVoucherInNameOrder) {
  for (const char* name : {"b.pdf", "A.pdf", "notes.PDF", "readme.txt", ".pdf", "10.pdf", "2.pdf"}) {
    testing::write_file(dir / "kassa" / name, std::string("%PDF-1.4 ") + name);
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
  EXPECT_EQ(result.err,
            "notes.PDF bifogas inte: bara filer vars namn slutar på .pdf med små bokstäver "
            "bifogas.\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(pdf_paths(), (std::vector<std::string>{"kassa/10.pdf", "kassa/2.pdf", "kassa/A.pdf",
                                                 "kassa/b.pdf", "kassa/link.pdf"}));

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
    auto opts = options();
    opts.cwd = c.cwd;
    opts.env["KALVERO_KEYS"] = credentials.keys.string();
    opts.env["KALVERO_TOKENS"] = credentials.tokens.string();
    // A journal of its own for each case, so that each one delivers.
    opts.env["KALVERO_JOURNAL"] = (dir / (c.name + ".db")).string();
    const auto result = check_secrets(testing::run_process(
        KALVERO_DELIVER_SANDBOX_BIN, {"send", company, c.file, "--with-pdf"}, opts));
    EXPECT_TRUE(result.out.starts_with(skickar + "Levererat som Z")) << result.out;
    EXPECT_EQ(result.err, c.warning);
    EXPECT_EQ(result.status, 0);
  }
}

TEST_F(SendTest, WithoutADirectoryPartTheWorkingDirectorysPdfsAreAttached) {
  testing::write_file(dir / "kassa/kvitto.pdf", "%PDF-1.4");
  auto opts = options();
  opts.cwd = dir / "kassa";
  opts.env["KALVERO_KEYS"] = credentials.keys.string();
  opts.env["KALVERO_TOKENS"] = credentials.tokens.string();
  opts.env["KALVERO_JOURNAL"] = (dir / "data/deliveries.db").string();
  const auto result = check_secrets(
      testing::run_process(KALVERO_DELIVER_SANDBOX_BIN, {"send", company, "z3.si", "--with-pdf"}, opts));
  EXPECT_EQ(result.out, skickar + "Levererat som Z1.\nBilaga: kvitto.pdf\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(pdf_paths(), (std::vector<std::string>{"kvitto.pdf"}));
}

TEST_F(SendTest, AFailedUploadIsWarnedAndNotRecorded) {
  testing::write_file(dir / "kassa/A.pdf", "%PDF-1.4 A");
  testing::write_file(dir / "kassa/b.pdf", "%PDF-1.4 b");
  sandbox->fault("POST", "/3/inbox", "status", 500, 1);
  const auto result = send({"--with-pdf"});
  EXPECT_EQ(result.out, skickar + "Levererat som Z1.\nBilaga: b.pdf\n");
  EXPECT_EQ(result.err,
            "Verifikatet är levererat, men A.pdf kunde inte bifogas: Kalvero svarade HTTP 500: "
            "Simulerat fel (kod 9999)\n" + attach_hint);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(pdf_paths(), (std::vector<std::string>{"kassa/b.pdf"}));
}

TEST_F(SendTest, AllUploadsFailingWritesNothingToTheJournal) {
  testing::write_file(dir / "kassa/A.pdf", "%PDF-1.4 A");
  testing::write_file(dir / "kassa/b.pdf", "%PDF-1.4 b");
  sandbox->fault("POST", "/3/inbox", "status", 403, 2);
  const auto result = send({"--with-pdf"});
  EXPECT_EQ(result.out, skickar + "Levererat som Z1.\n");
  // A refusal of access names the scope that attachments need.
  const std::string refusal =
      "kunde inte bifogas: Kalvero svarade HTTP 403: Simulerat fel (kod 9999)\n"
      "Kräver scope 'inbox' och 'connectfile'.\n";
  EXPECT_EQ(result.err, "Verifikatet är levererat, men A.pdf " + refusal +
                            "Verifikatet är levererat, men b.pdf " + refusal + attach_hint);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(pdf_paths(), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<status::Delivered>(journal_status()));
}

// Windows registers often write upper-case names: only ".pdf" in small letters is attached, and
// every other spelling is named, so that nothing is left out in silence.
TEST_F(SendTest, PdfNamesInOtherLetterCasesAreNamedInAWarning) {
  const std::string only_small =
      " bifogas inte: bara filer vars namn slutar på .pdf med små bokstäver bifogas.\n";
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string out;  // after the Levererat line
    std::string err;
  };
  const Case cases[] = {
      {"beside a lower-case one",
       {"kvitto.Pdf", "a.pdf", "KVITTO.PDF"},
       "Bilaga: a.pdf\n",
       "KVITTO.PDF" + only_small + "kvitto.Pdf" + only_small},
      {"alone", {"KVITTO.PDF", "kvitto.pDF"}, "",
       "KVITTO.PDF" + only_small + "kvitto.pDF" + only_small +
           "Inga PDF-bilagor i kassa - hoppar över.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir case_dir;
    fs::remove_all(dir / "kassa");
    fs::create_directories(dir / "kassa/MAPP.PDF");  // a folder is never a candidate
    testing::write_file(dir / "kassa/z3.si", sie_z3());
    for (const auto& file : c.files) {
      testing::write_file(dir / "kassa" / file, "%PDF-1.4 " + file);
    }
    ProcessOptions opts = options();
    opts.env["KALVERO_JOURNAL"] = (case_dir / "journal.db").string();
    const auto before = sandbox->state()["files"].size();
    const auto result = check_secrets(testing::run_process(
        KALVERO_DELIVER_SANDBOX_BIN, {"send", company, "kassa/z3.si", "--with-pdf"}, opts));
    EXPECT_TRUE(result.out.starts_with(skickar + "Levererat som Z")) << result.out;
    EXPECT_TRUE(result.out.ends_with(".\n" + c.out)) << result.out;
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(sandbox->state()["files"].size() - before, c.out.empty() ? 0u : 1u);
  }
}

// ---------------------------------------------------------------------------------------------
// Attaching later

// A send whose upload failed leaves the voucher without that file; attach adds what the journal
// does not record, whatever way the report's path is written, and nothing twice.
TEST_F(SendTest, AttachAddsOnlyTheFilesTheJournalDoesNotRecord) {
  testing::write_file(dir / "kassa/A.pdf", "%PDF-1.4 A");
  testing::write_file(dir / "kassa/b.pdf", "%PDF-1.4 b");
  sandbox->fault("POST", "/3/inbox", "status", 500, 1);
  const auto sent = send({"--with-pdf"});
  ASSERT_EQ(sent.out, skickar + "Levererat som Z1.\nBilaga: b.pdf\n");
  ASSERT_TRUE(sent.err.ends_with(attach_hint)) << sent.err;
  ASSERT_EQ(pdf_paths(), (std::vector<std::string>{"kassa/b.pdf"}));

  const std::string absolute = (dir / "kassa/z3.si").string();
  const auto attached = run({"attach", company, absolute});
  EXPECT_EQ(attached.out, "Bilaga: A.pdf\nKlart: alla PDF-filer i " + (dir / "kassa").string() +
                              " är nu bifogade till Z1.\n");
  EXPECT_EQ(attached.err, "");
  EXPECT_EQ(attached.status, 0);
  EXPECT_EQ(pdf_paths(),
            (std::vector<std::string>{"kassa/b.pdf", (dir / "kassa/A.pdf").string()}));
  const auto state = sandbox->state();
  ASSERT_EQ(state["files"].size(), 2u);
  EXPECT_EQ(state["files"][1]["name"], "A.pdf");
  ASSERT_EQ(state["connections"].size(), 2u);
  EXPECT_EQ(state["connections"][1]["series"], "Z");
  EXPECT_EQ(state["connections"][1]["number"], 1);
  EXPECT_EQ(state["connections"][1]["year"], 2);

  // Nothing missing: said so, and nothing is sent.
  const auto before = sandbox->all_requests();
  const auto again = run({"attach", company, "./kassa/z3.si"});
  EXPECT_EQ(again.out,
            "Ingenting saknades: alla PDF-filer i ./kassa är redan bifogade till Z1.\n");
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(sandbox->all_requests(), before);
}

TEST_F(SendTest, AttachEndsWithAnErrorWhenAFileFailsAndRecordsTheOthers) {
  ASSERT_EQ(send().status, 0);  // without --with-pdf: nothing attached yet
  testing::write_file(dir / "kassa/A.pdf", "%PDF-1.4 A");
  testing::write_file(dir / "kassa/b.pdf", "%PDF-1.4 b");
  sandbox->fault("POST", "/3/inbox", "status", 500, 1);
  const auto result = run({"attach", company, "kassa/z3.si"});
  EXPECT_EQ(result.out, "Bilaga: b.pdf\n");
  EXPECT_EQ(result.err,
            "Verifikatet är levererat, men A.pdf kunde inte bifogas: Kalvero svarade HTTP 500: "
            "Simulerat fel (kod 9999)\n"
            "\nFel: 1 av 2 PDF-filer kunde inte bifogas till Z1. Försök igen med:\n"
            "  kalvero-deliver attach \"Acme AB\" \"kassa/z3.si\"\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(pdf_paths(), (std::vector<std::string>{"kassa/b.pdf"}));

  const auto retried = run({"attach", company, "kassa/z3.si"});
  EXPECT_EQ(retried.out, "Bilaga: A.pdf\nKlart: alla PDF-filer i kassa är nu bifogade till Z1.\n");
  EXPECT_EQ(retried.status, 0);
  EXPECT_EQ(pdf_paths(), (std::vector<std::string>{"kassa/b.pdf", "kassa/A.pdf"}));
  EXPECT_EQ(sandbox->state()["connections"].size(), 2u);
}

// Two attach runs of one voucher at once: the second finds the voucher's files held by the
// first, waits a few seconds, and leaves them to it, naming the run that holds them. The
// service connects the file once.
TEST_F(SendTest, TwoAttachRunsAtOnceConnectEachFileOnce) {
  ASSERT_EQ(send().status, 0);
  testing::write_file(dir / "kassa/A.pdf", "%PDF-1.4 A");
  sandbox->fault("POST", "/3/voucherfileconnections", "stall_before");
  auto first = testing::ChildProcess::start(KALVERO_DELIVER_SANDBOX_BIN,
                                            {"attach", company, "kassa/z3.si"}, options());
  ASSERT_EQ(sandbox->wait_stalled("/3/voucherfileconnections"), 1);

  const auto second = run({"attach", company, "kassa/z3.si"});
  EXPECT_EQ(second.out, "");
  const std::string holder_start =
      "Verifikatet är levererat, men inga PDF-filer bifogades: en annan körning (process ";
  EXPECT_TRUE(second.err.starts_with(
      testing::windows_programs() ? holder_start
                                  : holder_start + std::to_string(first.pid()) + ", startad "))
      << second.err;
  EXPECT_TRUE(
      second.err.ends_with(") bifogar redan PDF-filer till Z3 för Acme AB\n"
                           "\nFel: inga PDF-filer bifogades till Z1. Försök igen senare med:\n"
                           "  kalvero-deliver attach \"Acme AB\" \"kassa/z3.si\"\n"))
      << second.err;
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(files_named("A.pdf"), 1u);  // the second run uploaded nothing

  EXPECT_EQ(sandbox->release("/3/voucherfileconnections"), 1);
  const auto done = check_secrets(first.wait());
  EXPECT_EQ(done.out, "Bilaga: A.pdf\nKlart: alla PDF-filer i kassa är nu bifogade till Z1.\n");
  EXPECT_EQ(done.err, "");
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(connections_of("A.pdf"), 1u);
  EXPECT_EQ(pdf_paths(), (std::vector<std::string>{"kassa/A.pdf"}));

  // Once the first has ended, the files are free again, and nothing is missing.
  const auto again = run({"attach", company, "kassa/z3.si"});
  EXPECT_EQ(again.out, "Ingenting saknades: alla PDF-filer i kassa är redan bifogade till Z1.\n");
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(connections_of("A.pdf"), 1u);
  EXPECT_TRUE(attachment_locks().empty());
}

// A connection whose outcome is unknown (a server error, carried out or not, a connection that
// broke after the request left, a run that died waiting) is recorded as unclear: no later
// attach sends it again, status lists it with the answer to give, and only the operator's answer
// after looking in the service lets it be sent again (not attached) or records it (attached).
TEST_F(SendTest, AConnectionWhoseOutcomeIsUnknownWaitsForTheOperatorsAnswer) {
  struct Case {
    std::string name;
    std::string action;  // the stand-in's fault on the connection, or "kill" while it is held
    int status;
    std::string error_start;  // the failure as the run shows it; "" for a run that died
    std::size_t connected;    // connections the service made of the first attempt
    std::string answer;       // what the operator finds in the service
  };
  const Case cases[] = {
      {"server error, not carried out", "status", 500,
       "Kalvero svarade HTTP 500: Simulerat fel (kod 9999)", 0, "--not-attached"},
      {"server error after the connection was made", "status_after", 502,
       "Kalvero svarade HTTP 502: Simulerat fel (kod 9999)", 1, "--attached"},
      {"connection dropped after the request left", "drop_after", 0, "kunde inte nå Kalvero: ", 1,
       "--attached"},
      {"run killed while the connection was held", "kill", 0, "", 1, "--attached"},
  };
  // The two answers, for the report as the command was given it.
  const auto answers = [](const std::string& report) {
    return "  finns den inte där: kalvero-deliver attach \"Acme AB\" \"" + report +
           "\" --not-attached \"kassa/A.pdf\"\n"
           "  finns den där:      kalvero-deliver attach \"Acme AB\" \"" +
           report + "\" --attached \"kassa/A.pdf\"\n";
  };
  const std::string unclear_error =
      "\nFel: det är oklart om 1 av PDF-filerna redan är kopplade till Z1: de bifogas inte igen "
      "förrän du har kontrollerat dem i Kalvero och angett svaret med attach, som står ovan.\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "data");
    start_service({});
    credentials = testing::write_credentials(*sandbox, dir / "secrets", company);
    ASSERT_EQ(send().status, 0);
    testing::write_file(dir / "kassa/A.pdf", "%PDF-1.4 A");

    if (c.action == "kill") {
      sandbox->fault("POST", "/3/voucherfileconnections", "stall_before");
      auto child = testing::ChildProcess::start(KALVERO_DELIVER_SANDBOX_BIN,
                                                {"attach", company, "kassa/z3.si"}, options());
      ASSERT_EQ(sandbox->wait_stalled("/3/voucherfileconnections"), 1);
      child.kill(SIGKILL);
      EXPECT_EQ(child.wait().status, 128 + SIGKILL);
      sandbox->release("/3/voucherfileconnections");
      ASSERT_TRUE(eventually([](const auto& s) { return !s["connections"].empty(); }));
    } else {
      sandbox->fault("POST", "/3/voucherfileconnections", c.action, c.status);
      const auto first = run({"attach", company, "kassa/z3.si"});
      EXPECT_EQ(first.out, "");
      const std::string said =
          "Verifikatet är levererat, men det är oklart om A.pdf kopplades till Z1: " +
          c.error_start;
      EXPECT_TRUE(first.err.starts_with(said)) << first.err;
      EXPECT_TRUE(first.err.ends_with(
          "\nFilen bifogas inte igen förrän du har kontrollerat i Kalvero om A.pdf finns på "
          "verifikatet Z1 och angett svaret med attach:\n" +
          answers("kassa/z3.si") + unclear_error))
          << first.err;
      EXPECT_EQ(first.status, 1);
    }
    EXPECT_EQ(connections_of("A.pdf"), c.connected);
    EXPECT_EQ(pdf_paths(), std::nullopt);
    const auto unclear = unclear_connections();
    ASSERT_EQ(unclear.size(), 1u);
    EXPECT_EQ(unclear[0].pdf_path, "kassa/A.pdf");
    EXPECT_EQ(unclear[0].sie_path, "kassa/z3.si");
    EXPECT_EQ(unclear[0].reason.has_value(), !c.error_start.empty());

    // A later attach sends nothing and says why, whatever way the report's path is written.
    const auto before = sandbox->all_requests();
    const auto held = run({"attach", company, "./kassa/z3.si"});
    EXPECT_EQ(held.out, "");
    const std::string why = unclear[0].reason
                                ? text::escape_controls_keep_newlines(*unclear[0].reason)
                                : "ett tidigare försök avbröts innan svaret kom";
    EXPECT_EQ(held.err,
              "A.pdf bifogas inte: det är oklart om den redan är kopplad till Z1 (" + why + ", " +
                  unclear[0].started_at +
                  ").\nKontrollera i Kalvero om A.pdf finns på verifikatet Z1 och ange svaret med "
                  "attach:\n" +
                  answers("./kassa/z3.si") + unclear_error);
    EXPECT_EQ(held.status, 1);
    EXPECT_EQ(sandbox->all_requests(), before);
    EXPECT_TRUE(attachment_locks().empty());  // a dead run's lock file went with its claim

    // The morning's status names the file with the answer that sends it again.
    const auto morning = run({"status", "--json"});
    EXPECT_EQ(morning.status, 1);
    const auto items = nlohmann::json::parse(morning.out)["items"];
    const auto item = std::find_if(items.begin(), items.end(),
                                   [](const auto& i) { return i["kind"] == "attachment_unclear"; });
    ASSERT_NE(item, items.end()) << morning.out;
    EXPECT_EQ((*item)["company"], company);
    EXPECT_EQ((*item)["path"], "kassa/A.pdf");
    EXPECT_EQ((*item)["local_id"], "Z3");
    EXPECT_EQ((*item)["command"],
              "kalvero-deliver attach \"Acme AB\" \"kassa/z3.si\" --not-attached \"kassa/A.pdf\"");

    // The operator's answer, then the next attach: the file is connected once in all.
    const auto answered = run({"attach", company, "kassa/z3.si", c.answer, "kassa/A.pdf"});
    EXPECT_EQ(answered.err, "");
    EXPECT_EQ(answered.status, 0);
    EXPECT_TRUE(unclear_connections().empty());
    const auto next = run({"attach", company, "kassa/z3.si"});
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(next.status, 0);
    if (c.answer == "--not-attached") {
      EXPECT_EQ(answered.out,
                "Antecknat: kassa/A.pdf är inte kopplad till Z1. Bifoga den med:\n"
                "  kalvero-deliver attach \"Acme AB\" \"kassa/z3.si\"\n");
      EXPECT_EQ(next.out, "Bilaga: A.pdf\nKlart: alla PDF-filer i kassa är nu bifogade till Z1.\n");
    } else {
      EXPECT_EQ(answered.out, "Antecknat: kassa/A.pdf är kopplad till Z1 och bifogas inte igen.\n");
      EXPECT_EQ(next.out,
                "Ingenting saknades: alla PDF-filer i kassa är redan bifogade till Z1.\n");
    }
    EXPECT_EQ(connections_of("A.pdf"), 1u);
    EXPECT_EQ(pdf_paths(), (std::vector<std::string>{"kassa/A.pdf"}));
    const auto later = run({"status", "--json"});
    EXPECT_EQ(later.out.find("attachment_unclear"), std::string::npos) << later.out;
  }
}

// A failure known to have connected nothing is retried by the next attach as before: a refusal
// of the connection (4xx), or an upload that failed before the connection step, even one whose
// own outcome is unknown (a stray inbox file is harmless; only a connection shows on the voucher).
TEST_F(SendTest, AFailureKnownToHaveConnectedNothingIsRetriedByTheNextAttach) {
  struct Case {
    std::string name;
    std::string path;
    std::string action;
    int status;
    std::string error_start;
    std::size_t inbox_files;  // what the service holds under the name in the end
  };
  const Case cases[] = {
      {"connection refused", "/3/voucherfileconnections", "status", 400,
       "Kalvero svarade HTTP 400: Simulerat fel (kod 9999)\n", 2},
      {"upload dropped after it was stored", "/3/inbox", "drop_after", 0,
       "kunde inte nå Kalvero: ", 2},
      {"upload refused", "/3/inbox", "status", 500,
       "Kalvero svarade HTTP 500: Simulerat fel (kod 9999)\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "data");
    start_service({});
    credentials = testing::write_credentials(*sandbox, dir / "secrets", company);
    ASSERT_EQ(send().status, 0);
    testing::write_file(dir / "kassa/A.pdf", "%PDF-1.4 A");
    sandbox->fault("POST", c.path, c.action, c.status);
    const auto failed = run({"attach", company, "kassa/z3.si"});
    EXPECT_EQ(failed.out, "");
    EXPECT_TRUE(failed.err.starts_with("Verifikatet är levererat, men A.pdf kunde inte bifogas: " +
                                       c.error_start))
        << failed.err;
    EXPECT_TRUE(
        failed.err.ends_with("\nFel: 1 av 1 PDF-filer kunde inte bifogas till Z1. Försök "
                             "igen med:\n  kalvero-deliver attach \"Acme AB\" "
                             "\"kassa/z3.si\"\n"))
        << failed.err;
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(unclear_connections().empty());
    EXPECT_EQ(connections_of("A.pdf"), 0u);

    const auto retried = run({"attach", company, "kassa/z3.si"});
    EXPECT_EQ(retried.out,
              "Bilaga: A.pdf\nKlart: alla PDF-filer i kassa är nu bifogade till Z1.\n");
    EXPECT_EQ(retried.err, "");
    EXPECT_EQ(retried.status, 0);
    EXPECT_EQ(connections_of("A.pdf"), 1u);
    EXPECT_EQ(files_named("A.pdf"), c.inbox_files);
  }
}

// The operator's answer is given for a file whose connection is unclear, one way, with the file
// named; anything else is refused and changes nothing.
TEST_F(SendTest, TheOperatorsAnswerNeedsAnUnclearConnectionOfThatFile) {
  ASSERT_EQ(send().status, 0);
  testing::write_file(dir / "kassa/A.pdf", "%PDF-1.4 A");
  testing::write_file(dir / "kassa/b.pdf", "%PDF-1.4 b");
  sandbox->fault("POST", "/3/voucherfileconnections", "status", 500);
  ASSERT_EQ(run({"attach", company, "kassa/z3.si"}).status, 1);  // A.pdf unclear, b.pdf attached
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<std::string> attach{"attach", company, "kassa/z3.si"};
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = attach;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const Case cases[] = {
      {with({"--not-attached"}),
       "ange PDF-filen efter --not-attached, som attach skrev ut den (t.ex. --not-attached "
       "kassa/kvitto.pdf)"},
      {with({"--attached", "kassa/A.pdf", "--not-attached", "kassa/A.pdf"}),
       "ange antingen --not-attached eller --attached, inte båda"},
      {with({"--not-attached", "kassa/b.pdf"}),
       "journalen har inget oklart försök att koppla kassa/b.pdf till Z1 (Z3 för Acme AB) - det "
       "finns inget svar att anteckna, och ingenting ändrades"},
      {with({"--attached", "kassa/c.pdf"}),
       "journalen har inget oklart försök att koppla kassa/c.pdf till Z1 (Z3 för Acme AB) - det "
       "finns inget svar att anteckna, och ingenting ändrades"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto before = sandbox->all_requests();
    const auto result = run(c.args);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "\nFel: " + c.error + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(sandbox->all_requests(), before);
    EXPECT_EQ(unclear_connections().size(), 1u);
    EXPECT_EQ(pdf_paths(), (std::vector<std::string>{"kassa/b.pdf"}));
  }
  // The file is matched by name, as the journal's list is: the path may be written otherwise.
  const auto answered = run(with({"--attached", (dir / "kassa/A.pdf").string()}));
  EXPECT_EQ(answered.out, "Antecknat: kassa/A.pdf är kopplad till Z1 och bifogas inte igen.\n");
  EXPECT_EQ(answered.status, 0);
  EXPECT_EQ(pdf_paths(), (std::vector<std::string>{"kassa/b.pdf", "kassa/A.pdf"}));
}

// Files go only to a voucher that the journal shows delivered from this very content, and only
// under the checks of send --with-pdf; otherwise nothing at all is sent.
TEST_F(SendTest, AttachRefusesAnythingButADeliveredVoucherOfThisContent) {
  testing::write_file(dir / "kassa/A.pdf", "%PDF-1.4 A");
  const std::string sie_path = (dir / "kassa/z3.si").string();
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<std::string> args{"attach", company, "kassa/z3.si"};
  const Case cases[] = {
      {"not in the journal", [] {}, args,
       "Z3 för Acme AB är inte levererat (det finns inte i journalen), och bilagor går bara till "
       "ett levererat verifikat - skicka det med send --with-pdf. Ingenting skickades."},
      {"refused",
       [&] {
         ASSERT_OK(journal().claim(company, "Z3", sie_path));
         ASSERT_OK(journal().refuse(company, "Z3", testing::held_claim(journal(), company, "Z3"), "okänt konto"));
       },
       args,
       "Z3 för Acme AB är inte levererat (Kalvero avvisade det), och bilagor går bara till ett "
       "levererat verifikat - skicka det igen med send --with-pdf. Ingenting skickades."},
      {"claimed", [&] { ASSERT_OK(journal().claim(company, "Z3", sie_path)); }, args,
       "Z3 för Acme AB är inte levererat: ett tidigare försök är oklart. Avgör det först med\n"
       "  kalvero-deliver settle \"Acme AB\" \"kassa/z3.si\"\nIngenting skickades."},
      {"delivered without a financial year (imported)",
       [&] {
         testing::write_file(dir / "old.ndjson",
                             R"({"event":"delivered","tenant":"Acme AB","local_id":"Z3",)"
                             R"("voucher_series":"A","voucher_number":17})"
                             "\n");
         ASSERT_EQ(run({"import-ndjson", "old.ndjson"}).status, 0);
       },
       args,
       "Z3 för Acme AB är levererat som A17, men journalen saknar verifikatets serie eller "
       "räkenskapsår (en importerad leverans), så bilagor kan inte kopplas till det. Ingenting "
       "skickades."},
      {"another report under the delivered number",
       [&] {
         ASSERT_EQ(send().status, 0);
         fs::create_directories(dir / "kassa2");
         testing::write_file(dir / "kassa2/z3.si", sie_z3(3002));
         testing::write_file(dir / "kassa2/B.pdf", "%PDF-1.4 B");
       },
       {"attach", company, "kassa2/z3.si"},
       "Z3 är redan levererat som Z1 från kassa/z3.si, men den här filen har ett annat "
       "innehåll: datum, rader eller text skiljer sig.\nTvå olika Z-rapporter har samma nummer "
       "(två kassor, eller en kassa som har börjat om) - ingenting skickades."},
      {"a scope without inbox",
       [&] {
         ASSERT_EQ(send().status, 0);
         credentials = testing::write_credentials(*sandbox, dir / "secrets", company, "bookkeeping");
       },
       args,
       "Acme AB är kopplat med scope \"bookkeeping\", men bilagor kräver även inbox och "
       "connectfile - ingenting skickades. Koppla om företaget:\n  kalvero-setup connect "
       "\"Acme AB\" --scope \"bookkeeping inbox connectfile\""},
      {"an empty company", [] {}, {"attach", "", "kassa/z3.si"},
       "företagets namn är tomt - ange företaget som det heter i kalvero-setup list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "data/deliveries.db");
    fs::remove(dir / "data/deliveries.db-wal");
    fs::remove(dir / "data/deliveries.db-shm");
    credentials = testing::write_credentials(*sandbox, dir / "secrets", company);
    c.prepare();
    const auto before = sandbox->all_requests();
    const auto result = run(c.args);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "\nFel: " + c.error + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(sandbox->all_requests(), before);
  }
}

// A company connected without the scopes that attachments need would get its voucher created
// and the files refused for good: it is stopped before anything is sent.
TEST_F(SendTest, AttachmentsWithoutTheirScopeAreRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string scope;
    bool refused;
  };
  const Case cases[] = {
      {"bookkeeping", true},
      {"bookkeeping inbox", true},
      {"bookkeeping connectfile", true},
      {"bookkeeping inboxes connectfile", true},  // words are compared whole
      {"connectfile bookkeeping inbox", false},
  };
  testing::write_file(dir / "kassa/A.pdf", "%PDF-1.4 A");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    TempDir case_dir;
    credentials = testing::write_credentials(*sandbox, dir / "secrets", company, c.scope);
    ProcessOptions opts = options();
    opts.env["KALVERO_JOURNAL"] = (case_dir / "journal.db").string();
    const auto before = sandbox->all_requests();
    const auto result = check_secrets(testing::run_process(
        KALVERO_DELIVER_SANDBOX_BIN, {"send", company, "kassa/z3.si", "--with-pdf"}, opts));
    if (c.refused) {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err,
                "\nFel: Acme AB är kopplat med scope " + text::quoted(c.scope) +
                    ", men bilagor kräver även inbox och connectfile - ingenting skickades. "
                    "Koppla om företaget:\n  kalvero-setup connect \"Acme AB\" --scope "
                    "\"bookkeeping inbox connectfile\"\n");
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(sandbox->all_requests(), before);
    } else {
      EXPECT_EQ(result.status, 0) << result.err;
    }
  }
  // Without --with-pdf the same company delivers as before.
  credentials = testing::write_credentials(*sandbox, dir / "secrets", company, "bookkeeping");
  EXPECT_EQ(send().status, 0);
  // An empty scope is not recorded at all: nothing to judge by.
}

// A report alone in its folder takes every PDF file there, whatever its name: a folder named
// like a SIE file, or a SIE file's backup, is no second report.
TEST_F(SendTest, AReportAloneInItsFolderTakesEveryPdfFileThere) {
  testing::write_file(dir / "kassa/A.pdf", "%PDF-1.4 A");
  testing::write_file(dir / "kassa/kvitto.pdf", "%PDF-1.4 kvitto");
  fs::create_directory(dir / "kassa/gammalt.si");
  testing::write_file(dir / "kassa/z4.si.bak", "x");
  testing::write_file(dir / "kassa2.si", sie_z3());
  const auto result = send({"--with-pdf"});
  EXPECT_EQ(result.out, skickar + "Levererat som Z1.\nBilaga: A.pdf\nBilaga: kvitto.pdf\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

// A register that writes every Z report into one folder: the voucher gets the files named after
// its report and nothing of the other reports'; a file named after no report is named, not
// attached.
TEST_F(SendTest, InAFolderOfSeveralReportsTheVoucherGetsTheFilesNamedAfterItsReport) {
  testing::write_file(dir / "kassa/z4.si", sie_numbered(4));
  testing::write_file(dir / "kassa/Z5.SI", sie_numbered(5));
  for (const char* name : {"z3.pdf", "z3-kort.pdf", "z3 kvitto.pdf", "z3_2.pdf", "z3.x.pdf",
                           "z4.pdf", "Z5-kvitto.pdf", "z31.pdf", "z3kvitto.pdf", "kvitto.pdf",
                           "z3-extra.PDF"}) {
    testing::write_file(dir / "kassa" / name, std::string("%PDF-1.4 ") + name);
  }
  const auto result = send({"--with-pdf"});
  EXPECT_EQ(result.out, skickar +
                            "Levererat som Z1.\n"
                            "Bilaga: z3 kvitto.pdf\n"
                            "Bilaga: z3-kort.pdf\n"
                            "Bilaga: z3.pdf\n"
                            "Bilaga: z3.x.pdf\n"
                            "Bilaga: z3_2.pdf\n");
  EXPECT_EQ(result.err,
            "z3-extra.PDF bifogas inte: bara filer vars namn slutar på .pdf med små bokstäver "
            "bifogas.\n" +
                unpaired_warning("kvitto.pdf") + unpaired_warning("z31.pdf") +
                unpaired_warning("z3kvitto.pdf"));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(pdf_paths(), (std::vector<std::string>{"kassa/z3 kvitto.pdf", "kassa/z3-kort.pdf",
                                                 "kassa/z3.pdf", "kassa/z3.x.pdf",
                                                 "kassa/z3_2.pdf"}));
  // The service holds these five files, each connected to Z1, and nothing else.
  const auto state = sandbox->state();
  std::vector<std::string> uploaded;
  for (const auto& file : state["files"]) {
    uploaded.push_back(file["name"].get<std::string>());
  }
  std::ranges::sort(uploaded);
  EXPECT_EQ(uploaded, (std::vector<std::string>{"z3 kvitto.pdf", "z3-kort.pdf", "z3.pdf",
                                                "z3.x.pdf", "z3_2.pdf"}));
  ASSERT_EQ(state["connections"].size(), 5u);
  for (const auto& connection : state["connections"]) {
    EXPECT_EQ(connection["number"], 1);
  }
}

// attach shares the folder out as send does: it adds the report's own files that the journal
// lacks, and says what it did in terms of the report, not the folder.
TEST_F(SendTest, AttachInAFolderOfSeveralReportsAddsOnlyTheFilesNamedAfterItsReport) {
  ASSERT_EQ(send().status, 0);
  testing::write_file(dir / "kassa/z4.si", sie_numbered(4));
  for (const char* name : {"z4.pdf", "kvitto.pdf"}) {
    testing::write_file(dir / "kassa" / name, std::string("%PDF-1.4 ") + name);
  }
  // Nothing of the folder is z3's yet.
  const auto none = run({"attach", company, "kassa/z3.si"});
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err,
            unpaired_warning("kvitto.pdf") + "Inga PDF-bilagor till kassa/z3.si - hoppar över.\n");
  EXPECT_EQ(none.status, 0);
  EXPECT_TRUE(sandbox->state()["files"].empty());

  testing::write_file(dir / "kassa/z3-kvitto.pdf", "%PDF-1.4 z3-kvitto.pdf");
  const auto attached = run({"attach", company, "kassa/z3.si"});
  EXPECT_EQ(attached.out,
            "Bilaga: z3-kvitto.pdf\n"
            "Klart: alla PDF-filer som hör till kassa/z3.si är nu bifogade till Z1.\n");
  EXPECT_EQ(attached.err, unpaired_warning("kvitto.pdf"));
  EXPECT_EQ(attached.status, 0);
  EXPECT_EQ(pdf_paths(), (std::vector<std::string>{"kassa/z3-kvitto.pdf"}));
  ASSERT_EQ(sandbox->state()["files"].size(), 1u);
  EXPECT_EQ(sandbox->state()["files"][0]["name"], "z3-kvitto.pdf");

  const auto again = run({"attach", company, "kassa/z3.si"});
  EXPECT_EQ(again.out,
            "Ingenting saknades: alla PDF-filer som hör till kassa/z3.si är redan bifogade till "
            "Z1.\n");
  EXPECT_EQ(again.err, unpaired_warning("kvitto.pdf"));
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(sandbox->state()["files"].size(), 1u);
}

// A ".pdf" that is not a PDF (here a link to the keys file) never reaches the customer's inbox.
TEST_F(SendTest, APdfNameWithOtherContentIsWarnedAndNotUploaded) {
  testing::write_file(dir / "kassa/A.pdf", "%PDF-1.4 A");
  fs::create_symlink(fs::absolute(credentials.keys), dir / "kassa/nycklar.pdf");
  const auto result = send({"--with-pdf"});
  EXPECT_EQ(result.out, skickar + "Levererat som Z1.\nBilaga: A.pdf\n");
  EXPECT_EQ(result.err,
            "Verifikatet är levererat, men nycklar.pdf kunde inte bifogas: kassa/nycklar.pdf: filen "
            "börjar inte med %PDF- och är ingen PDF-fil\n" + attach_hint);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(sandbox->state()["files"].size(), 1u);
  EXPECT_EQ(pdf_paths(), (std::vector<std::string>{"kassa/A.pdf"}));
}

TEST_F(SendTest, ADirectoryThatCannotBeListedIsAWarningOnly) {
  // The directory disappears while the voucher is being created (the service holds the answer
  // until it is gone), so it cannot be listed for attachments.
  testing::write_file(dir / "kassa/A.pdf", "%PDF-1.4 A");
  sandbox->fault("POST", "/3/vouchers", "stall_after", 0, 1);
  auto child = testing::ChildProcess::start(KALVERO_DELIVER_SANDBOX_BIN,
                                            {"send", company, "kassa/z3.si", "--with-pdf"}, options());
  ASSERT_EQ(sandbox->wait_stalled("/3/vouchers", 1), 1);
  fs::rename(dir / "kassa", dir / "kassa-moved");
  sandbox->release("/3/vouchers");
  const auto result = check_secrets(child.wait());
  EXPECT_EQ(result.out, skickar + "Levererat som Z1.\n");
  EXPECT_EQ(result.err, "Kunde inte läsa kassa: No such file or directory\n" + attach_hint);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(pdf_paths(), std::nullopt);
  EXPECT_EQ(sandbox->requests("POST /3/inbox"), 0);
}

}  // namespace
}  // namespace kalvero
