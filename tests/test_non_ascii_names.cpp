// Swedish names wherever an operator puts them: the company, the folders of the Z reports, the
// credentials and the journal, the PDF files. The built programs run against the stand-in
// service (TLS); arguments, environment and file names must reach the files, the journal and
// the service as the same UTF-8, and come back out byte for byte. Under the Windows programs
// every one of these passes through a conversion to UTF-16 and back.
#include "credentials.h"
#include "delivery_journal.h"
#include "sandbox.h"
#include "testing.h"
#include "timestamp.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kalvero {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::Sandbox;
using testing::TempDir;

const std::string company = "Kafé Åkerö AB";
const std::string folder = "Kafé Åkerö AB";

// Voucher Z3 of 14 March 2025 in PC8: "Kaffe å" has å as byte 0x86.
const std::string z3_report =
    "#FLAGGA 0\r\n#FORMAT PC8\r\n#SIETYP 4\r\n"
    "#VER Z 3 20250314 \"Kaffe \x86\"\r\n{\r\n"
    "   #TRANS 1930 {} 125.00\r\n"
    "   #TRANS 3001 {} -125.00\r\n}\r\n";

class NonAsciiNames : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::SandboxOptions options;
    options.tls = true;
    options.cert_dir = testing::shared_test_certificates();
    sandbox = std::make_unique<Sandbox>(Sandbox::start(options));
    home = dir / folder;
    keys = home / "nycklar/nycklar å.json";
    tokens = home / "nycklar/tokens ö.json";
    journal = home / "journal/leveranser ä.db";
    fs::create_directories(home / "kassa ä");
  }

  // The run's working directory is the company's folder; every location is an absolute path
  // through it.
  ProcessOptions options() const {
    ProcessOptions o;
    o.cwd = home;
    o.env = sandbox->env();
    o.env["KALVERO_KEYS"] = keys.string();
    o.env["KALVERO_TOKENS"] = tokens.string();
    o.env["KALVERO_JOURNAL"] = journal.string();
    return o;
  }

  ProcessResult deliver(const std::vector<std::string>& args) const {
    return testing::run_process(KALVERO_DELIVER_SANDBOX_BIN, args, options());
  }
  ProcessResult setup(const std::vector<std::string>& args) const {
    return testing::run_process(KALVERO_SETUP_SANDBOX_BIN, args, options());
  }

  credentials::TokenStore store() const {
    auto loaded = credentials::TokenStore::load(tokens);
    if (!loaded) throw std::runtime_error(loaded.error());
    return std::move(*loaded);
  }

  TempDir dir;
  std::unique_ptr<Sandbox> sandbox;
  fs::path home;
  fs::path keys;
  fs::path tokens;
  fs::path journal;
};

// A Z report and its PDF files in a folder with a Swedish name, sent with --with-pdf for a
// company with a Swedish name: the service gets the voucher and the files under their names,
// the journal records the paths as typed, and check, list and trace show them unchanged.
TEST_F(NonAsciiNames, SendWithPdfThenCheckListAndTrace) {
  testing::write_keys_file(keys, *sandbox);
  testing::write_token_store(tokens, {{company, sandbox->issue_tokens(company)}});
  testing::write_file(home / "kassa ä/z3.si", z3_report);
  testing::write_file(home / "kassa ä/kvitto ö.pdf", "%PDF-1.4 kvitto");
  testing::write_file(home / "kassa ä/Ärende.pdf", "%PDF-1.4 ärende");

  const std::string skickar = "Skickar Z3 (Kaffe å) till Kafé Åkerö AB ...\n";
  const auto sent = deliver({"send", company, "kassa ä/z3.si", "--with-pdf"});
  EXPECT_EQ(sent.out, skickar + "Levererat som Z1.\nBilaga: kvitto ö.pdf\nBilaga: Ärende.pdf\n");
  EXPECT_EQ(sent.err, "");
  EXPECT_EQ(sent.status, 0);

  const auto state = sandbox->state();
  ASSERT_EQ(state["vouchers"].size(), 1u);
  EXPECT_EQ(state["vouchers"][0]["description"], "Kaffe å");
  std::set<std::string> uploaded;
  for (const auto& file : state["files"]) uploaded.insert(file["name"].get<std::string>());
  EXPECT_EQ(uploaded, (std::set<std::string>{"kvitto ö.pdf", "Ärende.pdf"}));

  auto opened = delivery_journal::DeliveryJournal::open(journal);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_OK_AND_ASSIGN(const auto rows, opened->all());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].tenant, company);
  EXPECT_EQ(rows[0].sie_path, "kassa ä/z3.si");
  EXPECT_EQ(rows[0].pdf_paths,
            (std::vector<std::string>{"kassa ä/kvitto ö.pdf", "kassa ä/Ärende.pdf"}));

  const auto again = deliver({"send", company, "kassa ä/z3.si", "--with-pdf"});
  EXPECT_EQ(again.out, skickar + "Redan levererat som Z1 - ingenting skickades.\n");
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(sandbox->state()["vouchers"].size(), 1u);

  // The report's absolute path, through the company's folder, is the same file.
  const auto checked = deliver({"check", company, (home / "kassa ä/z3.si").string()});
  EXPECT_TRUE(checked.out.starts_with("Verifikat Z3 - Kaffe å\n")) << checked.out;
  EXPECT_TRUE(checked.out.ends_with("\nStatus:    REDAN LEVERERAT som Z1 - skickas inte igen\n"))
      << checked.out;
  EXPECT_EQ(checked.status, 0) << checked.err;

  const auto listed = deliver({"list"});
  EXPECT_EQ(listed.out, "Leveranser (" + journal.string() + "):\n\n" +
                            "  Kafé Åkerö AB        Z3       -> Z1\n" + std::string(34, ' ') +
                            "(PDF bifogad)\n");
  EXPECT_EQ(listed.status, 0) << listed.err;

  const auto traced = deliver({"trace", company, "Z1"});
  EXPECT_EQ(traced.out,
            "Kalvero Z1 kom från verifikat Z3\nVerifikat Z3\n  SIE: kassa ä/z3.si\n"
            "  PDF: kassa ä/kvitto ö.pdf\n       kassa ä/Ärende.pdf\n");
  EXPECT_EQ(traced.status, 0) << traced.err;

  // Another company's name that differs only in composition is another company.
  const auto other = deliver({"check", "Kafe\xCC\x81 Åkerö AB", "kassa ä/z3.si"});
  EXPECT_TRUE(other.out.ends_with("\nStatus:    inte skickat - redo att levereras\n")) << other.out;
}

// An old journal with a Swedish name and Swedish companies moves into the journal once; a
// backup goes to a new file in a folder with a Swedish name.
TEST_F(NonAsciiNames, ImportAndBackup) {
  testing::write_file(home / "gammal ö.ndjson",
                      "{\"event\":\"delivered\",\"tenant\":\"Kafé Åkerö AB\",\"local_id\":\"Z1\","
                      "\"voucher_series\":\"Ä\",\"voucher_number\":17}\n");
  const auto imported = deliver({"import-ndjson", "gammal ö.ndjson"});
  EXPECT_EQ(imported.out,
            "  Kafé Åkerö AB Z1 -> Ä17\n\n1 verifikat importerade, 0 fanns redan.\n"
            "Den gamla filen kan nu arkiveras: gammal ö.ndjson\n");
  EXPECT_EQ(imported.err, "");
  EXPECT_EQ(imported.status, 0);

  fs::create_directories(home / "kopior å");
  const auto copied = deliver({"backup", "kopior å/leveranser ö.db"});
  EXPECT_EQ(copied.out, "Säkerhetskopia sparad: kopior å/leveranser ö.db (1 leveranser)\n");
  EXPECT_EQ(copied.err, "");
  EXPECT_EQ(copied.status, 0);
  auto copy = delivery_journal::DeliveryJournal::open(home / "kopior å/leveranser ö.db");
  ASSERT_TRUE(copy) << copy.error();
  ASSERT_OK_AND_ASSIGN(const auto rows, copy->all());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].tenant, company);
  EXPECT_EQ(rows[0].voucher_series, "Ä");
}

// Each row as company, local id and state word.
std::vector<std::string> journal_rows(const fs::path& path) {
  auto opened = delivery_journal::DeliveryJournal::open(path);
  if (!opened) throw std::runtime_error(opened.error());
  auto rows = opened->all();
  if (!rows) throw std::runtime_error(rows.error());
  std::vector<std::string> out;
  for (const auto& row : *rows) {
    out.push_back(row.tenant + "|" + row.local_id + "|" + std::string(row.state.word()));
  }
  return out;
}

// The journal keys its rows on the company's exact name: a second spelling of a connected or
// journalled company (another case, composed or decomposed accents, spaces around it) would
// let the same Z report be delivered again. send, settle and attach refuse it, naming the spelling in
// use, before anything reaches the service or the journal; names without another spelling go
// on as before.
TEST_F(NonAsciiNames, SendAndSettleRefuseAnotherSpellingOfACompany) {
  const std::string nfc = company;
  const std::string upper = "KAFÉ ÅKERÖ AB";
  const std::string lower = "kafé åkerö ab";
  const std::string nfd = "Kafe\xCC\x81 Åkerö AB";
  const std::string why =
      "Journalen skiljer på stavningarna, så samma Z-rapport skulle kunna bokföras två gånger.\n";
  const std::string use_nfc = "Använd stavningen som redan används: \"Kafé Åkerö AB\".";
  const std::string keep_one =
      "Använd en enda stavning, den som står i journalen, och ta bort kopplingar under andra "
      "stavningar med kalvero-setup remove.";
  struct Case {
    std::string label;
    std::string typed;
    std::vector<std::string> connected;
    std::vector<std::string> journalled;  // a delivered Z3 row each
    std::string send_out;
    std::string send_error;    // "" when send succeeds
    std::string settle_error;  // the same for --found and --not-found; "": send's error
    bool posts = false;
  };
  const Case cases[] = {
      {"case differs", upper, {nfc}, {}, "",
       "\"KAFÉ ÅKERÖ AB\" och \"Kafé Åkerö AB\" är samma företag med två stavningar - ingenting "
       "skickades.\n  \"Kafé Åkerö AB\" är kopplat\n" + why + use_nfc,
       ""},
      {"decomposed accent, delivered under the composed one", nfd, {nfc}, {nfc}, "",
       "\"Kafe\\u{301} Åkerö AB\" och \"Kafé Åkerö AB\" är samma företag med två stavningar - "
       "ingenting skickades.\n  \"Kafé Åkerö AB\" är kopplat och står i journalen\n" + why + use_nfc,
       ""},
      {"spaces around", " " + nfc + " ", {nfc}, {}, "",
       "\" Kafé Åkerö AB \" och \"Kafé Åkerö AB\" är samma företag med två stavningar - ingenting "
       "skickades.\n  \"Kafé Åkerö AB\" är kopplat\n" + why + use_nfc,
       ""},
      {"a no-break space inside", "Kafé\xC2\xA0Åkerö AB", {nfc}, {nfc}, "",
       "\"Kafé\\u{a0}Åkerö AB\" och \"Kafé Åkerö AB\" är samma företag med två stavningar - "
       "ingenting skickades.\n  \"Kafé Åkerö AB\" är kopplat och står i journalen\n" + why +
           use_nfc,
       ""},
      {"a zero-width space inside", "Kafé Åke\xE2\x80\x8Brö AB", {nfc}, {}, "",
       "\"Kafé Åke\\u{200b}rö AB\" och \"Kafé Åkerö AB\" är samma företag med två stavningar - "
       "ingenting skickades.\n  \"Kafé Åkerö AB\" är kopplat\n" + why + use_nfc,
       ""},
      {"a doubled space inside", "Kafé  Åkerö AB", {nfc}, {nfc}, "",
       "\"Kafé  Åkerö AB\" och \"Kafé Åkerö AB\" är samma företag med två stavningar - "
       "ingenting skickades.\n  \"Kafé Åkerö AB\" är kopplat och står i journalen\n" + why +
           use_nfc,
       ""},
      {"connected under both spellings", nfc, {nfc, upper}, {}, "",
       "\"Kafé Åkerö AB\" och \"KAFÉ ÅKERÖ AB\" är samma företag med två stavningar - ingenting "
       "skickades.\n  \"KAFÉ ÅKERÖ AB\" är kopplat\n  \"Kafé Åkerö AB\" är kopplat\n" + why + keep_one,
       ""},
      {"the other spelling only in the journal", nfc, {nfc}, {lower}, "",
       "\"Kafé Åkerö AB\" och \"kafé åkerö ab\" är samma företag med två stavningar - ingenting "
       "skickades.\n  \"Kafé Åkerö AB\" är kopplat\n  \"kafé åkerö ab\" står i journalen\n" + why +
           keep_one,
       ""},
      {"not connected, delivered under another spelling", upper, {}, {nfc}, "",
       "\"KAFÉ ÅKERÖ AB\" och \"Kafé Åkerö AB\" är samma företag med två stavningar - ingenting "
       "skickades.\n  \"Kafé Åkerö AB\" står i journalen\n" + why + use_nfc,
       ""},
      {"no other spelling", nfc, {nfc, "Kafé Åkerö HB"}, {"Kafé Åkerö HB"},
       "Skickar Z3 (Kaffe å) till Kafé Åkerö AB ...\nLevererat som Z1.\n", "",
       "Z3 för Kafé Åkerö AB är redan levererat som Z1 - det finns inget oklart försök att avgöra",
       true},
      {"not connected, no other spelling", "Okänt AB", {nfc}, {"Kafé Åkerö HB"}, "",
       "Okänt AB är inte kopplat - kör: kalvero-setup connect \"Okänt AB\" --scope \"bookkeeping "
       "inbox connectfile\"",
       "Z3 för Okänt AB finns inte i journalen - det finns inget oklart försök att avgöra"},
  };
  testing::write_keys_file(keys, *sandbox);
  testing::write_file(home / "kassa ä/z3.si", z3_report);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    journal = home / ("journal/fall " + std::to_string(++n) + ".db");
    std::map<std::string, testing::IssuedTokens> pairs;
    for (const auto& name : c.connected) pairs[name] = sandbox->issue_tokens(name);
    testing::write_token_store(tokens, pairs);
    {
      auto opened = delivery_journal::DeliveryJournal::open(journal);
      ASSERT_TRUE(opened) << opened.error();
      for (const auto& name : c.journalled) {
        ASSERT_OK(opened->claim(name, "Z3", "kassa ä/z3.si"));
        ASSERT_OK(opened->confirm(name, "Z3", testing::held_claim(*opened, name, "Z3"), "A", 7, 1));
      }
    }
    const auto rows_before = journal_rows(journal);
    const std::string store_before = testing::read_file(tokens);
    const std::int64_t requests_before = sandbox->all_requests();
    const auto posts_before = sandbox->state()["counters"]["voucher_posts"].get<std::int64_t>();

    const auto sent = deliver({"send", c.typed, "kassa ä/z3.si"});
    EXPECT_EQ(sent.out, c.send_out);
    EXPECT_EQ(sent.err, c.send_error.empty() ? "" : "\nFel: " + c.send_error + "\n");
    EXPECT_EQ(sent.status, c.send_error.empty() ? 0 : 1);
    EXPECT_EQ(sandbox->state()["counters"]["voucher_posts"].get<std::int64_t>() - posts_before,
              c.posts ? 1 : 0);
    const auto rows_after_send = journal_rows(journal);
    if (!c.posts) {
      EXPECT_EQ(sandbox->all_requests(), requests_before);
      EXPECT_EQ(rows_after_send, rows_before);
    }

    for (const std::vector<std::string>& flags :
         {std::vector<std::string>{"--not-found"}, {"--found", "A1"}, {"attach"}}) {
      SCOPED_TRACE(flags[0]);
      // attach refuses the same spellings; without another spelling it has its own answers.
      if (flags[0] == "attach" && !c.settle_error.empty()) continue;
      std::vector<std::string> args{"settle", c.typed, "kassa ä/z3.si"};
      if (flags[0] == "attach") {
        args[0] = "attach";
      } else {
        args.insert(args.end(), flags.begin(), flags.end());
      }
      const std::int64_t requests = sandbox->all_requests();
      const auto settled = deliver(args);
      EXPECT_EQ(settled.out, "");
      EXPECT_EQ(settled.err,
                "\nFel: " + (c.settle_error.empty() ? c.send_error : c.settle_error) + "\n");
      EXPECT_EQ(settled.status, 1);
      EXPECT_EQ(sandbox->all_requests(), requests);
      EXPECT_EQ(journal_rows(journal), rows_after_send);
    }
    EXPECT_EQ(testing::read_file(tokens), store_before);
  }
}

// connect for a company with a Swedish name through the setup program's own listener, the
// browser played from the test; the store lies in a folder with a Swedish name beside another
// company's pair. refresh then saves the store over the existing one.
TEST_F(NonAsciiNames, ConnectListAndRefreshSaveOverTheExistingStore) {
  const int port = testing::free_port();
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/callback";
  testing::write_keys_file(keys, *sandbox, redirect_uri);
  const auto other = sandbox->issue_tokens("Bageriet i Ystad HB", "bookkeeping");
  testing::write_token_store(tokens, {{"Bageriet i Ystad HB", other}});

  auto connect =
      ChildProcess::start(KALVERO_SETUP_SANDBOX_BIN, {"connect", company, "--scope", "bookkeeping"},
                          options());
  const std::string waiting = connect.read_until("Väntar på svar på");
  const std::string consent_url = testing::indented_address(waiting, "https://");
  ASSERT_TRUE(consent_url.starts_with(sandbox->url() + "/oauth-v1/auth?")) << waiting;
  EXPECT_TRUE(waiting.starts_with(
      "Öppna den här adressen och godkänn kopplingen för Kafé Åkerö AB:\n\n  "))
      << waiting;
  const std::string location = sandbox->follow_consent(consent_url);
  ASSERT_TRUE(location.starts_with(redirect_uri + "?")) << location;
  EXPECT_EQ(testing::browse(location).status, 200);
  const auto connected = connect.wait(std::chrono::seconds(120));
  EXPECT_EQ(connected.err, "");
  EXPECT_EQ(connected.status, 0);
  EXPECT_NE(connected.out.find("\nKlart. Tokens sparade i " + tokens.string() + "\n"),
            std::string::npos)
      << connected.out;

  const auto first = store();
  ASSERT_EQ(first.tenants.size(), 2u);
  const auto& pair = first.tenants.at(company);
  EXPECT_EQ(first.tenants.at("Bageriet i Ystad HB").refresh_token, other.refresh_token);

  const auto listed = setup({"list"});
  EXPECT_TRUE(listed.out.starts_with("Kopplade företag (" + tokens.string() +
                                     "):\n\n  Bageriet i Ystad HB\n"))
      << listed.out;
  EXPECT_NE(listed.out.find("\n  Kafé Åkerö AB\n    giltig till: "), std::string::npos)
      << listed.out;
  EXPECT_EQ(listed.status, 0) << listed.err;

  const auto renewed = setup({"refresh", company});
  EXPECT_EQ(renewed.err, "");
  ASSERT_EQ(renewed.status, 0);
  EXPECT_TRUE(renewed.out.starts_with("Tokens förnyade för Kafé Åkerö AB.\n")) << renewed.out;
  const auto second = store();
  ASSERT_EQ(second.tenants.size(), 2u);
  EXPECT_NE(second.tenants.at(company).refresh_token, pair.refresh_token);
  EXPECT_EQ(second.tenants.at("Bageriet i Ystad HB").refresh_token, other.refresh_token);
  // Only the store and its lock file are left in the folder: no temporary file.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(tokens.parent_path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"nycklar å.json", "tokens ö.json", "tokens ö.json.lock"}));

  // The renewed pair is the one deliveries use.
  testing::write_file(home / "kassa ä/z3.si", z3_report);
  const auto sent = deliver({"send", company, "kassa ä/z3.si"});
  EXPECT_EQ(sent.out, "Skickar Z3 (Kaffe å) till Kafé Åkerö AB ...\nLevererat som Z1.\n");
  EXPECT_EQ(sent.status, 0) << sent.err;
}

}  // namespace
}  // namespace kalvero
