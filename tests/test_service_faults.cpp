// The service misbehaving under a send: connections that break after the service carried a POST
// out, error statuses, answers cut short, a certificate that does not verify, a revoked token,
// and an answer that never comes. Each case ends with the exact text the operator sees, the
// journal's state, and the service's counters showing that nothing was sent twice.
#include "client.h"
#include "deliver.h"
#include "delivery_journal.h"
#include "sandbox.h"
#include "sie.h"
#include "testing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kalvero {
namespace {

namespace fs = std::filesystem;
using delivery_journal::DeliveryJournal;
using nlohmann::json;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::Sandbox;
using testing::SandboxFault;
using testing::TempDir;
namespace status = delivery_journal::status;

const std::string company = "Acme AB";
const std::string skickar = "Skickar Z3 (Kassa dag 3 \xC3\xA5) till Acme AB ...\n";
const std::string levererat = "Levererat som Z1.\n";
const std::string may_exist =
    "\n\nVerifikatet KAN ha skapats i Kalvero. Kontrollera där innan du försöker igen - ett "
    "verifikat går inte att ta bort.";
const std::string unclear_error =
    "\nFel: ett tidigare försök med Z3 avbröts mitt i, och utfallet är okänt.\n"
    "Kontrollera i Kalvero om verifikatet finns. Det går inte att ta bort,\n"
    "så det får inte skickas igen på måfå.\n";
// Attachment warnings name the scope only when the service answered 401 or 403; a broken
// connection ends the warning with its line end, and the line that names the command to attach
// the file later follows.
const std::string warning_end =
    "\nBifoga det som saknas senare med: kalvero-deliver attach \"Acme AB\" \"kassa/z3.si\"\n";
const std::string revoked_text = "Kalvero svarade HTTP 401: Ogiltig eller utgången token (kod 2000311)";

// Voucher Z3 of 14 March 2025 in PC8 ("å" is byte 0x86).
const std::string sie_z3 =
    "#FLAGGA 0\r\n#FORMAT PC8\r\n#SIETYP 4\r\n"
    "#VER Z 3 20250314 \"Kassa dag 3 \x86\"\r\n{\r\n"
    "   #TRANS 1930 {} 125.00\r\n"
    "   #TRANS 3001 {} -125.00\r\n}\r\n";

SandboxFault fault(std::string method, std::string path, std::string action, int status = 0) {
  SandboxFault f;
  f.method = std::move(method);
  f.path = std::move(path);
  f.action = std::move(action);
  f.status = status;
  return f;
}

class ServiceFaults : public ::testing::Test {
 protected:
  void SetUp() override { fresh_service(); }

  // A new service, token store and journal (cases of one test each start from nothing).
  void fresh_service() {
    testing::SandboxOptions options;
    options.tls = true;
    options.cert_dir = testing::shared_test_certificates();
    sandbox.reset();
    case_dir = std::make_unique<TempDir>();
    sandbox = std::make_unique<Sandbox>(Sandbox::start(options));
    credentials = testing::write_credentials(*sandbox, *case_dir / "secrets", company);
    fs::create_directories(*case_dir / "kassa");
    testing::write_file(*case_dir / "kassa/z3.si", sie_z3);
  }

  fs::path dir() const { return case_dir->path(); }

  ProcessOptions options() const {
    ProcessOptions options;
    options.cwd = dir();
    options.env = sandbox->env();
    return options;
  }

  ProcessResult send(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"send", company, "kassa/z3.si"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::run_process(KALVERO_DELIVER_SANDBOX_BIN, args, options());
  }

  DeliveryJournal journal() {
    auto opened = DeliveryJournal::open(dir() / "data/deliveries.db");
    if (!opened) throw std::runtime_error(opened.error());
    return std::move(*opened);
  }

  delivery_journal::Status journal_status() {
    auto s = journal().status(company, "Z3");
    if (!s) throw std::runtime_error(s.error());
    return *s;
  }

  delivery_journal::AttachedPaths pdf_paths() {
    auto files = journal().files_for(company, "Z3");
    if (!files || !*files) throw std::runtime_error("no journal row");
    return (*files)->pdf_paths;
  }

  std::int64_t requests(const std::string& key) const { return sandbox->requests(key); }
  std::int64_t voucher_posts() const {
    return sandbox->state()["counters"]["voucher_posts"].get<std::int64_t>();
  }
  std::size_t held(const std::string& what) const { return sandbox->state()[what].size(); }

  std::unique_ptr<TempDir> case_dir;
  std::unique_ptr<Sandbox> sandbox;
  testing::CredentialFiles credentials;
};

// ---------------------------------------------------------------------------------------------
// The connection breaks after the service carried the POST out

TEST_F(ServiceFaults, ABrokenConnectionAfterAPostNeverSendsItTwice) {
  struct Case {
    std::string action;
    std::string path;
    // For the voucher: the error after "\nFel: ". For an attachment: A.pdf's warning after
    // "...A.pdf kunde inte bifogas: ", up to its line end. "@" stands for the service's URL.
    std::string text;
    bool whole;  // the whole text, or only its beginning
    std::int64_t inbox_posts;
    std::int64_t connection_posts;
    std::size_t files;        // stored by the service
    std::size_t connections;  // made by the service
  };
  const auto url = [&](const std::string& path) { return sandbox->url() + path; };
  // The Windows programs' TLS (Schannel) ends these transfers with other codes and texts than
  // OpenSSL: a connection closed before any answer is a receive failure (56), not an empty
  // reply (52), and so is a body cut short.
  const bool schannel = testing::windows_programs();
  const std::string empty_reply =
      schannel ? "Failure when receiving data from the peer"
               : "Server returned nothing (no headers, no data): Empty reply from server";
  const std::string reset =
      schannel ? "Failure when receiving data from the peer: Send failure: Connection was reset"
               : "Failure when receiving data from the peer: Recv failure: Connection reset by peer";
  const std::string cut_body = schannel ? "Failure when receiving data from the peer"
                                        : "Transferred a partial file: transfer closed with ";
  const Case cases[] = {
      {"drop_after", "/3/vouchers",
       "kunde inte nå Kalvero: @/3/vouchers?financialyear=2: " + empty_reply, true, 0, 0, 0, 0},
      {"drop_after", "/3/inbox", "kunde inte nå Kalvero: @/3/inbox: " + empty_reply, true, 2, 1, 2, 1},
      {"drop_after", "/3/voucherfileconnections",
       "kunde inte nå Kalvero: @/3/voucherfileconnections?financialyear=2: " + empty_reply, true, 2,
       2, 2, 2},
      {"reset_after", "/3/inbox", "kunde inte nå Kalvero: @/3/inbox: " + reset, true, 2, 1, 2, 1},
      // The length left to read depends on the answer.
      {"cut_body", "/3/voucherfileconnections",
       "kunde inte tolka svaret: @/3/voucherfileconnections?financialyear=2: " + cut_body, false, 2,
       2, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.path);
    fresh_service();
    testing::write_file(dir() / "kassa/A.pdf", "%PDF-1.4 A");
    testing::write_file(dir() / "kassa/b.pdf", "%PDF-1.4 b");
    std::string text = c.text;
    text.replace(text.find('@'), 1, url(""));
    sandbox->fault(fault("POST", c.path, c.action));

    const auto result = send({"--with-pdf"});
    if (c.path == "/3/vouchers") {
      EXPECT_EQ(result.out, skickar);
      if (c.whole) {
        EXPECT_EQ(result.err, "\nFel: " + text + may_exist + "\n");
      } else {
        EXPECT_TRUE(result.err.starts_with("\nFel: " + text)) << result.err;
        EXPECT_TRUE(result.err.ends_with(may_exist + "\n")) << result.err;
      }
      EXPECT_EQ(result.status, 1);
      EXPECT_TRUE(std::holds_alternative<status::Claimed>(journal_status()));
      EXPECT_EQ(held("vouchers"), 1u);  // it exists, and the journal keeps its claim open
    } else {
      // The voucher is delivered; A.pdf's attachment failed, b.pdf's went through. A connection
      // whose request left and whose answer never came (or could not be read) may have been
      // made: it is not made again until the operator has looked.
      EXPECT_EQ(result.out, skickar + levererat + "Bilaga: b.pdf\n");
      const bool unclear = c.path == "/3/voucherfileconnections";
      const std::string warning =
          unclear ? "Verifikatet är levererat, men det är oklart om A.pdf kopplades till Z1: " + text
                  : "Verifikatet är levererat, men A.pdf kunde inte bifogas: " + text;
      const std::string end =
          unclear ? "\nFilen bifogas inte igen förrän du har kontrollerat i Kalvero om A.pdf finns "
                    "på verifikatet Z1 och angett svaret med attach:\n"
                    "  finns den inte där: kalvero-deliver attach \"Acme AB\" \"kassa/z3.si\" "
                    "--not-attached \"kassa/A.pdf\"\n"
                    "  finns den där:      kalvero-deliver attach \"Acme AB\" \"kassa/z3.si\" "
                    "--attached \"kassa/A.pdf\"\n"
                  : warning_end;
      if (c.whole) {
        EXPECT_EQ(result.err, warning + end);
      } else {
        EXPECT_TRUE(result.err.starts_with(warning)) << result.err;
        EXPECT_TRUE(result.err.ends_with(end)) << result.err;
        // One warning of one line and what to do, nothing else.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), unclear ? 4 : 2)
            << result.err;
      }
      EXPECT_EQ(result.status, 0);
      EXPECT_TRUE(std::holds_alternative<status::Delivered>(journal_status()));
      EXPECT_EQ(pdf_paths(), (std::vector<std::string>{"kassa/b.pdf"}));
    }
    EXPECT_EQ(voucher_posts(), 1);
    EXPECT_EQ(requests("POST /3/inbox"), c.inbox_posts);
    EXPECT_EQ(requests("POST /3/voucherfileconnections"), c.connection_posts);
    EXPECT_EQ(held("files"), c.files);
    EXPECT_EQ(held("connections"), c.connections);
  }
}

// ---------------------------------------------------------------------------------------------
// Error statuses and broken answers

TEST_F(ServiceFaults, ErrorStatusesToTheVoucherPost) {
  struct Case {
    int status;
    std::optional<std::string> body;
    std::string text;  // the error's text form
    bool refused;      // refused (sent again later) rather than unknown (claim kept)
  };
  const Case cases[] = {
      // A gateway's page: the service may or may not have stored the voucher behind it.
      {503, "<html><body>Service Unavailable</body></html>",
       "Kalvero svarade HTTP 503: <html><body>Service Unavailable</body></html>", false},
      {500, std::nullopt, "Kalvero svarade HTTP 500: Simulerat fel (kod 9999)", false},
      // Refusals below 500: the service did not store the voucher, and it may be sent again.
      {400, std::nullopt, "Kalvero svarade HTTP 400: Simulerat fel (kod 9999)", true},
      {429, R"({"ErrorInformation":{"message":"För många anrop","code":429}})",
       "Kalvero svarade HTTP 429: För många anrop (kod 429)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fresh_service();
    auto f = fault("POST", "/3/vouchers", "status", c.status);
    f.body = c.body;
    if (c.body && c.body->starts_with("<")) f.content_type = "text/html";
    sandbox->fault(f);

    const auto result = send();
    EXPECT_EQ(result.out, skickar);
    EXPECT_EQ(result.err, "\nFel: " + c.text + (c.refused ? "" : may_exist) + "\n");
    EXPECT_EQ(result.status, 1);
    const auto state = journal_status();
    if (c.refused) {
      const auto* refusal = std::get_if<status::Refused>(&state);
      ASSERT_NE(refusal, nullptr);
      EXPECT_EQ(refusal->reason, c.text);
    } else {
      EXPECT_TRUE(std::holds_alternative<status::Claimed>(state));
    }
    EXPECT_EQ(held("vouchers"), 0u);

    // The next run: a refused voucher goes out once more, an unknown outcome is left alone.
    const auto next = send();
    EXPECT_EQ(next.out, skickar + (c.refused ? levererat : ""));
    EXPECT_EQ(next.err, c.refused ? "" : unclear_error);
    EXPECT_EQ(next.status, c.refused ? 0 : 1);
    EXPECT_EQ(voucher_posts(), c.refused ? 2 : 1);
    EXPECT_EQ(held("vouchers"), c.refused ? 1u : 0u);
  }
}

TEST_F(ServiceFaults, ACutFinancialYearAnswerClaimsNothing) {
  sandbox->fault(fault("GET", "/3/financialyears", "cut_body"));
  const auto result = send();
  EXPECT_EQ(result.out, skickar);
  EXPECT_TRUE(result.err.starts_with("\nFel: kunde inte tolka svaret: " + sandbox->url() +
                                     "/3/financialyears: "))
      << result.err;
  EXPECT_EQ(result.err.find("KAN ha skapats"), std::string::npos);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(std::holds_alternative<status::NotSent>(journal_status()));
  EXPECT_EQ(voucher_posts(), 0);

  const auto next = send();
  EXPECT_EQ(next.out, skickar + levererat);
  EXPECT_EQ(next.status, 0);
}

// ---------------------------------------------------------------------------------------------
// Trust and authorization

TEST_F(ServiceFaults, ACertificateThatDoesNotVerifySendsNothing) {
  TempDir other;
  const auto made = testing::run_process(KALVERO_SANDBOX_BIN, {"--make-cert", other.path().string()});
  ASSERT_EQ(made.status, 0) << made.err;
  struct Case {
    std::string name;
    std::optional<std::string> ca;  // none: the system's trusted certificates only
  };
  const Case cases[] = {
      {"another CA", (other / "ca.pem").string()},
      {"no CA of the test", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.ca && testing::windows_programs()) {
      // Wine's Schannel takes any certificate when no CA file is given (Windows checks its own
      // trusted roots): this case cannot be seen under Wine.
      continue;
    }
    auto opts = options();
    if (c.ca) {
      opts.env["KALVERO_SANDBOX_CA"] = *c.ca;
    } else {
      opts.env.erase("KALVERO_SANDBOX_CA");
    }
    const auto result = testing::run_process(KALVERO_DELIVER_SANDBOX_BIN,
                                             {"send", company, "kassa/z3.si", "--with-pdf"}, opts);
    EXPECT_EQ(result.out, skickar);
    const std::string refusal =
        testing::windows_programs()
            ? "schannel: CertGetCertificateChain trust error CERT_TRUST_IS_PARTIAL_CHAIN"
            : "SSL certificate problem: unable to get local issuer certificate";
    EXPECT_EQ(result.err, "\nFel: kunde inte nå Kalvero: " + sandbox->url() +
                              "/3/financialyears: SSL peer certificate or SSH remote key was not "
                              "OK: " + refusal + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(std::holds_alternative<status::NotSent>(journal_status()));
  }
  // The handshakes failed: no request reached the service.
  const auto state = sandbox->state();
  EXPECT_TRUE(state["counters"]["requests"].empty()) << state["counters"].dump();
}

TEST_F(ServiceFaults, ARevokedTokenIsRefusedWhereverItMeetsTheService) {
  struct Case {
    std::string name;
    bool during_post;  // revoked while the voucher post is held, after the years were fetched
    std::string journal_state;
  };
  const Case cases[] = {
      // Nothing was claimed yet: the years request fails first.
      {"revoked before the run", false, "none"},
      // The post reached the service and was turned away unperformed: a refusal.
      {"revoked during the voucher post", true, "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_service();
    ProcessResult result;
    if (c.during_post) {
      sandbox->fault(fault("POST", "/3/vouchers", "stall_before"));
      auto child = testing::ChildProcess::start(KALVERO_DELIVER_SANDBOX_BIN,
                                                {"send", company, "kassa/z3.si"}, options());
      ASSERT_EQ(sandbox->wait_stalled("/3/vouchers", 1), 1);
      sandbox->revoke(credentials.issued.access_token);
      sandbox->release("/3/vouchers");
      result = child.wait();
    } else {
      sandbox->revoke(credentials.issued.access_token);
      result = send();
    }
    EXPECT_EQ(result.out, skickar);
    EXPECT_EQ(result.err, "\nFel: " + revoked_text + "\n");
    EXPECT_EQ(result.status, 1);
    const auto state = journal_status();
    if (c.journal_state == "refused") {
      const auto* refusal = std::get_if<status::Refused>(&state);
      ASSERT_NE(refusal, nullptr);
      EXPECT_EQ(refusal->reason, revoked_text);
    } else {
      EXPECT_TRUE(std::holds_alternative<status::NotSent>(state));
    }
    EXPECT_EQ(voucher_posts(), c.during_post ? 1 : 0);
    EXPECT_EQ(held("vouchers"), 0u);
  }
}

// ---------------------------------------------------------------------------------------------
// An answer that never comes (in-process, with a shorter time limit than the shipped 60 s)

TEST_F(ServiceFaults, NoAnswerWithinTheTimeLimit) {
  struct Case {
    std::string name;
    SandboxFault held;
    std::string text_start;     // the error begins so
    bool claimed;               // the journal keeps an open claim
    std::size_t vouchers;       // once the held request has been let go
  };
  const Case cases[] = {
      {"years request held", fault("GET", "/3/financialyears", "stall_before"),
       "kunde inte nå Kalvero: @/3/financialyears: Timeout was reached: ", false, 0},
      {"voucher post held on arrival", fault("POST", "/3/vouchers", "stall_before"),
       "kunde inte nå Kalvero: @/3/vouchers?financialyear=2: Timeout was reached: ", true, 1},
      {"voucher created, answer held", fault("POST", "/3/vouchers", "stall_after"),
       "kunde inte nå Kalvero: @/3/vouchers?financialyear=2: Timeout was reached: ", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_service();
    const auto env = sandbox->env();
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    ASSERT_OK_AND_ASSIGN(auto journal, DeliveryJournal::open(dir() / "data/deliveries.db"));
    client::ClientOptions limit;
    limit.timeout = std::chrono::seconds(2);
    ASSERT_OK_AND_ASSIGN(auto client, client::Client::open(credentials.keys, credentials.tokens,
                                                          company, limit));
    const sie::Voucher voucher{"Z", "3", "20250314", "Kassa dag 3 \xC3\xA5", {{1930, 12500}, {3001, -12500}}};
    std::string start = c.text_start;
    start.replace(start.find('@'), 1, sandbox->url());

    sandbox->fault(c.held);
    const auto result = deliver::deliver(client, journal, voucher, "kassa/z3.si");
    sandbox->release(c.held.path);
    // A held post leaves the outcome unclear; a held question before it is an error.
    const auto* unclear = result ? std::get_if<deliver::outcome::Unclear>(&*result) : nullptr;
    ASSERT_EQ(unclear != nullptr, c.claimed);
    ASSERT_EQ(result.has_value(), c.claimed);
    const std::string shown = unclear ? deliver::unclear_text("Z3", *unclear) : result.error();
    if (unclear) {
      EXPECT_TRUE(unclear->post_failure.has_value());
    }
    EXPECT_TRUE(shown.starts_with(start)) << shown;
    EXPECT_EQ(shown.ends_with(may_exist), c.claimed) << shown;
    ASSERT_OK_AND_ASSIGN(auto now, journal.status(company, "Z3"));
    EXPECT_EQ(std::holds_alternative<status::Claimed>(now), c.claimed);
    EXPECT_EQ(std::holds_alternative<status::NotSent>(now), !c.claimed);

    // The service carries the held request out on its own time; then it holds what the
    // journal's open claim warns about.
    if (c.vouchers > 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (held("vouchers") < c.vouchers && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    EXPECT_EQ(held("vouchers"), c.vouchers);
    EXPECT_EQ(voucher_posts(), c.claimed ? 1 : 0);

    // A later delivery: an open claim sends nothing at all; otherwise the voucher goes out.
    const auto traffic = sandbox->state()["counters"]["requests"];
    ASSERT_OK_AND_ASSIGN(const auto later,
                         deliver::deliver(client, journal, voucher, "kassa/z3.si"));
    if (c.claimed) {
      EXPECT_TRUE(std::holds_alternative<deliver::outcome::Unclear>(later));
      EXPECT_EQ(sandbox->state()["counters"]["requests"], traffic);
    } else {
      EXPECT_TRUE(std::holds_alternative<deliver::outcome::Created>(later));
    }
    EXPECT_EQ(held("vouchers"), 1u);
  }
}

}  // namespace
}  // namespace kalvero
