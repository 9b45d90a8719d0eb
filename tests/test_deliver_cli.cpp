// Whole-command tests of kalvero-deliver: the built program runs in a temporary directory and
// its standard output, standard error and exit status are compared byte for byte.
#include "delivery_journal.h"
#include "files.h"
#include "testing.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kalvero {
namespace {

using testing::ProcessOptions;
using testing::ProcessResult;
using testing::TempDir;

// The program prints this text with one line feed added, so the constant ends without one. The
// first test also counts byte offsets into the backup and attach rows; changing their column
// widths means changing those numbers too.
const std::string help =
    "kalvero-deliver - skicka verifikat till Kalvero\n"
    "\n"
    "  send <företag> <fil.si> [--with-pdf]   skicka ett verifikat\n"
    "  check <företag> <fil.si>               visa vad som skulle skickas\n"
    "  list                                   visa alla leveranser\n"
    "  trace <företag> <Z3|Z9>                visa vilka filer ett verifikat kom från\n"
    "  import-ndjson <fil>                    flytta in en gammal NDJSON-journal\n"
    "  settle <företag> <fil.si> [...]        avgör ett oklart försök (--found Z7 / --not-found)\n"
    "  backup <fil>                           kopiera journalen säkert, även under körning\n"
    "  attach <företag> <fil.si>              bifoga PDF-filer som saknas till ett levererat verifikat\n"
    "  send-all <inställningsfil>             skicka alla Z-rapporter i inställningsfilens mappar\n"
    "  status [--json]                        visa senaste nattens körning och det som behöver göras nu\n"
    "  --json                                 status som ett JSON-dokument, för övervakning\n"
    "  --settings <inställningsfil>           ta journalens, nycklarnas och tokens platser från filen\n"
    "  --not-attached / --attached <pdf-fil>  attach: en oklar bilaga saknas / finns på verifikatet i Kalvero\n"
    "\n"
    "Filer (kan styras med KALVERO_KEYS / KALVERO_TOKENS / KALVERO_JOURNAL):\n"
    "  secrets/keys.json        integrationens nycklar\n"
    "  secrets/tokens.json      tokens per företag\n"
    "  data/deliveries.db       leveransjournal - skyddet mot dubbletter\n"
    "\n"
    "Ett verifikat kan varken ändras eller tas bort i Kalvero. Leveransjournalen\n"
    "är det enda som hindrar att samma Z-rapport bokförs två gånger, så den\n"
    "måste följa med vid flytt eller säkerhetskopiering.";

// A balanced two-row voucher in PC8: "Kassa dag 3 å" has å as byte 0x86.
const std::string balanced_sie =
    "#FLAGGA 0\r\n#FORMAT PC8\r\n#SIETYP 4\r\n"
    "#VER Z 3 20250314 \"Kassa dag 3 \x86\"\r\n{\r\n"
    "   #TRANS 1930 {} 125.00\r\n"
    "   #TRANS 3001 {} -125.00\r\n}\r\n";

// Each test gets a fresh fixture object and with it a fresh directory, which is also the working
// directory of the program it starts. Several run() calls in one test therefore share state
// through the files in that directory: what one run writes to the journal the next one reads,
// while separate tests don't see each other's journals.
class DeliverCli : public ::testing::Test {
 protected:
  // args holds the words after the program name. Tests use env mostly to set KALVERO_JOURNAL; with
  // no entry for it the program uses data/deliveries.db below the working directory, the file that
  // journal_path() names.
  ProcessResult run(const std::vector<std::string>& args,
                    std::map<std::string, std::string> env = {}) {
    ProcessOptions options;
    options.cwd = dir.path();
    options.env = std::move(env);
    return testing::run_process(KALVERO_DELIVER_BIN, args, options);
  }

  std::filesystem::path journal_path() const { return dir / "data/deliveries.db"; }

  // Opens the journal inside the test process, creating the file and its deliveries table when
  // they are missing. The caller owns the result: the journal stays open as long as that variable
  // lives, and a bare call used as a statement just prepares the table for sql().
  delivery_journal::DeliveryJournal open_journal() {
    auto journal = delivery_journal::DeliveryJournal::open(journal_path());
    EXPECT_TRUE(journal) << journal.error();
    return std::move(*journal);
  }

  // Writes rows that the journal's own methods would not produce, such as unknown states or NULL
  // columns. The deliveries table must exist already, so tests call open_journal() or run the
  // program first. A failed ASSERT in here leaves this helper, not the test that called it.
  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(journal_path().c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message);
    // The message belongs to SQLite and is freed on the next line, so it is copied for the
    // assertion at the end. SQLite leaves the pointer null when the statement succeeds.
    const std::string text = message != nullptr ? message : "";
    sqlite3_free(message);
    // Closed before the result is checked, because a failing ASSERT returns at once and would
    // otherwise leave the connection open.
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
  }

  TempDir dir;
};

// Help is asked for; nothing else is done, and no journal appears in whatever folder the
// command was typed in.
TEST_F(DeliverCli, HelpWordsPrintTheHelpAndOpenNoJournal) {
  // The first element spells out its type so that the compiler can deduce the type of the whole
  // list; the others are converted to it. The empty list is the program started with no words at
  // all, and the last one shows that words after help are not examined, not even an unknown
  // option.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"help"}, {"--help"}, {"-h"}, {"help", "send", "--junk"}}) {
    // The first case has no words, so args[0] may be read only after the empty test.
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    const auto result = run(args);
    EXPECT_EQ(result.out, help + "\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
  // Each command line sits directly under the one before; the descriptions line up.
  const auto backup_line = help.find("  backup <fil>");
  ASSERT_NE(backup_line, std::string::npos);
  // Descriptions begin 41 characters into a row. The backup row is plain ASCII, so 41 characters
  // are also 41 bytes, and the 7 bytes found there must be the first word of its description.
  EXPECT_EQ(help.substr(backup_line + 41, 7), "kopiera");
  // One more byte for the "ö" of företag.
  const auto attach_line = help.find("\n  attach <företag>");
  // attach_line is the position of the line feed before the attach row. Being equal to the first
  // line feed after the backup row proves that nothing stands between the two rows.
  EXPECT_EQ(attach_line, help.find('\n', backup_line));
  EXPECT_EQ(help.substr(attach_line + 1 + 42, 6), "bifoga");
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

// A mistyped command word in a nightly job must fail, not print the help and exit 0.
TEST_F(DeliverCli, UnknownWordsAndOptionsFailWithoutTouchingTheJournal) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Command words must match exactly, including case. z3.si does not exist in this directory, yet
  // the error is about the option, so options are checked before the file is read. An option that
  // one command knows can be unknown to another: --with-pdf is listed for send in the help, but
  // check and attach refuse it. Control characters in a mistyped word come back as visible text.
  const Case cases[] = {
      {{"sned", "Acme", "z3.si"}, "okänt kommando \"sned\" - se: kalvero-deliver help"},
      {{"HELP"}, "okänt kommando \"HELP\" - se: kalvero-deliver help"},
      {{"Send", "a", "b"}, "okänt kommando \"Send\" - se: kalvero-deliver help"},
      {{"\x1b]0;x\x07"}, "okänt kommando \"\\u{1b}]0;x\\u{7}\" - se: kalvero-deliver help"},
      {{"send", "Acme", "z3.si", "--with-pfd"}, "okänt argument \"--with-pfd\" - se: kalvero-deliver help"},
      {{"list", "--all"}, "okänt argument \"--all\" - se: kalvero-deliver help"},
      {{"check", "Acme", "z3.si", "--with-pdf"},
       "okänt argument \"--with-pdf\" - se: kalvero-deliver help"},
      {{"attach", "Acme", "z3.si", "--with-pdf"},
       "okänt argument \"--with-pdf\" - se: kalvero-deliver help"},
      {{"settle", "Acme", "z3.si", "--found", "A1", "--fonud"},
       "okänt argument \"--fonud\" - se: kalvero-deliver help"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const auto result = run(c.args);
    EXPECT_EQ(result.out, "");
    // The prefix and the final line feed are the same for the errors in this table, so the cases
    // hold just the text between them.
    EXPECT_EQ(result.err, "\nFel: " + c.error + "\n");
    EXPECT_EQ(result.status, 1);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

// Positions hold any text, also one that begins with "--"; words that are not options are ignored.
TEST_F(DeliverCli, PositionsTakeAnyTextAndOtherWordsAreIgnored) {
  // After the command word, check takes the next two words as company and file whatever they look
  // like. Just the words after those are searched for options, and there a word without leading
  // dashes does no harm.
  testing::write_file(dir / "--z3.si", balanced_sie);
  const auto result = run({"check", "--Acme", "--z3.si", "extra", "words"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("Verifikat Z3 - Kassa dag 3 å\n")) << result.out;
}

// No delivery is recorded here, yet trace and settle complain about the name and not about an
// unknown voucher, so the name is checked before the lookup. A row stored under an empty company
// would not be found again under the real one.
TEST_F(DeliverCli, AnEmptyCompanyIsRefused) {
  testing::write_file(dir / "z3.si", balanced_sie);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check", "", "z3.si"}, {"send", "", "z3.si"},
        {"trace", "", "Z3"}, {"settle", "", "z3.si"}}) {
    SCOPED_TRACE(args[0]);
    const auto result = run(args);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "\nFel: företagets namn är tomt - ange företaget som det heter i kalvero-setup list\n");
    EXPECT_EQ(result.status, 1);
  }
}

// Output that could not be written is a failure with an error line, not a silent success.
TEST_F(DeliverCli, AWriteErrorOnStandardOutputFails) {
  // Linux has a device that accepts being opened but fails each write as if the disk were full.
  // Systems without it can't run this test, so it is skipped there and not counted as passed.
  if (!std::filesystem::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full on this system";
  }
  testing::write_file(dir / "z3.si", balanced_sie);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list"}, {"help"}, {"check", "Acme", "z3.si"}}) {
    SCOPED_TRACE(args[0]);
    ProcessOptions options;
    options.cwd = dir.path();
    // The program may need several words to start it, so they come as a list and the test's own
    // words are added after them.
    std::vector<std::string> words = testing::program_command(KALVERO_DELIVER_BIN);
    words.insert(words.end(), args.begin(), args.end());
    // A shell does the redirection, since run_process collects standard output itself. The
    // separator closes one quoted word and opens the next: the words prog and list become 'prog'
    // 'list' > /dev/full. This holds as long as no word contains a single quote.
    const auto result = testing::run_process(
        "/bin/sh", {"-c", fmt::format("'{}' > /dev/full", fmt::join(words, "' '"))}, options);
    // Short output may sit in a buffer, so the error may not show until the buffer is flushed.
    // Help, list and check must all notice it, because a nightly job that trusts the exit status
    // would otherwise take missing output for a good run.
    EXPECT_EQ(result.err,
              "\nFel: kunde inte skriva till standard ut - utdata saknas eller är ofullständig\n");
    EXPECT_EQ(result.status, 1);
  }
}

// A file saved as UTF-8 would book mojibake that can never be changed.
TEST_F(DeliverCli, AUtf8FileIsNotReadAsPc8) {
  std::string utf8 = balanced_sie;
  // The single PC8 byte for å becomes its two UTF-8 bytes. The #FORMAT PC8 line stays as it was,
  // so the refusal has to come from the bytes in the file and not from what its header claims.
  utf8.replace(utf8.find('\x86'), 1, "\xC3\xA5");
  testing::write_file(dir / "z3.si", utf8);
  const std::string error =
      "\nFel: z3.si: filen är sparad som UTF-8, men en SIE-fil ska vara PC8 (IBM 437) - å, ä och ö "
      "skulle bokföras fel. Exportera filen som PC8.\n";
  // settle is given neither --found nor --not-found, and still the complaint is about the
  // encoding: the file is read and judged first.
  for (const char* command : {"check", "send", "settle"}) {
    SCOPED_TRACE(command);
    const auto result = run({command, "Acme", "z3.si"});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, error);
    EXPECT_EQ(result.status, 1);
  }
  // Plain ASCII is the same in both and stays readable.
  testing::write_file(dir / "ascii.si", "#VER Z 5 20250314\n#TRANS 1930 {} 1.00\n#TRANS 3001 {} -1.00\n");
  // This file also has no header records, no braces around the rows and bare line feeds, and check
  // still accepts it.
  EXPECT_EQ(run({"check", "Acme", "ascii.si"}).status, 0);
}

// The sign of an amount decides the word and is then dropped: 125.00 is shown as debet 125.00 and
// -125.00 as kredit 125.00. The two add up to zero, so the balance is ok. With no row for Z3 in
// the journal the voucher counts as not sent.
TEST_F(DeliverCli, CheckShowsTheVoucherItsBalanceAndStatus) {
  testing::write_file(dir / "z3.si", balanced_sie);
  const auto result = run({"check", "Acme", "z3.si", "ignored", "words"});
  EXPECT_EQ(result.out,
            "Verifikat Z3 - Kassa dag 3 å\n"
            "Datum:     20250314\n"
            "Rader:     2\n"
            "  1930 debet      125.00\n"
            "  3001 kredit     125.00\n"
            "Balans:    ok\n"
            "\n"
            "Status:    inte skickat - redo att levereras\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

// 10.00 - 10.50 gives the difference -0.50, printed with its sign. The #VER record has no text, so
// the heading ends in a dash and a space. The exit status stays 0: check reports what it sees, and
// a difference is not a failure of the command.
TEST_F(DeliverCli, CheckShowsADifferenceAndStillTheStatus) {
  testing::write_file(dir / "z.si", "#VER Z 4 20250314\n#TRANS 1930 {} 10.00\n#TRANS 3001 {} -10.50\n");
  const auto result = run({"check", "Acme", "z.si"});
  EXPECT_EQ(result.out,
            "Verifikat Z4 - \n"
            "Datum:     20250314\n"
            "Rader:     2\n"
            "  1930 debet       10.00\n"
            "  3001 kredit      10.50\n"
            "Balans:    DIFFERENS -0.50 - filen kan vara skadad\n"
            "\n"
            "Status:    inte skickat - redo att levereras\n");
  EXPECT_EQ(result.status, 0);
}

// The rows are written with plain SQL so that states the program would not write itself can be
// tried as well.
TEST_F(DeliverCli, CheckShowsEveryJournalState) {
  testing::write_file(dir / "z3.si", balanced_sie);
  const std::string head =
      "Verifikat Z3 - Kassa dag 3 å\nDatum:     20250314\nRader:     2\n"
      "  1930 debet      125.00\n  3001 kredit     125.00\nBalans:    ok\n";
  // Shared by the claimed row and the unknown state word. A state the program can't interpret is
  // shown as unclear and not as unsent, since sending again by mistake would post a voucher that
  // can't be removed.
  const std::string unclear =
      "\nStatus:    OKLART - ett tidigare försök avbröts mitt i.\n"
      "           Kontrollera i Kalvero om verifikatet finns innan du försöker igen.\n";
  struct Case {
    std::string name;
    std::string setup_sql;
    std::string status_block;
  };
  // Left open after the company and id. Each case adds the seven remaining values, from state to
  // reason in the order of the column list, and the closing parenthesis.
  const std::string insert =
      "INSERT INTO deliveries (tenant, local_id, state, claimed_at, sie_path, voucher_series, "
      "voucher_number, financial_year, reason) VALUES ('Acme', 'Z3', ";
  const Case cases[] = {
      {"claimed", insert + "'claimed', 't', 'z3.si', NULL, NULL, NULL, NULL)", unclear},
      {"unknown state", insert + "'half-done', 't', 'z3.si', NULL, NULL, NULL, NULL)", unclear},
      {"delivered", insert + "'delivered', 't', 'z3.si', 'A', 123, 7, NULL)",
       "\nStatus:    REDAN LEVERERAT som A123 - skickas inte igen\n"},
      {"refused without reason", insert + "'refused', 't', 'z3.si', NULL, NULL, NULL, NULL)",
       "\nStatus:    tidigare avvisat ()\n           Kan skickas igen när orsaken är åtgärdad.\n"},
      {"refused", insert + "'refused', 't', 'z3.si', NULL, NULL, NULL, 'Kontot finns inte')",
       "\nStatus:    tidigare avvisat (Kontot finns inte)\n           Kan skickas igen när orsaken är åtgärdad.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first pass creates the file and its table. The returned journal is a temporary that is
    // gone at the end of this statement, so the test does not hold the file open while it changes
    // rows or runs the program.
    open_journal();
    // The cases reuse the same company and id, so the row of the case before has to go first.
    sql("DELETE FROM deliveries");
    sql(c.setup_sql);
    const auto result = run({"check", "Acme", "z3.si"});
    EXPECT_EQ(result.out, head + c.status_block);
    EXPECT_EQ(result.status, 0);
    // Another company's row is another voucher.
    EXPECT_EQ(run({"check", "acme", "z3.si"}).out,
              head + "\nStatus:    inte skickat - redo att levereras\n");
  }
}

TEST_F(DeliverCli, UnreadableOrInvalidVoucherFiles) {
  testing::write_file(dir / "empty.si", "");
  // The comma makes the amount invalid, since amounts use a point. The rest is an escape sequence
  // that a terminal would act on if the error message repeated it unchanged.
  testing::write_file(dir / "bad.si", "#VER Z 3 20250314\n#TRANS 1930 {} 12,50\x1b[2J\n");
  std::filesystem::create_directory(dir / "folder.si");
  struct Case {
    std::string file;
    std::string error;
  };
  // A missing file and a folder are reported with the system's own wording after the name as
  // given. An empty file can be read, so its message is the program's own and says what was
  // missing in the content.
  const Case cases[] = {
      {"missing.si", "missing.si: No such file or directory"},
      {"empty.si", "empty.si: filen innehåller inget #VER - är det en SIE-fil?"},
      {"folder.si", "folder.si: Is a directory"},
      // The echoed line shows the escape character as text, never raw.
      {"bad.si", "bad.si: ogiltigt belopp \"12,50\\u{1b}[2J\" i #TRANS 1930 {} 12,50\\u{1b}[2J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto result = run({"check", "Acme", c.file});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "\nFel: " + c.error + "\n");
    EXPECT_EQ(result.status, 1);
  }
}

TEST_F(DeliverCli, JournalLocationComesFromTheEnvironment) {
  // A relative location is taken from the working directory of the program. Even list creates the
  // folder and an empty journal there, and the default location must stay untouched.
  const auto result = run({"list"}, {{"KALVERO_JOURNAL", "elsewhere/j.db"}});
  EXPECT_EQ(result.out, "Inga leveranser än (elsewhere/j.db).\n");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "elsewhere/j.db"));
  EXPECT_FALSE(std::filesystem::exists(journal_path()));
}

// A company's own folder name, as operators write it: the journal from the environment and the
// file arguments name exactly those files, and messages show the names as they were given.
TEST_F(DeliverCli, NonAsciiFoldersAndFileNames) {
  const std::string folder = "Kafé Åkerö AB";
  // The text is turned into a path by the program's own helper, because on Windows a path built
  // from a plain string is read in the system's code page and would name another file.
  const auto at = [&](const std::string& name) { return dir.path() / files::path_from_text(name); };
  std::filesystem::create_directories(at(folder));
  testing::write_file(at(folder + "/Z0003 ö.si"), balanced_sie);
  testing::write_file(at(folder + "/gammal ä.ndjson"),
                      "{\"event\":\"delivered\",\"tenant\":\"Kafé\",\"local_id\":\"Z1\","
                      "\"voucher_series\":\"A\",\"voucher_number\":1,\"financial_year\":2}\n");
  const std::map<std::string, std::string> env{{"KALVERO_JOURNAL", folder + "/data/journal ü.db"}};

  const auto listed = run({"list"}, env);
  EXPECT_EQ(listed.out, "Inga leveranser än (Kafé Åkerö AB/data/journal ü.db).\n");
  EXPECT_EQ(listed.status, 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(at(folder + "/data/journal ü.db")));
  EXPECT_FALSE(std::filesystem::exists(journal_path()));

  const auto checked = run({"check", "Kafé", folder + "/Z0003 ö.si"}, env);
  EXPECT_TRUE(checked.out.starts_with("Verifikat Z3 - Kassa dag 3 å\n")) << checked.out;
  EXPECT_EQ(checked.status, 0);
  const auto missing = run({"check", "Kafé", folder + "/Z0004 ö.si"}, env);
  EXPECT_EQ(missing.err, "\nFel: Kafé Åkerö AB/Z0004 ö.si: No such file or directory\n");

  // Import has to come before the backup below: its one delivered line is the single row that the
  // backup reports. That count also shows that the check before it added no row.
  const auto imported = run({"import-ndjson", folder + "/gammal ä.ndjson"}, env);
  EXPECT_TRUE(imported.out.ends_with("arkiveras: Kafé Åkerö AB/gammal ä.ndjson\n")) << imported.out;
  EXPECT_EQ(imported.status, 0);

  const auto copied = run({"backup", folder + "/kopia å.db"}, env);
  EXPECT_EQ(copied.out, "Säkerhetskopia sparad: Kafé Åkerö AB/kopia å.db (1 leveranser)\n");
  EXPECT_TRUE(std::filesystem::is_regular_file(at(folder + "/kopia å.db")));
}

// SQLite would open such names as databases in memory that vanish when the program ends.
// Deliveries recorded there would be forgotten and the same report could be posted again, so the
// program must stop before using them. Just the start of the message is compared, up to the name
// as given.
TEST_F(DeliverCli, AJournalThatWouldBeKeptNowhereIsRefused) {
  for (const std::string location : {"", ":memory:", "file::memory:", "file:j.db?mode=memory"}) {
    SCOPED_TRACE(location);
    const auto result = run({"list"}, {{"KALVERO_JOURNAL", location}});
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("\nFel: " + location + ": ")) << result.err;
    EXPECT_EQ(result.status, 1);
  }
}

TEST_F(DeliverCli, AJournalThatIsNotADatabaseIsLeftAlone) {
  const std::string garbage(4096, 'x');
  testing::write_file(journal_path(), garbage);
  const auto result = run({"list"});
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("\nFel: data/deliveries.db: ")) << result.err;
  EXPECT_EQ(result.status, 1);
  // The content must be unchanged to the last byte. Creating a fresh journal over an unreadable
  // one would destroy what might still be recovered and make old deliveries look unsent.
  EXPECT_EQ(testing::read_file(journal_path()), garbage);

  // A directory that cannot be made because a file stands in its way.
  testing::write_file(dir / "blocker", "");
  // The error names the folder that could not be made, blocker/sub, and not the journal file
  // inside it.
  const auto blocked = run({"list"}, {{"KALVERO_JOURNAL", "blocker/sub/j.db"}});
  EXPECT_TRUE(blocked.err.starts_with("\nFel: blocker/sub: ")) << blocked.err;
  EXPECT_EQ(blocked.status, 1);
}

TEST_F(DeliverCli, ListShowsEveryRowInClaimOrder) {
  {
    auto journal = open_journal();
    // A claim has to be held before a delivery can be confirmed or refused. took() reduces the
    // result of claim() to whether it succeeded, so held_claim() fetches the claim again from the
    // journal for the calls that need it.
    ASSERT_OK_AND_ASSIGN(bool claimed, testing::took(journal.claim("Acme", "Z1", "z1.si")));
    ASSERT_TRUE(claimed);
    ASSERT_OK(journal.confirm("Acme", "Z1", testing::held_claim(journal, "Acme", "Z1"), "A", 9, 3));
    ASSERT_OK(journal.record_attachments("Acme", "Z1", {"a.pdf", "b.pdf"}));
    ASSERT_OK_AND_ASSIGN(claimed, testing::took(journal.claim("Ett mycket långt företagsnamn AB", "Z2", "z2.si")));
    ASSERT_TRUE(claimed);
    ASSERT_OK_AND_ASSIGN(claimed, testing::took(journal.claim("Acme", "Z3", "z3.si")));
    ASSERT_TRUE(claimed);
    ASSERT_OK(journal.refuse("Acme", "Z3", testing::held_claim(journal, "Acme", "Z3"), "nej"));
    ASSERT_OK_AND_ASSIGN(claimed, testing::took(journal.claim("Kafé", "Z4", "z4.si")));
    ASSERT_TRUE(claimed);
    ASSERT_OK(journal.confirm("Kafé", "Z4", testing::held_claim(journal, "Kafé", "Z4"), "", 0, 0));
  }
  // A delivered row without a voucher number has nothing to show after an arrow, so its state word
  // is printed. The invented times sort as text after a time that starts with a present-day year,
  // and 9999, 9999a and 9999b follow the order of the inserts.
  sql("INSERT INTO deliveries (tenant, local_id, state, claimed_at) VALUES ('Acme', 'Z5', 'delivered', '9999')");
  // A state word this program does not know is shown as it stands.
  sql("INSERT INTO deliveries (tenant, local_id, state, claimed_at) VALUES ('Acme', 'Z6', 'pausad', '9999a')");
  // An empty attachment list is still a recorded one.
  sql("INSERT INTO deliveries (tenant, local_id, state, claimed_at, pdf_path) "
      "VALUES ('Acme', 'Z7', 'refused', '9999b', '')");
  const auto result = run({"list"});
  // The company column is 20 characters wide and the id column 8, with one space after each.
  // Padding counts characters and not bytes, so Kafé lines up with Acme. A longer name is not cut:
  // the 32 characters of the second company just push the rest of that row to the right. An empty
  // series with number 0 is shown as 0.
  EXPECT_EQ(result.out,
            "Leveranser (data/deliveries.db):\n\n"
            "  Acme                 Z1       -> A9\n" + std::string(34, ' ') + "(PDF bifogad)\n" +
            "  Ett mycket långt företagsnamn AB Z2       OKLART - kontrollera i Kalvero\n"
            "  Acme                 Z3       avvisat - kan skickas igen\n"
            "  Kafé                 Z4       -> 0\n"
            "  Acme                 Z5       delivered\n"
            "  Acme                 Z6       pausad\n"
            "  Acme                 Z7       avvisat - kan skickas igen\n" + std::string(34, ' ') +
                "(PDF bifogad)\n");
  EXPECT_EQ(result.status, 0);
}

// Text from the journal is shown with its control characters escaped, and the columns are
// padded by the characters of what is shown.
TEST_F(DeliverCli, ListShowsJournalTextWithItsControlsEscaped) {
  { open_journal(); }
  // The values put control characters into each shown column: escape, carriage return, line feed,
  // tab and delete, a C1 control, and two marks that change text direction on screen. The cast
  // stores K followed by a byte that is invalid in UTF-8 as text; a bare hex literal would be
  // stored as a blob.
  sql("INSERT INTO deliveries (tenant, local_id, state, claimed_at, voucher_series, voucher_number) "
      "VALUES ('Röd' || char(27) || '[2J', 'Z' || char(13) || '1', 'delivered', 'a', "
      "'A' || char(8238), 7), "
      "(CAST(X'4bff' AS TEXT), 'Z2', 'halv' || char(10) || 'klar', 'b', NULL, NULL), "
      "('Acme', 'Z3', 'delivered', 'c', 'B' || char(155), -3), "
      "('Acme' || char(9) || 'AB', 'Z' || char(8295), 'x' || char(127), 'd', NULL, NULL)");
  const auto result = run({"list"});
  // Padding is worked out after escaping. The first company becomes 12 visible characters, as the
  // escape alone takes 6, so 8 spaces fill the column and one separates it. The last id grows to 9
  // characters and overflows its column of 8. A tab is left as it is and counts as one character,
  // and the invalid byte turns into the replacement character.
  EXPECT_EQ(result.out,
            "Leveranser (data/deliveries.db):\n\n"
            "  Röd\\u{1b}[2J         Z\\r1     -> A\\u{202e}7\n"
            "  K\xEF\xBF\xBD                   Z2       halv\\nklar\n"
            "  Acme                 Z3       -> B\\u{9b}-3\n"
            "  Acme\tAB              Z\\u{2067} x\\u{7f}\n");
  EXPECT_EQ(result.status, 0) << result.err;
}

TEST_F(DeliverCli, TraceByLocalIdOrByTheServiceVoucher) {
  {
    auto journal = open_journal();
    ASSERT_OK_AND_ASSIGN(bool claimed, testing::took(journal.claim("Acme", "Z3", "in/z3.si")));
    ASSERT_TRUE(claimed);
    ASSERT_OK(journal.confirm("Acme", "Z3", testing::held_claim(journal, "Acme", "Z3"), "A", 9, 1));
    ASSERT_OK(journal.record_attachments("Acme", "Z3", {"in/a.pdf", "in/b.pdf"}));
    // An empty path is stored here, while the rows inserted with SQL below have none. Trace tells
    // them apart: the first gives an empty SIE line, the others the word okänd.
    ASSERT_OK_AND_ASSIGN(claimed, testing::took(journal.claim("Acme", "Z4", "")));
    ASSERT_TRUE(claimed);
    ASSERT_OK(journal.confirm("Acme", "Z4", testing::held_claim(journal, "Acme", "Z4"), "", 9, 1));
  }
  // Attachment lists as stored journals may hold them: empty, or ending in a line feed.
  sql("INSERT INTO deliveries (tenant, local_id, state, claimed_at, pdf_path) VALUES "
      "('Acme', 'Z5', 'delivered', '9999a', ''), "
      "('Acme', 'Z6', 'delivered', '9999b', 'in/c.pdf' || char(10))");
  const std::string z3_block =
      "Verifikat Z3\n  SIE: in/z3.si\n  PDF: in/a.pdf\n       in/b.pdf\n";
  struct Case {
    std::string arg;
    std::string out;
    std::string err;
  };
  // An argument is matched against the company's own ids and against series plus number. The
  // number is compared by value, so A09 finds A9, and bare 9 finds the voucher with an empty
  // series. The digits must run to the end, and a number too large to store is simply not found.
  // The empty attachment list of Z5 reads as none attached here, and the trailing line feed in Z6
  // gives one more, empty, entry.
  const Case cases[] = {
      {"Z3", z3_block, ""},
      {"A9", "Kalvero A9 kom från verifikat Z3\n" + z3_block, ""},
      {"A09", "Kalvero A9 kom från verifikat Z3\n" + z3_block, ""},
      {"9", "Kalvero 9 kom från verifikat Z4\nVerifikat Z4\n  SIE: \n  PDF: (ingen bifogad)\n", ""},
      {"Z5", "Verifikat Z5\n  SIE: (okänd)\n  PDF: (ingen bifogad)\n", ""},
      {"Z6", "Verifikat Z6\n  SIE: (okänd)\n  PDF: in/c.pdf\n       \n", ""},
      {"A9X", "", "\nFel: hittade inget verifikat \"A9X\" för Acme\n"},
      {"ABC", "", "\nFel: hittade inget verifikat \"ABC\" för Acme\n"},
      {"A99999999999999999999", "", "\nFel: hittade inget verifikat \"A99999999999999999999\" för Acme\n"},
      {"B9", "", "\nFel: hittade inget verifikat \"B9\" för Acme\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    const auto result = run({"trace", "Acme", c.arg});
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    // A case with an expected error also expects exit status 1; the others expect 0.
    EXPECT_EQ(result.status, c.err.empty() ? 0 : 1);
  }
}

TEST_F(DeliverCli, ImportMovesDeliveredLinesOnce) {
  // Only the delivered lines may be imported. The claimed event, the blank line and the array,
  // which is valid JSON but no object, are passed over. The delivered lines also vary in form: a
  // Windows line end, spaces around the object, another key order, and a last line without a line
  // feed.
  testing::write_file(dir / "old.ndjson",
                      "{\"event\":\"claimed\",\"tenant\":\"Acme\",\"local_id\":\"Z1\"}\n"
                      "\n"
                      "{\"event\":\"delivered\",\"tenant\":\"Acme\",\"local_id\":\"Z1\",\"voucher_series\":\"A\",\"voucher_number\":17,\"financial_year\":2}\r\n"
                      "[1,2]\n"
                      "   {\"local_id\":\"Z2\",\"tenant\":\"Acme\",\"event\":\"delivered\",\"voucher_number\":\"18\"}   \n"
                      "{\"event\":\"delivered\",\"tenant\":\"Acme\",\"local_id\":\"Z3\",\"voucher_number\":1.5,\"financial_year\":99999999999999999999}");
  const auto first = run({"import-ndjson", "old.ndjson"});
  // Z2 has its number as text and Z3 has a fraction. Neither is a whole number, so both are stored
  // as 0 and the vouchers are still imported: knowing that they were delivered matters more than
  // the number.
  EXPECT_EQ(first.out,
            "  Acme Z1 -> A17\n"
            "  Acme Z2 -> 0\n"
            "  Acme Z3 -> 0\n"
            "\n3 verifikat importerade, 0 fanns redan.\n"
            "Den gamla filen kan nu arkiveras: old.ndjson\n");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.status, 0);

  const auto second = run({"import-ndjson", "old.ndjson"});
  // Rows that are there already are counted and left alone, so an import can be repeated. The
  // sentence about archiving the old file is absent when nothing was imported.
  EXPECT_EQ(second.out, "\n0 verifikat importerade, 3 fanns redan.\n");

  testing::write_file(dir / "z1.si", "#VER Z 1 20250314\n#TRANS 1930 {} 1.00\n#TRANS 3001 {} -1.00\n");
  // The imported voucher is known as delivered, with an empty SIE path.
  EXPECT_TRUE(run({"check", "Acme", "z1.si"}).out.ends_with(
      "\nStatus:    REDAN LEVERERAT som A17 - skickas inte igen\n"));
  EXPECT_EQ(run({"trace", "Acme", "Z1"}).out, "Verifikat Z1\n  SIE: \n  PDF: (ingen bifogad)\n");
}

TEST_F(DeliverCli, ImportStopsAtTheFirstBadLine) {
  struct Case {
    std::string name;
    std::string content;
    std::string err;
    // Empty when no row may remain. Otherwise the first id is compared and the number of rows is
    // fixed at six in the loop below, so a case with another number of good lines needs a change
    // there.
    std::vector<std::string> imported;
  };
  std::string six_lines;
  for (int i = 1; i <= 6; ++i) {
    six_lines += "{\"event\":\"delivered\",\"tenant\":\"T\",\"local_id\":\"Z" + std::to_string(i) + "\"}\n";
  }
  const Case cases[] = {
      {"not json on line 7", six_lines + "{nope\n", "\nFel: f.ndjson: rad 7: ", {"Z1", "Z6"}},
      {"missing local_id after blank lines", "\n\n{\"event\":\"delivered\",\"tenant\":\"T\"}\n",
       "\nFel: f.ndjson: rad 3: saknar tenant eller local_id\n", {}},
      {"empty tenant", "{\"event\":\"delivered\",\"tenant\":\"\",\"local_id\":\"Z1\"}",
       "\nFel: f.ndjson: rad 1: saknar tenant eller local_id\n", {}},
      {"invalid UTF-8", "{\"event\":\"delivered\",\"tenant\":\"\xFF\",\"local_id\":\"Z1\"}\n",
       "\nFel: f.ndjson: ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows from the case before would be counted in this one. In the first pass there is no file
    // yet, and removing a missing file is no error.
    std::filesystem::remove(journal_path());
    testing::write_file(dir / "f.ndjson", c.content);
    const auto result = run({"import-ndjson", "f.ndjson"});
    EXPECT_TRUE(result.err.starts_with(c.err)) << result.err;
    EXPECT_EQ(result.status, 1);
    // Opening creates an empty journal if the program left none, so the rows can be read in either
    // case.
    auto journal = open_journal();
    ASSERT_OK_AND_ASSIGN(const auto rows, journal.all());
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row.local_id);
    if (c.imported.empty()) {
      EXPECT_TRUE(ids.empty());
    } else {
      EXPECT_EQ(ids.size(), 6u);
      EXPECT_EQ(ids.front(), c.imported.front());
    }
  }
}

TEST_F(DeliverCli, ImportOfAMissingFile) {
  const auto result = run({"import-ndjson", "nowhere.ndjson", "extra"});
  EXPECT_EQ(result.err, "\nFel: nowhere.ndjson: No such file or directory\n");
  EXPECT_EQ(result.status, 1);
  // Lines holding just spaces or a tab count as blank, so this file is a valid import of nothing
  // and not an error.
  testing::write_file(dir / "blank.ndjson", "\n  \n\t\n");
  EXPECT_EQ(run({"import-ndjson", "blank.ndjson"}).out, "\n0 verifikat importerade, 0 fanns redan.\n");
}

// Editors on other systems start UTF-8 files with a byte order mark; it is not part of line 1.
TEST_F(DeliverCli, ImportAcceptsAByteOrderMark) {
  testing::write_file(dir / "old.ndjson",
                      "\xEF\xBB\xBF{\"event\":\"delivered\",\"tenant\":\"Acme\",\"local_id\":\"Z1\","
                      "\"voucher_series\":\"A\",\"voucher_number\":5}\n");
  const auto result = run({"import-ndjson", "old.ndjson"});
  EXPECT_EQ(result.out,
            "  Acme Z1 -> A5\n\n1 verifikat importerade, 0 fanns redan.\n"
            "Den gamla filen kan nu arkiveras: old.ndjson\n");
  EXPECT_EQ(result.status, 0);
  // Only at the very start: a mark before a later line is no JSON.
  testing::write_file(dir / "late.ndjson", "\n\xEF\xBB\xBF{}\n");
  const auto late = run({"import-ndjson", "late.ndjson"});
  EXPECT_EQ(late.status, 1);
  EXPECT_TRUE(late.err.starts_with("\nFel: late.ndjson: rad 2: ")) << late.err;
}

// The journal copied by the program: every committed row, never over an existing file.
TEST_F(DeliverCli, BackupWritesANewConsistentCopy) {
  {
    auto journal = open_journal();
    ASSERT_OK_AND_ASSIGN(bool claimed, testing::took(journal.claim("Acme", "Z1", "z1.si")));
    ASSERT_TRUE(claimed);
    ASSERT_OK(journal.confirm("Acme", "Z1", testing::held_claim(journal, "Acme", "Z1"), "A", 1, 2));
    ASSERT_OK_AND_ASSIGN(claimed, testing::took(journal.claim("Acme", "Z2", "z2.si")));
    ASSERT_TRUE(claimed);
    // Held open while the program runs: its rows stay in the WAL file.
    const auto copied = run({"backup", "kopior/deliveries-2025-03-14.db"});
    // The count covers rows in the journal, not finished deliveries: Z2 has merely been claimed.
    // The test did not create the target folder; the program does that itself.
    EXPECT_EQ(copied.out, "Säkerhetskopia sparad: kopior/deliveries-2025-03-14.db (2 leveranser)\n");
    EXPECT_EQ(copied.err, "");
    EXPECT_EQ(copied.status, 0);
  }
  // The copy is now used as the journal. Finding Z1 as delivered proves that it is a complete
  // database and holds a row that was still in the WAL file when the copy was made.
  std::map<std::string, std::string> env{{"KALVERO_JOURNAL", "kopior/deliveries-2025-03-14.db"}};
  testing::write_file(dir / "z1.si", "#VER Z 1 20250314\n#TRANS 1930 {} 1.00\n#TRANS 3001 {} -1.00\n");
  EXPECT_TRUE(run({"check", "Acme", "z1.si"}, env)
                  .out.ends_with("Status:    REDAN LEVERERAT som A1 - skickas inte igen\n"));

  const auto again = run({"backup", "kopior/deliveries-2025-03-14.db"});
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err,
            "\nFel: kopior/deliveries-2025-03-14.db: finns redan - en säkerhetskopia skriver aldrig "
            "över en fil, välj ett nytt namn\n");
  EXPECT_EQ(again.status, 1);
}

// What the Windows programs say of a device name given as a file.
const std::string device_name =
    ": är ett enhetsnamn i Windows (NUL, CON, AUX, COM1 ...), inte en fil - välj ett annat namn";

// A copy under one of the journal's own SQLite names is lost (SQLite deletes a "-journal" file as
// a leftover when it next opens the journal); a device name is no file on Windows, and on Linux
// a name like any other.
TEST_F(DeliverCli, BackupRefusesTheJournalsOwnNamesAndDeviceNames) {
  {
    auto journal = open_journal();
    ASSERT_OK_AND_ASSIGN(const bool claimed, testing::took(journal.claim("Acme", "Z1", "z1.si")));
    ASSERT_TRUE(claimed);
  }
  const std::string lost =
      " - SQLite skulle ta kopian för en del av journalen och radera den; välj ett annat namn";
  struct Case {
    std::string target;
    std::string error;   // "" where the copy is made
    bool windows_only;   // refused by the Windows programs only
  };
  const Case cases[] = {
      {"data/deliveries.db", "är leveransjournalen själv - välj ett annat namn för säkerhetskopian",
       false},
      {"data/deliveries.db-journal", "är namnet på leveransjournalens egen -journal-fil" + lost, false},
      {"data/./deliveries.db-wal", "är namnet på leveransjournalens egen -wal-fil" + lost, false},
      {"kopior/../data/deliveries.db-shm", "är namnet på leveransjournalens egen -shm-fil" + lost,
       false},
      // Windows compares names without regard to case.
      {"data/DELIVERIES.DB-journal", "är namnet på leveransjournalens egen -journal-fil" + lost,
       true},
      {"kopior/NUL", device_name.substr(2), true},
      {"kopior/nul.db", device_name.substr(2), true},
      {"COM1", device_name.substr(2), true},
      {"kopior/Aux .txt", device_name.substr(2), true},
      {"kopior/lpt9", device_name.substr(2), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto target = dir.path() / files::path_from_text(c.target);
    // The first target is the journal itself and does exist. The rule to test is therefore that a
    // refusal changes nothing, not that the target is absent.
    const bool existed = std::filesystem::exists(target);
    const auto result = run({"backup", c.target});
    if (c.windows_only && !testing::windows_programs()) {
      EXPECT_EQ(result.out, "Säkerhetskopia sparad: " + c.target + " (1 leveranser)\n");
      EXPECT_EQ(result.status, 0) << result.err;
      continue;
    }
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "\nFel: " + c.target + ": " + c.error + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(std::filesystem::exists(target), existed);
  }
  // The journal still holds its row, and no "-journal" file was left for SQLite to take.
  EXPECT_FALSE(std::filesystem::exists(dir / "data/deliveries.db-journal"));
  testing::write_file(dir / "z1.si", "#VER Z 1 20250314\n#TRANS 1930 {} 1.00\n#TRANS 3001 {} -1.00\n");
  // Z1 was claimed but not confirmed, so unclear is the right answer. A lost row would instead be
  // reported as not sent.
  EXPECT_TRUE(run({"check", "Acme", "z1.si"}).out.ends_with("Status:    OKLART - ett tidigare försök avbröts mitt i.\n"
                                                             "           Kontrollera i Kalvero om verifikatet finns innan du försöker igen.\n"));

  // A copy whose own "-wal" is there already would be read together with it.
  testing::write_file(dir / "kopior/ny.db-wal", "kvar");
  const auto beside = run({"backup", "kopior/ny.db"});
  EXPECT_EQ(beside.err, "\nFel: kopior/ny.db: kopior/ny.db-wal finns redan - SQLite skulle ta den "
                        "för en del av kopian; flytta bort den eller välj ett annat namn\n");
  EXPECT_EQ(beside.status, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "kopior/ny.db"));
  // The leftover file keeps its content, since it may belong to a database that someone still
  // needs.
  EXPECT_EQ(testing::read_file(dir / "kopior/ny.db-wal"), "kvar");
}

// A device as the journal: the Windows programs refuse it by name (opening COM1 would wait for
// the port); on Linux the names are ordinary files.
TEST_F(DeliverCli, AJournalAtADeviceNameIsRefusedByTheWindowsPrograms) {
  // Windows ignores case, extensions and trailing spaces and dots in these names, so "Com3 ."
  // still means the port. On Linux they are five separate files, and each run starts with an empty
  // journal.
  for (const std::string location : {"COM1", "nul", "data/AUX.db", "data/con.sqlite", "Com3 ."}) {
    SCOPED_TRACE(location);
    const auto result = run({"list"}, {{"KALVERO_JOURNAL", location}});
    if (testing::windows_programs()) {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "\nFel: " + location + device_name + "\n");
      EXPECT_EQ(result.status, 1);
    } else {
      EXPECT_EQ(result.out, "Inga leveranser än (" + location + ").\n");
      EXPECT_EQ(result.status, 0) << result.err;
    }
  }
}

// SQLite keeps the -wal and -shm files beside the name it was given: a second hard link to the
// journal would be a second journal, and a report could be posted once under each.
TEST_F(DeliverCli, AJournalFileWithASecondNameIsRefused) {
  { open_journal(); }
  std::filesystem::create_hard_link(journal_path(), dir / "data/annan.db");
  // Begins with the colon after the location and ends with the line feed, so the expected message
  // needs just the prefix and the location in front of it.
  const std::string why =
      ": journalfilen har 2 namn (hårda länkar) - SQLite håller journalens -wal- och -shm-filer "
      "bredvid namnet den öppnas under, så varje namn blir en egen journal och samma Z-rapport "
      "kan skickas två gånger. Ta bort de andra namnen så att filen bara har ett\n";
  // The number of names belongs to the file itself, so the journal is refused under its usual name
  // too. Neither name can be told apart as the right one.
  for (const std::string location : {"data/deliveries.db", "data/annan.db"}) {
    SCOPED_TRACE(location);
    const auto result = run({"list"}, {{"KALVERO_JOURNAL", location}});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "\nFel: " + location + why);
    EXPECT_EQ(result.status, 1);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "data/annan.db-wal"));
  // Removing the extra name brings the count back to one, and the journal opens again with no
  // other repair.
  std::filesystem::remove(dir / "data/annan.db");
  EXPECT_EQ(run({"list"}).status, 0);
}

// A journal named through a link is the file the link leads to: its -wal and -shm files lie
// beside that file, where another run naming the file itself finds them.
TEST_F(DeliverCli, AJournalNamedThroughALinkIsOneJournal) {
  // This variable must live until the program has run. When the last connection closes, SQLite
  // moves the rows from the -wal file into the database and deletes that file, and the check below
  // would then pass without testing the link.
  auto journal = open_journal();
  ASSERT_OK_AND_ASSIGN(const auto claim, journal.claim("Acme", "Z3", "z3.si"));
  ASSERT_TRUE(claim);
  ASSERT_OK(journal.confirm("Acme", "Z3", *claim, "A", 7, 1));
  // Held open: the delivered row is in the -wal file beside data/deliveries.db only.
  ASSERT_TRUE(std::filesystem::exists(dir / "data/deliveries.db-wal"));
  // The target is relative to the folder of the link, which is the test directory and also the
  // program's working directory.
  std::filesystem::create_symlink("data/deliveries.db", dir / "länk.db");
  testing::write_file(dir / "z3.si", balanced_sie);
  const auto result = run({"check", "Acme", "z3.si"}, {{"KALVERO_JOURNAL", "länk.db"}});
  // The program can see A7 only by reading the -wal file beside the real journal. Had it looked
  // beside the link, the voucher would appear as not sent and could be posted twice.
  EXPECT_TRUE(result.out.ends_with("Status:    REDAN LEVERERAT som A7 - skickas inte igen\n"))
      << result.out << result.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "länk.db-wal"));
  EXPECT_FALSE(std::filesystem::exists(dir / "länk.db-shm"));
}

// Folders deeper than the 260 characters that Windows once allowed a path. (A backup into such
// a folder is left out: under Wine it did not finish.)
TEST_F(DeliverCli, AJournalInALongPath) {
  std::string folder;
  // size() counts bytes, and å takes two. Ten folders of 27 bytes and one of 28 give 298, so a
  // twelfth is added and the path ends at 326 bytes or 314 characters, above 260 by either count.
  // Each folder name stays short; just the sum is long.
  for (int i = 0; folder.size() < 300; ++i) {
    folder += fmt::format("mapp-med-ett-långt-namn-{}/", i);
  }
  const std::map<std::string, std::string> env{{"KALVERO_JOURNAL", folder + "deliveries.db"}};
  const auto listed = run({"list"}, env);
  EXPECT_EQ(listed.out, "Inga leveranser än (" + folder + "deliveries.db).\n");
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / files::path_from_text(folder + "deliveries.db")));
  testing::write_file(dir / "z3.si", balanced_sie);
  // The first run had to create the folders and the journal. This one has to open a journal that
  // already exists at the long path, which is a separate step that can fail on its own.
  const auto checked = run({"check", "Acme", "z3.si"}, env);
  EXPECT_TRUE(checked.out.ends_with("Status:    inte skickat - redo att levereras\n")) << checked.err;
}

}  // namespace
}  // namespace kalvero
