// send-all as the nightly timer or task runs it: the sandbox variant of kalvero-deliver against
// the stand-in service, with the settings file naming every location (Windows paths when the
// Windows program runs under Wine).
#include "sandbox.h"
#include "testing.h"
#include "timestamp.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/stat.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kalvero {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::Sandbox;
using testing::SandboxOptions;
using testing::TempDir;

// A one-voucher Z report in PC8: 125.00 from the till to `account`, dated 14 March 2025.
std::string z_report(const std::string& series, int number, const std::string& text,
                     int account = 3001) {
  return "#FLAGGA 0\r\n#FORMAT PC8\r\n#SIETYP 4\r\n#VER " + series + " " +
         std::to_string(number) + " 20250314 \"" + text + "\"\r\n{\r\n"
         "   #TRANS 1930 {} 125.00\r\n"
         "   #TRANS " + std::to_string(account) + " {} -125.00\r\n}\r\n";
}

// A path as the program sees and prints it: the Windows program under Wine reaches this
// machine's files through drive Z:.
std::string native(const fs::path& path) {
  if (!testing::windows_programs()) {
    return path.string();
  }
  std::string text = "Z:" + path.string();
  std::ranges::replace(text, '/', '\\');
  return text;
}

// A word of a command line as the summary shows it for an ordinary value: in double quotes, as
// messages quote (sh reads `"` and `\` escaped by a backslash back exactly); cmd.exe reads
// backslashes as they stand.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || (c == '\\' && !testing::windows_programs())) out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string summary(int delivered, int already, int not_delivered, int unsettled, int other,
                    int attach, int folders) {
  const auto line = [](const char* label, int n) {
    return std::string(label) + std::to_string(n) + "\n";
  };
  return "\nSammanfattning: " +
         std::to_string(delivered + already + not_delivered + unsettled + other + attach) +
         " Z-rapporter\n" + line("  levererade nu:                             ", delivered) +
         line("  redan levererade:                          ", already) +
         line("  inte levererade (skicka igen):             ", not_delivered) +
         line("  oklara (settle behövs):                    ", unsettled) +
         line("  annat innehåll under levererat nummer:     ", other) +
         line("  levererade nu, bilagor saknas (attach):    ", attach) +
         line("  mappar som inte kunde läsas:               ", folders);
}

// One event as a Windows program reported it under Wine (WINEDEBUG fixme+advapi and +eventlog):
// its type and id from the call's own line, its text from the eventlog channel, whose class
// (trace, warn or err) follows the type.
struct ReportedEvent {
  unsigned type = 0;
  unsigned id = 0;
  std::string level;
  std::string text;  // UTF-8, as far as Wine shows it
  bool cut = false;  // Wine shows the start of a long text only
};

// UTF-16 code units as UTF-8.
std::string utf8(const std::vector<std::uint32_t>& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t c = units[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Wine's debug form of a UTF-16 string (L"...", with \n \r \t \" \\ and \XXXX escapes, then
// ... when cut) read back into `event`.
void read_debug_string(std::string_view shown, ReportedEvent& event) {
  std::vector<std::uint32_t> units;
  std::size_t i = 2;  // after L"
  while (i < shown.size() && shown[i] != '"') {
    if (shown[i] != '\\') {
      units.push_back(static_cast<unsigned char>(shown[i++]));
      continue;
    }
    const char escaped = shown[i + 1];
    const std::string_view simple = "nrt\"\\";
    if (const auto at = simple.find(escaped); at != std::string_view::npos) {
      units.push_back(std::string_view("\n\r\t\"\\")[at]);
      i += 2;
    } else {
      units.push_back(std::stoul(std::string(shown.substr(i + 1, 4)), nullptr, 16));
      i += 5;
    }
  }
  event.text = utf8(units);
  event.cut = shown.substr(i) == "\"...";
}

// The events a Windows program's run reported, from its standard error.
std::vector<ReportedEvent> reported_events(const std::string& err) {
  std::vector<ReportedEvent> events;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    // "0134:fixme:advapi:ReportEventW (HANDLE,0xTYPE,0xCATEGORY,0xID,...): stub"
    const std::string call = ":fixme:advapi:ReportEventW (";
    if (const auto at = line.find(call); at != std::string::npos) {
      std::vector<std::string> fields;
      std::istringstream arguments(line.substr(at + call.size()));
      for (std::string field; std::getline(arguments, field, ',');) {
        fields.push_back(field);
      }
      ReportedEvent event;
      event.type = static_cast<unsigned>(std::stoul(fields.at(1), nullptr, 16));
      event.id = static_cast<unsigned>(std::stoul(fields.at(3), nullptr, 16));
      events.push_back(event);
      continue;
    }
    // "0134:warn:eventlog:ReportEventW L\"...\""
    const std::string text = ":eventlog:ReportEventW ";
    if (const auto at = line.find(text); at != std::string::npos && !events.empty()) {
      const auto level_at = line.find(':') + 1;
      events.back().level = line.substr(level_at, at - level_at);
      read_debug_string(std::string_view(line).substr(at + text.size()), events.back());
    }
  }
  return events;
}

// Standard error without Wine's debug lines ("0134:class:channel:...").
std::string without_wine_lines(const std::string& err) {
  std::string out;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    const bool wine = line.size() > 5 && line[4] == ':' &&
                      line.find_first_not_of("0123456789abcdef") == 4;
    if (!wine) {
      out += line + "\n";
    }
  }
  return out;
}

// A text as an event carries it: without line ends around it, each line ending in CR LF.
std::string as_event_text(std::string_view text) {
  while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

class SendAllTest : public ::testing::Test {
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
    write_settings("etc/nightly.env", journal_path(), {});
    fs::create_directories(dir / "elsewhere");
  }

  fs::path journal_path() const { return dir / "state/deliveries.db"; }

  // A settings file with both companies' folders (and `extra` lines at the end).
  void write_settings(const std::string& name, const fs::path& journal, const std::string& extra) {
    testing::write_file(dir / name,
                        "KALVERO_KEYS=" + native(dir / "etc/keys.json") + "\r\n" +
                            "KALVERO_TOKENS=" + native(dir / "state/tokens.json") + "\r\n" +
                            "KALVERO_JOURNAL=" + native(journal) + "\r\n" +
                            "COMPANY=" + kafe + "\r\nFOLDER=" + native(dir / "kassa/kafe") +
                            "\r\nCOMPANY=" + bageri + "\r\nFOLDER=" +
                            native(dir / "kassa/bageri") + "\r\n" + extra);
  }

  void add_report(const std::string& relative, const std::string& content) {
    fs::create_directories((dir / relative).parent_path());
    testing::write_file(dir / relative, content);
  }

  ProcessOptions options() const {
    ProcessOptions options;
    // The locations come from the settings alone: neither the working folder nor the
    // environment names the journal.
    options.cwd = dir / "elsewhere";
    options.env = sandbox->env();
    options.env["KALVERO_JOURNAL"] = (dir / "elsewhere/fel.db").string();
    return options;
  }

  ProcessResult send_all(const std::string& settings = "etc/nightly.env") const {
    return testing::run_process(KALVERO_DELIVER_SANDBOX_BIN, {"send-all", native(dir / settings)},
                                options());
  }

  // What `send --with-pdf` of one report prints on its own, run as the operator would.
  ProcessResult send(const std::string& company, const std::string& relative) const {
    ProcessOptions by_hand = options();
    by_hand.env["KALVERO_KEYS"] = native(dir / "etc/keys.json");
    by_hand.env["KALVERO_TOKENS"] = native(dir / "state/tokens.json");
    by_hand.env["KALVERO_JOURNAL"] = native(journal_path());
    return testing::run_process(KALVERO_DELIVER_SANDBOX_BIN,
                                {"send", company, native(dir / relative), "--with-pdf"}, by_hand);
  }

  // Reports that will need the operator after a night: z7 was delivered earlier and its file
  // now holds other rows under the same number; z6 is refused by the service (it knows no
  // account 9100); Z0044 has a PDF file named in another letter case, which is left out.
  void add_reports_that_need_the_operator() {
    const auto earlier = send(bageri, "kassa/bageri/2025-03-14/z7.si");
    ASSERT_EQ(earlier.status, 0) << earlier.err;
    add_report("kassa/bageri/2025-03-14/z7.si", z_report("Z", 7, "Bageri dag 7", 3002));
    add_report("kassa/bageri/2025-03-13/z6.si", z_report("Z", 6, "Bageri dag 6", 9100));
    add_report("kassa/kafe/2025-03-16/Z0044.si", z_report("Z", 44, "Kaf\x82 dag 44"));
    testing::write_file(dir / "kassa/kafe/2025-03-16/kassarapport.pdf", "%PDF-1.4 44");
    testing::write_file(dir / "kassa/kafe/2025-03-16/KVITTO.PDF", "%PDF-1.4 kvitto");
  }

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
  // The names of the files the service connected to each voucher, by the voucher's description.
  std::map<std::string, std::vector<std::string>> files_by_voucher() const {
    const auto state = sandbox->state();
    std::map<std::string, std::string> name_of_file;
    for (const auto& file : state["files"]) {
      name_of_file[file["id"].get<std::string>()] = file["name"].get<std::string>();
    }
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& connection : state["connections"]) {
      for (const auto& voucher : state["vouchers"]) {
        if (voucher["company"] == connection["company"] && voucher["series"] == connection["series"] &&
            voucher["number"] == connection["number"] && voucher["year"] == connection["year"]) {
          out[voucher["description"].get<std::string>()].push_back(
              name_of_file[connection["file_id"].get<std::string>()]);
        }
      }
    }
    for (auto& [voucher, names] : out) {
      std::ranges::sort(names);
    }
    return out;
  }

  // status as the operator runs it in the morning, naming the night's settings file.
  ProcessResult status(const std::vector<std::string>& extra = {},
                       const std::string& settings = "etc/nightly.env") const {
    std::vector<std::string> args = {"status", "--settings", native(dir / settings)};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::run_process(KALVERO_DELIVER_SANDBOX_BIN, args, options());
  }
  nlohmann::json status_json() const {
    const auto result = status({"--json"});
    EXPECT_TRUE(result.status == 0 || result.status == 1) << result.err;
    return nlohmann::json::parse(result.out);
  }
  static std::vector<std::string> item_kinds(const nlohmann::json& document) {
    std::vector<std::string> kinds;
    for (const auto& item : document["items"]) {
      kinds.push_back(item["kind"].get<std::string>());
    }
    return kinds;
  }

  // Changes the journal behind the programs' back.
  void journal_exec(const std::string& sql) const {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(journal_path().string().c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    const std::string error = message != nullptr ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << error;
  }

  // Pastes a line that a program printed into the operator's shell (sh, or cmd.exe for the
  // Windows program), in another folder and with none of the locations in the environment,
  // where "kalvero-deliver" is this build's sandbox program.
  ProcessResult paste(const std::string& line) const {
    const fs::path bin = dir / "bin";
    ProcessOptions pasted;
    pasted.cwd = dir / "elsewhere";
    pasted.env = sandbox->env();
    if (testing::windows_programs()) {
      return testing::paste_into_cmd(line, KALVERO_DELIVER_SANDBOX_BIN, bin, pasted);
    }
    fs::create_directories(bin);
    if (!fs::exists(bin / "kalvero-deliver")) {
      fs::create_symlink(KALVERO_DELIVER_SANDBOX_BIN, bin / "kalvero-deliver");
    }
    pasted.env["PATH"] = bin.string() + ":/usr/bin:/bin";
    return testing::run_process("/bin/sh", {"-c", line}, pasted);
  }

  TempDir dir;
  std::unique_ptr<Sandbox> sandbox;
};

// The command on the line of `out` that contains `marker`: what follows its last ": ".
std::string command_on_line(const std::string& out, const std::string& marker) {
  const auto at = out.find(marker);
  if (at == std::string::npos) {
    ADD_FAILURE() << "no line with " << marker << " in\n" << out;
    return {};
  }
  const auto begin = out.rfind('\n', at) + 1;
  const std::string line = out.substr(begin, out.find('\n', at) - begin);
  const auto command = line.find(": kalvero-deliver ");
  if (command == std::string::npos) {
    ADD_FAILURE() << "no command on " << line;
    return {};
  }
  return line.substr(command + 2);
}

TEST_F(SendAllTest, DeliversEachReportOnceWithTheLinesOfSendAndRepeatsSafely) {
  // One report went out earlier, by hand.
  const auto earlier = send(kafe, "kassa/kafe/2025-03-14/Z0042.si");
  ASSERT_EQ(earlier.status, 0) << earlier.err;

  const auto first = send_all();
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_TRUE(first.out.ends_with(summary(2, 1, 0, 0, 0, 0, 0))) << first.out;
  EXPECT_EQ(vouchers_by_text(), each_report_once);
  EXPECT_EQ(voucher_posts(), 3);
  // The café's new report got its PDF file; the bakery's has none ("Inga PDF-bilagor").
  EXPECT_EQ(sandbox->state()["connections"].size(), 2u);
  EXPECT_NE(first.err.find("Inga PDF-bilagor i " + native(dir / "kassa/bageri/2025-03-14")),
            std::string::npos)
      << first.err;
  EXPECT_FALSE(fs::exists(dir / "elsewhere/fel.db"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere/data"));

  // A night later every report is already there: the run prints, report by report in the
  // walk's order, exactly what a send of each prints, then the summary.
  const auto again = send_all();
  EXPECT_EQ(again.status, 0) << again.err;
  std::string each_out;
  std::string each_err;
  for (const auto& [company, report] :
       std::vector<std::pair<std::string, std::string>>{
           {kafe, "kassa/kafe/2025-03-14/Z0042.si"},
           {kafe, "kassa/kafe/2025-03-15/Z0043.SI"},
           {bageri, "kassa/bageri/2025-03-14/z7.si"}}) {
    const auto alone = send(company, report);
    ASSERT_EQ(alone.status, 0) << alone.err;
    each_out += alone.out;
    each_err += alone.err;
  }
  EXPECT_EQ(again.out, each_out + summary(0, 3, 0, 0, 0, 0, 0));
  EXPECT_EQ(again.err, each_err);
  EXPECT_EQ(vouchers_by_text(), each_report_once);
  EXPECT_EQ(voucher_posts(), 3);
}

TEST_F(SendAllTest, EachReportThatNeedsTheOperatorIsListedWithItsCommand) {
  ASSERT_NO_FATAL_FAILURE(add_reports_that_need_the_operator());
  // The bakery's second folder is gone.
  write_settings("etc/nightly.env", journal_path(),
                 "FOLDER=" + native(dir / "kassa/finns-inte") + "\r\n");
  // Z0042's answer is lost on the way (its claim stays open); Z0043's PDF upload fails.
  sandbox->fault("POST", "/3/vouchers", "drop_after");
  sandbox->fault("POST", "/3/inbox", "status", 500);

  const auto result = send_all();
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  const std::string z42 = native(dir / "kassa/kafe/2025-03-14/Z0042.si");
  const std::string z43 = native(dir / "kassa/kafe/2025-03-15/Z0043.SI");
  const std::string z44 = native(dir / "kassa/kafe/2025-03-16/Z0044.si");
  const std::string z6 = native(dir / "kassa/bageri/2025-03-13/z6.si");
  const std::string z7 = native(dir / "kassa/bageri/2025-03-14/z7.si");
  const std::string gone = native(dir / "kassa/finns-inte");
  // Every command names the night's settings file, so that it acts on the night's journal.
  const std::string settings = " --settings " + quoted(native(dir / "etc/nightly.env"));
  const std::string expected_tail =
      summary(0, 0, 1, 1, 1, 2, 1) + "\nBehöver åtgärdas:\n" +
      "  " + z42 + ": kalvero-deliver settle " + quoted(kafe) + " " + quoted(z42) + settings + "\n" +
      "  " + z43 + ": kalvero-deliver attach " + quoted(kafe) + " " + quoted(z43) + settings + "\n" +
      "  " + z44 + ": kalvero-deliver attach " + quoted(kafe) + " " + quoted(z44) + settings + "\n" +
      "  " + z6 + ": kalvero-deliver send " + quoted(bageri) + " " + quoted(z6) + " --with-pdf" +
      settings + "\n" +
      "  " + z7 + ": kalvero-deliver trace " + quoted(bageri) + " \"Z7\"" + settings + "\n" +
      "\nMappar som inte kunde läsas:\n  " + gone + ": ";
  const auto tail_at = result.out.find(summary(0, 0, 1, 1, 1, 2, 1));
  ASSERT_NE(tail_at, std::string::npos) << result.out;
  const std::string tail = result.out.substr(tail_at);
  EXPECT_TRUE(tail.starts_with(expected_tail)) << tail;
  EXPECT_TRUE(tail.ends_with(" (" + bageri + ")\n")) << tail;
  // Each report's own error, as send ends with it, and the folder's on the way.
  EXPECT_NE(result.err.find("Kontot finns inte"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("\nFel: "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("KVITTO.PDF bifogas inte"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("Kunde inte läsa allt under " + gone + " (" + bageri + "): "),
            std::string::npos)
      << result.err;
  // Nothing was posted twice: one post each for Z42, Z43, Z44 and z6, and z7's from before.
  EXPECT_EQ(voucher_posts(), 5);

  // The listed command for the missing attachment does what it says.
  sandbox->clear_faults();
  const auto attach = testing::run_process(
      KALVERO_DELIVER_SANDBOX_BIN, {"attach", kafe, z43},
      [&] {
        ProcessOptions by_hand = options();
        by_hand.env["KALVERO_KEYS"] = native(dir / "etc/keys.json");
        by_hand.env["KALVERO_TOKENS"] = native(dir / "state/tokens.json");
        by_hand.env["KALVERO_JOURNAL"] = native(journal_path());
        return by_hand;
      }());
  EXPECT_EQ(attach.status, 0) << attach.out << attach.err;
  EXPECT_NE(attach.out.find("Bilaga: kassarapport.pdf"), std::string::npos) << attach.out;
}

// A register that writes every Z report into one folder: each voucher gets the files named
// after its report and no other, and the files named after none are listed once, in the
// summary. The nights after, the delivered reports cost the service not one request.
TEST_F(SendAllTest, InOneFolderOfReportsEachVoucherGetsExactlyTheFilesNamedAfterItsReport) {
  add_report("kassa/kafe/platt/Z0050.si", z_report("Z", 50, "Platt 50"));
  add_report("kassa/kafe/platt/Z0051.si", z_report("Z", 51, "Platt 51"));
  add_report("kassa/kafe/platt/Z0051-b.si", z_report("Z", 52, "Platt 51-b"));
  for (const char* name : {"Z0050.pdf", "Z0050 kort.pdf", "Z0051-kvitto.pdf",
                           "Z0051-b-kvitto.pdf", "Z00501.pdf", "kvitto.pdf", "KASSA.PDF",
                           "Z0050-extra.PDF"}) {
    testing::write_file(dir / "kassa/kafe/platt" / name, std::string("%PDF-1.4 ") + name);
  }

  const auto first = send_all();
  const std::string z50 = native(dir / "kassa/kafe/platt/Z0050.si");
  // The folder as walked, and the file's name joined to it with "/" on every system.
  const std::string flat = native(dir / "kassa/kafe/platt") + "/";
  EXPECT_TRUE(first.out.ends_with(
      summary(5, 0, 0, 0, 0, 1, 0) +
      "  PDF-filer som inte hör till någon rapport: 3\n"
      "\nBehöver åtgärdas:\n"
      "  " + z50 + ": kalvero-deliver attach " + quoted(kafe) + " " + quoted(z50) +
      " --settings " + quoted(native(dir / "etc/nightly.env")) + "\n"
      "\nPDF-filer som inte hör till någon Z-rapport (bifogas inte):\n"
      "  " + flat + "KASSA.PDF\n"
      "  " + flat + "Z00501.pdf\n"
      "  " + flat + "kvitto.pdf\n"))
      << first.out;
  EXPECT_EQ(first.status, 1) << first.err;  // Z0050-extra.PDF was left out for its letter case
  const std::map<std::string, std::vector<std::string>> expected{
      {"Kafé dag 42", {"kassarapport.pdf"}},
      {"Kafé dag 43", {"kassarapport.pdf"}},
      {"Platt 50", {"Z0050 kort.pdf", "Z0050.pdf"}},
      {"Platt 51", {"Z0051-kvitto.pdf"}},
      {"Platt 51-b", {"Z0051-b-kvitto.pdf"}},
  };
  EXPECT_EQ(files_by_voucher(), expected);
  // Each report's own left-out file is named with it; the unpaired ones only in the summary.
  EXPECT_NE(first.err.find("Z0050-extra.PDF bifogas inte"), std::string::npos) << first.err;
  EXPECT_EQ(first.err.find("kvitto.pdf bifogas inte"), std::string::npos) << first.err;
  EXPECT_EQ(first.err.find("visar inte vilken Z-rapport"), std::string::npos) << first.err;

  // The night after, with the access tokens expired: a request of any kind would renew them.
  auto kafe_tokens = sandbox->issue_tokens(kafe);
  auto bageri_tokens = sandbox->issue_tokens(bageri);
  kafe_tokens.expires_at = bageri_tokens.expires_at = timestamp::now() - std::chrono::hours(1);
  testing::write_token_store(dir / "state/tokens.json",
                             {{kafe, kafe_tokens}, {bageri, bageri_tokens}});
  const auto requests_before = sandbox->all_requests();
  const auto again = send_all();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(again.out.ends_with(summary(0, 6, 0, 0, 0, 0, 0) +
                                  "  PDF-filer som inte hör till någon rapport: 3\n"
                                  "\nPDF-filer som inte hör till någon Z-rapport (bifogas "
                                  "inte):\n"
                                  "  " + flat + "KASSA.PDF\n"
                                  "  " + flat + "Z00501.pdf\n"
                                  "  " + flat + "kvitto.pdf\n"))
      << again.out;
  EXPECT_EQ(sandbox->all_requests(), requests_before);
  EXPECT_EQ(files_by_voucher(), expected);
}

TEST_F(SendAllTest, ASecondRunOnTheSameJournalIsRefusedAtOnce) {
  // The second run names the journal otherwise: through a link to its folder.
  fs::path other_spelling = journal_path();
  if (!testing::windows_programs()) {
    fs::create_directory_symlink(dir / "state", dir / "state-länk");
    other_spelling = dir / "state-länk/deliveries.db";
  }
  write_settings("etc/andra.env", other_spelling, {});
  sandbox->fault("POST", "/3/vouchers", "stall_before");

  ProcessOptions first_options = options();
  auto first = testing::ChildProcess::start(
      KALVERO_DELIVER_SANDBOX_BIN, {"send-all", native(dir / "etc/nightly.env")}, first_options);
  ASSERT_EQ(sandbox->wait_stalled("/3/vouchers"), 1);

  const auto second = send_all("etc/andra.env");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_TRUE(second.err.starts_with("\nFel: en annan send-all-körning (process ")) << second.err;
  EXPECT_TRUE(second.err.ends_with(") går redan mot journalen " + native(other_spelling) +
                                   " - den här körningen skickade ingenting. Vänta tills den är "
                                   "klar.\n"))
      << second.err;

  sandbox->clear_faults();
  sandbox->release("/3/vouchers");
  const auto done = first.wait();
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_EQ(vouchers_by_text(), each_report_once);

  // Once the first has ended, the lock is free again.
  const auto after = send_all("etc/andra.env");
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_TRUE(after.out.ends_with(summary(0, 3, 0, 0, 0, 0, 0))) << after.out;
}

TEST_F(SendAllTest, AnUnusableSettingsFileSendsNothing) {
  testing::write_file(dir / "etc/trasig.env",
                      "KALVERO_KEYS=" + native(dir / "etc/keys.json") + "\n" +
                          "KALVERO_TOKENS=" + native(dir / "state/tokens.json") + "\n" +
                          "KALVERO_JOURNAL=data/deliveries.db\n" + "COMPANY=" + kafe + "\n" +
                          "FOLDER=" + native(dir / "kassa/kafe") + "\n");
  const auto relative = send_all("etc/trasig.env");
  EXPECT_EQ(relative.status, 2);
  EXPECT_EQ(relative.out, "");
  EXPECT_EQ(relative.err, "\nFel: " + native(dir / "etc/trasig.env") +
                              ": rad 3: KALVERO_JOURNAL måste vara en absolut sökväg\n");

  const auto missing = send_all("etc/finns-inte.env");
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(missing.err.starts_with("\nFel: kan inte läsa inställningsfilen " +
                                      native(dir / "etc/finns-inte.env") + ": "))
      << missing.err;

  EXPECT_EQ(voucher_posts(), 0);
  EXPECT_FALSE(fs::exists(journal_path()));
  EXPECT_FALSE(fs::exists(dir / "elsewhere/data"));
}

// Files that are not settings files end the run at once with status 2, before anything is
// opened: nothing is asked of the service and no journal is made. The file-level faults are
// the same for --settings of any command, which uses the same reader.
TEST_F(SendAllTest, SettingsFilesThatAreNotSettingsSendNothingAtOnce) {
  const std::string locations = "KALVERO_KEYS=" + native(dir / "etc/keys.json") +
                                "\r\nKALVERO_TOKENS=" + native(dir / "state/tokens.json") +
                                "\r\nKALVERO_JOURNAL=" + native(journal_path()) + "\r\n";
  const std::string kafe_folder = native(dir / "kassa/kafe");
  const std::string both =
      " - en Z-rapport där skulle bokföras hos båda företagen; ge varje "
      "företag egna mappar";
  // The settings written below the test's folder, or a path of the system's own.
  struct Case {
    std::string name;
    std::string settings;  // as the program is given it
    std::string error;     // after "\nFel: "
    bool locations_too;    // status --settings refuses it the same way
  };
  std::vector<Case> cases;
  const auto cannot_read = [](const std::string& file, const std::string& reason) {
    return "kan inte läsa inställningsfilen " + file + ": " + reason;
  };

  std::string large = locations + "COMPANY=" + kafe + "\r\nFOLDER=" + kafe_folder + "\r\n#";
  large.append(1024 * 1024 + 1 - large.size() - 1, 'x');
  large += "\n";
  testing::write_file(dir / "etc/stor.env", large);
  cases.push_back({"larger than 1 MiB", native(dir / "etc/stor.env"),
                   cannot_read(native(dir / "etc/stor.env"), "större än 1 MiB"), true});

  testing::write_file(dir / "etc/noll-mapp.env", locations + "COMPANY=" + kafe + "\r\nFOLDER=" +
                                                    kafe_folder + '\0' + "/2025-03-14\r\n");
  cases.push_back({"a NUL byte in a folder", native(dir / "etc/noll-mapp.env"),
                   native(dir / "etc/noll-mapp.env") +
                       ": rad 5: raden innehåller en NUL-byte - inställningsfilen ska vara text "
                       "(UTF-8)",
                   true});
  testing::write_file(
      dir / "etc/noll-företag.env",
      locations + "COMPANY=Kafé" + '\0' + " Åkerö AB\r\nFOLDER=" + kafe_folder + "\r\n");
  cases.push_back({"a NUL byte in a company", native(dir / "etc/noll-företag.env"),
                   native(dir / "etc/noll-företag.env") +
                       ": rad 4: raden innehåller en NUL-byte - inställningsfilen ska vara text "
                       "(UTF-8)",
                   true});
  cases.push_back(
      {"a folder", native(dir / "etc"), cannot_read(native(dir / "etc"), "Is a directory"), true});

  write_settings("etc/samma.env", journal_path(), "FOLDER=" + kafe_folder + "\r\n");
  cases.push_back({"the same folder under two companies", native(dir / "etc/samma.env"),
                   native(dir / "etc/samma.env") + ": rad 8: FOLDER " + kafe_folder + " (" +
                       bageri + ") är samma mapp som FOLDER " + kafe_folder + " på rad 5 (" + kafe +
                       ")" + both,
                   false});
  const std::string day = native(dir / "kassa/kafe/2025-03-14");
  write_settings("etc/inuti.env", journal_path(), "FOLDER=" + day + "\r\n");
  cases.push_back({"a folder inside another company's", native(dir / "etc/inuti.env"),
                   native(dir / "etc/inuti.env") + ": rad 8: FOLDER " + day + " (" + bageri +
                       ") ligger i FOLDER " + kafe_folder + " på rad 5 (" + kafe + ")" + both,
                   false});

  if (!testing::windows_programs()) {
    ASSERT_EQ(::mkfifo((dir / "etc/fifo.env").c_str(), 0600), 0);
    const std::string not_regular = "inte en vanlig fil (en FIFO, en socket eller en enhet)";
    cases.push_back({"a FIFO without a writer", native(dir / "etc/fifo.env"),
                     cannot_read(native(dir / "etc/fifo.env"), not_regular), true});
    cases.push_back(
        {"a device without end", "/dev/zero", cannot_read("/dev/zero", not_regular), true});
    fs::create_directory_symlink(dir / "kassa/kafe", dir / "bageriets-kassa");
    const std::string linked = native(dir / "bageriets-kassa");
    write_settings("etc/länk.env", journal_path(), "FOLDER=" + linked + "\r\n");
    cases.push_back({"another company's folder through a link", native(dir / "etc/länk.env"),
                     native(dir / "etc/länk.env") + ": rad 8: FOLDER " + linked + " (" + bageri +
                         ") är samma mapp som FOLDER " + kafe_folder + " på rad 5 (" + kafe + ")" +
                         both,
                     false});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result =
        testing::run_process(KALVERO_DELIVER_SANDBOX_BIN, {"send-all", c.settings}, options());
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "\nFel: " + c.error + "\n");
    if (c.locations_too) {
      const auto morning = testing::run_process(KALVERO_DELIVER_SANDBOX_BIN,
                                                {"status", "--settings", c.settings}, options());
      EXPECT_EQ(morning.status, 2);
      EXPECT_EQ(morning.out, "");
      EXPECT_EQ(morning.err, "\nFel: " + c.error + "\n");
    }
    EXPECT_EQ(voucher_posts(), 0);
    EXPECT_EQ(sandbox->all_requests(), 0);
    EXPECT_FALSE(fs::exists(journal_path()));
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  }
}

// Folders of one company may overlap (a day folder named again, the whole folder twice): each
// report is walked, sent and counted once.
TEST_F(SendAllTest, OverlappingFoldersOfOneCompanyGiveEachReportOnce) {
  write_settings("etc/nightly.env", journal_path(),
                 "COMPANY=" + kafe + "\r\nFOLDER=" + native(dir / "kassa/kafe/2025-03-15") +
                     "\r\nFOLDER=" + native(dir / "kassa/kafe") + "\r\n");
  const auto night = send_all();
  EXPECT_EQ(night.status, 0) << night.out << night.err;
  EXPECT_TRUE(night.out.ends_with(summary(3, 0, 0, 0, 0, 0, 0))) << night.out;
  EXPECT_EQ(vouchers_by_text(), each_report_once);
  EXPECT_EQ(voucher_posts(), 3);
  const auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = night.out.find(text); at != std::string::npos;
         at = night.out.find(text, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("Skickar Z43 "), 1u) << night.out;
  EXPECT_EQ(count("Skickar Z42 "), 1u) << night.out;
}

// A day folder made as a link is walked; a link that leads back to a folder above, and one that
// leads into another company's folder, are each named, in the summary and in the journal for the
// morning, and nothing is sent from them; the reports beside them are all sent.
TEST_F(SendAllTest, EachFolderNotReadIsNamedAndALinkedDayFolderIsSent) {
  if (testing::windows_programs()) {
    GTEST_SKIP() << "links are made with the Linux file system's calls";
  }
  add_report("export/dag16/Z0044.si", z_report("Z", 44, "Kaf\x82 dag 44"));
  testing::write_file(dir / "export/dag16/kassarapport.pdf", "%PDF-1.4 44");
  fs::create_directory_symlink(dir / "export/dag16", dir / "kassa/kafe/2025-03-16");
  fs::create_directory_symlink(dir / "kassa/kafe", dir / "kassa/kafe/2025-03-15/tillbaka");
  fs::create_directory_symlink(dir / "kassa/bageri/2025-03-14", dir / "kassa/kafe/bageriets");

  const auto night = send_all();
  EXPECT_EQ(night.status, 1) << night.out << night.err;
  const std::string kafe_folder = native(dir / "kassa/kafe");
  const std::string loop = kafe_folder + "/2025-03-15/tillbaka: leder tillbaka till " +
                           kafe_folder +
                           ", en mapp ovanför den (en slinga av länkar) - läses inte en gång till";
  const std::string foreign = kafe_folder + "/bageriets: hör till " + bageri + " (FOLDER " +
                              native(dir / "kassa/bageri") + " på rad 7) - läses inte för " + kafe;
  EXPECT_TRUE(night.out.ends_with(summary(4, 0, 0, 0, 0, 0, 2) +
                                  "\nMappar som inte kunde läsas:\n"
                                  "  " +
                                  foreign + " (" + kafe +
                                  ")\n"
                                  "  " +
                                  loop + " (" + kafe + ")\n"))
      << night.out;
  for (const std::string& line : {foreign, loop}) {
    EXPECT_NE(night.err.find("Kunde inte läsa allt under " + kafe_folder + " (" + kafe +
                             "): " + line + "\n"),
              std::string::npos)
        << night.err;
  }
  // Each report once, the bakery's to the bakery, the linked day's with its PDF file.
  auto expected = each_report_once;
  expected["Kafé dag 44"] = 1;
  EXPECT_EQ(vouchers_by_text(), expected);
  // The service keeps its own ids for the companies: their names say which is which.
  const auto state = sandbox->state();
  std::map<std::int64_t, std::string> company_names;
  for (const auto& company : state["companies"]) {
    company_names[company["id"].get<std::int64_t>()] = company["name"].get<std::string>();
  }
  for (const auto& voucher : state["vouchers"]) {
    EXPECT_EQ(company_names[voucher["company"].get<std::int64_t>()] == bageri,
              voucher["description"] == "Bageri dag 7")
        << voucher;
  }
  EXPECT_EQ(files_by_voucher()["Kafé dag 44"], std::vector<std::string>{"kassarapport.pdf"});

  // The morning lists each folder as the night recorded it.
  const auto document = status_json();
  EXPECT_EQ(document["last_run"]["counts"]["unread_folders"], 2);
  std::vector<std::string> unread;
  for (const auto& item : document["items"]) {
    if (item["kind"] == "unread_folder") {
      unread.push_back(item["path"].get<std::string>() + " | " + item["text"].get<std::string>());
    }
  }
  const auto text = [&](const std::string& path, const std::string& line) {
    return path + " | Mappen kunde inte läsas: " + path + " (" + kafe +
           "): " + line.substr(path.size() + 2);
  };
  EXPECT_EQ(unread, (std::vector<std::string>{text(kafe_folder + "/bageriets", foreign),
                                              text(kafe_folder + "/2025-03-15/tillbaka", loop)}));

  // The night after names them again and sends nothing new.
  const auto again = send_all();
  EXPECT_EQ(again.status, 1) << again.out << again.err;
  EXPECT_TRUE(again.out.ends_with(summary(0, 4, 0, 0, 0, 0, 2) +
                                  "\nMappar som inte kunde läsas:\n"
                                  "  " +
                                  foreign + " (" + kafe +
                                  ")\n"
                                  "  " +
                                  loop + " (" + kafe + ")\n"))
      << again.out;
  EXPECT_EQ(voucher_posts(), 4);
}

TEST_F(SendAllTest, TheMorningAfterAQuietNightNeedsNothing) {
  const auto night = send_all();
  ASSERT_EQ(night.status, 0) << night.out << night.err;

  const auto morning = status();
  EXPECT_EQ(morning.status, 0) << morning.out << morning.err;
  EXPECT_EQ(morning.err, "");
  EXPECT_TRUE(morning.out.starts_with("Senaste nattkörningen\n  Startad:        ")) << morning.out;
  for (const std::string& line :
       {std::string("\n  Slutstatus:     0\n"), "\n  Inställningar:  " + native(dir / "etc/nightly.env") + "\n",
        std::string("\n  Z-rapporter:    3 (levererade nu 3, redan levererade 0, inte levererade "
                    "0, oklara 0, annat innehåll 0, bilagor saknas 0)\n"),
        std::string("\n  Mappar:         2 (0 kunde inte läsas)\n")}) {
    EXPECT_NE(morning.out.find(line), std::string::npos) << line << " in\n" << morning.out;
  }
  EXPECT_TRUE(morning.out.ends_with("\n\nInget behöver åtgärdas.\n")) << morning.out;

  const auto document = status_json();
  EXPECT_EQ(document["needs_operator"], false);
  EXPECT_EQ(document["items"], nlohmann::json::array());
  const auto& run = document["last_run"];
  EXPECT_EQ(run["finished"], true);
  EXPECT_EQ(run["exit_status"], 0);
  EXPECT_EQ(run["settings"], native(dir / "etc/nightly.env"));
  EXPECT_EQ(run["counts"]["reports"], 3);
  EXPECT_EQ(run["counts"]["delivered"], 3);
  EXPECT_EQ(run["counts"]["folders"], 2);
  EXPECT_TRUE(run["seconds"].is_number_integer());
  // status reads the journal: it posts nothing and changes nothing.
  EXPECT_EQ(voucher_posts(), 3);
}

TEST_F(SendAllTest, TheMorningListsWhatNeedsTheOperatorNowWithCommandsThatWorkPasted) {
  ASSERT_NO_FATAL_FAILURE(add_reports_that_need_the_operator());
  // A third company whose register stopped exporting: its folder is empty.
  const std::string tyst = "Tysta Kassan AB";
  fs::create_directories(dir / "kassa/tyst");
  write_settings("etc/nightly.env", journal_path(),
                 "FOLDER=" + native(dir / "kassa/finns-inte") + "\r\nCOMPANY=" + tyst +
                     "\r\nFOLDER=" + native(dir / "kassa/tyst") + "\r\n");
  sandbox->fault("POST", "/3/vouchers", "drop_after");
  sandbox->fault("POST", "/3/inbox", "status", 500);

  const auto night = send_all();
  EXPECT_EQ(night.status, 1) << night.out << night.err;
  EXPECT_TRUE(night.out.ends_with("\nFöretag vars mappar inte hade någon Z-rapport (exporterar "
                                  "kassan, är mappen monterad?):\n  " + tyst + "\n"))
      << night.out;
  sandbox->clear_faults();

  const auto morning = status();
  EXPECT_EQ(morning.status, 1) << morning.out << morning.err;
  const auto document = status_json();
  EXPECT_EQ(document["needs_operator"], true);
  EXPECT_EQ(item_kinds(document),
            (std::vector<std::string>{"open_claim", "attachments_missing", "attachments_missing",
                                      "not_delivered", "other_content", "unread_folder",
                                      "no_reports"}));
  const auto& claim = document["items"][0];
  EXPECT_EQ(claim["company"], kafe);
  EXPECT_EQ(claim["local_id"], "Z42");
  EXPECT_EQ(claim["path"], native(dir / "kassa/kafe/2025-03-14/Z0042.si"));
  const std::string settings = " --settings " + quoted(native(dir / "etc/nightly.env"));
  EXPECT_EQ(claim["command"], "kalvero-deliver settle " + quoted(kafe) + " " +
                                  quoted(native(dir / "kassa/kafe/2025-03-14/Z0042.si")) +
                                  settings);
  EXPECT_EQ(document["items"][6]["company"], tyst);
  EXPECT_TRUE(document["items"][6]["command"].is_null());
  // The text form carries the same commands on the items' lines.
  EXPECT_NE(morning.out.find("\nBehöver åtgärdas nu:\n  Oklart försök Z42 för " + kafe),
            std::string::npos)
      << morning.out;
  EXPECT_NE(morning.out.find(": " + claim["command"].get<std::string>() + "\n"),
            std::string::npos)
      << morning.out;

  // Pasted in another folder with nothing in the environment, the attach line acts on the
  // night's journal; the morning after it, that voucher no longer needs the operator.
  const auto attached = paste(command_on_line(morning.out, "Levererad Z43"));
  EXPECT_EQ(attached.status, 0) << attached.out << attached.err;
  EXPECT_NE(attached.out.find("Bilaga: kassarapport.pdf"), std::string::npos) << attached.out;
  EXPECT_FALSE(fs::exists(dir / "elsewhere/data"));
  const auto later = status_json();
  EXPECT_EQ(item_kinds(later),
            (std::vector<std::string>{"open_claim", "attachments_missing", "not_delivered",
                                      "other_content", "unread_folder", "no_reports"}));
  // The refused report, mended and sent by the printed line, leaves the list too.
  add_report("kassa/bageri/2025-03-13/z6.si", z_report("Z", 6, "Bageri dag 6"));
  const auto sent = paste(command_on_line(morning.out, "Inte levererad: "));
  EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
  EXPECT_EQ(item_kinds(status_json()),
            (std::vector<std::string>{"open_claim", "attachments_missing", "other_content",
                                      "unread_folder", "no_reports"}));
}

TEST_F(SendAllTest, TheMorningNamesANightThatNeverRanDidNotFinishOrIsOld) {
  // No night yet: the journal does not exist, and status does not make one.
  const auto none = status();
  EXPECT_EQ(none.status, 1) << none.err;
  EXPECT_EQ(none.out, "Behöver åtgärdas nu:\n  Ingen nattkörning har gjorts: journalen " +
                          native(journal_path()) + " finns inte.\n");
  EXPECT_FALSE(fs::exists(journal_path()));
  EXPECT_EQ(item_kinds(status_json()), std::vector<std::string>{"no_run"});
  EXPECT_TRUE(status_json()["last_run"].is_null());

  const auto night = send_all();
  ASSERT_EQ(night.status, 0) << night.err;
  // A run killed half-way keeps what it recorded, and shows as not finished.
  journal_exec("UPDATE night_runs SET finished_at = NULL, exit_status = NULL");
  const auto killed = status();
  EXPECT_EQ(killed.status, 1);
  EXPECT_NE(killed.out.find("  Slutstatus:     avslutades aldrig\n"), std::string::npos)
      << killed.out;
  EXPECT_EQ(item_kinds(status_json()), std::vector<std::string>{"run_unfinished"});
  EXPECT_EQ(status_json()["last_run"]["counts"]["reports"], 3);

  // The timer stopped: the last night began days ago.
  const auto again = send_all();
  ASSERT_EQ(again.status, 0) << again.err;
  journal_exec("UPDATE night_runs SET started_at = '2020-01-01T02:00:00+00:00', "
               "finished_at = '2020-01-01T02:00:07+00:00'");
  const auto old = status();
  EXPECT_EQ(old.status, 1);
  EXPECT_NE(old.out.find("  Tog:            7 s\n"), std::string::npos) << old.out;
  EXPECT_NE(old.out.find("Senaste nattkörningen startade 2020-01-01T02:00:00+00:00, för mer än "
                         "26 timmar sedan"),
            std::string::npos)
      << old.out;
  EXPECT_EQ(item_kinds(status_json()), std::vector<std::string>{"run_old"});
}

TEST_F(SendAllTest, TheMorningNamesRenewedTokensWaitingInAKeptFile) {
  ASSERT_EQ(send_all().status, 0);
  // What a save leaves when another program held the store through the whole wait.
  testing::write_file(dir / "state/tokens.json.tmp4711", "{}");
  const auto morning = status();
  EXPECT_EQ(morning.status, 1);
  EXPECT_NE(morning.out.find("Förnyade tokens som inte kunde sparas väntar i " +
                             native(dir / "state/tokens.json.tmp4711") +
                             " - den gamla refresh-token är förbrukad. Flytta filen till " +
                             native(dir / "state/tokens.json")),
            std::string::npos)
      << morning.out;
  const auto document = status_json();
  ASSERT_EQ(item_kinds(document), std::vector<std::string>{"kept_tokens"});
  EXPECT_EQ(document["items"][0]["path"], native(dir / "state/tokens.json.tmp4711"));
}

TEST_F(SendAllTest, UnreadableSettingsOrJournalGiveStatusTwo) {
  const auto missing = status({}, "etc/finns-inte.env");
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_TRUE(missing.err.starts_with("\nFel: kan inte läsa inställningsfilen ")) << missing.err;
  // A folder where the journal should be.
  fs::create_directories(journal_path());
  const auto folder = status();
  EXPECT_EQ(folder.status, 2) << folder.out;
  EXPECT_TRUE(folder.err.starts_with("\nFel: " + native(journal_path()))) << folder.err;
}

TEST_F(SendAllTest, HostileNamesInTheSummaryRunNothingWhenPasted) {
  if (testing::windows_programs()) {
    GTEST_SKIP() << "sh is the Linux shell; cmd.exe is tested with the command lines themselves";
  }
  const std::string hostile = "Bar `touch company-ran` $(touch company-ran2) AB!";
  // A tab: no shell takes it typed, so no command is offered for this one.
  const std::string untypeable = "Tab\t$(touch tab-ran) AB";
  testing::write_token_store(dir / "state/tokens.json",
                             {{kafe, sandbox->issue_tokens(kafe)},
                              {bageri, sandbox->issue_tokens(bageri)},
                              {hostile, sandbox->issue_tokens(hostile)},
                              {untypeable, sandbox->issue_tokens(untypeable)}});
  // Refused by the service, so that the summary offers the send again.
  add_report("kassa/$(touch folder-ran)/z9.si", z_report("Z", 9, "Bar dag 9", 9100));
  add_report("kassa/tab/z5.si", z_report("Z", 5, "Tab dag 5", 9100));
  write_settings("etc/nightly.env", journal_path(),
                 "COMPANY=" + hostile + "\r\nFOLDER=" + native(dir / "kassa/$(touch folder-ran)") +
                     "\r\nCOMPANY=" + untypeable + "\r\nFOLDER=" + native(dir / "kassa/tab") +
                     "\r\n");
  const auto night = send_all();
  EXPECT_EQ(night.status, 1) << night.out << night.err;
  const std::string line = command_on_line(night.out, "z9.si: ");
  // Instead of a command, a sentence that holds no name: pasted by mistake, it runs nothing a
  // name chose.
  const std::string sentence =
      "(inget kommando att klistra in: ett namn på raden går inte att skriva säkert på en "
      "kommandorad)";
  EXPECT_NE(night.out.find("z5.si: " + sentence + "\n"), std::string::npos) << night.out;
  const auto document = status_json();
  const auto& items = document["items"];
  const auto tab_item = std::find_if(items.begin(), items.end(), [&](const auto& item) {
    return item["company"] == untypeable;
  });
  ASSERT_NE(tab_item, items.end()) << document.dump();
  EXPECT_TRUE((*tab_item)["command"].is_null());
  const auto sentence_pasted = testing::run_process("/bin/sh", {"-c", sentence}, [&] {
    ProcessOptions pasted;
    pasted.cwd = dir / "elsewhere";
    return pasted;
  }());
  EXPECT_NE(sentence_pasted.status, 0);

  // A stand-in for the program that writes the words it was given.
  const fs::path bin = dir / "recorder";
  fs::create_directories(bin);
  testing::write_file(bin / "kalvero-deliver",
                      "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$OUT\"\n");
  fs::permissions(bin / "kalvero-deliver", fs::perms::owner_all);
  ProcessOptions pasted;
  pasted.cwd = dir / "elsewhere";
  pasted.env["PATH"] = bin.string() + ":/usr/bin:/bin";
  pasted.env["OUT"] = (dir / "args.out").string();
  const auto ran = testing::run_process("/bin/sh", {"-c", line}, pasted);
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(testing::read_file(dir / "args.out"),
            std::string("send\0", 5) + hostile + '\0' +
                (dir / "kassa/$(touch folder-ran)/z9.si").string() + '\0' + "--with-pdf" + '\0' +
                "--settings" + '\0' + (dir / "etc/nightly.env").string() + '\0');
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere")) << line;
}

// A report caught while the register still writes it: its #VER block is opened and not closed.
// Its first rows balance, but nothing of it is sent; the night counts it as waiting and takes it
// when it is whole. One that stays cut off for a day needs the operator.
TEST_F(SendAllTest, AReportNotYetWrittenToItsEndWaitsForTheNextNight) {
  const std::string whole = z_report("Z", 8, "Bageri dag 8");
  const std::string cut = whole.substr(0, whole.rfind('}'));
  add_report("kassa/bageri/2025-03-15/z8.si", cut);

  const auto night = send_all();
  EXPECT_EQ(night.status, 0) << night.out << night.err;
  EXPECT_NE(night.out.find("\n  inte färdigskrivna (tas nästa natt):       1\n"), std::string::npos)
      << night.out;
  EXPECT_NE(night.err.find("Väntar: " + native(dir / "kassa/bageri/2025-03-15/z8.si") +
                           " verkar inte vara färdigskriven - den tas nästa natt.\n"),
            std::string::npos)
      << night.err;
  EXPECT_EQ(night.err.find("Fel:"), std::string::npos) << night.err;
  EXPECT_EQ(vouchers_by_text(), each_report_once);
  EXPECT_EQ(status().status, 0);
  EXPECT_EQ(status_json()["last_run"]["counts"]["waiting"], 1);

  // Sent by hand it is refused, and nothing is sent.
  const auto by_hand = send(bageri, "kassa/bageri/2025-03-15/z8.si");
  EXPECT_EQ(by_hand.status, 1);
  EXPECT_EQ(by_hand.err, "\nFel: " + native(dir / "kassa/bageri/2025-03-15/z8.si") +
                             ": filen verkar inte vara färdigskriven\n");

  // Still cut off a day later: the operator is told.
  fs::last_write_time(dir / "kassa/bageri/2025-03-15/z8.si",
                      fs::file_time_type::clock::now() - std::chrono::hours(25));
  const auto later = send_all();
  EXPECT_EQ(later.status, 1) << later.out;
  EXPECT_NE(later.out.find("z8.si: kalvero-deliver send "), std::string::npos) << later.out;
  EXPECT_EQ(item_kinds(status_json()), std::vector<std::string>{"not_delivered"});

  // Written to its end, it goes the next night.
  add_report("kassa/bageri/2025-03-15/z8.si", whole);
  const auto done = send_all();
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_EQ(vouchers_by_text()["Bageri dag 8"], 1);
  EXPECT_EQ(status().status, 0);
}

// What the programs print instead of a command when a word of it has no form that the operator's
// shell reads back exactly: a sentence that holds none of the words, so that pasting it by
// mistake runs nothing a name chose.
std::string no_command_for(const std::string&) {
  return "(inget kommando att klistra in: ett namn på raden går inte att skriva säkert på en "
         "kommandorad)";
}

// The Windows programs' lines, from the summary and from the morning's status, pasted into
// cmd.exe under Wine, where kalvero-deliver is a program that writes the words it received.
TEST_F(SendAllTest, HostileNamesInTheSummaryAndStatusRunNothingWhenPastedIntoCmd) {
  if (!testing::windows_programs()) {
    GTEST_SKIP() << "cmd.exe runs the Windows programs' lines; sh is tested above";
  }
  // Inside double quotes cmd.exe takes &, |, <, >, ^ and parentheses as they stand, and the C
  // runtime backslashes except before a quote: typeable, so these must reach the program
  // unchanged, the trailing backslash too.
  const std::string typeable = "Bar & echo x> pwned.txt | (ver) ^ `id` $(x) 'q' Ω AB\\";
  const std::string typeable_folder = "kassa/b & md folder-ran & (ver) ^ Ω";
  // Not typeable: cmd.exe expands %...% inside double quotes, a `"` in a word has no form that
  // cmd.exe and the C runtime both read as one, and `!` expands where delayed expansion is on.
  // Windows allows no `"` in a file name, so that one is in a company's name.
  const std::string percent = "Kafé %PATH% AB";
  const std::string quote = "Kafé \" & echo y> quote.txt & \" AB";
  testing::write_token_store(dir / "state/tokens.json",
                             {{kafe, sandbox->issue_tokens(kafe)},
                              {bageri, sandbox->issue_tokens(bageri)},
                              {typeable, sandbox->issue_tokens(typeable)},
                              {percent, sandbox->issue_tokens(percent)},
                              {quote, sandbox->issue_tokens(quote)}});
  // Each report is refused by the service, so that the summary offers its send again.
  struct Report {
    std::string company;
    std::string folder;
    std::string file;
    std::string unsafe;  // the word named instead of a command; empty: a command is printed
  };
  const std::vector<Report> reports = {
      {typeable, typeable_folder, "z9.si", ""},
      {typeable, "kassa/Hej!", "z10.si", native(dir / "kassa/Hej!/z10.si")},
      {typeable, "kassa/%PATH%", "z11.si", native(dir / "kassa/%PATH%/z11.si")},
      {percent, "kassa/procent", "z12.si", percent},
      {quote, "kassa/citat", "z13.si", quote},
  };
  std::string extra;
  for (const Report& report : reports) {
    add_report(report.folder + "/" + report.file,
               z_report("Z", std::stoi(report.file.substr(1)), "Bar", 9100));
    extra += "COMPANY=" + report.company + "\r\nFOLDER=" + native(dir / report.folder) + "\r\n";
  }
  write_settings("etc/nightly.env", journal_path(), extra);
  const auto night = send_all();
  EXPECT_EQ(night.status, 1) << night.out << night.err;
  const auto morning = status();
  EXPECT_EQ(morning.status, 1) << morning.out << morning.err;

  const std::string typeable_report = native(dir / typeable_folder / "z9.si");
  for (const Report& report : reports) {
    if (!report.unsafe.empty()) {
      SCOPED_TRACE(report.file);
      const std::string path = native(dir / report.folder / report.file);
      EXPECT_NE(night.out.find("\n  " + path + ": " + no_command_for(report.unsafe) + "\n"),
                std::string::npos)
          << night.out;
      EXPECT_NE(morning.out.find(" (" + report.company + "): " + no_command_for(report.unsafe) +
                                 "\n"),
                std::string::npos)
          << morning.out;
    }
  }
  for (const auto& [source, printed] :
       {std::pair{"the summary", command_on_line(night.out, typeable_report + ": ")},
        std::pair{"status", command_on_line(morning.out, typeable_report + " (")}}) {
    SCOPED_TRACE(source);
    ASSERT_TRUE(printed.starts_with("kalvero-deliver send ")) << printed;
    const fs::path work = dir / "work" / source;
    fs::create_directories(work);
    ProcessOptions pasted;
    pasted.cwd = work;
    const auto ran =
        testing::paste_into_cmd(printed, "kalvero-test-print-args", dir / "print-args", pasted);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(testing::printed_words(ran.out),
              (std::vector<std::string>{"send", typeable, typeable_report, "--with-pdf",
                                        "--settings", native(dir / "etc/nightly.env")}));
    // Nothing else ran: no file of `echo x>` and no folder of `md`.
    EXPECT_TRUE(fs::is_empty(work)) << printed;
  }
  // The JSON form carries the same command.
  const auto document = status_json();
  const auto& items = document["items"];
  const auto item = std::find_if(items.begin(), items.end(), [&](const auto& item) {
    return item["path"] == typeable_report;
  });
  ASSERT_NE(item, items.end());
  EXPECT_EQ((*item)["command"], command_on_line(morning.out, typeable_report + " ("));
}

// On Windows each run leaves one event in the Application log (source Kalvero), of the type
// its exit status says, with the summary the run printed or the error that ended it early; the
// message table of the program that the installer names shows that text as it is.
TEST_F(SendAllTest, EachRunLeavesOneEventOfItsOutcomeInTheApplicationLog) {
  if (!testing::windows_programs()) {
    GTEST_SKIP() << "the Application log is Windows's; on Linux the service manager's journal "
                    "keeps the run's output";
  }
  // The bakery's report is refused by the service (no account 9100).
  const auto refused_report = [&] {
    add_report("kassa/bageri/2025-03-13/z6.si", z_report("Z", 6, "Bageri dag 6", 9100));
  };
  const auto journal_at_a_folder = [&] {
    fs::create_directories(dir / "state/mapp.db");
    write_settings("etc/nightly.env", dir / "state/mapp.db", {});
  };
  const auto unusable_settings = [&] {
    testing::write_file(dir / "etc/nightly.env", "KALVERO_KEYS=etc/keys.json\r\n");
  };
  struct Case {
    const char* name;
    std::function<void()> prepare;
    int status;
    unsigned type;  // EVENTLOG_INFORMATION_TYPE 4, WARNING 2, ERROR 1
    const char* level;
    bool summary;   // the text is the summary; otherwise the last line's error
  };
  const Case cases[] = {
      {"every report delivered", [] {}, 0, 4, "trace", true},
      {"a report the service refused", refused_report, 1, 2, "warn", true},
      {"a journal that cannot be opened", journal_at_a_folder, 1, 2, "warn", false},
      {"a settings file that cannot be used", unusable_settings, 2, 1, "err", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    ProcessOptions traced = options();
    traced.env["WINEDEBUG"] = "fixme-all,+eventlog,fixme+advapi";
    const auto result = testing::run_process(
        KALVERO_DELIVER_SANDBOX_BIN, {"send-all", native(dir / "etc/nightly.env")}, traced);
    ASSERT_EQ(result.status, c.status) << result.out << result.err;
    const std::string own_err = without_wine_lines(result.err);
    const auto summary_at = result.out.find("\nSammanfattning: ");
    ASSERT_EQ(summary_at != std::string::npos, c.summary) << result.out;
    const std::string expected = as_event_text(
        c.summary ? result.out.substr(summary_at) : own_err.substr(own_err.rfind("\nFel: ")));

    const auto events = reported_events(result.err);
    ASSERT_EQ(events.size(), 1u) << result.err;
    const ReportedEvent& event = events.front();
    EXPECT_EQ(event.type, c.type);
    EXPECT_EQ(event.level, c.level);
    ASSERT_FALSE(event.text.empty()) << result.err;
    if (event.cut) {
      EXPECT_TRUE(expected.starts_with(event.text)) << event.text << "\n---\n" << expected;
    } else {
      EXPECT_EQ(event.text, expected);
    }

    // Event Viewer's message for the event's id, from the program's message table, is the
    // whole text itself.
    ProcessOptions formatting = options();
    formatting.stdin_data = expected;
    const std::string program = testing::program_command(KALVERO_DELIVER_SANDBOX_BIN).back();
    const auto message = testing::run_process(
        "kalvero-test-event-message", {native(program), std::to_string(event.id)}, formatting);
    EXPECT_EQ(message.status, 0) << message.err;
    EXPECT_EQ(message.out, expected);
  }
}

// Run as root on the files of the service's user (nobody here stands for kalvero), a night that
// renews tokens, makes the journal and takes the run lock, and a backup made by hand, leave every
// file that user's, so that the next night, run as that user again, goes on.
TEST_F(SendAllTest, RunAsRootTheServiceUsersFilesStayTheirsForTheNextNight) {
  if (testing::windows_programs()) {
    GTEST_SKIP() << "Windows files have no owner of this kind, and the service user cannot use "
                    "this Wine prefix";
  }
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only a run as root makes files that another user may not use";
  }
  // Plain HTTP, so that the service user's run needs no certificate file it cannot read. Tokens
  // that live 30 s are renewed by every run, which replaces the token store.
  SandboxOptions plain;
  plain.token_lifetime = 30;
  sandbox = std::make_unique<Sandbox>(Sandbox::start(plain));
  testing::write_keys_file(dir / "etc/keys.json", *sandbox);
  testing::write_token_store(dir / "state/tokens.json",
                             {{kafe, sandbox->issue_tokens(kafe, testing::all_scopes, 30)},
                              {bageri, sandbox->issue_tokens(bageri, testing::all_scopes, 30)}});
  testing::give_to_service_user(dir.path());
  const std::string stored = testing::read_file(dir / "state/tokens.json");

  const auto night = send_all();
  ASSERT_EQ(night.status, 0) << night.out << night.err;
  ProcessOptions by_hand = options();
  by_hand.env["KALVERO_JOURNAL"] = journal_path().string();
  const auto backup = testing::run_process(
      KALVERO_DELIVER_SANDBOX_BIN, {"backup", (dir / "state/kopior/natt.db").string()}, by_hand);
  ASSERT_EQ(backup.status, 0) << backup.out << backup.err;

  EXPECT_TRUE(testing::read_file(dir / "state/tokens.json") != stored) << "no renewal was saved";
  for (const char* made : {"state/tokens.json.lock", "state/deliveries.db",
                           "state/deliveries.db.send-all.lock", "state/deliveries.db.send-all",
                           "state/kopior/natt.db"}) {
    EXPECT_TRUE(fs::exists(dir / made)) << made;
  }
  EXPECT_EQ(testing::not_of_service_user(dir.path()), std::vector<fs::path>{});
  struct stat store {};
  ASSERT_EQ(::stat((dir / "state/tokens.json").c_str(), &store), 0);
  EXPECT_EQ(store.st_mode & 07777, 0600u);

  // The next night, as the service user: it renews the tokens again, delivers a new report and
  // takes the run lock.
  add_report("kassa/kafe/2025-03-16/Z0044.si", z_report("Z", 44, "Kaf\x82 dag 44"));
  testing::give_to_service_user(dir / "kassa");
  const std::string renewed = testing::read_file(dir / "state/tokens.json");
  const auto next = testing::run_as_service_user(
      KALVERO_DELIVER_SANDBOX_BIN, {"send-all", (dir / "etc/nightly.env").string()}, options());
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_TRUE(next.out.ends_with(summary(1, 3, 0, 0, 0, 0, 0))) << next.out;
  EXPECT_TRUE(testing::read_file(dir / "state/tokens.json") != renewed) << "no renewal was saved";
  EXPECT_EQ(voucher_posts(), 4);
}

}  // namespace
}  // namespace kalvero
