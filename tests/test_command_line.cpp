// The command lines offered to the operator: each word written so that the shell hands the
// program exactly that word and runs nothing else, today's quoted form kept where it already
// does that, and a sentence instead of a command where no form is safe.
#include "command_line.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kalvero::command_line {
namespace {

namespace fs = std::filesystem;

struct WordCase {
  const char* name;
  std::string word;
  std::optional<std::string> posix;  // nothing: no safe form
  std::optional<std::string> cmd;
};

// Written as they were before wherever that was exact, so that ordinary names print as they
// always did.
const std::vector<WordCase> word_cases = {
    {"plain name", "Kafé Åkerö AB", "\"Kafé Åkerö AB\"", "\"Kafé Åkerö AB\""},
    {"empty", "", "\"\"", "\"\""},
    {"posix path", "/srv/kassa/Z0042.si", "\"/srv/kassa/Z0042.si\"", "\"/srv/kassa/Z0042.si\""},
    {"windows path keeps single backslashes for cmd", "C:\\kassa\\Z0042.si",
     "\"C:\\\\kassa\\\\Z0042.si\"", "\"C:\\kassa\\Z0042.si\""},
    {"trailing backslash doubled before the closing quote", "C:\\kassa\\",
     "\"C:\\\\kassa\\\\\"", "\"C:\\kassa\\\\\""},
    {"two trailing backslashes", "C:\\kassa\\\\", "\"C:\\\\kassa\\\\\\\\\"",
     "\"C:\\kassa\\\\\\\\\""},
    {"network share", "\\\\server\\kassa", "\"\\\\\\\\server\\\\kassa\"",
     "\"\\\\server\\kassa\""},
    {"double quote", "Kafé \"Nya\" AB", "\"Kafé \\\"Nya\\\" AB\"", std::nullopt},
    {"command substitution", "$(touch x)", "'$(touch x)'", "\"$(touch x)\""},
    {"backquotes", "Bar `id` AB", "'Bar `id` AB'", "\"Bar `id` AB\""},
    {"history expansion", "Hej! AB", "'Hej! AB'", std::nullopt},
    {"single quote inside single quotes", "O'Hara $HOME", "'O'\\''Hara $HOME'", "\"O'Hara $HOME\""},
    {"percent", "100% AB", "\"100% AB\"", std::nullopt},
    {"cmd metacharacters inside quotes", "A&B | C<D>^E", "\"A&B | C<D>^E\"",
     "\"A&B | C<D>^E\""},
    {"a second command and a redirection", "a & echo x> pwned.txt", "\"a & echo x> pwned.txt\"",
     "\"a & echo x> pwned.txt\""},
    {"cmd's other separators and a block", "a,b;c=d (e)", "\"a,b;c=d (e)\"",
     "\"a,b;c=d (e)\""},
    {"combining mark", "Cafe\xCC\x81", "'Cafe\xCC\x81'", std::nullopt},
    {"no-break space", "Kaf\xC3\xA9\xC2\xA0" "AB", "'Kaf\xC3\xA9\xC2\xA0" "AB'", std::nullopt},
    {"line feed", "a\nb", std::nullopt, std::nullopt},
    {"escape character", "a\x1b[2Jb", std::nullopt, std::nullopt},
    {"tab", "a\tb", std::nullopt, std::nullopt},
    {"right-to-left override", "a\xE2\x80\xAE" "b", std::nullopt, std::nullopt},
    {"C1 control", "a\xC2\x9B" "b", std::nullopt, std::nullopt},
    {"not UTF-8", "a\xFF" "b", std::nullopt, std::nullopt},
};

TEST(ShellWord, EachShellGetsAFormItReadsBackExactlyOrNone) {
  for (const WordCase& c : word_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shell_word(c.word, Shell::posix), c.posix);
    EXPECT_EQ(shell_word(c.word, Shell::cmd), c.cmd);
  }
}

TEST(CommandLines, AWordWithoutASafeFormGivesASentenceInsteadOfACommand) {
  const std::vector<std::string> words = {"settle", "Kafé\n$(touch ran)", "Z1.si"};
  const Line written = line("kalvero-deliver", words, {}, Shell::posix);
  EXPECT_FALSE(written.command);
  // The sentence holds none of the words: pasted by mistake, it runs nothing a name chose.
  EXPECT_EQ(written.shown(),
            "(inget kommando att klistra in: ett namn på raden går inte att skriva säkert på en "
            "kommandorad)");
  EXPECT_EQ(fmt::format("kör: {}", written), "kör: " + std::string(no_command));
  // The template tail belongs to a command only.
  EXPECT_FALSE(line("kalvero-deliver", words, "--found <serie><nummer>", Shell::posix).command);
  EXPECT_EQ(line("kalvero-deliver", std::vector<std::string>{"settle", "A", "z.si"},
                 "--found <serie><nummer>", Shell::posix)
                .command,
            "kalvero-deliver \"settle\" \"A\" \"z.si\" --found <serie><nummer>");
}

// The commands as this system's shell reads them (the Windows build writes cmd.exe's form).
TEST(CommandLines, EachCommandHasItsWordsAndTheSettingsFile) {
  const Settings settings = fs::path("/etc/kalvero/nightly.env");
  const std::string s = shell_word("/etc/kalvero/nightly.env", platform::operator_shell).value();
  EXPECT_EQ(send("Kafé AB", "Z1.si", true).shown(), "kalvero-deliver send \"Kafé AB\" \"Z1.si\" --with-pdf");
  EXPECT_EQ(send("Kafé AB", "Z1.si", false, settings).shown(),
            "kalvero-deliver send \"Kafé AB\" \"Z1.si\" --settings " + s);
  EXPECT_EQ(attach("Kafé AB", "Z1.si", settings).shown(),
            "kalvero-deliver attach \"Kafé AB\" \"Z1.si\" --settings " + s);
  EXPECT_EQ(attach_answer("Kafé AB", "Z1.si", "kvitto 1.pdf", Attached::no, settings).shown(),
            "kalvero-deliver attach \"Kafé AB\" \"Z1.si\" --not-attached \"kvitto 1.pdf\" "
            "--settings " + s);
  EXPECT_EQ(attach_answer("Kafé AB", "Z1.si", "kvitto.pdf", Attached::yes).shown(),
            "kalvero-deliver attach \"Kafé AB\" \"Z1.si\" --attached \"kvitto.pdf\"");
  // The file is a word like any other: one without a safe form gives no command.
  EXPECT_FALSE(attach_answer("Kafé AB", "Z1.si", "k\x1b]0;x.pdf", Attached::no).command);
  EXPECT_EQ(trace("Kafé AB", "Z1").shown(), "kalvero-deliver trace \"Kafé AB\" \"Z1\"");
  EXPECT_EQ(settle("Kafé AB", "Z1.si", std::vector<std::string>{"--found", "A7"}).shown(),
            "kalvero-deliver settle \"Kafé AB\" \"Z1.si\" --found A7");
  EXPECT_EQ(settle("Kafé AB", "Z1.si", {}, settings, "--not-found").shown(),
            "kalvero-deliver settle \"Kafé AB\" \"Z1.si\" --settings " + s + " --not-found");
  EXPECT_EQ(connect("Kafé \"AB\"", "bookkeeping inbox connectfile").shown(),
            platform::operator_shell == Shell::posix
                ? "kalvero-setup connect \"Kafé \\\"AB\\\"\" --scope \"bookkeeping inbox connectfile\""
                : std::string(no_command));
  EXPECT_EQ(status(settings).shown(), "kalvero-deliver status --settings " + s);
  EXPECT_EQ(status().shown(), "kalvero-deliver status");
}

#ifndef _WIN32

// Runs `line` through sh -c in a folder where "kalvero-deliver" is a script that writes the
// words it was given, each ended by a NUL, to `args.out`. Returns those words.
std::vector<std::string> words_sh_passes(const testing::TempDir& dir, const std::string& line) {
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  testing::write_file(bin / "kalvero-deliver",
                      "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$OUT\"\n");
  fs::permissions(bin / "kalvero-deliver", fs::perms::owner_all);
  testing::ProcessOptions options;
  options.cwd = dir / "work";
  fs::create_directories(options.cwd);
  options.env["PATH"] = bin.string() + ":/usr/bin:/bin";
  options.env["OUT"] = (dir / "args.out").string();
  options.env["HOME"] = (dir / "home").string();
  const auto ran = testing::run_process("/bin/sh", {"-c", line}, options);
  EXPECT_EQ(ran.status, 0) << ran.err;
  std::vector<std::string> words;
  const std::string out = testing::read_file(dir / "args.out");
  std::size_t start = 0;
  for (std::size_t end; (end = out.find('\0', start)) != std::string::npos; start = end + 1) {
    words.push_back(out.substr(start, end - start));
  }
  return words;
}

TEST(CommandLines, PastedIntoShTheyRunTheProgramWithExactlyTheirWordsAndNothingElse) {
  for (const WordCase& c : word_cases) {
    if (!c.posix) {
      continue;
    }
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string pasted = send(c.word, "/srv/" + c.word + "/Z1.si", true,
                                    fs::path("/etc/" + c.word + "/nightly.env"))
                                   .command.value();
    EXPECT_EQ(words_sh_passes(dir, pasted),
              (std::vector<std::string>{"send", c.word, "/srv/" + c.word + "/Z1.si",
                                        "--with-pdf", "--settings",
                                        "/etc/" + c.word + "/nightly.env"}));
    // Nothing inside a word ran: the working folder is as it was.
    EXPECT_TRUE(fs::is_empty(dir / "work"));
  }
}

// The same words in cmd.exe's form, pasted into cmd.exe under Wine (with the Windows programs'
// tests), where kalvero-deliver is a program that writes the words its C runtime read.
TEST(CommandLines, PastedIntoCmdTheyRunTheProgramWithExactlyTheirWordsAndNothingElse) {
  if (!testing::windows_programs()) {
    GTEST_SKIP() << "cmd.exe runs under Wine with the Windows programs' tests";
  }
  for (const WordCase& c : word_cases) {
    if (!c.cmd) {
      continue;
    }
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::vector<std::string> words = {"send", c.word, "C:\\kassa\\" + c.word + "\\Z1.si",
                                            "--with-pdf", "--settings", c.word + "\\nightly.env"};
    testing::ProcessOptions options;
    options.cwd = dir / "work";
    fs::create_directories(options.cwd);
    const auto ran = testing::paste_into_cmd(line("kalvero-deliver", words, {}, Shell::cmd).command.value(),
                                             "kalvero-test-print-args", dir / "bin", options);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.err, "");
    EXPECT_EQ(testing::printed_words(ran.out), words);
    EXPECT_TRUE(fs::is_empty(dir / "work"));
  }
}

#endif

}  // namespace
}  // namespace kalvero::command_line
