/*
 * Handles byte strings that should be UTF-8 but may not be. decode_utf8 is the base: it yields one
 * strictly checked character or nothing, and validation, trimming, word splitting and escaping
 * walk a text with it, each with its own answer to an invalid byte. Escaping comes in two
 * strengths over one shared helper: quoted escapes widely, while the escape_controls functions
 * leave combining marks and unusual spaces alone. Small conversions make up the rest: öre to
 * kronor, hex, percent and base64 coding, and padding by code points. No state is kept between
 * calls.
 */
#include "text.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace kalvero::text {

// Strict decoding of the character that starts at pos. Example: C3 A5 has the lead bits 3, and (3
// << 6) | 0x25 gives U+00E5 with length 2. An empty result means that pos is at or past the end,
// or that no complete valid character starts there.
std::optional<Decoded> decode_utf8(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) {
    return std::nullopt;
  }
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    return Decoded{lead, 1};
  }
  std::size_t length = 0;
  char32_t cp = 0;
  // The permitted range of the second byte, narrowed for four lead bytes: E0 and F0 would
  // otherwise admit overlong forms, ED the surrogates U+D800-U+DFFF, and F4 values above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // A continuation byte, C0 or C1 (overlong forms only), or F5 and above (past U+10FFFF).
    return std::nullopt;
  }
  if (pos + length > text.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(pos + i);
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (b < lo || b > hi) {
      return std::nullopt;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  return Decoded{cp, length};
}

// The reverse of decode_utf8, without its checks: the caller must pass a code point up to U+10FFFF
// that is not a surrogate. Example: U+20AC lies below 0x10000 and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const auto d = decode_utf8(bytes, pos);
    if (!d) {
      return false;
    }
    pos += d->length;
  }
  return true;
}

namespace {

// Length of the maximal prefix of an ill-formed sequence starting at pos (at least 1), so that
// each such prefix becomes one U+FFFD, as the Unicode standard recommends.
std::size_t invalid_prefix_length(std::string_view text, std::size_t pos) {
  // The lead byte ranges and second byte limits have to stay equal to those in decode_utf8. For E2
  // 82 41 the result is 2, as 41 breaks the sequence. For E0 80 it is 1, because 80 is below the
  // limit A0.
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  std::size_t i = 1;
  for (; i < length && pos + i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (b < lo || b > hi) {
      break;
    }
  }
  return i;
}

}  // namespace

// How many bytes at the end of the text begin a character that is cut off, or 0. A text ending in
// E2 82 gives 2; one ending in E0 80 gives 0, because further bytes could not make that sequence
// valid. Three bytes back is far enough, as the longest character has four.
std::size_t unfinished_utf8_length(std::string_view text) {
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const std::size_t pos = text.size() - back;
    if (is_utf8_continuation(text[pos])) {
      continue;
    }
    // The last byte that starts a character: unfinished when no byte so far breaks its
    // sequence and the text ends before the sequence does.
    const auto lead = static_cast<unsigned char>(text[pos]);
    const bool starts_sequence = lead >= 0xC2 && lead <= 0xF4;
    // decode_utf8 must fail, or the character would be complete, and the valid prefix must reach
    // the very end of the text, or the sequence would be broken rather than unfinished.
    return starts_sequence && !decode_utf8(text, pos) && invalid_prefix_length(text, pos) == back
               ? back
               : 0;
  }
  return 0;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      out.push_back(bytes[pos]);
      ++pos;
      continue;
    }
    if (const auto d = decode_utf8(bytes, pos)) {
      out.append(bytes.substr(pos, d->length));
      pos += d->length;
    } else {
      // U+FFFD in UTF-8. One stands for a whole broken prefix, so E2 82 41 becomes one U+FFFD and
      // `A`; each_character further down would write two.
      out.append("\xEF\xBF\xBD");
      pos += invalid_prefix_length(bytes, pos);
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  // The characters with the Unicode property White_Space. The zero width space U+200B is not among
  // them.
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0020:
    case 0x0085: case 0x00A0: case 0x1680: case 0x2000: case 0x2001: case 0x2002:
    case 0x2003: case 0x2004: case 0x2005: case 0x2006: case 0x2007: case 0x2008:
    case 0x2009: case 0x200A: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

// Removes white space at both ends and returns a view into `text`, so the result lives no longer
// than its bytes. An invalid byte counts as content and stops the trimming.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto d = decode_utf8(text, begin);
    if (!d || !is_white_space(d->code_point)) {
      break;
    }
    begin += d->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    const std::size_t start = character_start(text, end - 1, begin);
    const auto d = decode_utf8(text, start);
    // The character must end exactly at `end`. With a space followed by a stray 80, the step back
    // lands on the space, whose length of 1 does not reach the end; without this test the stray
    // byte would be cut off along with it.
    if (!d || start + d->length != end || !is_white_space(d->code_point)) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

// Makes names comparable by compatibility normalisation, case folding and removal of ignorable
// characters: `ÅSA  AB` and `åsa ab` get the same key. A text that is not valid UTF-8, or that
// utf8proc cannot map, is its own key, byte for byte.
std::string comparison_key(std::string_view text) {
  if (!is_valid_utf8(text)) {
    return std::string(text);
  }
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t length = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
      static_cast<utf8proc_ssize_t>(text.size()), &mapped,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_COMPOSE |
                                     UTF8PROC_CASEFOLD | UTF8PROC_IGNORE));
  if (length < 0) {
    return std::string(text);
  }
  // utf8proc allocates the result with malloc, hence free. It has to live through the loop below,
  // because the words are views into it.
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
  // Runs of white space inside the name count as one space: a doubled or a no-break space
  // would otherwise make another company.
  std::string key;
  for (const std::string_view word : split_white_space(std::string_view(
           reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length)))) {
    if (!key.empty()) {
      key.push_back(' ');
    }
    key.append(word);
  }
  return key;
}

// The words are views into `text` and are not empty: white space at the ends or in a row adds
// none. A byte that is not valid UTF-8 belongs to the word around it.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  // npos means that no word is open.
  std::size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    const auto d = decode_utf8(text, pos);
    const std::size_t length = d ? d->length : 1;
    const bool space = d && is_white_space(d->code_point);
    if (space) {
      if (word_start != std::string_view::npos) {
        words.push_back(text.substr(word_start, pos - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = pos;
    }
    pos += length;
  }
  if (word_start != std::string_view::npos) {
    words.push_back(text.substr(word_start));
  }
  return words;
}

namespace {

// Picks out characters that would not show, or would merge with their neighbour: controls, format
// characters, surrogates, private and unassigned code points, line and paragraph separators,
// combining marks, and spaces other than the plain one.
bool needs_unicode_escape(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
      return true;
    case UTF8PROC_CATEGORY_ZS:
      return c != U' ';
    default:
      return false;
  }
}

// Appends the escaped form of one character if it has one; returns false if it stands as is.
bool append_escape(std::string& out, char32_t c) {
  switch (c) {
    case U'\t': out += "\\t"; return true;
    case U'\r': out += "\\r"; return true;
    case U'\n': out += "\\n"; return true;
    case U'\0': out += "\\0"; return true;
    default: break;
  }
  if (needs_unicode_escape(c)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    return true;
  }
  return false;
}

// Walks the text a character at a time: `visit(code_point, bytes)` for each valid one, and
// U+FFFD appended to `out` for each byte that starts no valid character (as a lossy conversion
// would show it).
template <class Visit>
void each_character(std::string_view text, std::string& out, Visit visit) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto d = decode_utf8(text, pos);
    if (!d) {
      out.append("\xEF\xBF\xBD");
      ++pos;
      continue;
    }
    visit(d->code_point, text.substr(pos, d->length));
    pos += d->length;
  }
}

}  // namespace

// Puts a text in double quotes so that its end and its invisible characters can be seen. Quotes
// and backslashes inside get a backslash, which keeps them apart from the closing quote and from
// the escapes.
std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  each_character(text, out, [&](char32_t c, std::string_view bytes) {
    if (c == U'"' || c == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (!append_escape(out, c)) {
      out.append(bytes);
    }
  });
  out.push_back('"');
  return out;
}

// Tells which kinds of escape quoted would write for the same text, so the two have to change
// together. An invalid byte counts as a control. Escaped quotes and backslashes are not reported.
Escaped escaped_in_quoted(std::string_view text) {
  Escaped found;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto d = decode_utf8(text, pos);
    if (!d) {
      found.controls = true;
      ++pos;
      continue;
    }
    const char32_t c = d->code_point;
    pos += d->length;
    if (!needs_unicode_escape(c) && c != U'\t' && c != U'\r' && c != U'\n' && c != U'\0') {
      continue;
    }
    // Combining marks and unusual spaces are reported apart from everything else; a text may set
    // both flags.
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
      case UTF8PROC_CATEGORY_MN:
      case UTF8PROC_CATEGORY_MC:
      case UTF8PROC_CATEGORY_ME:
      case UTF8PROC_CATEGORY_ZS:
        found.marks = true;
        break;
      default:
        found.controls = true;
        break;
    }
  }
  return found;
}

namespace {

// The embedding, override and isolate controls that reorder how a terminal shows the text
// around them (U+202A-U+202E, U+2066-U+2069).
bool is_bidi_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// True when the text is valid UTF-8 and holds none of the characters that
// append_escaped_controls_except escapes.
bool has_no_controls(std::string_view text, char32_t keep) {
  // The test here must match `control` in append_escaped_controls_except: a character that only
  // the other one counts would be appended unescaped.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      if ((c < 0x20 && c != U'\t' && c != keep) || c == 0x7F) {
        return false;
      }
      ++pos;
      continue;
    }
    const auto d = decode_utf8(text, pos);
    // A decoded character is at least U+0080 here, so `<= 0x9F` picks the C1 controls. An invalid
    // byte also ends the short way, because it has to become U+FFFD.
    if (!d || d->code_point <= 0x9F || is_bidi_control(d->code_point)) {
      return false;
    }
    pos += d->length;
  }
  return true;
}

void append_escaped_controls_except(std::string& out, std::string_view text, char32_t keep) {
  // Most texts hold no control character at all: those are appended as they are.
  if (has_no_controls(text, keep)) {
    out.append(text);
    return;
  }
  each_character(text, out, [&](char32_t c, std::string_view bytes) {
    const bool control = (c < 0x20 && c != U'\t' && c != keep) || (c >= 0x7F && c <= 0x9F) ||
                         is_bidi_control(c);
    // `control` is asked first because append_escape covers more: alone, it would also escape
    // combining marks and no-break spaces, which are to stand here.
    if (!control || !append_escape(out, c)) {
      out.append(bytes);
    }
  });
}

std::string escape_controls_except(std::string_view text, char32_t keep) {
  std::string out;
  out.reserve(text.size());
  append_escaped_controls_except(out, text, keep);
  return out;
}

}  // namespace

// Tab is kept in any case, so passing it as `keep` means that nothing else is. A line feed is
// written as \n, and the result stays on one line.
std::string escape_controls(std::string_view text) { return escape_controls_except(text, U'\t'); }

void append_escaped_controls(std::string& out, std::string_view text) {
  append_escaped_controls_except(out, text, U'\t');
}

std::string escape_controls_keep_newlines(std::string_view text) {
  return escape_controls_except(text, U'\n');
}

// For 123456 the result is 1234.56, and for both 5 and -5 it is 0.05; the sign is left to the
// caller.
std::string kronor_magnitude(std::int64_t minor) {
  // Work on the unsigned magnitude so that INT64_MIN has one.
  const std::uint64_t magnitude =
      minor < 0 ? ~static_cast<std::uint64_t>(minor) + 1 : static_cast<std::uint64_t>(minor);
  return fmt::format("{}.{:02}", magnitude / 100, magnitude % 100);
}

std::string kronor(std::int64_t minor) {
  // Built by appending: g++ 12 warns of an overlap (-Wrestrict) in `"-" + std::string&&`.
  std::string out = minor < 0 ? "-" : "";
  out += kronor_magnitude(minor);
  return out;
}

// Steps back from pos to the byte that starts its character, but not below `floor`. Only
// continuation bytes are skipped and the sequence is not validated, so callers decode from the
// result. A pos at or past the end is returned unchanged.
std::size_t character_start(std::string_view text, std::size_t pos, std::size_t floor) {
  while (pos > floor && pos < text.size() && is_utf8_continuation(text[pos])) {
    --pos;
  }
  return pos;
}

// Two digits for each byte, high half first, so 0x0F gives 0f and the length is always twice the
// input's.
std::string lower_hex(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    hex += digits[byte >> 4];
    hex += digits[byte & 0x0f];
  }
  return hex;
}

// -1 marks a character that is not a hex digit; percent_decode relies on valid digits being 0 or
// more.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Works on bytes: %C3%A5 gives the two bytes of one character, and the result need not be valid
// UTF-8. A `%` without two hex digits after it stays, so `100%` is unchanged.
std::string percent_decode(std::string_view text, Plus plus) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus == Plus::space) {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
               hex_digit_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      // Skips the two digits, so decoded output is not read again: %252B gives %2B, and %2B gives
      // a plus sign that does not turn into a space.
      i += 2;
    } else {
      bytes += c;
    }
  }
  return bytes;
}

std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes gives four characters: 1 to 3 bytes need 4, and 4 bytes need
  // 8.
  out.reserve(4 * ((bytes.size() + 2) / 3));
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    // The cast to unsigned char comes first, since a negative char would otherwise spread its sign
    // over the upper bits of the group.
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left > 1) {
      group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    }
    if (left > 2) {
      group |= static_cast<unsigned char>(bytes[i + 2]);
    }
    out += alphabet[(group >> 18) & 0x3F];
    out += alphabet[(group >> 12) & 0x3F];
    // Padding stands for bytes the last group lacks: `M` gives TQ== and `Ma` gives TWE=.
    out += left > 1 ? alphabet[(group >> 6) & 0x3F] : '=';
    out += left > 2 ? alphabet[group & 0x3F] : '=';
  }
  return out;
}

// Counts the bytes that start a character, without validating: `år` has three bytes and gives 2.
std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (const char ch : text) {
    if (!is_utf8_continuation(ch)) {
      ++count;
    }
  }
  return count;
}

// Measures in code points, so `år` padded to 4 gets two spaces and not one. A text already at the
// width or longer is returned whole, and a combining mark counts as a place of its own.
std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t count = code_point_count(text);
  if (count < width) {
    out.append(width - count, ' ');
  }
  return out;
}

}  // namespace kalvero::text
