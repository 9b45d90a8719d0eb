/*
 * Checks a JSON reader in two layers: parse turns text into a tree of Value nodes or an error
 * text, and Record::open wraps an object node so that its listed members can be read as typed
 * fields. The record tests follow that order: parse, open, then read a field, with a wrong type or
 * range surfacing at the read. Many tests are tables of input and expected result, run in a loop
 * with the input as the trace. Errors carry a line and a byte column, so a change to how the
 * reader advances shows up across the tables. The tests share no state.
 */
#include "json_record.h"

#include "testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace kalvero::json_record {
namespace {

using namespace std::string_literals;

// Reduces a parse to one string so that the error tables can compare it directly. A text that
// unexpectedly parses gives the marker "<parsed>", which equals no expected error, so the
// comparison fails with a readable message instead of asking a successful result for its error.
std::string parse_error(std::string_view text) {
  auto parsed = parse(text);
  if (parsed) {
    return "<parsed>";
  }
  return parsed.error();
}

TEST(JsonParse, KeepsRepeatedMembersInTextOrderWithPositions) {
  // In the second line of this text the key fills columns 3 to 5, the colon is in 6, a space in 7
  // and the 1 in 8, which gives the key position 5 and the value position 8 checked below.
  // Containers differ from scalars: their position is the opening bracket, and end holds the
  // closing one.
  const std::string text = "{\n  \"a\": 1,\n  \"b\": [true, null, -2, 2.5],\n  \"a\": \"x\"\n}";
  ASSERT_OK_AND_ASSIGN(auto value, parse(text));
  ASSERT_EQ(value.kind, Value::Kind::object);
  // Three, not two: the repeated key keeps both of its members. The check is fatal because the
  // indexing that follows would run past the end of a shorter list.
  ASSERT_EQ(value.object.size(), 3u);
  EXPECT_EQ(value.object[0].key, "a");
  EXPECT_EQ(value.object[1].key, "b");
  EXPECT_EQ(value.object[2].key, "a");

  // find gives the last member of a repeated key.
  const Value* a = value.find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->kind, Value::Kind::string);
  EXPECT_EQ(a->string, "x");
  EXPECT_EQ(value.find("missing"), nullptr);

  // Positions: just after the token, lines and columns from the start of each line.
  EXPECT_EQ(value.object[0].key_position.line, 2u);
  EXPECT_EQ(value.object[0].key_position.column, 5u);
  EXPECT_EQ(value.object[0].value->position.line, 2u);
  EXPECT_EQ(value.object[0].value->position.column, 8u);
  EXPECT_EQ(value.position.line, 1u);
  EXPECT_EQ(value.position.column, 1u);
  EXPECT_EQ(value.end.line, 5u);
  EXPECT_EQ(value.end.column, 1u);

  // The bracket of this array opens at column 8 and its elements, commas and spaces fill columns 9
  // to 27, so the closing bracket that end reports is at column 28.
  const Value& b = *value.object[1].value;
  ASSERT_EQ(b.kind, Value::Kind::array);
  ASSERT_EQ(b.array.size(), 4u);
  EXPECT_EQ(b.array[0].kind, Value::Kind::boolean);
  EXPECT_TRUE(b.array[0].boolean);
  EXPECT_EQ(b.array[1].kind, Value::Kind::null);
  // The minus sign selects the signed kind. A plain 2 would be unsigned_integer and would have to
  // be read from that field instead.
  EXPECT_EQ(b.array[2].kind, Value::Kind::integer);
  EXPECT_EQ(b.array[2].integer, -2);
  EXPECT_EQ(b.array[3].kind, Value::Kind::floating);
  EXPECT_EQ(b.array[3].floating, 2.5);
  EXPECT_EQ(b.end.line, 3u);
  EXPECT_EQ(b.end.column, 28u);
}

TEST(JsonParse, DecodesEscapesAndKeepsUtf8) {
  // The second element is one character written as a surrogate pair: 0x10000 + (0xD83D - 0xD800) *
  // 0x400 + (0xDE00 - 0xDC00) = 0x1F600, which is the four bytes F0 9F 98 80 in UTF-8. Encoding
  // each half by itself would give ill-formed text.
  ASSERT_OK_AND_ASSIGN(auto value,
                       parse(R"(["\u00e5\"\\\/\n\t", "\ud83d\ude00", "Åre AB", "a\u0000b"])"));
  ASSERT_EQ(value.array.size(), 4u);
  EXPECT_EQ(value.array[0].string, "å\"\\/\n\t");
  EXPECT_EQ(value.array[1].string, "\xF0\x9F\x98\x80");
  EXPECT_EQ(value.array[2].string, "Åre AB");
  // The s suffix keeps the literal's full length of three. As a plain C string it would end at the
  // NUL and compare as "a".
  EXPECT_EQ(value.array[3].string, "a\0b"s);
}

TEST(JsonParse, AcceptsWhiteSpaceAroundTheValueOnly) {
  // Scalars are accepted at the top level, not just objects and arrays, and "[ ]" shows that space
  // between two tokens is skipped as well.
  for (const std::string_view text : {" \t\r\n{} \n", "7", "\"s\"\n", "[ ]", "null"}) {
    SCOPED_TRACE(text);
    auto value = parse(text);
    // The streamed operand is evaluated when the expectation fails, so error() is not called on a
    // value that parsed. The same pattern is used in the tests below.
    EXPECT_TRUE(value) << value.error();
  }
}

TEST(JsonParse, NumbersKeepTheirKind) {
  struct Case {
    std::string_view text;
    Value::Kind kind;
  };
  // The kind follows from the spelling and then the size. A plain integer is unsigned, one with a
  // minus sign is signed, even -0, and a fraction or exponent makes it floating, even when the
  // value is whole as in 3600.0. An integer one past either 64-bit limit becomes floating instead
  // of an error.
  const Case cases[] = {
      {"0", Value::Kind::unsigned_integer},
      {"-0", Value::Kind::integer},
      {"18446744073709551615", Value::Kind::unsigned_integer},
      {"18446744073709551616", Value::Kind::floating},
      {"-9223372036854775809", Value::Kind::floating},
      {"1e3", Value::Kind::floating},
      {"3600.0", Value::Kind::floating},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_OK_AND_ASSIGN(auto value, parse(c.text));
    EXPECT_EQ(value.kind, c.kind);
  }
}

// Integers that fit 64 bits keep their exact value; every other number is the nearest double,
// and one beyond the doubles is refused.
TEST(JsonParse, NumbersReadExactly) {
  struct Case {
    std::string_view text;
    double floating;
  };
  // Expected values are compared exactly, without a tolerance, so the reader has to round
  // correctly and not merely come close. The rows cover the largest double, the smallest subnormal
  // and a tie: 9007199254740993 is 2^53 + 1, midway between two doubles, and goes to 2^53.
  const Case floats[] = {
      {"0.1", 0.1},
      {"2.5e-3", 0.0025},
      {"1E2", 100.0},
      {"-0.0", -0.0},
      {"9007199254740993.0", 9007199254740992.0},  // halfway: to the even neighbour
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
      {"1e-400", 0.0},  // below the smallest double: zero, not an error
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775808.0},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
  };
  for (const auto& c : floats) {
    SCOPED_TRACE(c.text);
    ASSERT_OK_AND_ASSIGN(auto value, parse(c.text));
    ASSERT_EQ(value.kind, Value::Kind::floating);
    EXPECT_EQ(value.floating, c.floating);
    // -0.0 == 0.0 holds for doubles, so the comparison above cannot notice a lost minus sign. The
    // sign bit can.
    EXPECT_EQ(std::signbit(value.floating), std::signbit(c.floating));
  }

  // 9007199254740993 is the same number that rounds down when written with ".0" above. Here it
  // must come back unchanged, which would fail if integers were read through a double on the way.
  ASSERT_OK_AND_ASSIGN(auto integers,
                       parse("[-9223372036854775808, 18446744073709551615, 9007199254740993, -0]"));
  ASSERT_EQ(integers.array.size(), 4u);
  EXPECT_EQ(integers.array[0].integer, INT64_MIN);
  EXPECT_EQ(integers.array[1].unsigned_integer, UINT64_MAX);
  EXPECT_EQ(integers.array[2].unsigned_integer, 9007199254740993u);
  EXPECT_EQ(integers.array[3].kind, Value::Kind::integer);
  EXPECT_EQ(integers.array[3].integer, 0);

  // The first row lies more than half a step above the largest double, so rounding cannot bring it
  // back. The last has an exponent that itself overflows 64 bits, which must not wrap round into a
  // small one. The error points at the number's last byte, so its column equals the text's length,
  // 6 for "-1e400".
  for (const std::string_view text :
       {"1.7976931348623159e308", "-1e400", "1e99999999999999999999"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_error(text), "number out of range at line 1 column " + std::to_string(text.size()));
  }
}

// Each edge of well-formed UTF-8, raw and as escapes, reads as the same bytes.
TEST(JsonParse, Utf8EdgesReadAsTheirBytes) {
  struct Case {
    std::string_view escape;
    std::string_view bytes;
  };
  // The rows sit on both sides of each change in encoded length: 7F and 80, 7FF and 800, FFFF and
  // 10000. D7FF and E000 enclose the surrogate range, and the last row is 10FFFF, the highest code
  // point. Upper-case and lower-case hex digits are both used and must read alike.
  const Case cases[] = {
      {R"(\u007f)", "\x7F"},
      {R"(\u0080)", "\xC2\x80"},
      {R"(\u07ff)", "\xDF\xBF"},
      {R"(\u0800)", "\xE0\xA0\x80"},
      {R"(\ud7ff)", "\xED\x9F\xBF"},
      {R"(\ue000)", "\xEE\x80\x80"},
      {R"(\uFFFF)", "\xEF\xBF\xBF"},
      {R"(\ud800\udc00)", "\xF0\x90\x80\x80"},
      {R"(\uDBFF\uDFFF)", "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escape);
    const std::string bytes(c.bytes);
    ASSERT_OK_AND_ASSIGN(auto escaped, parse(std::string("\"").append(c.escape).append("\"")));
    EXPECT_EQ(escaped.string, bytes);
    // The same bytes go unescaped into a key and into the middle of a value. The "a" and "b"
    // around them show that the reader resumes at exactly the next byte after a character of one
    // to four bytes.
    ASSERT_OK_AND_ASSIGN(auto raw, parse("{\"" + bytes + "\": \"a" + bytes + "b\"}"));
    ASSERT_EQ(raw.object.size(), 1u);
    EXPECT_EQ(raw.object[0].key, bytes);
    EXPECT_EQ(raw.object[0].value->string, "a" + bytes + "b");
  }
}

TEST(JsonParse, SyntaxErrorsNameProblemAndPosition) {
  struct Case {
    std::string text;
    std::string_view error;
  };
  // Where a whole token is out of place the column is that of its first byte, unlike a value's
  // position, which is its last. In {"a":1 "b":2} the second key starts at column 8, and 8 is
  // reported. A trailing comma is reported at the bracket after it, column 4 in [1,]. When the
  // text runs out, the column is the number of bytes read on the last line, hence 0 for an empty
  // text, and a line end itself counts as column 0 of the line it starts.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1,)", "EOF while parsing an object at line 1 column 7"},
      {R"({"a)", "EOF while parsing a string at line 1 column 3"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"]", "expected value at line 1 column 1"},
      {R"({"a":})", "expected value at line 1 column 6"},
      {"tru", "expected value at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"01", "trailing characters at line 1 column 2"},
      {"{}\n\n  ]", "trailing characters at line 3 column 3"},
      {"-", "invalid number at line 1 column 1"},
      {"1.", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\ud800")", "invalid unicode code point at line 1 column 8"},
      {R"("\udc00")", "invalid unicode code point at line 1 column 7"},
      {"\"a\tb\"", "control character in string at line 1 column 3"},
      {"{\"a\":\n\"x\ny\"}", "control character in string at line 3 column 0"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xC3\"", "invalid unicode code point at line 1 column 3"},
      {"[\"\xED\xA0\x80\"]", "invalid unicode code point at line 1 column 4"},
      {"\xFF", "expected value at line 1 column 1"},
      // A byte order mark is not white space.
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      // A NUL byte outside a string is a stray character, not the end of the text.
      {"{}\0"s, "trailing characters at line 1 column 3"},
      {"{\"a\":\0}"s, "expected value at line 1 column 6"},
      {"[1\0]"s, "expected `,` or `]` at line 1 column 3"},
      {"\"a\0\""s, "control character in string at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_error(c.text), c.error);
  }
}

// Every kind of token and every way a token can break off has a row here with the reader's text
// and position for it: the texts reach users through the keys file, the token store and the
// service's answers, and stay as they are.
TEST(JsonParse, EveryLexerTokenAndErrorHasItsText) {
  struct Case {
    std::string text;
    std::string_view error;
  };
  // A fault inside a token is reported at the byte that breaks it, or at the last byte if the text
  // ends first: "-a" gives column 2 and "1e" also 2. Columns count bytes, not characters, as the
  // ill-formed UTF-8 rows show: after the quote, E2 and 82 take columns 2 and 3, and the wrong
  // byte is at 4. In ["a\" the final quote is escaped, so the string is still open and the error
  // is EOF.
  const Case cases[] = {
      // Tokens that cannot start a value.
      {"]", "expected value at line 1 column 1"},
      {"}", "expected value at line 1 column 1"},
      {":", "expected value at line 1 column 1"},
      {",", "expected value at line 1 column 1"},
      {"[1:2]", "expected `,` or `]` at line 1 column 3"},
      {R"({"a",1})", "expected `:` at line 1 column 5"},
      {R"({"a":1:2})", "expected `,` or `}` at line 1 column 7"},
      {"{[]:1}", "key must be a string at line 1 column 2"},
      // A string without its closing quote.
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[\"a\\\"", "EOF while parsing a string at line 1 column 5"},
      {R"("\u00e5)", "EOF while parsing a string at line 1 column 7"},
      // Ill-formed UTF-8, for a byte that starts no character and for each wrong byte after a
      // lead byte; the text ending inside a character is faulted at its last byte.
      {"\"\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xC3(\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xE0\x80\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xE2\x82(\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xF0\x90\x80(\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xF5\x80\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\x9F", "invalid unicode code point at line 1 column 3"},
      {"\"\xF0\x90\x80", "invalid unicode code point at line 1 column 4"},
      // A high surrogate not followed by a low one: no escape after it, another escape, an
      // escape that is not \u, the text ending after it.
      {R"("\ud800")", "invalid unicode code point at line 1 column 8"},
      {R"("\ud800\u0041")", "invalid unicode code point at line 1 column 13"},
      {R"("\ud800\n")", "invalid unicode code point at line 1 column 9"},
      {R"("\ud800)", "invalid unicode code point at line 1 column 7"},
      {R"("\ud800\)", "invalid unicode code point at line 1 column 8"},
      // A low surrogate that follows no high one.
      {R"("\udfff")", "invalid unicode code point at line 1 column 7"},
      // \u without 4 hex digits, in the first and the second escape of a pair.
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\ud800\u12")", "invalid escape at line 1 column 12"},
      {R"("\u12)", "invalid escape at line 1 column 5"},
      {R"("\ud800\u)", "invalid escape at line 1 column 9"},
      // A character after a backslash that escapes nothing, or the text ending there.
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\')", "invalid escape at line 1 column 3"},
      {R"(["\q"])", "invalid escape at line 1 column 4"},
      {R"("a\)", "invalid escape at line 1 column 3"},
      // No digit after a minus sign.
      {"-a", "invalid number at line 1 column 2"},
      {"[-]", "invalid number at line 1 column 3"},
      // No digit after the decimal point.
      {"1.e5", "invalid number at line 1 column 3"},
      // No digit in the exponent.
      {"1e", "invalid number at line 1 column 2"},
      {"1E+", "invalid number at line 1 column 3"},
      {"1e-x", "invalid number at line 1 column 4"},
      // A broken number is faulted where the grammar wanted a separator too.
      {R"({"a" 1.})", "invalid number at line 1 column 8"},
      // A number ends before a byte that cannot continue it.
      {"[-01]", "expected `,` or `]` at line 1 column 4"},
      {"0x10", "trailing characters at line 1 column 2"},
      // A misspelt literal, or a byte that starts no token (comments too), is faulted as
      // "expected value" at that byte, wherever it stands.
      {"nul", "expected value at line 1 column 3"},
      {"fals", "expected value at line 1 column 4"},
      {"trUe", "expected value at line 1 column 3"},
      {"NaN", "expected value at line 1 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {"/* c */ 1", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"[tru]", "expected value at line 1 column 5"},
      {"[1 x]", "expected value at line 1 column 4"},
      {"[1.5x]", "expected value at line 1 column 5"},
      {"[.5]", "expected value at line 1 column 2"},
      // The first bytes of a byte order mark at the start are faulted at the first byte that
      // differs from the mark; elsewhere they are bytes that start no token.
      {"\xEF\xBB{}", "expected value at line 1 column 3"},
      {"\xEFx", "expected value at line 1 column 2"},
      {"\xEF", "expected value at line 1 column 1"},
      {" \xEF\xBB\xBF{}", "expected value at line 1 column 2"},
      {"[\xEF\xBB\xBF]", "expected value at line 1 column 2"},
      // A NUL byte outside a string is a token out of place, faulted as the grammar's problem
      // at that byte.
      {"{\0}"s, "key must be a string at line 1 column 2"},
      {"{\"a\"\0}"s, "expected `:` at line 1 column 5"},
      {"{\"a\":1\0}"s, "expected `,` or `}` at line 1 column 7"},
      {"{\"a\":1,\0}"s, "key must be a string at line 1 column 8"},
      {"[1,\0]"s, "expected value at line 1 column 4"},
      {"1\0"s, "trailing characters at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_error(c.text), c.error);
  }

  // Every control character unescaped, each in a key and in a value.
  for (int byte = 0x00; byte < 0x20; ++byte) {
    // Built from a count and a character because a C string holding byte 0 would be empty, and the
    // NUL case would then test nothing.
    const std::string control(1, static_cast<char>(byte));
    SCOPED_TRACE(byte);
    EXPECT_EQ(parse_error("{\"k" + control + "\":1}"),
              byte == '\n' ? "control character in string at line 2 column 0"
                           : "control character in string at line 1 column 4");
    EXPECT_EQ(parse_error("[\"v" + control + "\"]"),
              byte == '\n' ? "control character in string at line 2 column 0"
                           : "control character in string at line 1 column 4");
  }
}

TEST(JsonParse, EveryValueTokenGivesItsKind) {
  struct Case {
    std::string_view text;
    Value::Kind kind;
  };
  const Case cases[] = {
      {"null", Value::Kind::null},        {"true", Value::Kind::boolean},
      {"false", Value::Kind::boolean},    {"-1", Value::Kind::integer},
      {"1", Value::Kind::unsigned_integer}, {"1.5", Value::Kind::floating},
      {"\"s\"", Value::Kind::string},     {"[]", Value::Kind::array},
      {"{}", Value::Kind::object},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_OK_AND_ASSIGN(const Value value, parse(c.text));
    EXPECT_EQ(value.kind, c.kind);
    // The boolean field must be false for every other kind too, so a reader of the tree finds a
    // definite value there and not an unset one.
    EXPECT_EQ(value.boolean, c.text == "true");
  }
}

TEST(JsonParse, NestingIsLimited) {
  // 256 open containers are the deepest accepted. The 257th opening bracket is refused where it
  // stands, at column 257.
  const std::string deepest_allowed = std::string(256, '[') + std::string(256, ']');
  auto value = parse(deepest_allowed);
  EXPECT_TRUE(value) << value.error();

  EXPECT_EQ(parse_error(std::string(257, '[') + std::string(257, ']')),
            "recursion limit exceeded at line 1 column 257");
  // Far deeper than any stack could take by plain recursion.
  EXPECT_EQ(parse_error(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 257");
  std::string objects;
  for (int i = 0; i < 300; ++i) {
    objects += "{\"a\":";
  }
  // Objects count towards the same limit as arrays. Each level is five bytes, so 256 levels take
  // 256 * 5 = 1280 and the brace that exceeds the limit is at column 1281.
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 1281");
}

TEST(JsonParse, ErrorsNeverQuoteTheInput) {
  const std::string secret = "Sup3rS3cretValue";
  // Each document breaks at a different point around the value: a missing comma after it, a bad
  // escape, a raw line end or an ill-formed byte inside the string, no quotes at all, the value
  // repeated after the closing brace, and a string that is not closed. Error texts may therefore
  // be built from the grammar and the position, but not from the token at fault.
  const std::string documents[] = {
      R"({"client_secret": ")" + secret + R"(" "client_id": "x"})",
      R"({"client_secret": ")" + secret + R"(\q"})",
      R"({"client_secret": ")" + secret + "\n\"}",
      R"({"client_secret": )" + secret + "}",
      R"({"client_secret": ")" + secret + "\"}" + secret,
      R"({"client_secret": ")" + secret + "\xFF\"}",
      R"({"client_secret": ")" + secret,
  };
  for (const auto& document : documents) {
    SCOPED_TRACE(document);
    const std::string error = parse_error(document);
    EXPECT_NE(error, "<parsed>");
    // Two separate fragments are searched for, so an error that quotes just part of the value is
    // caught as well.
    EXPECT_EQ(error.find("Sup3r"), std::string::npos) << error;
    EXPECT_EQ(error.find("S3cret"), std::string::npos) << error;
    EXPECT_NE(error.find(" at line "), std::string::npos) << error;
  }
}

TEST(JsonRecord, OpenRejectsNonObjectsAndRepeatedListedFields) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: opens
  };
  // A duplicate is reported at the closing quote of the second key: in the first row that key
  // fills columns 11 to 14. An empty object opens even though both listed fields are absent, since
  // absence is an error of the accessor and not of open. Arrays are reported at their opening
  // bracket, scalars at their last byte.
  const Case cases[] = {
      {R"({"id": 1, "id": 2})", "duplicate field `id` at line 1 column 14"},
      {"{\n  \"name\": \"a\",\n  \"id\": 1,\n  \"name\": \"b\"\n}",
       "duplicate field `name` at line 4 column 8"},
      // Unlisted members are ignored, even when repeated and whatever their values.
      {R"({"x": 1, "x": {"y": [1, 2]}, "id": 3})", ""},
      {R"({})", ""},
      {"[1]", "invalid type: array, expected a map at line 1 column 1"},
      {R"("text")", "invalid type: string, expected a map at line 1 column 6"},
      {"null", "invalid type: null, expected a map at line 1 column 4"},
      {"12", "invalid type: integer, expected a map at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_OK_AND_ASSIGN(auto value, parse(c.text));
    auto record = Record::open(value, {"id", "name"});
    if (c.error.empty()) {
      EXPECT_TRUE(record) << record.error();
    } else {
      ASSERT_FALSE(record);
      EXPECT_EQ(record.error(), c.error);
    }
  }
}

TEST(JsonRecord, MissingFieldPointsAtTheClosingBrace) {
  ASSERT_OK_AND_ASSIGN(auto value, parse("{\n  \"name\": \"a\"\n}"));
  ASSERT_OK_AND_ASSIGN(auto record, Record::open(value, {"id", "name"}));
  // An absent field has no position of its own, so the object's end is used: the brace alone on
  // the third line. The three required accessors must agree on the text whatever type they ask
  // for.
  EXPECT_EQ(record.required_int64("id").error(), "missing field `id` at line 3 column 1");
  EXPECT_EQ(record.required_string("id").error(), "missing field `id` at line 3 column 1");
  EXPECT_EQ(record.required("id").error(), "missing field `id` at line 3 column 1");
  ASSERT_OK_AND_ASSIGN(const std::string name, record.required_string("name"));
  EXPECT_EQ(name, "a");

  // For the optional accessors absence is a success that carries an empty optional, distinct from
  // an error, so callers have to test the result first and the optional second. The untyped
  // optional returns a null pointer instead.
  ASSERT_OK_AND_ASSIGN(auto absent_int, record.optional_int64("id"));
  EXPECT_FALSE(absent_int.has_value());
  ASSERT_OK_AND_ASSIGN(auto absent_text, record.optional_string("id"));
  EXPECT_FALSE(absent_text.has_value());
  EXPECT_EQ(record.optional("id"), nullptr);
}

TEST(JsonRecord, Int64AcceptsOnlyIntegersInRange) {
  struct Case {
    std::string_view number;
    std::optional<std::int64_t> value;
    std::string_view error;
  };
  // Two error texts are told apart. A number read as an integer but above INT64_MAX has the right
  // type and a bad value, whereas -9223372036854775809 already became floating in parse and so
  // fails on its type. Numbers start at column 7, after the six bytes {"n": and a space, so the 19
  // digits of 9223372036854775808 end at 6 + 19 = 25.
  const Case cases[] = {
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"0", 0, ""},
      {"-0", 0, ""},
      {"3600", 3600, ""},
      {"9223372036854775808", std::nullopt, "invalid value: integer, expected i64 at line 1 column 25"},
      {"18446744073709551615", std::nullopt, "invalid value: integer, expected i64 at line 1 column 26"},
      {"-9223372036854775809", std::nullopt,
       "invalid type: floating point, expected i64 at line 1 column 26"},
      {"3600.0", std::nullopt, "invalid type: floating point, expected i64 at line 1 column 12"},
      {"1e3", std::nullopt, "invalid type: floating point, expected i64 at line 1 column 9"},
      {"\"3600\"", std::nullopt, "invalid type: string, expected i64 at line 1 column 12"},
      {"null", std::nullopt, "invalid type: null, expected i64 at line 1 column 10"},
      {"true", std::nullopt, "invalid type: boolean, expected i64 at line 1 column 10"},
      {"[1]", std::nullopt, "invalid type: array, expected i64 at line 1 column 7"},
      {"{}", std::nullopt, "invalid type: map, expected i64 at line 1 column 7"},
  };
  for (const auto& c : cases) {
    // Both accessors must give the same outcome for a member that is present. In particular a null
    // is a type error for the optional one too and does not count as absent.
    for (const bool required : {true, false}) {
      // A line end right after the number must not lose its column.
      const std::string text = "{\"n\": " + std::string(c.number) + "\n}";
      SCOPED_TRACE(text);
      SCOPED_TRACE(required ? "required" : "optional");
      ASSERT_OK_AND_ASSIGN(auto value, parse(text));
      ASSERT_OK_AND_ASSIGN(auto record, Record::open(value, {"n"}));
      // The two accessors return different types, so the required result is lifted into the
      // optional's type and one set of checks serves both.
      std::expected<std::optional<std::int64_t>, std::string> got;
      if (required) {
        auto number = record.required_int64("n");
        got = number ? std::expected<std::optional<std::int64_t>, std::string>(*number)
                     : std::unexpected(number.error());
      } else {
        got = record.optional_int64("n");
      }
      if (c.error.empty()) {
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.value);
        // as_int64 on the node itself has to agree with the record accessors, so the range rule
        // cannot drift apart between the two ways of reading.
        EXPECT_EQ(value.find("n")->as_int64(), c.value);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.error);
      }
    }
  }
}

TEST(JsonRecord, TextAcceptsOnlyStrings) {
  struct Case {
    std::string_view member;
    std::string_view error;  // empty: the text "ok"
  };
  // There is no conversion to text: a number or boolean is refused, not printed. Signed and
  // unsigned integers are both called "integer" in the error, so the split between the two kinds
  // stays hidden from users.
  const Case cases[] = {
      {R"("ok")", ""},
      {"5", "invalid type: integer, expected a string at line 1 column 7"},
      {"-5", "invalid type: integer, expected a string at line 1 column 8"},
      {"5.5", "invalid type: floating point, expected a string at line 1 column 9"},
      {"null", "invalid type: null, expected a string at line 1 column 10"},
      {"false", "invalid type: boolean, expected a string at line 1 column 11"},
      {R"(["ok"])", "invalid type: array, expected a string at line 1 column 7"},
      {R"({"s": "ok"})", "invalid type: map, expected a string at line 1 column 7"},
  };
  for (const auto& c : cases) {
    const std::string text = "{\"s\": " + std::string(c.member) + "}";
    SCOPED_TRACE(text);
    ASSERT_OK_AND_ASSIGN(auto value, parse(text));
    ASSERT_OK_AND_ASSIGN(auto record, Record::open(value, {"s"}));
    // Both accessors are called on the same record, which shows that reading a field does not use
    // it up.
    auto required = record.required_string("s");
    auto optional = record.optional_string("s");
    if (c.error.empty()) {
      ASSERT_TRUE(required) << required.error();
      EXPECT_EQ(*required, "ok");
      ASSERT_TRUE(optional) << optional.error();
      EXPECT_EQ(*optional, "ok");
    } else {
      ASSERT_FALSE(required);
      EXPECT_EQ(required.error(), c.error);
      ASSERT_FALSE(optional);
      EXPECT_EQ(optional.error(), c.error);
    }
  }
}

TEST(JsonRecord, NestedRecordsAndArraysDecodeThroughTheTree) {
  const std::string text = R"({"FinancialYears": [{"Id": 1, "FromDate": "2024-01-01"},
 {"Id": 2.0, "FromDate": "2025-01-01"}], "MetaInformation": {"@TotalResources": 2}})";
  ASSERT_OK_AND_ASSIGN(auto value, parse(text));
  ASSERT_OK_AND_ASSIGN(auto outer, Record::open(value, {"FinancialYears"}));
  ASSERT_OK_AND_ASSIGN(const Value* years, outer.required("FinancialYears"));
  ASSERT_EQ(years->kind, Value::Kind::array);
  ASSERT_EQ(years->array.size(), 2u);

  // An element of the tree is opened just like the root, with its own list of fields. A repeated
  // or missing field is judged within that element alone.
  ASSERT_OK_AND_ASSIGN(auto first, Record::open(years->array[0], {"Id", "FromDate"}));
  ASSERT_OK_AND_ASSIGN(const std::int64_t id, first.required_int64("Id"));
  EXPECT_EQ(id, 1);
  ASSERT_OK_AND_ASSIGN(const std::string from, first.required_string("FromDate"));
  EXPECT_EQ(from, "2024-01-01");

  ASSERT_OK_AND_ASSIGN(auto second, Record::open(years->array[1], {"Id", "FromDate"}));
  EXPECT_EQ(second.required_int64("Id").error(),
            "invalid type: floating point, expected i64 at line 2 column 11");
}

}  // namespace
}  // namespace kalvero::json_record
