// Bash completion of both programs (packaging/kalvero.bash-completion): sourced in a
// non-interactive bash, asked through the function each program is registered with, with
// company names read from the built kalvero-setup's `list`.
#include "sandbox.h"
#include "testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kalvero {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::TempDir;

const fs::path completion = testing::source_dir() / "packaging/kalvero.bash-completion";
const fs::path bin_dir = fs::path(KALVERO_SETUP_BIN).parent_path();

// Sources the completion, sets COMP_WORDS to `words` (as typed, quotes included) with the cursor
// at the end of the last one, and calls the function registered for the first word's program.
// Standard output: COMPREPLY, one entry a line.
constexpr const char* ask =
    "source \"$1\"; shift\n"
    "registered=$(complete -p \"${1##*/}\") || exit 3\n"
    "function=${registered#*-F }; function=${function%% *}\n"
    "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1))\n"
    "COMP_LINE=\"$*\"; COMP_POINT=${#COMP_LINE}\n"
    "\"$function\" \"${1##*/}\" \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
    "status=$?\n"
    "for reply in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$reply\"; done\n"
    "exit $status\n";

struct Completion {
  std::vector<std::string> replies;  // sorted: the order is readline's business
  ProcessResult process;
};

class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::map<std::string, testing::IssuedTokens> store;
    for (const char* name : {"Kafé Åkerö AB", "Kafé Bar", "Bageriet", "$(touch pwned)",
                             "O'Brien \"Q\""}) {
      testing::IssuedTokens tokens;
      tokens.access_token = "a";
      tokens.refresh_token = "r";
      tokens.scope = "bookkeeping";
      store[name] = tokens;
    }
    testing::write_token_store(dir / "secrets/tokens.json", store);
    fs::create_directories(dir / "kassa/sub");
    for (const char* file : {"a.si", "B.SI", "c.pdf", "d e.si", "notes.txt"}) {
      testing::write_file(dir / "kassa" / file, "");
    }
  }

  Completion complete(std::vector<std::string> words, bool programs_on_path = true) {
    ProcessOptions options;
    options.cwd = dir / "kassa";
    options.env["KALVERO_TOKENS"] = (dir / "secrets/tokens.json").string();
    // The completion needs nothing but bash's builtins and, for company names, kalvero-setup.
    options.env["PATH"] = programs_on_path ? bin_dir.string() : (dir / "empty").string();
    std::vector<std::string> args{"--norc", "--noprofile", "-c", ask, "bash", completion.string()};
    args.insert(args.end(), words.begin(), words.end());
    Completion out{{}, testing::run_process("/bin/bash", args, options)};
    std::size_t start = 0;
    const std::string& text = out.process.out;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
      out.replies.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    std::sort(out.replies.begin(), out.replies.end());
    return out;
  }

  TempDir dir;
};

using Replies = std::vector<std::string>;

const Replies all_companies_escaped{"Bageriet", "Kafé\\ Åkerö\\ AB", "Kafé\\ Bar",
                                    "O\\'Brien\\ \\\"Q\\\"", "\\$\\(touch\\ pwned\\)"};

TEST_F(CompletionTest, Words) {
  struct Case {
    std::vector<std::string> words;
    Replies replies;
  };
  const Case cases[] = {
      // Command words and the options before them.
      {{"kalvero-deliver", ""},
       {"attach", "backup", "check", "help", "import-ndjson", "list", "send", "send-all", "settle",
        "status", "trace", "version"}},
      {{"kalvero-deliver", "se"}, {"send", "send-all", "settle"}},
      {{"kalvero-deliver", "--"}, {"--help", "--version"}},
      {{"kalvero-setup", ""}, {"connect", "help", "list", "refresh", "remove", "version"}},
      {{"kalvero-setup", "re"}, {"refresh", "remove"}},
      {{"kalvero-setup", "-"}, {"--help", "--version"}},

      // Company names from the token store, quoted the way the word was begun.
      {{"kalvero-deliver", "send", ""}, all_companies_escaped},
      {{"kalvero-deliver", "check", "Kaf"}, {"Kafé\\ Bar", "Kafé\\ Åkerö\\ AB"}},
      {{"kalvero-deliver", "settle", "Kafé\\ Å"}, {"Kafé\\ Åkerö\\ AB"}},
      {{"kalvero-deliver", "trace", "\"Kafé"}, {"Kafé Bar", "Kafé Åkerö AB"}},
      {{"kalvero-deliver", "attach", "Kafé\\ B"}, {"Kafé\\ Bar"}},
      {{"kalvero-deliver", "send", "'Kafé Å"}, {"Kafé Åkerö AB"}},
      {{"kalvero-deliver", "send", "\"O"}, {"O'Brien \\\"Q\\\""}},
      {{"kalvero-deliver", "send", "'O"}, {"O'\\''Brien \"Q\""}},
      {{"kalvero-deliver", "send", "$"}, {"\\$\\(touch\\ pwned\\)"}},
      {{"kalvero-deliver", "send", "x"}, {}},
      {{"kalvero-setup", "refresh", "B"}, {"Bageriet"}},
      {{"kalvero-setup", "remove", ""}, all_companies_escaped},
      {{"kalvero-setup", "connect", "K"}, {"Kafé\\ Bar", "Kafé\\ Åkerö\\ AB"}},

      // The file: folders and .si files in any letter case for the voucher commands, any file
      // for import and backup.
      {{"kalvero-deliver", "send", "Bageriet", ""}, {"B.SI", "a.si", "d e.si", "sub"}},
      {{"kalvero-deliver", "check", "Bageriet", "d"}, {"d e.si"}},
      {{"kalvero-deliver", "settle", "Bageriet", "B"}, {"B.SI"}},
      {{"kalvero-deliver", "attach", "Bageriet", ""}, {"B.SI", "a.si", "d e.si", "sub"}},
      {{"kalvero-deliver", "import-ndjson", "n"}, {"notes.txt"}},
      {{"kalvero-deliver", "backup", ""}, {"B.SI", "a.si", "c.pdf", "d e.si", "notes.txt", "sub"}},
      {{"kalvero-deliver", "send-all", "n"}, {"notes.txt"}},
      {{"kalvero-deliver", "trace", "Bageriet", ""}, {}},

      // Options after the company and the file.
      {{"kalvero-deliver", "send", "Bageriet", "a.si", ""}, {"--settings", "--with-pdf"}},
      {{"kalvero-deliver", "send", "Bageriet", "a.si", "--w"}, {"--with-pdf"}},
      {{"kalvero-deliver", "settle", "Bageriet", "a.si", ""},
       {"--found", "--not-found", "--settings", "--with-pdf"}},
      {{"kalvero-deliver", "settle", "Bageriet", "a.si", "--n"}, {"--not-found"}},
      {{"kalvero-deliver", "settle", "Bageriet", "a.si", "--found", ""}, {}},
      {{"kalvero-deliver", "settle", "Bageriet", "a.si", "--found", "Z7", ""},
       {"--found", "--not-found", "--settings", "--with-pdf"}},
      {{"kalvero-deliver", "check", "Bageriet", "a.si", ""}, {"--settings"}},
      {{"kalvero-deliver", "attach", "Bageriet", "a.si", ""},
       {"--attached", "--not-attached", "--settings"}},
      {{"kalvero-deliver", "attach", "Bageriet", "a.si", "--not-"}, {"--not-attached"}},
      // After the answer's option, the PDF file: folders and .pdf files.
      {{"kalvero-deliver", "attach", "Bageriet", "a.si", "--not-attached", ""}, {"c.pdf", "sub"}},
      {{"kalvero-deliver", "attach", "Bageriet", "a.si", "--attached", "c"}, {"c.pdf"}},
      {{"kalvero-deliver", "attach", "Bageriet", "a.si", "--attached", "c.pdf", ""},
       {"--attached", "--not-attached", "--settings"}},
      {{"kalvero-deliver", "trace", "Bageriet", "Z7", ""}, {"--settings"}},
      {{"kalvero-deliver", "list", ""}, {"--settings"}},
      {{"kalvero-deliver", "status", ""}, {"--json", "--settings"}},
      {{"kalvero-deliver", "status", "--json", "--s"}, {"--settings"}},
      {{"kalvero-deliver", "send-all", "notes.txt", ""}, {}},
      // After --settings, the settings file.
      {{"kalvero-deliver", "status", "--settings", "n"}, {"notes.txt"}},
      {{"kalvero-deliver", "send", "Bageriet", "a.si", "--settings", "n"}, {"notes.txt"}},
      {{"kalvero-deliver", "settle", "Bageriet", "a.si", "--settings", "n"}, {"notes.txt"}},
      {{"kalvero-setup", "refresh", "Bageriet", "--settings", "n"}, {"notes.txt"}},
      {{"kalvero-setup", "list", ""}, {"--settings"}},
      {{"kalvero-setup", "connect", "Bageriet", ""}, {"--paste", "--scope", "--settings"}},
      {{"kalvero-setup", "connect", "Bageriet", "--scope", ""},
       {"bookkeeping", "bookkeeping\\ inbox\\ connectfile"}},
      {{"kalvero-setup", "connect", "Bageriet", "--scope", "\"bookkeeping i"},
       {"bookkeeping inbox connectfile"}},
      {{"kalvero-setup", "connect", "Bageriet", "--scope", "bookkeeping", "--p"}, {"--paste"}},
      {{"kalvero-setup", "refresh", "Bageriet", ""}, {"--settings"}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& word : c.words) line += "[" + word + "]";
    SCOPED_TRACE(line);
    const auto got = complete(c.words);
    Replies expected = c.replies;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got.replies, expected);
    EXPECT_EQ(got.process.err, "");
    EXPECT_EQ(got.process.status, 0);
  }
  // A company name is never run as a command.
  EXPECT_FALSE(fs::exists(dir / "kassa/pwned"));
}

TEST_F(CompletionTest, CompaniesComeFromTheSetupProgramBesideTheOneTyped) {
  // Not on PATH: found next to the program as it was typed.
  const auto beside = complete({(bin_dir / "kalvero-deliver").string(), "send", "B"}, false);
  EXPECT_EQ(beside.replies, Replies{"Bageriet"});
  EXPECT_EQ(beside.process.status, 0);
  EXPECT_EQ(beside.process.err, "");

  // No setup program anywhere: nothing to offer, and no noise.
  const auto none = complete({"kalvero-deliver", "send", ""}, false);
  EXPECT_EQ(none.replies, Replies{});
  EXPECT_EQ(none.process.err, "");
  EXPECT_EQ(none.process.status, 0);

  // No token store yet.
  fs::remove(dir / "secrets/tokens.json");
  const auto empty = complete({"kalvero-setup", "refresh", ""});
  EXPECT_EQ(empty.replies, Replies{});
  EXPECT_EQ(empty.process.err, "");
  EXPECT_EQ(empty.process.status, 0);
}

}  // namespace
}  // namespace kalvero
