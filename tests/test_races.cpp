// Runs of the built kalvero-deliver-sandbox program that meet each other: many sends of one
// voucher at once, many companies renewing their tokens in one store at once, two runs of one
// company whose tokens expired together, and a journal that another process keeps locked.
// The stand-in service (TLS) holds requests so that the runs really overlap; the test prints the
// wall time of each race for the notes (nothing depends on it).
#include "credentials.h"
#include "delivery_journal.h"
#include "sandbox.h"
#include "testing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kalvero {
namespace {

namespace fs = std::filesystem;
using delivery_journal::DeliveryJournal;
using testing::ChildProcess;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::Sandbox;
using testing::TempDir;
namespace status = delivery_journal::status;

const std::string unclear_error_for_z3 =
    "\nFel: ett tidigare försök med Z3 avbröts mitt i, och utfallet är okänt.\n"
    "Kontrollera i Kalvero om verifikatet finns. Det går inte att ta bort,\n"
    "så det får inte skickas igen på måfå.\n";

// Voucher Z{number} in PC8 ("å" is byte 0x86).
std::string sie_voucher(int number) {
  return "#FLAGGA 0\r\n#FORMAT PC8\r\n#SIETYP 4\r\n#VER Z " + std::to_string(number) +
         " 20250314 \"Kassa dag " + std::to_string(number) + " \x86\"\r\n{\r\n"
         "   #TRANS 1930 {} 125.00\r\n   #TRANS 3001 {} -125.00\r\n}\r\n";
}

std::string skickar(int number, const std::string& company) {
  return "Skickar Z" + std::to_string(number) + " (Kassa dag " + std::to_string(number) +
         " \xC3\xA5) till " + company + " ...\n";
}

// Waits until every process has `file` open; false when the time ran out first. A run that
// waits for the token store's lock, or holds it, has the lock file open, and it has read the
// store before: so this shows that every run holds a copy of the store from before any renewal.
bool wait_until_all_have_open(const std::vector<int>& pids, const fs::path& file) {
  const auto has_open = [&](int pid) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(it->path(), link_ec) == file) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (const int pid : pids) {
    while (!has_open(pid)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return true;
}

// The refresh token is known to the service, not spent and not revoked.
bool refresh_token_usable(const nlohmann::json& state, const std::string& refresh_token) {
  for (const auto& token : state["tokens"]) {
    if (token["refresh_hash"] == Sandbox::token_hash(refresh_token)) {
      return !token["refresh_used"].get<bool>() && !token["revoked"].get<bool>();
    }
  }
  return false;
}

class Races : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SandboxOptions options;
    options.tls = true;
    options.cert_dir = testing::shared_test_certificates();
    sandbox = std::make_unique<Sandbox>(Sandbox::start(options));
    fs::create_directories(dir / "kassa");
  }

  ProcessOptions options() const {
    ProcessOptions options;
    options.cwd = dir.path();
    options.env = sandbox->env();
    return options;
  }

  ChildProcess start_send(const std::string& company, const std::string& file) {
    return ChildProcess::start(KALVERO_DELIVER_SANDBOX_BIN, {"send", company, file}, options());
  }

  std::vector<delivery_journal::Delivery> journal_rows() {
    auto journal = DeliveryJournal::open(dir / "data/deliveries.db");
    if (!journal) throw std::runtime_error(journal.error());
    auto rows = journal->all();
    if (!rows) throw std::runtime_error(rows.error());
    return *rows;
  }

  std::int64_t voucher_posts() const {
    return sandbox->state()["counters"]["voucher_posts"].get<std::int64_t>();
  }

  static void report(const std::string& race, std::chrono::steady_clock::duration took) {
    std::cout << race << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
              << std::flush;
  }

  TempDir dir;
  std::unique_ptr<Sandbox> sandbox;
};

// 32 runs reach the claim of one voucher together, on a journal that none of them has created
// yet: one posts, the others see its claim.
TEST_F(Races, ThirtyTwoSendsOfOneVoucherPostItOnce) {
  // Under Wine on two shared cores, most of 32 programs started at once lost their connection
  // (reset) before their first request reached the stand-in: 8 Windows runs race.
  const int runs = testing::windows_programs() ? 8 : 32;
  const std::string company = "Acme AB";
  testing::write_credentials(*sandbox, dir / "secrets", company);
  testing::write_file(dir / "kassa/z3.si", sie_voucher(3));
  // Every run is held at its financial-year request until all have arrived.
  sandbox->fault("GET", "/3/financialyears", "stall_before", 0, runs);

  const auto started = std::chrono::steady_clock::now();
  std::vector<ChildProcess> children;
  for (int i = 0; i < runs; ++i) children.push_back(start_send(company, "kassa/z3.si"));
  ASSERT_EQ(sandbox->wait_stalled("/3/financialyears", runs, std::chrono::seconds(90)), runs);
  EXPECT_EQ(sandbox->release("/3/financialyears"), runs);

  int created = 0, already = 0, unclear = 0;
  for (auto& child : children) {
    const auto result = child.wait(std::chrono::seconds(90));
    if (result.out == skickar(3, company) + "Levererat som Z1.\n") {
      ++created;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.status, 0);
    } else if (result.out == skickar(3, company) + "Redan levererat som Z1 - ingenting skickades.\n") {
      ++already;
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.status, 0);
    } else {
      ++unclear;
      EXPECT_EQ(result.out, skickar(3, company));
      EXPECT_EQ(result.err, unclear_error_for_z3);
      EXPECT_EQ(result.status, 1);
    }
  }
  report("32 sends of one voucher", std::chrono::steady_clock::now() - started);
  std::cout << "  created " << created << ", already delivered " << already << ", unclear "
            << unclear << "\n";
  EXPECT_EQ(created, 1);
  EXPECT_EQ(voucher_posts(), 1);
  const auto state = sandbox->state();
  ASSERT_EQ(state["vouchers"].size(), 1u);
  const auto rows = journal_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, delivery_journal::State::delivered);
  EXPECT_EQ(rows[0].voucher_series, state["vouchers"][0]["series"].get<std::string>());
  EXPECT_EQ(rows[0].voucher_number, state["vouchers"][0]["number"].get<std::int64_t>());
  EXPECT_EQ(rows[0].financial_year, state["vouchers"][0]["year"].get<std::int64_t>());
}

// 20 companies share one token store and all their access tokens have expired. The first
// renewal is held until every run has read the store and waits for its lock, so that each
// renews while holding a copy that others have since rewritten: every company's renewed pair
// must survive and stay usable.
TEST_F(Races, TwentyCompaniesRenewingAtOnceKeepEveryPair) {
  constexpr int companies = 20;
  std::map<std::string, testing::IssuedTokens> issued;
  for (int i = 0; i < companies; ++i) {
    issued["Bolag " + std::to_string(i)] =
        sandbox->issue_tokens("Bolag " + std::to_string(i), testing::all_scopes, 30);
    testing::write_file(dir / "kassa" / (std::to_string(i) + ".si"), sie_voucher(3));
  }
  testing::write_keys_file(dir / "secrets/keys.json", *sandbox);
  testing::write_token_store(dir / "secrets/tokens.json", issued);
  const fs::path lock_file = fs::canonical(dir / "secrets") / "tokens.json.lock";
  sandbox->fault("POST", "/oauth-v1/token", "stall_before", 0, 1);

  const auto started = std::chrono::steady_clock::now();
  std::vector<ChildProcess> children;
  for (int i = 0; i < companies; ++i) {
    children.push_back(start_send("Bolag " + std::to_string(i), "kassa/" + std::to_string(i) + ".si"));
  }
  ASSERT_EQ(sandbox->wait_stalled("/oauth-v1/token", 1, std::chrono::seconds(60)), 1);
  std::vector<int> pids;
  for (const auto& child : children) pids.push_back(child.pid());
  ASSERT_TRUE(wait_until_all_have_open(pids, lock_file));
  sandbox->release("/oauth-v1/token");
  for (int i = 0; i < companies; ++i) {
    SCOPED_TRACE(i);
    const auto result = children[i].wait(std::chrono::seconds(90));
    EXPECT_EQ(result.out, skickar(3, "Bolag " + std::to_string(i)) + "Levererat som Z1.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
  report("20 companies renewing at once", std::chrono::steady_clock::now() - started);

  EXPECT_EQ(sandbox->requests("POST /oauth-v1/token"), companies);
  ASSERT_OK_AND_ASSIGN(auto store, credentials::TokenStore::load(dir / "secrets/tokens.json"));
  ASSERT_EQ(store.tenants.size(), static_cast<std::size_t>(companies));
  const auto state = sandbox->state();
  auto api = sandbox->client();
  for (const auto& [name, tokens] : store.tenants) {
    SCOPED_TRACE(name);
    EXPECT_NE(tokens.refresh_token, issued.at(name).refresh_token);
    EXPECT_TRUE(refresh_token_usable(state, tokens.refresh_token));
    const auto answer = api.Get("/3/financialyears",
                                httplib::Headers{{"Authorization", "Bearer " + tokens.access_token}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
  }
  ASSERT_EQ(state["vouchers"].size(), static_cast<std::size_t>(companies));
  std::set<std::int64_t> companies_with_voucher;
  for (const auto& voucher : state["vouchers"]) {
    companies_with_voucher.insert(voucher["company"].get<std::int64_t>());
  }
  EXPECT_EQ(companies_with_voucher.size(), static_cast<std::size_t>(companies));
  const auto rows = journal_rows();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(companies));
  for (const auto& row : rows) EXPECT_EQ(row.state, delivery_journal::State::delivered) << row.tenant;
}

// Two runs of one company, each with its own voucher, find the same expired pair. The second
// run reads the store before the first has renewed; it must take the first run's new pair
// instead of spending the refresh token a second time.
TEST_F(Races, TwoRunsOfOneCompanyRenewOnce) {
  const std::string company = "Acme AB";
  const auto credentials =
      testing::write_credentials(*sandbox, dir / "secrets", company, testing::all_scopes, 30);
  testing::write_file(dir / "kassa/z3.si", sie_voucher(3));
  testing::write_file(dir / "kassa/z4.si", sie_voucher(4));
  const fs::path lock_file = fs::canonical(dir / "secrets") / "tokens.json.lock";
  sandbox->fault("POST", "/oauth-v1/token", "stall_before", 0, 1);

  const auto started = std::chrono::steady_clock::now();
  auto z3 = start_send(company, "kassa/z3.si");
  auto z4 = start_send(company, "kassa/z4.si");
  ASSERT_EQ(sandbox->wait_stalled("/oauth-v1/token", 1, std::chrono::seconds(60)), 1);
  // The other run read the store (the old pair) and waits for the lock.
  ASSERT_TRUE(wait_until_all_have_open({z3.pid(), z4.pid()}, lock_file));
  sandbox->release("/oauth-v1/token");
  const auto first = z3.wait(std::chrono::seconds(90));
  const auto second = z4.wait(std::chrono::seconds(90));
  report("2 runs of one company with expired tokens", std::chrono::steady_clock::now() - started);

  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(first.out.starts_with(skickar(3, company) + "Levererat som Z")) << first.out;
  EXPECT_TRUE(second.out.starts_with(skickar(4, company) + "Levererat som Z")) << second.out;
  EXPECT_EQ(first.err + second.err, "");
  EXPECT_EQ(sandbox->requests("POST /oauth-v1/token"), 1);
  const auto state = sandbox->state();
  EXPECT_EQ(state["vouchers"].size(), 2u);
  ASSERT_OK_AND_ASSIGN(auto store, credentials::TokenStore::load(credentials.tokens));
  EXPECT_TRUE(refresh_token_usable(state, store.tenants.at(company).refresh_token));
}

// Another process keeps the journal locked for longer than the 5 s busy timeout: the run gives
// the journal's error and exit status 1 instead of waiting without end, and posts nothing.
TEST_F(Races, AJournalLockedByAnotherProcessFailsWithoutPosting) {
  const std::string company = "Acme AB";
  testing::write_credentials(*sandbox, dir / "secrets", company);
  testing::write_file(dir / "kassa/z3.si", sie_voucher(3));
  const fs::path journal_path = dir / "data/deliveries.db";
  ASSERT_OK(DeliveryJournal::open(journal_path));  // an existing WAL journal

  const std::string check_start =
      "Verifikat Z3 - Kassa dag 3 \xC3\xA5\nDatum:     20250314\nRader:     2\n"
      "  1930 debet      125.00\n  3001 kredit     125.00\nBalans:    ok\n";
  struct Case {
    std::string name;
    std::string lock_sql;  // run by the other process, which then keeps its connection open
    std::string command;
    std::string out;
    std::string err;
    int status;
    bool contacts_service;  // the financial years are fetched before the claim
  };
  const std::string locked = "\nFel: data/deliveries.db: database is locked\n";
  const Case cases[] = {
      // A writer in WAL mode leaves readers alone: the run reads the status, fetches the
      // years, and its claim gives up after the busy timeout.
      {"a writer holds the write lock", "BEGIN EXCLUSIVE;", "send", skickar(3, company), locked, 1,
       true},
      {"a writer holds the write lock", "BEGIN EXCLUSIVE;", "check",
       check_start + "\nStatus:    inte skickat - redo att levereras\n", "", 0, false},
      // In exclusive locking mode nobody else can even read: the run cannot open the journal.
      {"exclusive locking mode", "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;", "send", "",
       locked, 1, false},
      {"exclusive locking mode", "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;", "check", "",
       locked, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ", " + c.command);
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(journal_path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> holder(raw, &sqlite3_close);
    ASSERT_EQ(sqlite3_exec(holder.get(), c.lock_sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(holder.get());

    const auto requests_before = sandbox->state()["counters"]["requests"];
    const auto started = std::chrono::steady_clock::now();
    auto opts = options();
    opts.timeout = std::chrono::seconds(60);  // a run that waits without end is killed (137)
    const auto result = testing::run_process(KALVERO_DELIVER_SANDBOX_BIN,
                                             {c.command, company, "kassa/z3.si"}, opts);
    report("journal locked (" + c.name + "), " + c.command, std::chrono::steady_clock::now() - started);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
    ASSERT_EQ(sqlite3_exec(holder.get(), "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
    holder.reset();

    EXPECT_EQ(sandbox->state()["counters"]["requests"] != requests_before, c.contacts_service);
    EXPECT_EQ(voucher_posts(), 0);
    EXPECT_TRUE(journal_rows().empty());
  }

  // Once the lock is gone the voucher goes out as usual.
  const auto later = testing::run_process(KALVERO_DELIVER_SANDBOX_BIN,
                                          {"send", company, "kassa/z3.si"}, options());
  EXPECT_EQ(later.out, skickar(3, company) + "Levererat som Z1.\n");
  EXPECT_EQ(later.status, 0) << later.err;
}

}  // namespace
}  // namespace kalvero
