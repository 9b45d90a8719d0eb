/*
 * Checks the SIE voucher reader from the bottom up: code page 437 decoding, field splitting and
 * amount parsing first, then whole files through sie::parse, then the voucher's derived values,
 * the date rules and files on disk. Most tests loop over a table of cases and put the current case
 * in a SCOPED_TRACE, so a failure names its row. A successful parse is compared field by field
 * through expect_voucher, a failed one by the exact Swedish message. Amounts are integers in öre
 * throughout. The tests share no mutable state, so their order does not matter.
 */
#include "sie.h"

#include "files.h"
#include "testing.h"
#include "text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kalvero {
namespace {

using namespace std::string_literals;
using sie::Voucher;
using sie::VoucherRow;

// The trailing underscores are needed: INT64_MAX and INT64_MIN are macros from <cstdint>, and a
// constant with the bare name would be expanded before the compiler saw it.
constexpr auto INT64_MAX_ = std::numeric_limits<std::int64_t>::max();
constexpr auto INT64_MIN_ = std::numeric_limits<std::int64_t>::min();

// Compares the head fields, then the rows in order. The function must return void because
// ASSERT_EQ leaves by a plain return. That return ends this helper only, so the calling test
// carries on with its next statement after a row count mismatch.
void expect_voucher(const Voucher& actual, const Voucher& expected) {
  EXPECT_EQ(actual.series, expected.series);
  EXPECT_EQ(actual.number, expected.number);
  EXPECT_EQ(actual.date, expected.date);
  EXPECT_EQ(actual.text, expected.text);
  // Fatal, unlike the checks around it, because the loop indexes both vectors by the expected size
  // and would read past the end of a shorter actual one.
  ASSERT_EQ(actual.rows.size(), expected.rows.size());
  for (std::size_t i = 0; i < expected.rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(actual.rows[i].account, expected.rows[i].account);
    EXPECT_EQ(actual.rows[i].amount_minor, expected.rows[i].amount_minor);
  }
}

// The code points of valid UTF-8 text.
std::vector<char32_t> code_points(std::string_view utf8) {
  std::vector<char32_t> out;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    // The decoder is given the start of a sequence and reports its length in bytes. Advancing by
    // that length keeps pos on a character boundary, so å (two bytes) moves it by 2 and gives one
    // entry.
    const auto d = text::decode_utf8(utf8, pos);
    if (!d) {
      // ADD_FAILURE is used since an ASSERT macro does not compile in a function that returns a
      // value. The caller gets the characters decoded so far, with the test already marked as
      // failed.
      ADD_FAILURE() << "invalid UTF-8 at byte " << pos;
      return out;
    }
    out.push_back(d->code_point);
    pos += d->length;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// PC8 decoding

TEST(FromPc8, DecodesEachByteThroughCodePage437) {
  struct Case {
    // Unsigned, so that values from 0x80 up fit in the braces without narrowing and show as
    // positive numbers in the trace.
    unsigned char byte;
    char32_t expected;
  };
  // Bytes below 0x80 keep their value, control characters included. The rows above that sample
  // letters, signs and box drawing, and pin look-alikes: 0xE1 is the German ß and not a beta, and
  // 0xE6 is the micro sign U+00B5 and not the Greek letter mu.
  const Case cases[] = {
      {0x00, 0x0000}, {0x09, 0x0009}, {0x0A, 0x000A}, {0x0D, 0x000D}, {0x1B, 0x001B},
      {0x20, 0x0020}, {0x41, U'A'},   {0x7E, U'~'},   {0x7F, 0x007F},
      {0x80, 0x00C7},  // Ç
      {0x81, 0x00FC},  // ü
      {0x82, 0x00E9},  // é
      {0x84, 0x00E4},  // ä
      {0x86, 0x00E5},  // å
      {0x8E, 0x00C4},  // Ä
      {0x8F, 0x00C5},  // Å
      {0x90, 0x00C9},  // É
      {0x94, 0x00F6},  // ö
      {0x99, 0x00D6},  // Ö
      {0x9A, 0x00DC},  // Ü
      {0x9B, 0x00A2},  // ¢
      {0x9E, 0x20A7},  // peseta sign
      {0x9F, 0x0192},  // ƒ
      {0xA9, 0x2310},  // reversed not sign
      {0xAA, 0x00AC},  // ¬
      {0xB0, 0x2591},  // light shade
      {0xB3, 0x2502},  // box drawing vertical
      {0xC4, 0x2500},  // box drawing horizontal
      {0xC5, 0x253C},  // box drawing cross
      {0xDB, 0x2588},  // full block
      {0xDF, 0x2580},  // upper half block
      {0xE0, 0x03B1},  // α
      {0xE1, 0x00DF},  // ß
      {0xE6, 0x00B5},  // µ
      {0xEA, 0x03A9},  // Ω
      {0xEC, 0x221E},  // ∞
      {0xEE, 0x03B5},  // ε
      {0xF0, 0x2261},  // ≡
      {0xF9, 0x2219},  // bullet operator
      {0xFA, 0x00B7},  // middle dot
      {0xFC, 0x207F},  // superscript n
      {0xFD, 0x00B2},  // ²
      {0xFE, 0x25A0},  // black square
      {0xFF, 0x00A0},  // no-break space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.byte));
    // The count-and-character constructor is needed for byte 0x00, which a C string would treat as
    // its end, leaving nothing to decode.
    const auto decoded = sie::from_pc8(std::string(1, static_cast<char>(c.byte)));
    // Comparing with a vector of one element checks the count as well as the value: a byte that
    // decoded to nothing, or to two characters, would fail too.
    EXPECT_EQ(code_points(decoded), std::vector<char32_t>{c.expected});
  }
}

// Decodes all 256 byte values in a single string. Once the result is known to hold 256 characters,
// the character at index b belongs to byte b, which lets the loop check each half by position.
TEST(FromPc8, EveryByteGivesOneCharacterAndTheHighHalfIsOneToOne) {
  std::string all;
  // The counter is an int because an unsigned char wraps from 255 to 0 and would never end the
  // loop.
  for (int b = 0; b < 256; ++b) {
    all.push_back(static_cast<char>(b));
  }
  const std::string decoded = sie::from_pc8(all);
  ASSERT_TRUE(text::is_valid_utf8(decoded));
  EXPECT_EQ(text::code_point_count(decoded), 256u);
  const auto points = code_points(decoded);
  // Must stay fatal and ahead of the loop, which indexes points up to 255.
  ASSERT_EQ(points.size(), 256u);
  std::set<char32_t> high;
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    if (b < 0x80) {
      EXPECT_EQ(points[b], static_cast<char32_t>(b));
    } else {
      EXPECT_GE(points[b], 0xA0u);  // never ASCII, never a C1 control
      high.insert(points[b]);
    }
  }
  // The set drops duplicates, so 128 entries mean that no two bytes of the high half share a
  // character. A table with one value entered twice would give 127.
  EXPECT_EQ(high.size(), 128u);
}

TEST(FromPc8, DecodesMixedTextInOrder) {
  EXPECT_EQ(sie::from_pc8("Kaf\x82 \x8F" "ker\x94 AB"), "Kafé Åkerö AB");
  EXPECT_EQ(sie::from_pc8("\x8E\x99\x86\x84\x94"), "ÄÖåäö");
  EXPECT_EQ(sie::from_pc8(""), "");
  // Both strings carry an explicit length of 3, since a plain literal would be cut at the NUL. The
  // case shows that a NUL passes through decoding and does not end the text.
  EXPECT_EQ(sie::from_pc8(std::string("a\0b", 3)), std::string("a\0b", 3));
}

// ---------------------------------------------------------------------------------------------
// Field splitting

TEST(SplitSieFields, FollowsTheQuoteBraceAndWhiteSpaceRules) {
  struct Case {
    std::string input;
    std::vector<std::string> expected;
  };
  // An empty group still makes a field, so in "1910 {} 100.00" the amount keeps its place after
  // the object list. In "{a{b}c}" the second opening brace is dropped and the first closing one
  // ends "ab"; "c" then starts a new field that the last brace ends. Literals are split after some
  // hex escapes because the escape would otherwise swallow a following hex digit, as in \xA0
  // before b.
  const Case cases[] = {
      {"a b", {"a", "b"}},
      {"\"a b\"", {"a b"}},
      {"{}", {""}},
      {"a}", {"a"}},
      {"}", {""}},
      {"\"open text to the end", {"open text to the end"}},
      {"", {}},
      {" \t \r\n", {}},
      // Runs of white space separate once; leading and trailing white space makes no field.
      {"  1910   {}\t100.00  ", {"1910", "", "100.00"}},
      // Two quotes in a row make an empty field.
      {"Z \"\" 20250101", {"Z", "", "20250101"}},
      // A quote in the middle of a token only switches quoting.
      {"a\"b c\"d", {"ab cd"}},
      {"\"a\"\"b\"", {"ab"}},
      // Brace groups keep their inner text, spaces and quotes included.
      {"1910 {1 \"200\" 6 \"Obj 300\"} -12.50", {"1910", "1 \"200\" 6 \"Obj 300\"", "-12.50"}},
      {"{1 2", {"1 2"}},
      // Braces do not nest: the first closing brace ends the field.
      {"{a{b}c}", {"ab", "c"}},
      // A closing brace ends a field even without an opening one, and also an empty one.
      {"a}b", {"a", "b"}},
      {"} }", {"", ""}},
      // Braces and white space are ordinary inside quotes.
      {"\"{x} y\" z", {"{x} y", "z"}},
      // No escape character.
      {"\"C:\\dir\\\" x", {"C:\\dir\\", "x"}},
      // Other Unicode white space separates fields.
      {"a\xC2\xA0" "b\xE3\x80\x80" "c\xE2\x80\xA8" "d", {"a", "b", "c", "d"}},
      {"\"a\xC2\xA0" "b\"", {"a\xC2\xA0" "b"}},
      // Zero-width space is not white space.
      {"a\xE2\x80\x8B" "b", {"a\xE2\x80\x8B" "b"}},
      {"Kafé \"Åkerö AB\"", {"Kafé", "Åkerö AB"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(sie::split_sie_fields(c.input), c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Amount rule

TEST(ParseAmount, ValidAmountsInOre) {
  // The expected value is the amount in öre, so "007.05" is 7 * 100 + 5 = 705.
  struct Case {
    std::string input;
    std::int64_t expected;
  };
  // Decimals come as none or exactly two, and a bare final point counts as none. White space
  // around the number is trimmed, Unicode kinds included. The largest amount,
  // 92233720368547758.07, lands exactly on the 64-bit maximum; without decimals the same number
  // ends in 5800, which is 7 below it.
  const Case cases[] = {
      {"1234.50", 123450},
      {"-100.00", -10000},
      {"+7", 700},
      {"12.", 1200},
      {"1234.", 123400},
      {"0.00", 0},
      {"-0.00", 0},
      {"0", 0},
      {"007.05", 705},
      {" \t12.50\r\n", 1250},
      {"\xC2\xA0-3.01\xE3\x80\x80", -301},
      {"92233720368547758.07", INT64_MAX_},
      {"-92233720368547758.07", -INT64_MAX_},
      {"92233720368547758", 9223372036854775800},
      {"00000000000000000000000000001.00", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // Comparing optionals makes a refused amount an ordinary mismatch; dereferencing an empty
    // result here would be undefined behaviour.
    EXPECT_EQ(sie::parse_amount(c.input), std::optional<std::int64_t>(c.expected));
  }
}

// Each input must give nullopt and no partial value. One or three decimals, a missing integer
// part, a comma, a doubled sign, inner spaces and digits outside ASCII are all refused. At the
// upper limit, 92233720368547758.08 is one öre too much, and 9223372036854775807 fits in 64 bits
// by itself but not after multiplication by 100.
TEST(ParseAmount, InvalidAmounts) {
  const std::string cases[] = {
      "0.5", "12,50", ".50", "1.500", "-", "+", "", "   ", "1234.5", "+-5", "--5", "-+5",
      "1e3", "1 000", "1.2.3", "1.-5", "12.5a", "a12", "12.a5", "0x10",
      "\xD9\xA1\xD9\xA2",  // Arabic-Indic digits
      // Out of the 64-bit range: the integer part, the value, and the positive value before
      // the sign is applied (so INT64_MIN itself is not reachable).
      "92233720368547758.08", "-92233720368547758.08", "92233720368547759",
      "9223372036854775807", "9223372036854775808", "-9223372036854775808",
      "99999999999999999999999999999999",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(sie::parse_amount(c), std::nullopt);
  }
}

// ---------------------------------------------------------------------------------------------
// Parsing whole files

TEST(Parse, ReadsTheVoucherAndItsRows) {
  struct Case {
    // Names the case in the trace, because the inputs span several lines and some hold control
    // characters.
    const char* name;
    std::string input;
    Voucher expected;
  };
  // Rows are collected in file order, whether they stand before the head, inside the braces or
  // after them. After the label, fields are taken by position: account, object list, amount. In
  // "#TRANS 1910 100.00 20250101" the date therefore sits in the amount's place and becomes
  // 20250101 * 100 = 2025010100. The voucher number stays text, which keeps the zeros of "007".
  // The input with NUL bytes needs the s suffix, as a conversion from a C string would stop at its
  // first byte.
  const Case cases[] = {
      {"indented rows, CRLF, quoted text keeps inner spaces, PC8 letters",
       "#FLAGGA 0\r\n#FORMAT PC8\r\n#KONTO 3001 \"F\x94rs\x84ljning\"\r\n"
       "#VER Z 3 20250314 \"Kassa  1 \x8F" "ker\x94\" 20250315 \"sign\"\r\n{\r\n"
       "\t#TRANS 1910 {} 100.00\r\n"
       "   #TRANS 3001 {1 \"Kaf\x82\"} -100.00 20250314 \"F\x94rs\x84ljning\" 1 sign\r\n}\r\n",
       {"Z", "3", "20250314", "Kassa  1 Åkerö", {{1910, 10000}, {3001, -10000}}}},
      {"head without text; last line without line feed",
       "#VER Z 3 20250314\n{\n#TRANS 1910 {} 5\n}\n#TRANS 3001 {} -5",
       {"Z", "3", "20250314", "", {{1910, 500}, {3001, -500}}}},
      {"rows before the head and after the braces belong to the voucher",
       "#TRANS 1 {} 1.00\n#VER A 007 20250101 \"x\"\n{\n#TRANS 2 {} 2.00\n}\n#TRANS 3 {} -3.00\n",
       {"A", "007", "20250101", "x", {{1, 100}, {2, 200}, {3, -300}}}},
      {"no space after the labels",
       "#VERX 7 20250101\n#TRANS1910 {} 1.00\n",
       {"X", "7", "20250101", "", {{1910, 100}}}},
      {"other labels and lower-case labels are ignored",
       "#ver Q 1 20250101\n#VER Z 1 20250101\n#BTRANS 1910 {} 9.00\n#RTRANS 1910 {} 9.00\n"
       "#trans 1910 {} 9.00\n #TRANS 1910 {} 1.00\ntext #TRANS 1 {} 1\n",
       {"Z", "1", "20250101", "", {{1910, 100}}}},
      {"no-break space (0xFF) separates fields and is trimmed",
       "\xFF#VER\xFFZ\xFF" "3\xFF" "20250101\xFF\n\xFF#TRANS\xFF" "1910\xFF{}\xFF-5.00\xFF\n",
       {"Z", "3", "20250101", "", {{1910, -500}}}},
      {"account forms: leading zeros, signs, the 64-bit limits",
       "#VER Z 1 20250101\n#TRANS 01910 {} 1\n#TRANS +1910 {} 1\n#TRANS -1910 {} 1\n"
       "#TRANS 9223372036854775807 {} 1\n#TRANS -9223372036854775808 {} 1\n",
       {"Z", "1", "20250101", "",
        {{1910, 100}, {1910, 100}, {-1910, 100}, {INT64_MAX_, 100}, {INT64_MIN_, 100}}}},
      {"without an object list the third field is taken as the amount",
       "#VER Z 1 20250101\n#TRANS 1910 100.00 20250101 \"text\"\n",
       {"Z", "1", "20250101", "", {{1910, 2025010100}}}},
      {"empty series and number, extra head fields ignored",
       "#VER \"\" \"\" 20110225 \"Utbetalning\" 20110301 sign more\n#TRANS 1940 {} -1.00\n",
       {"", "", "20110225", "Utbetalning", {{1940, -100}}}},
      {"unbalanced vouchers parse", "#VER Z 1 20250101\n#TRANS 1910 {} 100.00\n#TRANS 3001 {} -99.50\n",
       {"Z", "1", "20250101", "", {{1910, 10000}, {3001, -9950}}}},
      {"NUL bytes and controls in lines that are skipped",
       "\0\0garbage\x1b[2J\n#VER Z 1 20250101\n{\0}\n#TRANS 1910 {} 1.00\n\0"s,
       {"Z", "1", "20250101", "", {{1910, 100}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK_AND_ASSIGN(const auto voucher, sie::parse(c.input));
    expect_voucher(voucher, c.expected);
  }
}

TEST(Parse, FailsWithTheMessageForTheFirstProblem) {
  struct Case {
    const char* name;
    std::string input;
    // The full text is compared, so a change of wording in the parser has to be repeated here.
    std::string message;
  };
  const Case cases[] = {
      {"empty file", "", "filen innehåller inget #VER - är det en SIE-fil?"},
      {"rows but no head", "#TRANS 1910 {} 1.00\n#TRANS 3001 {} -1.00\n",
       "filen innehåller inget #VER - är det en SIE-fil?"},
      {"lower-case head is no head", "#ver Z 1 20250101\n#TRANS 1910 {} 1.00\n",
       "filen innehåller inget #VER - är det en SIE-fil?"},
      {"head without rows", "#VER Z 1 20250101 \"x\"\n{\n}\n", "verifikatet har inga #TRANS-rader"},
      // A report caught while the register writes it: its first rows may balance by chance.
      {"block opened and never closed, rows balancing",
       "#VER Z 1 20250101 \"x\"\r\n{\r\n#TRANS 1910 {} 1.00\r\n#TRANS 3001 {} -1.00\r\n",
       "filen verkar inte vara färdigskriven"},
      {"block opened on the head's line and never closed",
       "#VER Z 1 20250101 \"x\" {\n#TRANS 1910 {} 1.00\n#TRANS 3001 {} -1.00\n",
       "filen verkar inte vara färdigskriven"},
      {"block opened, file cut inside a row", "#VER Z 1 20250101\n{\n#TRANS 1910 {} 1.00\n#TRA",
       "filen verkar inte vara färdigskriven"},
      {"carriage returns alone make one line: the rows become head fields",
       "#VER Z 1 20250101\r{\r#TRANS 1910 {} 1.00\r#TRANS 3001 {} -1.00\r}\r",
       "verifikatet har inga #TRANS-rader"},
      {"second head, even when short of fields",
       "#VER Z 1 20250101\n{\n#TRANS 1910 {} 1.00\n}\n#VER Z\n",
       "filen innehåller flera verifikat - det stöds inte"},
      {"second head before a bad row", "#VER Z 1 20250101\n#VER Z 2 20250101\n#TRANS x {} 1\n",
       "filen innehåller flera verifikat - det stöds inte"},
      {"head short of fields: the whole trimmed line", "  #VER  Z 1  \r\n#TRANS 1910 {} 1\n",
       "#VER saknar fält: #VER  Z 1"},
      {"head with only the label", "#VER\n", "#VER saknar fält: #VER"},
      {"row short of fields", "#VER Z 1 20250101\n  #TRANS 1910 100.00 \n",
       "#TRANS saknar fält: #TRANS 1910 100.00"},
      {"row with an empty object list only", "#VER Z 1 20250101\n#TRANS {} {}\n",
       "#TRANS saknar fält: #TRANS {} {}"},
      {"account with a letter", "#VER Z 1 20250101\n#TRANS 19A0 {} 100.00\n",
       "ogiltigt kontonummer \"19A0\" i #TRANS 19A0 {} 100.00"},
      {"account sign alone", "#VER Z 1 20250101\n#TRANS + {} 100.00\n",
       "ogiltigt kontonummer \"+\" i #TRANS + {} 100.00"},
      {"account empty", "#VER Z 1 20250101\n#TRANS \"\" {} 100.00\n",
       "ogiltigt kontonummer \"\" i #TRANS \"\" {} 100.00"},
      {"account with spaces is not trimmed", "#VER Z 1 20250101\n#TRANS \" 1910\" {} 100.00\n",
       "ogiltigt kontonummer \" 1910\" i #TRANS \" 1910\" {} 100.00"},
      {"account above the 64-bit range", "#VER Z 1 20250101\n#TRANS 9223372036854775808 {} 1\n",
       "ogiltigt kontonummer \"9223372036854775808\" i #TRANS 9223372036854775808 {} 1"},
      {"account below the 64-bit range", "#VER Z 1 20250101\n#TRANS -9223372036854775809 {} 1\n",
       "ogiltigt kontonummer \"-9223372036854775809\" i #TRANS -9223372036854775809 {} 1"},
      {"decimal comma", "#VER Z 1 20250101\n#TRANS 1910 {} 12,50\n",
       "ogiltigt belopp \"12,50\" i #TRANS 1910 {} 12,50"},
      {"one decimal", "#VER Z 1 20250101\n#TRANS 1910 {} 1234.5\n",
       "ogiltigt belopp \"1234.5\" i #TRANS 1910 {} 1234.5"},
      {"amount field shown untrimmed", "#VER Z 1 20250101\n#TRANS 1910 {} \" 12,5 \"\n",
       "ogiltigt belopp \" 12,5 \" i #TRANS 1910 {} \" 12,5 \""},
      {"amount out of the 64-bit range", "#VER Z 1 20250101\n#TRANS 1910 {} -92233720368547758.08\n",
       "ogiltigt belopp \"-92233720368547758.08\" i #TRANS 1910 {} -92233720368547758.08"},
      {"amount with PC8 letters", "#VER Z 1 20250101\n#TRANS 1910 {} 12\x94\n",
       "ogiltigt belopp \"12ö\" i #TRANS 1910 {} 12ö"},
      {"bad row before the head", "#TRANS 1910 {} x\n#VER Z 1 20250101\n#TRANS 1910 {} 1\n",
       "ogiltigt belopp \"x\" i #TRANS 1910 {} x"},
      {"bad row after the braces", "#VER Z 1 20250101\n{\n#TRANS 1910 {} 1\n}\n#TRANS 3001 {} -1,00\n",
       "ogiltigt belopp \"-1,00\" i #TRANS 3001 {} -1,00"},
      {"first problem wins", "#VER Z 1 20250101\n#TRANS 1910 {} 1,5\n#TRANS 19A0 {} 1\n#VER Z 2 1\n",
       "ogiltigt belopp \"1,5\" i #TRANS 1910 {} 1,5"},
      // Control characters of the file are escaped in the echoed line; tab stays.
      {"escape sequence in the account", "#VER Z 1 20250101\n#TRANS 19\x1b[31m10 {} 1.00\n",
       "ogiltigt kontonummer \"19\\u{1b}[31m10\" i #TRANS 19\\u{1b}[31m10 {} 1.00"},
      {"DEL in the amount", "#VER Z 1 20250101\n#TRANS 1910 {} 1.00\x7f\n",
       "ogiltigt belopp \"1.00\\u{7f}\" i #TRANS 1910 {} 1.00\\u{7f}"},
      {"tabs stay in the echoed line", "#VER Z 1 20250101\n#TRANS\t1910\t{}\t12,50\n",
       "ogiltigt belopp \"12,50\" i #TRANS\t1910\t{}\t12,50"},
      {"NUL and bell in a short head", "#VER Z\0\a 1\n"s, "#VER saknar fält: #VER Z\\0\\u{7} 1"},
      {"escape in a short row", "#VER Z 1 20250101\n#TRANS 1910 \x1b]0;title\x07\n",
       "#TRANS saknar fält: #TRANS 1910 \\u{1b}]0;title\\u{7}"},
      {"carriage return inside a line", "#VER Z 1 20250101\n#TRANS 1910\r{}\r12,50\r\r\n",
       "ogiltigt belopp \"12,50\" i #TRANS 1910\\r{}\\r12,50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto voucher = sie::parse(c.input);
    // Fatal, so that error() is read only when the result holds no voucher.
    ASSERT_FALSE(voucher.has_value());
    EXPECT_EQ(voucher.error(), c.message);
  }
}

// Any bytes at all give a voucher or a message, and a message never carries a raw control
// character (other than tab) to the operator's terminal.
TEST(Parse, GarbageNeverCrashesAndMessagesStayPrintable) {
  // A fixed seed makes each run produce the same bytes, so a failing round can be repeated. The
  // state carries on from round to round; changing the number or length of earlier rounds changes
  // the input of later ones.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  const auto next = [&] {
    // The unsigned arithmetic wraps modulo 2^64 as intended. The byte is taken from the top of the
    // state because the low bits of such a generator repeat after short periods.
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<unsigned char>(state >> 56);
  };
  // Random bytes alone would rarely begin with a label, so these prefixes steer rounds into the
  // head and row code. The fourth supplies a complete head first, so the garbage lands in a row's
  // fields.
  const std::string heads[] = {"", "#VER ", "#TRANS ", "#VER Z 1 20250101\n#TRANS ", "\x1b#TRANS 1 {} "};
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::string input = heads[round % 5];
    // Evaluated as 1 + ((round * 37) % 4000), which gives 1 byte in round 0, 3997 in round 108 and
    // 34 in round 109, where the product passes 4000.
    const int length = 1 + round * 37 % 4000;
    for (int i = 0; i < length; ++i) {
      input.push_back(static_cast<char>(next()));
    }
    const auto result = sie::parse(input);
    // Either outcome is acceptable for garbage, so each branch checks what must hold for it: a
    // clean message on failure, at least one row on success.
    if (!result) {
      EXPECT_TRUE(text::is_valid_utf8(result.error()));
      for (const char32_t c : code_points(result.error())) {
        // Refuses the controls below 0x20 apart from tab, and the range from DEL to 0x9F. The
        // second range matters because some terminals act on those characters as they do on escape
        // sequences. The cast prints the offending code point as a number.
        EXPECT_FALSE((c < 0x20 && c != U'\t') || (c >= 0x7F && c <= 0x9F)) << static_cast<int>(c);
      }
    } else {
      EXPECT_FALSE(result->rows.empty());
    }
  }
}

TEST(Parse, HugeLines) {
  // 50 * 2^20 = 52,428,800 bytes. The two parts stand in their own blocks, so the first input is
  // freed before the second is built.
  constexpr std::size_t size = 50u << 20;
  {
    SCOPED_TRACE("a 50 MB line of text inside a voucher is skipped");
    std::string input = "#VER Z 1 20250101\n{\n";
    input.append(size, 'x');
    input += "\n#TRANS 1910 {} 1.00\n}\n";
    const auto voucher = sie::parse(input);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // success. It is cut to 200 bytes because a message may echo a whole line, here up to 50 MB.
    ASSERT_TRUE(voucher.has_value()) << voucher.error().substr(0, 200);
    ASSERT_EQ(voucher->rows.size(), 1u);
    EXPECT_EQ(voucher->rows[0].amount_minor, 100);
  }
  {
    SCOPED_TRACE("a 50 MB amount is invalid and shown whole");
    const std::string digits(size, '9');
    const std::string input = "#VER Z 1 20250101\n#TRANS 1910 {} " + digits;
    const auto voucher = sie::parse(input);
    ASSERT_FALSE(voucher.has_value());
    // The digits occur twice, once as the quoted field and once in the echoed line, so the message
    // passes 100 MB. It must not be shortened.
    EXPECT_EQ(voucher.error(), "ogiltigt belopp \"" + digits + "\" i #TRANS 1910 {} " + digits);
  }
}

// ---------------------------------------------------------------------------------------------
// Voucher methods

TEST(Voucher, LocalIdIsSeriesThenNumber) {
  struct Case {
    std::string series;
    std::string number;
    std::string expected;
  };
  // The parts are joined without a separator and unchanged: "007" keeps its zeros, an empty part
  // adds nothing, and letters outside ASCII pass through.
  const Case cases[] = {{"Z", "12", "Z12"}, {"A", "007", "A007"}, {"", "", ""}, {"", "5", "5"}, {"Å", "x", "Åx"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    Voucher voucher;
    voucher.series = c.series;
    voucher.number = c.number;
    EXPECT_EQ(voucher.local_id(), c.expected);
  }
}

TEST(Voucher, ImbalanceIsTheExactSumClampedToTheRange) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> amounts;
    std::int64_t expected;
  };
  // Two maxima plus 2 make exactly 2^64, and four minima make -2^65; both wrap to 0 in 64 bits and
  // would pass for a balanced voucher. Clamping after each addition is wrong too: for maximum, 1,
  // -2 it gives the maximum minus 2, while the exact sum is the maximum minus 1. Only the final
  // sum may be clamped.
  const Case cases[] = {
      {"no rows", {}, 0},
      {"balanced", {10000, -10000}, 0},
      {"debits exceed credits", {10000, -9950}, 50},
      {"credits exceed debits", {-10000, 9950}, -50},
      {"too large a sum does not wrap to zero", {INT64_MAX_, INT64_MAX_, 2}, INT64_MAX_},
      {"too small a sum does not wrap to zero", {INT64_MIN_, INT64_MIN_, INT64_MIN_, INT64_MIN_}, INT64_MIN_},
      {"too small by one", {INT64_MIN_, -1}, INT64_MIN_},
      // A sum back in range after passing its limit is exact, not saturated on the way.
      {"overflow on the way, exact at the end", {INT64_MAX_, 1, -2}, INT64_MAX_ - 1},
      {"underflow on the way, exact at the end", {INT64_MIN_, -5, 7}, INT64_MIN_ + 2},
      {"limits cancel", {INT64_MAX_, INT64_MAX_, INT64_MIN_, INT64_MIN_}, -2},
      {"exactly the limits", {INT64_MAX_ - 1, 1}, INT64_MAX_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Voucher voucher;
    for (const auto amount : c.amounts) {
      // The account is the same in each row because only the amounts vary between these cases.
      voucher.rows.push_back({1910, amount});
    }
    EXPECT_EQ(voucher.imbalance_minor(), c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// The two date rules

TEST(Dates, TheTwoRulesSideBySide) {
  struct Case {
    std::string date;
    std::string transaction;  // the voucher document's rule
    std::string service;      // the financial year's and the operator's rule
  };
  // The transaction rule adds dashes only to eight ASCII digits and otherwise returns the text
  // unchanged. The service rule splits any eight bytes after the fourth and the sixth, unless a
  // split would fall inside a character. In the last case å takes bytes 4 and 5, so the first
  // split would cut it and the text is left whole. Text of another length, such as "2024-01-31"
  // with ten bytes, passes through both.
  const Case cases[] = {
      {"20240131", "2024-01-31", "2024-01-31"},
      {"2024O131", "2024O131", "2024-O1-31"},  // eight bytes, not all digits
      {"2024 131", "2024 131", "2024- 1-31"},
      {"2024013", "2024013", "2024013"},
      {"2024-01-31", "2024-01-31", "2024-01-31"},
      {"", "", ""},
      {"20\xC3\xA5" "4013", "20\xC3\xA5" "4013", "20\xC3\xA5" "-40-13"},  // å in bytes 3-4: splits between
      {"202\xC3\xA5" "013", "202\xC3\xA5" "013", "202\xC3\xA5" "013"},    // a split would cut the å
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    EXPECT_EQ(sie::transaction_date(c.date), c.transaction);
    EXPECT_EQ(sie::service_date(c.date), c.service);
  }
}

// ---------------------------------------------------------------------------------------------
// Real files

TEST(RealFiles, SampleZReport) {
  const auto bytes = testing::read_file(testing::source_dir() / "samples" / "z-report" / "Z0042.si");
  ASSERT_OK_AND_ASSIGN(const auto voucher, sie::parse(bytes));
  // The debits 124500 + 931857 + 272500 and the four credits both come to 1328857 öre, which is
  // why the imbalance below must be 0.
  expect_voucher(voucher, {"Z", "42", "20250314", "Z-rapport 42 kassa 1",
                            {{1910, 124500}, {1580, 931857}, {1930, 272500}, {3001, -790100},
                             {2611, -197525}, {3002, -304671}, {2621, -36561}}});
  EXPECT_EQ(voucher.local_id(), "Z42");
  EXPECT_EQ(voucher.imbalance_minor(), 0);
}

// Files of our own that carry what exports of other programs hold: empty series and number,
// #RAR and other labels around the voucher, CP437 letters, CRLF and LF line ends, object lists,
// a row after the closing brace, and an amount with a single decimal.
TEST(RealFiles, OwnFixtureFiles) {
  const auto dir = testing::source_dir() / "tests" / "fixtures" / "sie";
  {
    SCOPED_TRACE("lonekorning-cp437-crlf.si");
    ASSERT_OK_AND_ASSIGN(const auto voucher,
                         sie::parse(testing::read_file(dir / "lonekorning-cp437-crlf.si")));
    // The row for account 7385 has the amount 0 and is still expected: a zero row is kept. The
    // other four balance at 4465000 öre on each side.
    expect_voucher(voucher, {"", "", "20120425",
                              "L\xC3\xB6nek\xC3\xB6rning: 2012-04-25 - Ordinarie l\xC3\xB6n",
                              {{1930, -3293400}, {2710, -1171600}, {7010, 1275000},
                               {7210, 3190000}, {7385, 0}}});
    EXPECT_EQ(voucher.local_id(), "");
    EXPECT_EQ(voucher.imbalance_minor(), 0);
  }
  {
    SCOPED_TRACE("faktura-tomt-nummer.si");
    ASSERT_OK_AND_ASSIGN(const auto voucher,
                         sie::parse(testing::read_file(dir / "faktura-tomt-nummer.si")));
    expect_voucher(voucher, {"B", "", "20110304", "Fakturajournal nr 109",
                              {{1510, 800000}, {2611, -160000}, {3051, -640000}}});
    // The identifier is the series alone when the number is empty.
    EXPECT_EQ(voucher.local_id(), "B");
  }
  {
    SCOPED_TRACE("en-decimal.si");
    const auto voucher = sie::parse(testing::read_file(dir / "en-decimal.si"));
    ASSERT_FALSE(voucher.has_value());
    // The two spaces after 2610 are part of the expectation: the message echoes the line as it
    // stood in the file and does not rebuild it from the fields. The amount -212.5 is refused
    // rather than read as -212.50.
    EXPECT_EQ(voucher.error(), "ogiltigt belopp \"-212.5\" i #TRANS 2610  {} -212.5 20110824 \"\"");
  }
}

// Single-voucher files written by other accounting programs, when the shared fixtures lie
// beside the checkout. Each holds one #VER; one of them has an amount with a single decimal,
// which the amount rule refuses.
TEST(RealFiles, PublicSingleVoucherFiles) {
  const auto dir = testing::shared_fixtures() / "sie-public";
  if (!std::filesystem::is_directory(dir)) {
    // GTEST_SKIP returns from the test, so none of the reads below run when the directory is
    // absent, and the test is reported as skipped instead of failed.
    GTEST_SKIP() << "no public SIE files at " << dir.string() << "; the files of our own cover the same";
  }
  {
    SCOPED_TRACE("BL0001_typ4I.SI: the sixth row has -212.5");
    const auto voucher = sie::parse(testing::read_file(dir / "BL0001_typ4I.SI"));
    ASSERT_FALSE(voucher.has_value());
    EXPECT_EQ(voucher.error(), "ogiltigt belopp \"-212.5\" i #TRANS 2610  {} -212.5 20110824 \"\"");
  }
  {
    SCOPED_TRACE("FAKT.SI: series B, empty number, no row date");
    ASSERT_OK_AND_ASSIGN(const auto voucher, sie::parse(testing::read_file(dir / "FAKT.SI")));
    expect_voucher(voucher, {"B", "", "20110304", "Fakturajournal nr 109",
                              {{1510, 800000}, {2611, -160000}, {3051, -640000}}});
    EXPECT_EQ(voucher.local_id(), "B");
    EXPECT_EQ(voucher.imbalance_minor(), 0);
  }
  {
    SCOPED_TRACE("LON Lönekörning.SI: object lists with several objects");
    // The name is UTF-8 text; on Windows only path_from_text reads it as such.
    const auto path = dir / files::path_from_text("LON Lönekörning.SI");
    ASSERT_OK_AND_ASSIGN(const auto voucher, sie::parse(testing::read_file(path)));
    // Several rows share an account, 7210 and 7510 among them. They stay separate and in file
    // order, with no merging into one sum per account.
    expect_voucher(voucher, {"", "", "20110225", "Utbetalning löner",
                              {{1940, -11548600}, {2710, -4708800}, {2730, -5075400},
                               {2750, -200000},   {2793, -19200},   {2794, -37800},
                               {3740, -3},        {7010, 2415000},  {7010, 1889600},
                               {7210, 4969500},   {7210, 375000},   {7210, 131289},
                               {7210, 5540000},   {7210, 881500},   {7210, 125000},
                               {7210, 237514},    {7382, -50000},   {7510, 1824169},
                               {7510, 117825},    {7510, 41251},    {7510, 1302593},
                               {7510, 1081948},   {7510, 39275},    {7510, 74627},
                               {7510, 593712}}});
    EXPECT_EQ(voucher.local_id(), "");
    EXPECT_EQ(voucher.imbalance_minor(), 0);
  }
  {
    SCOPED_TRACE("Lön.si: whole-krona amounts without decimals");
    const auto path = dir / files::path_from_text("Lön.si");
    ASSERT_OK_AND_ASSIGN(const auto voucher, sie::parse(testing::read_file(path)));
    // A whole number of kronor is still scaled to öre, so 3408 is expected as 340800. The rows for
    // 7385 and 7399 cancel each other and are both kept.
    expect_voucher(voucher, {"", "", "20120425", "Lönekörning: 2012-04-25 - Ordinarie lön",
                              {{1930, -3293400}, {2710, -1171600}, {2940, -1509982}, {7010, 1275000},
                               {7210, 3190000}, {7385, 340800}, {7399, -340800}, {7510, 1509982}}});
    EXPECT_EQ(voucher.imbalance_minor(), 0);
  }
}

}  // namespace
}  // namespace kalvero
