// The command-line layer that both programs share: reading a command's positions and options
// against its syntax, the help, version and unknown words, and the command lines that messages
// name.
#include "program.h"

#include "testing.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace kalvero::program {
namespace {

using Takes = Option::Takes;
using Counts = Option::Counts;

// The kinds of syntax the programs' tables hold.
const Syntax send{"send", 2, "HJÄLP", {{"--with-pdf", Takes::nothing, Counts::anywhere}}};
const Syntax settle{"settle", 2, "HJÄLP", {{"--found", Takes::value}, {"--not-found"}, {"--with-pdf"}}};
const Syntax connect{"connect", 1, "FÖR FÅ",
                     {{"--scope", Takes::value, Counts::anywhere}, {"--paste"}}};
const Syntax list{"list", 0, "", {}};

// The options given, in the syntax's order: the name, "=value" for its first value, and "!"
// when an appearance had no word after it to be its value.
std::string given(const Syntax& syntax, const Options& options) {
  std::string out;
  for (const Option& option : syntax.options) {
    if (!options.has(option.name)) {
      continue;
    }
    out += out.empty() ? "" : " ";
    out += option.name;
    if (const auto value = options.value(option.name)) {
      out += "=" + *value;
    }
    if (options.lacks_value(option.name)) {
      out += "!";
    }
  }
  return out;
}

TEST(ReadArguments, PositionsStayPositionsAndOptionsCountWhereTheirSyntaxSays) {
  struct Case {
    const Syntax* syntax;
    std::vector<std::string> args;
    std::vector<std::string> positions;
    std::string options;  // as given() writes them
    std::string error;    // empty: read
  };
  const auto refused = [](std::string_view argument) {
    return "okänt argument \"" + std::string(argument) + "\" - se: prog help";
  };
  const Case cases[] = {
      {&send, {"send", "Acme", "z3.si"}, {"Acme", "z3.si"}, "", ""},
      // A flag that counts anywhere is seen in a position too, which still holds it as text.
      {&send, {"send", "--with-pdf", "Acme", "z3.si"}, {"--with-pdf", "Acme"}, "--with-pdf", ""},
      {&send, {"send", "Acme", "z3.si", "extra", "--with-pdf"}, {"Acme", "z3.si"}, "--with-pdf", ""},
      {&send, {"send", "--Acme", "--z3.si"}, {"--Acme", "--z3.si"}, "", ""},
      {&send, {"send", "Acme", "z3.si", "--with-pfd"}, {}, "", refused("--with-pfd")},
      {&send, {"send", "Acme"}, {}, "", "HJÄLP"},
      // Options after the positions: each appearance of a value option takes the next word,
      // whatever it holds; the first value counts.
      {&settle, {"settle", "A", "z.si", "--found", "A7"}, {"A", "z.si"}, "--found=A7", ""},
      {&settle, {"settle", "A", "z.si", "--found", "--not-found"}, {"A", "z.si"},
       "--found=--not-found", ""},
      {&settle, {"settle", "A", "z.si", "--found", "A1", "--found", "--bogus"}, {"A", "z.si"},
       "--found=A1", ""},
      {&settle, {"settle", "A", "z.si", "--not-found", "--with-pdf", "x"}, {"A", "z.si"},
       "--not-found --with-pdf", ""},
      // Nothing after the value option: given, without a value.
      {&settle, {"settle", "A", "z.si", "--found"}, {"A", "z.si"}, "--found!", ""},
      {&settle, {"settle", "A", "z.si", "--found", "A1", "--found"}, {"A", "z.si"}, "--found=A1!", ""},
      // Options in a position are not options of a command whose options come after them.
      {&settle, {"settle", "--found", "A7", "x"}, {"--found", "A7"}, "", ""},
      {&settle, {"settle", "A", "z.si", "--found", "A1", "--fonud"}, {}, "", refused("--fonud")},
      {&settle, {"settle", "A", "z.si", "--with-pdf=ja"}, {}, "", refused("--with-pdf=ja")},
      // An option that counts anywhere takes the word after its first appearance, from the
      // command word on; a later appearance takes nothing.
      {&connect, {"connect", "--scope", "--paste=ja"}, {"--scope"}, "--scope=--paste=ja", ""},
      {&connect, {"connect", "Demo AB", "--scope", "--x"}, {"Demo AB"}, "--scope=--x", ""},
      {&connect, {"connect", "Demo AB", "--paste", "--scope", "bk", "x", "--paste"}, {"Demo AB"},
       "--scope=bk --paste", ""},
      {&connect, {"connect", "Demo AB", "--scope", "--paste"}, {"Demo AB"}, "--scope=--paste", ""},
      {&connect, {"connect", "Demo AB", "--scope", "a", "--scope", "--x"}, {}, "", refused("--x")},
      {&connect, {"connect", "Demo AB", "--x", "--scope"}, {}, "", refused("--x")},
      {&connect, {"connect", "Demo AB", "--scope"}, {"Demo AB"}, "--scope!", ""},
      {&connect, {"connect", "--paste", "--scope", "x"}, {"--paste"}, "--scope=x", ""},
      {&connect, {"connect"}, {}, "", "FÖR FÅ"},
      {&list, {"list"}, {}, "", ""},
      {&list, {"list", "extra"}, {}, "", ""},
      {&list, {"list", "--"}, {}, "", refused("--")},
      {&list, {"list", "x", "--all\x1b"}, {}, "", "okänt argument \"--all\\u{1b}\" - se: prog help"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto read = read_arguments("prog", *c.syntax, c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
      continue;
    }
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->positions, c.positions);
    EXPECT_EQ(given(*c.syntax, read->options), c.options);
  }
}

TEST(Read, HelpAndVersionWordsAreAnsweredAndUnknownWordsRefused) {
  const Table<int> table{"prog", "Hjälp för prog", "prog 1.2.3\n", {{send, 1}, {list, 2}}};
  struct Case {
    std::vector<std::string> args;
    std::string out;    // printed
    int command;        // the entry's run; 0: none
    std::string error;  // empty: no error
  };
  const Case cases[] = {
      {{}, "Hjälp för prog\n", 0, ""},
      {{"help", "send", "--junk"}, "Hjälp för prog\n", 0, ""},
      {{"--help"}, "Hjälp för prog\n", 0, ""},
      {{"-h"}, "Hjälp för prog\n", 0, ""},
      {{"version"}, "prog 1.2.3\n", 0, ""},
      {{"--version", "--x"}, "prog 1.2.3\n", 0, ""},
      {{"list"}, "", 2, ""},
      {{"send", "a", "b", "--with-pdf"}, "", 1, ""},
      {{"HELP"}, "", 0, "okänt kommando \"HELP\" - se: prog help"},
      {{"Send", "a", "b"}, "", 0, "okänt kommando \"Send\" - se: prog help"},
      {{"\x1b]0;x\x07"}, "", 0, "okänt kommando \"\\u{1b}]0;x\\u{7}\" - se: prog help"},
      // The command word is found before its arguments are read.
      {{"send"}, "", 0, "HJÄLP"},
      {{"list", "--all"}, "", 0, "okänt argument \"--all\" - se: prog help"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream out;
    const auto request = read(table, c.args, out);
    EXPECT_EQ(out.str(), c.out);
    if (!c.error.empty()) {
      ASSERT_FALSE(request);
      EXPECT_EQ(request.error(), c.error);
      continue;
    }
    ASSERT_TRUE(request) << request.error();
    ASSERT_EQ(request->has_value(), c.command != 0);
    if (c.command != 0) {
      EXPECT_EQ((*request)->first->run, c.command);
    }
  }
}

}  // namespace
}  // namespace kalvero::program
