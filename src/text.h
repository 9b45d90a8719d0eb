// Text helpers: UTF-8, Unicode white space, percent and hex escapes, the quoted form used in
// messages, and the kronor text of an amount in öre (the one piece that knows money).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kalvero::text {

// One decoded code point and the number of bytes it took. Invalid or truncated UTF-8 gives
// nothing (the caller decides how to go on).
struct Decoded {
  char32_t code_point;
  std::size_t length;
};
std::optional<Decoded> decode_utf8(std::string_view text, std::size_t pos);

void append_utf8(std::string& out, char32_t code_point);

bool is_valid_utf8(std::string_view bytes);

// Whether `byte` continues a UTF-8 sequence (10xxxxxx) instead of starting a character.
constexpr bool is_utf8_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// `pos` moved back, never below `floor`, to the first byte of the character that holds it, so
// that cutting the text there splits no UTF-8 sequence. `pos` may be the text's size.
std::size_t character_start(std::string_view text, std::size_t pos, std::size_t floor = 0);

// How many bytes at the end of the text begin a UTF-8 sequence that is valid so far but not
// finished (0 to 3): a writer that converts text piece by piece keeps them for the next piece.
std::size_t unfinished_utf8_length(std::string_view text);

// The bytes as lower-case hex digits, two a byte.
std::string lower_hex(std::span<const unsigned char> bytes);

// The value of one hex digit (0-9, a-f, A-F), or -1 for any other character.
int hex_digit_value(char c);

// The text with each %HH escape (two hex digits, either case) replaced by its byte; a '%' not
// followed by two hex digits stays as it is. With `plus` set to `Plus::space`, '+' becomes a
// space (form encoding). The result is bytes: it may hold NUL and invalid UTF-8.
enum class Plus { as_is, space };
std::string percent_decode(std::string_view text, Plus plus);

// The bytes in Base64 (the standard alphabet with '+' and '/'), padded with '=' to a multiple
// of four characters, on one line.
std::string base64(std::string_view bytes);

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Unicode White_Space property (25 code points).
bool is_white_space(char32_t c);

// The text without White_Space characters at either end. Expects valid UTF-8.
std::string_view trim(std::string_view text);

// True when the text is empty after trimming.
bool is_blank(std::string_view text);

// The form in which two spellings of one name compare equal: compatibility composed (NFKC), case
// folded, without default-ignorable code points (such as a zero-width space or a soft hyphen),
// each run of White_Space one space, none at either end. Text that is not valid UTF-8 is its
// own key, byte for byte.
std::string comparison_key(std::string_view text);

// The words of the text, split at runs of White_Space.
std::vector<std::string_view> split_white_space(std::string_view text);

// The text in double quotes, escaped the way messages show a value: \" \\ \t \r \n \0, and
// \u{hex} for non-printable characters and combining marks.
std::string quoted(std::string_view text);

// What the quoted form escapes in a text, beyond the double quote and the backslash: combining
// marks and spaces other than U+0020 (visible once they stand in a line), and everything else it
// escapes - control and format characters, line and paragraph separators, unassigned and
// private code points, and bytes that are not UTF-8.
struct Escaped {
  bool marks = false;
  bool controls = false;
};
Escaped escaped_in_quoted(std::string_view text);

// The text with every control character other than tab (C0, DEL, C1) and every bidirectional
// embedding, override and isolate control (U+202A-U+202E, U+2066-U+2069) written as the quoted
// form writes it (\r, \n, \0, \u{1b}, \u{202e}, ...), without quotes around it. Everything
// else stays, double quotes and backslashes included. Used wherever text from a file, the
// token store, an echoed argument or the service is put into a line for the operator.
std::string escape_controls(std::string_view text);
// escape_controls(text) appended to `out`, for a long text built piece by piece.
void append_escaped_controls(std::string& out, std::string_view text);

// As escape_controls, but line feeds stand as they are: for multi-line messages whose parts
// may come from outside.
std::string escape_controls_keep_newlines(std::string_view text);

// "{}.{:02}" of the absolute amount in öre: 12345 gives 123.45, -5 gives 0.05.
std::string kronor_magnitude(std::int64_t minor);

// Signed kronor text: -50 gives -0.50, 12345 gives 123.45. Correct for INT64_MIN.
std::string kronor(std::int64_t minor);

// Number of code points in valid UTF-8 text.
std::size_t code_point_count(std::string_view text);

// The text padded with spaces on the right to `width` code points (never cut).
std::string pad_right(std::string_view text, std::size_t width);

}  // namespace kalvero::text
