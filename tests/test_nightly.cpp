// The nightly delivery script (packaging/kalvero-deliver-nightly) as the timer runs it: against
// the stand-in service with the sandbox variant of kalvero-deliver, and against a recording
// stand-in program for what it reads from its settings file and how it walks the folders.
#include "sandbox.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kalvero {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::Sandbox;
using testing::SandboxOptions;
using testing::TempDir;

const fs::path script = testing::source_dir() / "packaging/kalvero-deliver-nightly";

// A one-voucher Z report in PC8: 125.00 from the till to `account`, dated 14 March 2025.
std::string z_report(const std::string& series, int number, const std::string& text,
                     int account = 3001) {
  return "#FLAGGA 0\r\n#FORMAT PC8\r\n#SIETYP 4\r\n#VER " + series + " " +
         std::to_string(number) + " 20250314 \"" + text + "\"\r\n{\r\n"
         "   #TRANS 1930 {} 125.00\r\n"
         "   #TRANS " + std::to_string(account) + " {} -125.00\r\n}\r\n";
}

void make_executable(const fs::path& path) {
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
}

ProcessResult run_script(const std::vector<std::string>& args, ProcessOptions options) {
  std::vector<std::string> all{script.string()};
  all.insert(all.end(), args.begin(), args.end());
  return testing::run_process("/bin/bash", all, options);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// ---------------------------------------------------------------------------------------------
// Against the stand-in service

class NightlyTest : public ::testing::Test {
 protected:
  const std::string kafe = "Kafé Åkerö AB";
  const std::string bageri = "Bageriet i Ystad HB";
  // What the service holds when each of the three reports of SetUp was delivered once.
  const std::map<std::string, int> each_report_once{
      {"Bageri dag 7", 1}, {"Kafé dag 42", 1}, {"Kafé dag 43", 1}};

  void SetUp() override {
    SandboxOptions options;
    options.tls = true;
    options.cert_dir = testing::shared_test_certificates();
    sandbox = std::make_unique<Sandbox>(Sandbox::start(options));
    fs::create_directories(dir / "etc");
    testing::write_keys_file(dir / "etc/keys.json", *sandbox);
    testing::write_token_store(dir / "state/tokens.json",
                               {{kafe, sandbox->issue_tokens(kafe)},
                                {bageri, sandbox->issue_tokens(bageri)}});
    // One Z report per folder, each with its PDF files.
    add_report("kassa/kafe/2025-03-14/Z0042.si", z_report("Z", 42, "Kaf\x82 dag 42"));
    testing::write_file(dir / "kassa/kafe/2025-03-14/kassarapport.pdf", "%PDF-1.4 42");
    add_report("kassa/kafe/2025-03-15/Z0043.SI", z_report("Z", 43, "Kaf\x82 dag 43"));
    testing::write_file(dir / "kassa/kafe/2025-03-15/kassarapport.pdf", "%PDF-1.4 43");
    add_report("kassa/bageri/2025-03-14/z7.si", z_report("Z", 7, "Bageri dag 7"));
    testing::write_file(dir / "etc/nightly.env",
                        "KALVERO_KEYS=" + (dir / "etc/keys.json").string() + "\n" +
                            "KALVERO_TOKENS=" + (dir / "state/tokens.json").string() + "\n" +
                            "KALVERO_JOURNAL=" + (dir / "state/deliveries.db").string() + "\n" +
                            "COMPANY=" + kafe + "\nFOLDER=" + (dir / "kassa/kafe").string() +
                            "\nCOMPANY=" + bageri + "\nFOLDER=" +
                            (dir / "kassa/bageri").string() + "\n");
    fs::create_directories(dir / "elsewhere");
  }

  void add_report(const std::string& relative, const std::string& content) {
    fs::create_directories((dir / relative).parent_path());
    testing::write_file(dir / relative, content);
  }

  ProcessOptions options() const {
    ProcessOptions options;
    options.cwd = dir / "elsewhere";  // the journal's location comes from the settings alone
    options.env = sandbox->env();
    options.env["KALVERO_DELIVER"] = KALVERO_DELIVER_SANDBOX_BIN;
    return options;
  }

  ProcessResult nightly() { return run_script({(dir / "etc/nightly.env").string()}, options()); }

  // How many vouchers the service holds with each description.
  std::map<std::string, int> vouchers_by_text() const {
    std::map<std::string, int> out;
    const auto state = sandbox->state();
    for (const auto& voucher : state["vouchers"]) {
      ++out[voucher["description"].get<std::string>()];
    }
    return out;
  }
  std::int64_t voucher_posts() const {
    return sandbox->state()["counters"]["voucher_posts"].get<std::int64_t>();
  }

  TempDir dir;
  std::unique_ptr<Sandbox> sandbox;
};

TEST_F(NightlyTest, DeliversEachReportOnceAndRepeatsSafely) {
  // One report went out earlier, by hand.
  ProcessOptions by_hand = options();
  by_hand.env["KALVERO_KEYS"] = (dir / "etc/keys.json").string();
  by_hand.env["KALVERO_TOKENS"] = (dir / "state/tokens.json").string();
  by_hand.env["KALVERO_JOURNAL"] = (dir / "state/deliveries.db").string();
  const auto earlier = testing::run_process(
      KALVERO_DELIVER_SANDBOX_BIN,
      {"send", kafe, (dir / "kassa/kafe/2025-03-14/Z0042.si").string(), "--with-pdf"}, by_hand);
  ASSERT_EQ(earlier.status, 0) << earlier.err;

  const auto first = nightly();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(occurrences(first.out, "Redan levererat som"), 1u) << first.out;
  EXPECT_EQ(occurrences(first.out, "Levererat som"), 2u) << first.out;
  EXPECT_NE(first.out.find("kalvero-deliver-nightly: 3 av 3 Z-rapporter gick igenom.\n"),
            std::string::npos)
      << first.out;
  EXPECT_EQ(vouchers_by_text(), each_report_once);
  EXPECT_EQ(voucher_posts(), 3);
  // --with-pdf reached the program: the new report of the café got its PDF as well.
  EXPECT_EQ(sandbox->state()["connections"].size(), 2u);
  // Nothing was written in the folder the script was started from.
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));

  const auto again = nightly();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(occurrences(again.out, "Redan levererat som"), 3u) << again.out;
  EXPECT_EQ(vouchers_by_text(), each_report_once);
  EXPECT_EQ(voucher_posts(), 3);
}

TEST_F(NightlyTest, ARefusedReportFailsTheRunAndTheOthersStillGo) {
  // Sorted first among the bakery's folders; the service knows no account 9100.
  add_report("kassa/bageri/2025-03-13/z6.si", z_report("Z", 6, "Bageri dag 6", 9100));

  const auto result = nightly();
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("Kontot finns inte"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("Gick inte igenom:\n  " +
                            (dir / "kassa/bageri/2025-03-13/z6.si").string() + "\n"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.out.find("kalvero-deliver-nightly: 3 av 4 Z-rapporter gick igenom.\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(vouchers_by_text(), each_report_once);

  // A night later the refused report is posted again and refused again: still a failure.
  const auto next = nightly();
  EXPECT_EQ(next.status, 1);
  EXPECT_EQ(vouchers_by_text(), each_report_once);
  EXPECT_EQ(voucher_posts(), 5);
}

// ---------------------------------------------------------------------------------------------
// Against a program that records how it was run

class NightlySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records its arguments and the three locations, one line of fields separated by "|";
    // fails for files named fail.si.
    testing::write_file(dir / "record",
                        "#!/bin/bash\n"
                        "printf '%s|' \"$@\" \"$KALVERO_KEYS\" \"$KALVERO_TOKENS\" "
                        "\"$KALVERO_JOURNAL\" >>\"$RECORD_TO\"\n"
                        "printf '\\n' >>\"$RECORD_TO\"\n"
                        "[[ $3 != */fail.si ]]\n");
    make_executable(dir / "record");
    for (const char* file : {"kassa a/2025-03-15/z2.Si", "kassa a/2025-03-14/Z1.si",
                             "kassa a/2025-03-14/kassarapport.pdf", "kassa a/notes.txt",
                             "kassa a/djup/mapp/z0.SI", "kassa b/z9.si", "kassa b/fail.si"}) {
      fs::create_directories((dir / file).parent_path());
      testing::write_file(dir / file, "");
    }
    fs::create_directories(dir / "kassa b/not-a-file.si");
  }

  ProcessOptions options() const {
    ProcessOptions options;
    options.env["KALVERO_DELIVER"] = (dir / "record").string();
    options.env["RECORD_TO"] = (dir / "calls").string();
    return options;
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    if (!fs::exists(dir / "calls")) return lines;
    const std::string text = testing::read_file(dir / "calls");
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  std::string path(const std::string& relative) const { return (dir / relative).string(); }

  TempDir dir;
};

TEST_F(NightlySettingsTest, SettingsAreReadAsDataAndEveryReportIsSentInOrder) {
  // A byte order mark, CRLF line ends, comments, a company name with spaces, å/ä/ö, "=",
  // quotes and shell syntax, and two folders for one company.
  const std::string odd_company = " \"$(touch pwned)\" = `id` ";
  testing::write_file(dir / "nightly.env",
                      "\xEF\xBB\xBF# nattlig leverans\r\n"
                      "KALVERO_KEYS=/etc/kalvero/keys.json\r\n"
                      "\n"
                      "KALVERO_TOKENS=/var/lib/kalvero/tokens med mellanslag.json\n"
                      "KALVERO_JOURNAL=/var/lib/kalvero/deliveries.db\n"
                      "COMPANY=Kafé Åkerö AB\n"
                      "FOLDER=" + path("kassa a") + "\n"
                      "COMPANY=" + odd_company + "\n"
                      "FOLDER=" + path("kassa b") + "\n"
                      "FOLDER=" + path("kassa a/djup") + "\n");
  ProcessOptions options = this->options();
  options.cwd = dir.path();
  options.env["KALVERO_JOURNAL"] = "/from/the/environment.db";  // the settings file wins
  options.env["KALVERO_NIGHTLY_ENV"] = path("nightly.env");

  const auto result = run_script({}, options);

  const std::string locations =
      "/etc/kalvero/keys.json|/var/lib/kalvero/tokens med mellanslag.json|"
      "/var/lib/kalvero/deliveries.db|";
  const auto sent = [&](const std::string& company, const std::string& file) {
    return "send|" + company + "|" + path(file) + "|--with-pdf|" + locations;
  };
  const std::vector<std::string> expected{
      sent("Kafé Åkerö AB", "kassa a/2025-03-14/Z1.si"),
      sent("Kafé Åkerö AB", "kassa a/2025-03-15/z2.Si"),
      sent("Kafé Åkerö AB", "kassa a/djup/mapp/z0.SI"),
      sent(odd_company, "kassa b/fail.si"),
      sent(odd_company, "kassa b/z9.si"),
      sent(odd_company, "kassa a/djup/mapp/z0.SI"),
  };
  EXPECT_EQ(calls(), expected);
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "\nkalvero-deliver-nightly: 5 av 6 Z-rapporter gick igenom.\n");
  EXPECT_EQ(result.err, "Gick inte igenom:\n  " + path("kassa b/fail.si") + "\n");
}

TEST_F(NightlySettingsTest, AMissingFolderFailsTheRunAfterTheOthers) {
  testing::write_file(dir / "nightly.env",
                      "KALVERO_KEYS=/k\nKALVERO_TOKENS=/t\nKALVERO_JOURNAL=/j\n"
                      "COMPANY=Borta AB\nFOLDER=" + path("finns-inte") + "\n"
                      "COMPANY=Kvar AB\nFOLDER=" + path("kassa a/2025-03-14") + "\n");
  const auto result = run_script({path("nightly.env")}, options());
  EXPECT_EQ(calls(), std::vector<std::string>{"send|Kvar AB|" + path("kassa a/2025-03-14/Z1.si") +
                                              "|--with-pdf|/k|/t|/j|"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "\nkalvero-deliver-nightly: 1 av 1 Z-rapporter gick igenom.\n");
  EXPECT_EQ(result.err, "kalvero-deliver-nightly: mappen " + path("finns-inte") +
                            " (Borta AB) finns inte\nKunde inte gås igenom helt:\n  " +
                            path("finns-inte") + "\n");
}

TEST_F(NightlySettingsTest, AnUnusableSettingsFileSendsNothing) {
  const std::string locations = "KALVERO_KEYS=/k\nKALVERO_TOKENS=/t\nKALVERO_JOURNAL=/j\n";
  const std::string folder = "FOLDER=" + path("kassa a") + "\n";
  struct Case {
    std::string name;
    std::string settings;
    std::string error;  // after "kalvero-deliver-nightly: <file>"
  };
  const Case cases[] = {
      {"a location missing", "KALVERO_KEYS=/k\nKALVERO_TOKENS=/t\nCOMPANY=A\n" + folder,
       ": KALVERO_JOURNAL saknas"},
      {"a relative location", "KALVERO_KEYS=/k\nKALVERO_TOKENS=secrets/tokens.json\n",
       ": rad 2: KALVERO_TOKENS måste vara en absolut sökväg"},
      {"an empty location", "KALVERO_KEYS=\n", ": rad 1: KALVERO_KEYS måste vara en absolut sökväg"},
      {"a location twice", locations + "KALVERO_KEYS=/k2\n",
       ": rad 4: KALVERO_KEYS står redan på en tidigare rad"},
      {"no company", locations, ": inget företag (COMPANY) angivet"},
      {"a folder before any company", locations + folder,
       ": rad 4: FOLDER måste stå efter en COMPANY-rad"},
      {"a company without folders", locations + "COMPANY=A\nCOMPANY=B\n" + folder,
       ": rad 5: företaget ovanför har ingen FOLDER"},
      {"the last company without folders", locations + "COMPANY=A\n" + folder + "COMPANY=B\n",
       ": sista företaget har ingen FOLDER"},
      {"an empty company", locations + "COMPANY=\n" + folder, ": rad 4: COMPANY saknar namn"},
      {"a relative folder", locations + "COMPANY=A\nFOLDER=kassa\n",
       ": rad 5: FOLDER måste vara en absolut sökväg"},
      {"an unknown key", locations + "COMPANY=A\nFOLDERS=/kassa\n",
       ": rad 5: okänd nyckel \"FOLDERS\""},
      {"a key with spaces", locations + "COMPANY=A\n FOLDER=/kassa\n",
       ": rad 5: okänd nyckel \" FOLDER\""},
      {"a line without a key", locations + "Kafé Åkerö AB\n", ": rad 4: väntade NYCKEL=VÄRDE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(dir / "nightly.env", c.settings);
    const auto result = run_script({path("nightly.env")}, options());
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "kalvero-deliver-nightly: " + path("nightly.env") + c.error + "\n");
    EXPECT_EQ(calls(), std::vector<std::string>{});
  }

  const auto missing = run_script({path("finns-inte.env")}, options());
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "kalvero-deliver-nightly: kan inte läsa inställningsfilen " +
                             path("finns-inte.env") + "\n");
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kalvero
