// send-all as the nightly timer or task runs it: the sandbox variant of kalvero-deliver against
// the stand-in service, with the settings file naming every location (Windows paths when the
// Windows program runs under Wine).
#include "sandbox.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// The command text that the summary shows for a value: in double quotes, as messages quote.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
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
  // Delivered earlier; the file now holds other rows under the same number.
  const auto earlier = send(bageri, "kassa/bageri/2025-03-14/z7.si");
  ASSERT_EQ(earlier.status, 0) << earlier.err;
  add_report("kassa/bageri/2025-03-14/z7.si", z_report("Z", 7, "Bageri dag 7", 3002));
  // Refused by the service: it knows no account 9100.
  add_report("kassa/bageri/2025-03-13/z6.si", z_report("Z", 6, "Bageri dag 6", 9100));
  // Delivered with a PDF file left out for its letter case.
  add_report("kassa/kafe/2025-03-16/Z0044.si", z_report("Z", 44, "Kaf\x82 dag 44"));
  testing::write_file(dir / "kassa/kafe/2025-03-16/kassarapport.pdf", "%PDF-1.4 44");
  testing::write_file(dir / "kassa/kafe/2025-03-16/KVITTO.PDF", "%PDF-1.4 kvitto");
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
  const std::string expected_tail =
      summary(0, 0, 1, 1, 1, 2, 1) + "\nBehöver åtgärdas:\n" +
      "  " + z42 + ": kalvero-deliver settle " + quoted(kafe) + " " + quoted(z42) + "\n" +
      "  " + z43 + ": kalvero-deliver attach " + quoted(kafe) + " " + quoted(z43) + "\n" +
      "  " + z44 + ": kalvero-deliver attach " + quoted(kafe) + " " + quoted(z44) + "\n" +
      "  " + z6 + ": kalvero-deliver send " + quoted(bageri) + " " + quoted(z6) + " --with-pdf\n" +
      "  " + z7 + ": kalvero-deliver trace " + quoted(bageri) + " \"Z7\"\n" +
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
