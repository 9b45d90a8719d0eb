// A send that dies at any point never leads to a voucher created twice or a voucher the journal
// does not know about. The built kalvero-deliver-sandbox program runs `send --with-pdf` against
// the stand-in service (TLS); the service holds one request of the run (on arrival, or after it
// carried the request out), the test kills the program there with SIGKILL and lets the request
// go on. Then the operator's next `send` and `check` run, and after each step the journal and
// the service must agree:
//   - the service holds at most one voucher for the Z report;
//   - every delivered row names a voucher that the service holds (series, number, year);
//   - every voucher the service holds has a delivered or claimed row;
//   - no journal row is lost or moved back.
// The test prints the outcome of every point as a table on standard output.
#include "credentials.h"
#include "delivery_journal.h"
#include "sandbox.h"
#include "testing.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kalvero {
namespace {

namespace fs = std::filesystem;
using delivery_journal::Delivery;
using delivery_journal::DeliveryJournal;
using delivery_journal::State;
using nlohmann::json;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::Sandbox;
using testing::SandboxFault;
using testing::TempDir;

const std::string company = "Acme AB";
const std::string skickar = "Skickar Z3 (Kassa dag 3 \xC3\xA5) till Acme AB ...\n";
const std::string unclear_error =
    "\nFel: ett tidigare försök med Z3 avbröts mitt i, och utfallet är okänt.\n"
    "Kontrollera i Kalvero om verifikatet finns. Det går inte att ta bort,\n"
    "så det får inte skickas igen på måfå.\n";
const std::string spent_refresh_error =
    "\nFel: kunde inte förnya token för Acme AB: Kalvero avvisade förfrågan (HTTP 400): "
    "invalid_grant - Invalid refresh token\n";

// Voucher Z3 of 14 March 2025 in PC8 ("å" is byte 0x86).
const std::string sie_z3 =
    "#FLAGGA 0\r\n#FORMAT PC8\r\n#SIETYP 4\r\n"
    "#VER Z 3 20250314 \"Kassa dag 3 \x86\"\r\n{\r\n"
    "   #TRANS 1930 {} 125.00\r\n"
    "   #TRANS 3001 {} -125.00\r\n}\r\n";

// Waits until the service's state satisfies `condition` (a request released after the client
// died is carried out on the service's own time); false when it did not within the limit.
bool eventually(const Sandbox& sandbox, const std::function<bool(const json&)>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition(sandbox.state())) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<Delivery> journal_rows(const fs::path& path) {
  auto journal = DeliveryJournal::open(path);
  if (!journal) throw std::runtime_error(journal.error());
  auto rows = journal->all();
  if (!rows) throw std::runtime_error(rows.error());
  return *rows;
}

std::vector<std::string> unclear_paths(const fs::path& path) {
  auto journal = DeliveryJournal::open(path);
  if (!journal) throw std::runtime_error(journal.error());
  auto unclear = journal->unclear_connections();
  if (!unclear) throw std::runtime_error(unclear.error());
  std::vector<std::string> paths;
  for (const auto& connection : *unclear) paths.push_back(connection.pdf_path);
  return paths;
}

std::string row_state(const std::vector<Delivery>& rows, const std::string& tenant,
                      const std::string& local_id) {
  for (const auto& row : rows) {
    if (row.tenant == tenant && row.local_id == local_id) return std::string(row.state.word());
  }
  return "none";
}

// The journal and the service agree (see the top of the file); `earlier` is the journal as it
// was at the previous look.
void expect_journal_matches_service(const json& state, const std::vector<Delivery>& rows,
                                    const std::vector<Delivery>& earlier) {
  std::map<std::int64_t, std::string> company_names;
  for (const auto& c : state["companies"]) {
    company_names[c["id"].get<std::int64_t>()] = c["name"].get<std::string>();
  }
  std::map<std::string, int> open_claims;  // by tenant
  for (const auto& row : rows) {
    if (row.state == State::claimed) ++open_claims[row.tenant];
  }
  std::vector<bool> row_matched(rows.size(), false);
  std::map<std::string, int> per_report;  // company, date and text: one Z report
  for (const auto& voucher : state["vouchers"]) {
    const std::string tenant = company_names.at(voucher["company"].get<std::int64_t>());
    const std::string report = tenant + "|" + voucher["date"].get<std::string>() + "|" +
                               voucher["description"].get<std::string>();
    EXPECT_EQ(++per_report[report], 1) << "the service holds a second voucher for " << report;
    bool matched = false;
    for (std::size_t i = 0; i < rows.size() && !matched; ++i) {
      const auto& row = rows[i];
      if (row.tenant == tenant && row.state == State::delivered && !row_matched[i] &&
          row.voucher_series == voucher["series"].get<std::string>() &&
          row.voucher_number == voucher["number"].get<std::int64_t>() &&
          row.financial_year == voucher["year"].get<std::int64_t>()) {
        row_matched[i] = matched = true;
      }
    }
    if (!matched) {
      EXPECT_GT(open_claims[tenant]--, 0)
          << "voucher " << voucher.dump() << " has neither a delivered nor a claimed row";
    }
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].state == State::delivered) {
      EXPECT_TRUE(row_matched[i]) << "delivered row " << rows[i].tenant << "/" << rows[i].local_id
                                  << " names no voucher of the service";
    }
  }
  for (const auto& before : earlier) {
    const Delivery* now = nullptr;
    for (const auto& row : rows) {
      if (row.tenant == before.tenant && row.local_id == before.local_id) now = &row;
    }
    ASSERT_NE(now, nullptr) << "row " << before.tenant << "/" << before.local_id << " was lost";
    if (before.state == State::delivered) {
      EXPECT_EQ(now->state, State::delivered);
      EXPECT_EQ(now->voucher_series, before.voucher_series);
      EXPECT_EQ(now->voucher_number, before.voucher_number);
      EXPECT_EQ(now->financial_year, before.financial_year);
    } else if (before.state == State::claimed) {
      EXPECT_EQ(now->state, State::claimed) << "an open claim was settled by a later run";
    }
  }
}

// Where the run dies, found through the service alone.
struct Point {
  std::string name;
  bool expired_tokens = false;  // the store's pair expires within the renewal margin
  // Faults planned before the run starts, and the way to the moment of the kill.
  std::vector<SandboxFault> faults;
  std::function<void(const Sandbox&)> reach;
  std::string held_path;  // the request held at the kill
  // After the kill: release the held request before the next run (it is carried out without a
  // client), or only after the next run (it never reached the service's processing in time).
  bool release_before_next = true;
  std::function<bool(const json&)> released_effect = nullptr;  // what the released request leaves behind
  // Expected
  std::string killed_out;           // what the killed run printed
  std::string journal_after_kill;   // none, claimed, delivered
  std::size_t vouchers_after_kill;  // once the released request has been carried out
  int next_status;
  std::string next_out;
  std::string next_err;
  std::size_t vouchers_after_next;
  std::string journal_after_next;
  delivery_journal::AttachedPaths pdf_paths_after_next;
  // The connections of files that the killed run left unclear: sent, or about to be, without an
  // answer. No later run sends them again on its own.
  std::vector<std::string> unclear_after_kill = {};
};

SandboxFault fault(std::string method, std::string path, std::string action, int times = 1) {
  SandboxFault f;
  f.method = std::move(method);
  f.path = std::move(path);
  f.action = std::move(action);
  f.times = times;
  return f;
}

// Holds `path` once and waits for it.
std::function<void(const Sandbox&)> held_at(std::string path) {
  return [path](const Sandbox& sandbox) { ASSERT_EQ(sandbox.wait_stalled(path, 1), 1) << path; };
}

// A.pdf's connection is the last request of its attachment: its answer is held, b.pdf's upload
// is planned to be held with `action` while the client waits, then A.pdf's answer goes out.
std::function<void(const Sandbox&)> second_upload_held(std::string action) {
  return [action](const Sandbox& sandbox) {
    ASSERT_EQ(sandbox.wait_stalled("/3/voucherfileconnections", 1), 1);
    sandbox.fault("POST", "/3/inbox", action);
    sandbox.release("/3/voucherfileconnections");
    ASSERT_EQ(sandbox.wait_stalled("/3/inbox", 1), 1);
  };
}

// With two faults planned on the connections (the first for A.pdf, the second for b.pdf): A.pdf's
// connection is held on arrival and let go; once it is carried out its hold is over, and the
// next hold on the path is b.pdf's.
void second_connection_held(const Sandbox& sandbox) {
  ASSERT_EQ(sandbox.wait_stalled("/3/voucherfileconnections", 1), 1);
  sandbox.release("/3/voucherfileconnections");
  ASSERT_TRUE(eventually(sandbox, [](const json& s) { return !s["connections"].empty(); }));
  ASSERT_EQ(sandbox.wait_stalled("/3/voucherfileconnections", 1), 1);
}

std::function<bool(const json&)> at_least(std::string what, std::size_t count) {
  return [what, count](const json& s) { return s[what].size() >= count; };
}

class CrashMatrix : public ::testing::Test {
 protected:
};

TEST_F(CrashMatrix, EveryKillPointLeavesAtMostOneVoucherAndAJournalThatKnowsIt) {
  const std::string delivered_fresh = skickar + "Levererat som Z1.\nBilaga: A.pdf\nBilaga: b.pdf\n";
  const std::string already = skickar + "Redan levererat som Z1 - ingenting skickades.\n";
  const std::vector<std::string> both_pdfs{"kassa/A.pdf", "kassa/b.pdf"};

  const std::vector<Point> points = {
      {.name = "before the claim (years request held)",
       .faults = {fault("GET", "/3/financialyears", "stall_before")},
       .reach = held_at("/3/financialyears"),
       .held_path = "/3/financialyears",
       .killed_out = skickar,
       .journal_after_kill = "none",
       .vouchers_after_kill = 0,
       .next_status = 0,
       .next_out = delivered_fresh,
       .next_err = "",
       .vouchers_after_next = 1,
       .journal_after_next = "delivered",
       .pdf_paths_after_next = both_pdfs},
      {.name = "claimed, voucher post held on arrival",
       .faults = {fault("POST", "/3/vouchers", "stall_before")},
       .reach = held_at("/3/vouchers"),
       .held_path = "/3/vouchers",
       .released_effect = at_least("vouchers", 1),
       .killed_out = skickar,
       .journal_after_kill = "claimed",
       .vouchers_after_kill = 1,
       .next_status = 1,
       .next_out = skickar,
       .next_err = unclear_error,
       .vouchers_after_next = 1,
       .journal_after_next = "claimed",
       .pdf_paths_after_next = std::nullopt},
      {.name = "voucher created, answer held",
       .faults = {fault("POST", "/3/vouchers", "stall_after")},
       .reach = held_at("/3/vouchers"),
       .held_path = "/3/vouchers",
       .killed_out = skickar,
       .journal_after_kill = "claimed",
       .vouchers_after_kill = 1,
       .next_status = 1,
       .next_out = skickar,
       .next_err = unclear_error,
       .vouchers_after_next = 1,
       .journal_after_next = "claimed",
       .pdf_paths_after_next = std::nullopt},
      {.name = "first upload held on arrival",
       .faults = {fault("POST", "/3/inbox", "stall_before")},
       .reach = held_at("/3/inbox"),
       .held_path = "/3/inbox",
       .released_effect = at_least("files", 1),
       .killed_out = skickar + "Levererat som Z1.\n",
       .journal_after_kill = "delivered",
       .vouchers_after_kill = 1,
       .next_status = 0,
       .next_out = already,
       .next_err = "",
       .vouchers_after_next = 1,
       .journal_after_next = "delivered",
       .pdf_paths_after_next = std::nullopt},
      {.name = "first upload stored, answer held",
       .faults = {fault("POST", "/3/inbox", "stall_after")},
       .reach = held_at("/3/inbox"),
       .held_path = "/3/inbox",
       .killed_out = skickar + "Levererat som Z1.\n",
       .journal_after_kill = "delivered",
       .vouchers_after_kill = 1,
       .next_status = 0,
       .next_out = already,
       .next_err = "",
       .vouchers_after_next = 1,
       .journal_after_next = "delivered",
       .pdf_paths_after_next = std::nullopt},
      {.name = "first file connection held on arrival",
       .faults = {fault("POST", "/3/voucherfileconnections", "stall_before")},
       .reach = held_at("/3/voucherfileconnections"),
       .held_path = "/3/voucherfileconnections",
       .released_effect = at_least("connections", 1),
       .killed_out = skickar + "Levererat som Z1.\n",
       .journal_after_kill = "delivered",
       .vouchers_after_kill = 1,
       .next_status = 0,
       .next_out = already,
       .next_err = "",
       .vouchers_after_next = 1,
       .journal_after_next = "delivered",
       .pdf_paths_after_next = std::nullopt,
       .unclear_after_kill = {"kassa/A.pdf"}},
      {.name = "first file connected, answer held",
       .faults = {fault("POST", "/3/voucherfileconnections", "stall_after")},
       .reach = held_at("/3/voucherfileconnections"),
       .held_path = "/3/voucherfileconnections",
       .killed_out = skickar + "Levererat som Z1.\n",
       .journal_after_kill = "delivered",
       .vouchers_after_kill = 1,
       .next_status = 0,
       .next_out = already,
       .next_err = "",
       .vouchers_after_next = 1,
       .journal_after_next = "delivered",
       .pdf_paths_after_next = std::nullopt,
       .unclear_after_kill = {"kassa/A.pdf"}},
      {.name = "second upload held on arrival",
       .faults = {fault("POST", "/3/voucherfileconnections", "stall_after")},
       .reach = second_upload_held("stall_before"),
       .held_path = "/3/inbox",
       .released_effect = at_least("files", 2),
       .killed_out = skickar + "Levererat som Z1.\nBilaga: A.pdf\n",
       .journal_after_kill = "delivered",
       .vouchers_after_kill = 1,
       .next_status = 0,
       .next_out = already,
       .next_err = "",
       .vouchers_after_next = 1,
       .journal_after_next = "delivered",
       .pdf_paths_after_next = std::vector<std::string>{"kassa/A.pdf"}},
      {.name = "second file connected, answer held",
       .faults = {fault("POST", "/3/voucherfileconnections", "stall_before"),
                  fault("POST", "/3/voucherfileconnections", "stall_after")},
       .reach = second_connection_held,
       .held_path = "/3/voucherfileconnections",
       .killed_out = skickar + "Levererat som Z1.\nBilaga: A.pdf\n",
       .journal_after_kill = "delivered",
       .vouchers_after_kill = 1,
       .next_status = 0,
       .next_out = already,
       .next_err = "",
       .vouchers_after_next = 1,
       .journal_after_next = "delivered",
       .pdf_paths_after_next = std::vector<std::string>{"kassa/A.pdf"},
       .unclear_after_kill = {"kassa/b.pdf"}},
      // The renewal never reaches the service's processing before the next run: the stored
      // pair is still good and the next run renews with it.
      {.name = "token renewal held on arrival, lost",
       .expired_tokens = true,
       .faults = {fault("POST", "/oauth-v1/token", "stall_before")},
       .reach = held_at("/oauth-v1/token"),
       .held_path = "/oauth-v1/token",
       .release_before_next = false,
       .killed_out = skickar,
       .journal_after_kill = "none",
       .vouchers_after_kill = 0,
       .next_status = 0,
       .next_out = delivered_fresh,
       .next_err = "",
       .vouchers_after_next = 1,
       .journal_after_next = "delivered",
       .pdf_paths_after_next = both_pdfs},
      // The service renews after the client died: the stored refresh token is spent and the new
      // pair reached nobody. The next run is refused by the token endpoint and posts nothing.
      {.name = "token renewal held on arrival, carried out late",
       .expired_tokens = true,
       .faults = {fault("POST", "/oauth-v1/token", "stall_before")},
       .reach = held_at("/oauth-v1/token"),
       .held_path = "/oauth-v1/token",
       .released_effect =
           [](const json& s) {
             for (const auto& t : s["tokens"]) {
               if (t["refresh_used"].get<bool>()) return true;
             }
             return false;
           },
       .killed_out = skickar,
       .journal_after_kill = "none",
       .vouchers_after_kill = 0,
       .next_status = 1,
       .next_out = skickar,
       .next_err = spent_refresh_error,
       .vouchers_after_next = 0,
       .journal_after_next = "none",
       .pdf_paths_after_next = std::nullopt},
      {.name = "new token pair issued, answer held",
       .expired_tokens = true,
       .faults = {fault("POST", "/oauth-v1/token", "stall_after")},
       .reach = held_at("/oauth-v1/token"),
       .held_path = "/oauth-v1/token",
       .killed_out = skickar,
       .journal_after_kill = "none",
       .vouchers_after_kill = 0,
       .next_status = 1,
       .next_out = skickar,
       .next_err = spent_refresh_error,
       .vouchers_after_next = 0,
       .journal_after_next = "none",
       .pdf_paths_after_next = std::nullopt},
  };

  const std::map<std::string, std::string> check_lines = {
      {"none", "Status:    inte skickat - redo att levereras"},
      {"claimed", "Status:    OKLART - ett tidigare försök avbröts mitt i."},
      {"delivered", "Status:    REDAN LEVERERAT som Z1 - skickas inte igen"},
  };
  const auto message_kind = [](const ProcessResult& r) -> std::string {
    if (r.out.find("Levererat som Z1.") != std::string::npos) return "Levererat som Z1";
    if (r.out.find("Redan levererat") != std::string::npos) return "Redan levererat som Z1";
    if (r.err.find("avbröts mitt i") != std::string::npos) return "ett tidigare försök: unclear";
    if (r.err.find("förnya token") != std::string::npos) return "kunde inte förnya token";
    return "other";
  };

  std::vector<std::vector<std::string>> matrix = {
      {"kill point", "journal after kill", "unclear files", "vouchers", "next send: exit (message)",
       "vouchers", "journal", "check"}};

  for (const Point& point : points) {
    SCOPED_TRACE(point.name);
    TempDir dir;
    testing::SandboxOptions service_options;
    service_options.tls = true;
    service_options.cert_dir = testing::shared_test_certificates();
    Sandbox sandbox = Sandbox::start(service_options);
    const auto credentials = testing::write_credentials(
        sandbox, dir / "secrets", company, testing::all_scopes, point.expired_tokens ? 30 : 3600);
    fs::create_directories(dir / "kassa");
    testing::write_file(dir / "kassa/z3.si", sie_z3);
    testing::write_file(dir / "kassa/A.pdf", "%PDF-1.4 A");
    testing::write_file(dir / "kassa/b.pdf", "%PDF-1.4 b");
    const fs::path journal_path = dir / "data/deliveries.db";
    ProcessOptions options;
    options.cwd = dir.path();
    options.env = sandbox.env();
    const auto run = [&](const std::string& command) {
      std::vector<std::string> args{command, company, "kassa/z3.si"};
      if (command == "send") args.push_back("--with-pdf");
      return testing::run_process(KALVERO_DELIVER_SANDBOX_BIN, args, options);
    };

    for (const auto& f : point.faults) sandbox.fault(f);
    auto child = testing::ChildProcess::start(
        KALVERO_DELIVER_SANDBOX_BIN, {"send", company, "kassa/z3.si", "--with-pdf"}, options);
    point.reach(sandbox);
    if (HasFatalFailure()) return;
    child.kill(SIGKILL);
    const auto killed = child.wait();
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    EXPECT_EQ(killed.out, point.killed_out);
    EXPECT_EQ(killed.err, "");
    sandbox.clear_faults();
    if (point.release_before_next) {
      sandbox.release(point.held_path);
      if (point.released_effect) {
        ASSERT_TRUE(eventually(sandbox, point.released_effect));
      }
    }

    const auto after_kill = journal_rows(journal_path);
    const auto unclear_after_kill = unclear_paths(journal_path);
    EXPECT_EQ(unclear_after_kill, point.unclear_after_kill);
    const auto state_after_kill = sandbox.state();
    expect_journal_matches_service(state_after_kill, after_kill, {});
    EXPECT_EQ(row_state(after_kill, company, "Z3"), point.journal_after_kill);
    EXPECT_EQ(state_after_kill["vouchers"].size(), point.vouchers_after_kill);
    // The store still holds the pair the killed run started with.
    ASSERT_OK_AND_ASSIGN(auto store, credentials::TokenStore::load(credentials.tokens));
    EXPECT_EQ(store.tenants.at(company).refresh_token, credentials.issued.refresh_token);

    const auto posts_before_next = state_after_kill["counters"]["voucher_posts"].get<std::int64_t>();
    const auto next = run("send");
    EXPECT_EQ(next.status, point.next_status);
    EXPECT_EQ(next.out, point.next_out);
    EXPECT_EQ(next.err, point.next_err);
    if (!point.release_before_next) sandbox.release(point.held_path);

    const auto after_next = journal_rows(journal_path);
    const auto state_after_next = sandbox.state();
    expect_journal_matches_service(state_after_next, after_next, after_kill);
    EXPECT_EQ(row_state(after_next, company, "Z3"), point.journal_after_next);
    EXPECT_EQ(state_after_next["vouchers"].size(), point.vouchers_after_next);
    // Only a run that found no row may post, and it posts once.
    EXPECT_EQ(state_after_next["counters"]["voucher_posts"].get<std::int64_t>() - posts_before_next,
              point.journal_after_kill == "none" && point.next_status == 0 ? 1 : 0);
    if (!after_next.empty()) {
      EXPECT_EQ(after_next.front().pdf_paths, point.pdf_paths_after_next);
    }
    if (point.expired_tokens && point.next_status == 0) {
      // The pair the next run renewed is in the store and still usable at the service.
      ASSERT_OK_AND_ASSIGN(auto renewed, credentials::TokenStore::load(credentials.tokens));
      const auto& pair = renewed.tenants.at(company);
      EXPECT_NE(pair.refresh_token, credentials.issued.refresh_token);
      bool usable = false;
      const auto tokens_now = sandbox.state();
      for (const auto& t : tokens_now["tokens"]) {
        if (t["refresh_hash"] == Sandbox::token_hash(pair.refresh_token)) {
          usable = !t["refresh_used"].get<bool>() && !t["revoked"].get<bool>();
        }
      }
      EXPECT_TRUE(usable);
    }

    const auto check = run("check");
    EXPECT_EQ(check.status, 0) << check.err;
    const std::string& line = check_lines.at(point.journal_after_next);
    EXPECT_NE(check.out.find("\n" + line + "\n"), std::string::npos) << check.out;
    expect_journal_matches_service(sandbox.state(), journal_rows(journal_path), after_next);

    matrix.push_back(
        {point.name, row_state(after_kill, company, "Z3"),
         unclear_after_kill.empty() ? "-" : fmt::format("{}", fmt::join(unclear_after_kill, " ")),
         std::to_string(state_after_kill["vouchers"].size()),
         fmt::format("{} ({})", next.status, message_kind(next)),
         std::to_string(state_after_next["vouchers"].size()), row_state(after_next, company, "Z3"),
         check.out.find("OKLART") != std::string::npos ? "OKLART" : "ok"});
  }

  // The outcome of every point, for the operator's notes.
  const auto characters = [](const std::string& text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  };
  std::vector<std::size_t> widths(matrix.front().size(), 0);
  for (const auto& row : matrix) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      widths[i] = std::max(widths[i], characters(row[i]));
    }
  }
  std::string table;
  for (const auto& row : matrix) {
    std::string line = "|";
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += " " + row[i] + std::string(widths[i] - characters(row[i]), ' ') + " |";
    }
    table += line + "\n";
  }
  std::cout << "\n" << table << std::flush;
}

}  // namespace
}  // namespace kalvero
