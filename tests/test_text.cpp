#include "text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kalvero {
namespace {

TEST(QuotedForm, EscapesLikeMessagesShowValues) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"12,50", "\"12,50\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x1b[2J", "\"\\u{1b}[2J\""},
      {"\x7f", "\"\\u{7f}\""},
      {"åäö ÅÄÖ", "\"åäö ÅÄÖ\""},
      {"\xC2\xA0", "\"\\u{a0}\""},            // no-break space (Zs other than U+0020)
      {"e\xCC\x81", "\"e\\u{301}\""},         // combining acute accent (Mn)
      {"\xE2\x80\xAE", "\"\\u{202e}\""},      // right-to-left override (Cf)
      {"\xE2\x80\xA8", "\"\\u{2028}\""},      // line separator (Zl)
      {"Kafé", "\"Kafé\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text::quoted(c.input), c.expected);
  }
}

TEST(EscapeControls, ControlAndBidirectionalCharactersOnly) {
  struct Case {
    std::string input;
    std::string escaped;          // escape_controls
    std::string keeping_newlines;  // escape_controls_keep_newlines
  };
  const Case cases[] = {
      {"a\tb", "a\tb", "a\tb"},
      {"x\x1b[31my\r\n", "x\\u{1b}[31my\\r\\n", "x\\u{1b}[31my\\r\n"},
      {std::string("\0", 1), "\\0", "\\0"},
      {"\x7f", "\\u{7f}", "\\u{7f}"},
      {"\xC2\x9B", "\\u{9b}", "\\u{9b}"},  // C1 CSI
      {"\"åäö\" \\ \xC2\xA0", "\"åäö\" \\ \xC2\xA0", "\"åäö\" \\ \xC2\xA0"},
      // The embedding, override and isolate controls, and their neighbours that stay.
      {"\u2029\u202a\u202e\u202f", "\u2029\\u{202a}\\u{202e}\u202f", "\u2029\\u{202a}\\u{202e}\u202f"},
      {"\u2065\u2066\u2069\u206a", "\u2065\\u{2066}\\u{2069}\u206a", "\u2065\\u{2066}\\u{2069}\u206a"},
      {"fil\u202egnp.exe", "fil\\u{202e}gnp.exe", "fil\\u{202e}gnp.exe"},
      {"\u200f", "\u200f", "\u200f"},  // a mark, not an override: stays
      // A forged line after a line feed of outside text.
      {"fel\nLevererat som Z99.", "fel\\nLevererat som Z99.", "fel\nLevererat som Z99."},
      // Bytes that are no UTF-8 are shown as U+FFFD, one for each byte.
      {"K\xff", "K\uFFFD", "K\uFFFD"},
      {"A\xe2\x80", "A\uFFFD\uFFFD", "A\uFFFD\uFFFD"},
      {"\xC0\xAF\t\xed\xa0\x80\n", "\uFFFD\uFFFD\t\uFFFD\uFFFD\uFFFD\\n",
       "\uFFFD\uFFFD\t\uFFFD\uFFFD\uFFFD\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text::escape_controls(c.input), c.escaped);
    EXPECT_EQ(text::escape_controls_keep_newlines(c.input), c.keeping_newlines);
    // Escaping twice changes nothing more.
    EXPECT_EQ(text::escape_controls(c.escaped), c.escaped);
    // Appended to a text already begun, the same escaped form follows it.
    std::string line = "  Z1 ";
    text::append_escaped_controls(line, c.input);
    EXPECT_EQ(line, "  Z1 " + c.escaped);
  }
}

TEST(Kronor, SignedAndMagnitude) {
  EXPECT_EQ(text::kronor(12345), "123.45");
  EXPECT_EQ(text::kronor(-50), "-0.50");
  EXPECT_EQ(text::kronor(7), "0.07");
  EXPECT_EQ(text::kronor(0), "0.00");
  EXPECT_EQ(text::kronor(std::numeric_limits<std::int64_t>::min()), "-92233720368547758.08");
  EXPECT_EQ(text::kronor(std::numeric_limits<std::int64_t>::max()), "92233720368547758.07");
  EXPECT_EQ(text::kronor_magnitude(-12345), "123.45");
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(text::trim(" \t\xC2\xA0x y\xE3\x80\x80\r\n"), "x y");
  EXPECT_EQ(text::trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not White_Space
  EXPECT_TRUE(text::is_blank("   "));
  EXPECT_FALSE(text::is_blank(" a "));
  const auto words = text::split_white_space("GET  /cb?x=1\xC2\xA0HTTP/1.1\r\n");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[1], "/cb?x=1");
}

TEST(ComparisonKey, SpellingsOfOneNameShareTheirKey) {
  struct Case {
    std::string input;
    std::string key;
  };
  const Case cases[] = {
      {"Kafé AB", "kafé ab"},
      {"KAFÉ AB", "kafé ab"},
      {"Kafe\xCC\x81 AB", "kafé ab"},              // e and a combining acute accent (NFD)
      {"KAFE\xCC\x81 AB", "kafé ab"},
      {"  Kafé AB\t", "kafé ab"},
      {"\xC2\xA0Kafé AB\xE3\x80\x80\n", "kafé ab"},  // no-break and ideographic space
      {"\xE2\x84\xAB" "kerö", "åkerö"},               // the angstrom sign composes to Å
      {"A\xCC\x8A" "KERÖ", "åkerö"},                  // A and a combining ring
      {"Straße", "strasse"},
      // Inside the name a run of white space of any kind is one space.
      {"Kafé  AB", "kafé ab"},
      {"Kafé\xC2\xA0" "AB", "kafé ab"},
      {"Kafé \t\xE2\x80\x83 AB", "kafé ab"},  // an em space among others
      // Characters that show nothing are no part of the name.
      {"Kaf\xE2\x80\x8B" "é AB", "kafé ab"},   // zero-width space
      {"Kafé A\xC2\xAD" "B", "kafé ab"},        // soft hyphen
      {"\xEF\xBB\xBF" "Kafé AB", "kafé ab"},   // zero-width no-break space
      // Compatibility forms are their plain letters.
      {"\xEF\xBC\xAB" "afé AB", "kafé ab"},    // fullwidth K
      {"Kafé \xEF\xAC\x81" "n", "kafé fin"},   // the fi ligature
      // Every other character counts.
      {"Kafe AB", "kafe ab"},
      {"Kafé-AB", "kafé-ab"},
      {"KaféAB", "kaféab"},
      {"", ""},
      {" \t ", ""},
      // Bytes that are not UTF-8 are their own key, spaces and case included.
      {"Kaf\xE9 AB ", "Kaf\xE9 AB "},
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text::comparison_key(c.input), c.key);
  }
}

TEST(Utf8, LossyConversionReplacesEachInvalidSequence) {
  EXPECT_EQ(text::to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(text::to_valid_utf8("\xE2\x82"), "\xEF\xBF\xBD");  // truncated: one replacement
  EXPECT_EQ(text::to_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_TRUE(text::is_valid_utf8("åäö"));
  EXPECT_FALSE(text::is_valid_utf8("\xC0\xAF"));
}

TEST(Utf8, CharacterStartNeverSplitsASequence) {
  const std::string text = "a\xC3\xA5\xE2\x82\xAC";  // a, å (2 bytes), € (3 bytes)
  struct Case {
    std::size_t pos;
    std::size_t floor;
    std::size_t start;
  };
  const Case cases[] = {
      {0, 0, 0}, {1, 0, 1}, {2, 0, 1}, {3, 0, 3}, {4, 0, 3}, {5, 0, 3},
      {6, 0, 6},  // the end of the text is a boundary
      {5, 4, 4},  // never below the floor, even inside a sequence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pos);
    EXPECT_EQ(text::character_start(text, c.pos, c.floor), c.start);
  }
  EXPECT_EQ(text::character_start("\x80\x80", 1), 0u);  // stray continuation bytes
}

TEST(Utf8, UnfinishedTailIsOnlyAValidSequenceCutShort) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t unfinished;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii", "ab\n", 0},
      {"whole two-byte", "a\xC3\xA5", 0},
      {"two-byte cut after lead", "a\xC3", 1},
      {"whole three-byte", "\xE2\x82\xAC", 0},
      {"three-byte cut after lead", "x\xE2", 1},
      {"three-byte cut after two", "x\xE2\x82", 2},
      {"four-byte cut after three", "\xF0\x9F\x98", 3},
      {"whole four-byte", "\xF0\x9F\x98\x80", 0},
      // Bytes that no later piece can make valid are written now, as U+FFFD.
      {"lone invalid lead", "a\xFF", 0},
      {"overlong lead", "a\xC0", 0},
      {"surrogate second byte", "\xED\xA0", 0},
      {"stray continuations", "a\x80\x80", 0},
      {"four stray continuations", "\x80\x80\x80\x80", 0},
      {"complete then cut", "\xC3\xA5\xE2\x82", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::unfinished_utf8_length(c.text), c.unfinished);
  }
}

TEST(PercentDecode, EscapesPlusAndMalformedPercents) {
  struct Case {
    std::string input;
    text::Plus plus;
    std::string decoded;
  };
  const Case cases[] = {
      {"a%20b%2Fc%2fd", text::Plus::as_is, "a b/c/d"},
      {"a+b%2B", text::Plus::as_is, "a+b+"},
      {"a+b%2B", text::Plus::space, "a b+"},
      {"100%", text::Plus::as_is, "100%"},
      {"%4", text::Plus::as_is, "%4"},
      {"%zz%41", text::Plus::as_is, "%zzA"},
      {"%%41", text::Plus::as_is, "%A"},
      {"%2541", text::Plus::as_is, "%41"},  // decoded once only
      {"x%00y", text::Plus::as_is, std::string("x\0y", 3)},
      {"%C3%A5%FF", text::Plus::as_is, "\xC3\xA5\xFF"},  // bytes, not checked as UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text::percent_decode(c.input, c.plus), c.decoded);
  }
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(text::lower_hex(bytes), "000fa0ff");
  EXPECT_EQ(text::lower_hex({}), "");
  EXPECT_EQ(text::hex_digit_value('7'), 7);
  EXPECT_EQ(text::hex_digit_value('b'), 11);
  EXPECT_EQ(text::hex_digit_value('F'), 15);
  EXPECT_EQ(text::hex_digit_value('g'), -1);
  EXPECT_EQ(text::hex_digit_value('/'), -1);
}

TEST(Base64, EncodesWithPaddingOnOneLine) {
  struct Case {
    std::string bytes;
    std::string encoded;
  };
  const Case cases[] = {
      // RFC 4648's test vectors: every remainder of a group of three.
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // The two last letters of the alphabet, and bytes with the high bit set (signed char).
      {"\xFB\xFF\xBF", "+/+/"},
      {std::string("\x00\x00", 2), "AAA="},
      {"\xFF", "/w=="},
      {"klient:1:hemlis \xC3\xA5\xC3\xA4\xC3\xB6", "a2xpZW50OjE6aGVtbGlzIMOlw6TDtg=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(text::base64(c.bytes), c.encoded);
  }
  // Long input stays on one line: no line breaks every 64 or 76 characters.
  const std::string encoded = text::base64(std::string(300, 'x'));
  EXPECT_EQ(encoded.size(), 400u);
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  EXPECT_EQ(encoded.substr(0, 8), "eHh4eHh4");
}

}  // namespace
}  // namespace kalvero
