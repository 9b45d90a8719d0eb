#include "text.h"
#include "timestamp.h"
#include "json_text.h"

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text::escape_controls(c.input), c.escaped);
    EXPECT_EQ(text::escape_controls_keep_newlines(c.input), c.keeping_newlines);
    // Escaping twice changes nothing more.
    EXPECT_EQ(text::escape_controls(c.escaped), c.escaped);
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

TEST(Utf8, LossyConversionReplacesEachInvalidSequence) {
  EXPECT_EQ(text::to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(text::to_valid_utf8("\xE2\x82"), "\xEF\xBF\xBD");  // truncated: one replacement
  EXPECT_EQ(text::to_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_TRUE(text::is_valid_utf8("åäö"));
  EXPECT_FALSE(text::is_valid_utf8("\xC0\xAF"));
}

TEST(Timestamp, FormatsFractionWithFewestDigitGroups) {
  using namespace std::chrono;
  const timestamp::Instant base = sys_days{year{2025} / 3 / 1} + hours{8} + minutes{15} + seconds{30};
  struct Case {
    nanoseconds sub;
    std::string z;
  };
  const Case cases[] = {
      {nanoseconds{0}, "2025-03-01T08:15:30Z"},
      {milliseconds{120}, "2025-03-01T08:15:30.120Z"},
      {microseconds{120001}, "2025-03-01T08:15:30.120001Z"},
      {nanoseconds{1}, "2025-03-01T08:15:30.000000001Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timestamp::format_rfc3339(base + c.sub, timestamp::Suffix::z), c.z);
  }
  EXPECT_EQ(timestamp::format_rfc3339(base, timestamp::Suffix::plus_zero), "2025-03-01T08:15:30+00:00");
}

TEST(Timestamp, ParsesAnyOffsetToUtc) {
  const auto parsed = timestamp::parse_rfc3339("2025-03-01T10:15:30+02:00");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(timestamp::format_rfc3339(*parsed, timestamp::Suffix::z), "2025-03-01T08:15:30Z");
  const auto fraction = timestamp::parse_rfc3339("2025-03-01T08:15:30.5-01:30");
  ASSERT_TRUE(fraction);
  EXPECT_EQ(timestamp::format_rfc3339(*fraction, timestamp::Suffix::z), "2025-03-01T09:45:30.500Z");
  for (const char* bad : {"", "2025-03-01", "2025-03-01T08:15:30", "2025-02-30T08:15:30Z",
                          "2025-03-01T24:00:00Z", "2025-03-01T08:15:30.Z", "2025-03-01T08:15:30Zx"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(timestamp::parse_rfc3339(bad));
  }
}

TEST(JsonText, NumbersAndEscapes) {
  struct Case {
    double value;
    std::string text;
  };
  const Case cases[] = {{12.0, "12.0"}, {0.0, "0.0"}, {12.5, "12.5"}, {0.05, "0.05"},
                        {1234.5, "1234.5"}, {1e15, "1000000000000000.0"},
                        {9999999999999998.0, "9999999999999998.0"}, {92233720368547758.07, "9.223372036854776e+16"}};
  for (const auto& c : cases) {
    EXPECT_EQ(json_text::write_double(c.value), c.text);
  }
  nlohmann::ordered_json doc;
  doc["b"] = "q\"\\\n\x01\x7f å";
  doc["a"] = nlohmann::ordered_json::array({1, -2});
  EXPECT_EQ(json_text::write(doc), "{\"b\":\"q\\\"\\\\\\n\\u0001\x7f å\",\"a\":[1,-2]}");
  nlohmann::ordered_json nested;
  nested["tenants"] = nlohmann::ordered_json::object();
  EXPECT_EQ(json_text::write(nested, json_text::Layout::pretty), "{\n  \"tenants\": {}\n}");
}

}  // namespace
}  // namespace kalvero
