/*
 * Turns the bytes of a SIE file into one Voucher, or into a Swedish message saying why the file
 * was refused. parse drives the work: from_pc8 makes the whole input UTF-8, each line is trimmed
 * and matched on its label, split_fields cuts the #VER and #TRANS lines into fields, and
 * parse_account and parse_amount turn texts into integers. Amounts are counted in whole öre, so no
 * floating point takes part. One Fields object serves all lines of a file, and the code page table
 * is built once and shared between calls. The date rules stand apart: parse keeps the date as the
 * file wrote it.
 */
#include "sie.h"

#include "text.h"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace kalvero::sie {

namespace {

// IBM code page 437, bytes 0x80-0xFF. Bytes below 0x80 are ASCII, control characters included.
constexpr std::array<char32_t, 128> CP437_HIGH = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 0x88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 0x98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // 0xA8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // 0xB8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // 0xC8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // 0xD8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // 0xE8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // 0xF8
};

// The UTF-8 bytes of each high byte's character (two or three bytes each).
struct Cp437Utf8 {
  // Row i belongs to byte 0x80 + i. Three bytes are enough because the entries of CP437_HIGH all
  // lie below U+10000; a larger code point would need four and be written past its row.
  std::array<std::array<char, 3>, 128> bytes{};
  // How many bytes of the row count; the others stay zero and must not be copied out.
  std::array<unsigned char, 128> length{};
};

// Encodes the high half ahead of time, so that from_pc8 copies ready bytes instead of encoding
// each character anew.
const Cp437Utf8& cp437_utf8() {
  // Built on first use; the initialisation of a function-local static is thread-safe.
  static const Cp437Utf8 CP437 = [] {
    Cp437Utf8 table;
    for (std::size_t i = 0; i < CP437_HIGH.size(); ++i) {
      std::string encoded;
      text::append_utf8(encoded, CP437_HIGH[i]);
      for (std::size_t k = 0; k < encoded.size(); ++k) {
        table.bytes[i][k] = encoded[k];
      }
      table.length[i] = static_cast<unsigned char>(encoded.size());
    }
    return table;
  }();
  return CP437;
}

bool is_ascii_white_space(unsigned char c) {
  // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// An ASCII character that no splitting rule treats specially.
bool is_plain_ascii(unsigned char c) {
  // Has to leave out each character that split_fields branches on, since a run is copied without a
  // second look at its characters. Bytes from 0x80 up are left out because they may begin a
  // non-ASCII white space character.
  return c < 0x80 && c != '"' && c != '{' && c != '}' && !is_ascii_white_space(c);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// True for an empty text as well, so a caller that needs at least one digit tests the length
// itself.
bool all_ascii_digits(std::string_view text) {
  for (const char c : text) {
    if (!is_ascii_digit(c)) {
      return false;
    }
  }
  return true;
}

// Fields of one line, kept between lines so that their buffers are reused.
struct Fields {
  // Only the first `count` entries belong to the latest line; any behind them are buffers waiting
  // for reuse.
  std::vector<std::string> items;
  std::size_t count = 0;

  // The buffer of the field being filled. One is added only when no earlier line left one at this
  // index. Growing the list can move its strings, so split_fields fetches the pointer again for
  // each new field.
  std::string& current() {
    if (items.size() == count) {
      items.emplace_back();
    }
    return items[count];
  }
};

// The field splitting rules; stops once `limit` fields are complete.
void split_fields(std::string_view text, std::size_t limit, Fields& out) {
  // Worked example: `1910 {1 "A"} "a b"` gives the three fields 1910, 1 "A" and a b. The quotes
  // inside the braces are kept as text, those around the last field are dropped.
  out.count = 0;
  if (limit == 0) {
    return;
  }
  std::string* field = &out.current();
  field->clear();
  // Tells an empty field from no field: `""` sets it without adding a character and yields an
  // empty field, while white space alone yields nothing.
  bool started = false;
  bool quoted = false;
  bool braced = false;
  const auto finish_field = [&] {
    ++out.count;
    started = false;
    quoted = false;
    braced = false;
    // At the limit no further buffer is taken, and the loop below ends on the same count.
    if (out.count < limit) {
      field = &out.current();
      field->clear();
    }
  };

  std::size_t pos = 0;
  while (pos < text.size() && out.count < limit) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    std::size_t length = 1;
    bool white_space = false;
    if (byte < 0x80) {
      white_space = is_ascii_white_space(byte);
    } else if (const auto decoded = text::decode_utf8(text, pos)) {
      // The length of the whole character is needed so that, for example, a no-break space of two
      // bytes is stepped over in one piece.
      length = decoded->length;
      white_space = text::is_white_space(decoded->code_point);
    }
    // A byte that is not valid UTF-8 stays as it is, as an ordinary character.

    if (byte == '"' && !braced) {
      // Quotes only switch the state, so one may open in the middle of a field: `ab"c d"` is the
      // single field abc d.
      quoted = !quoted;
      started = true;
    } else if (byte == '{' && !quoted) {
      // Depth is not counted: a further `{` inside braces is dropped, and the first `}` ends the
      // field.
      braced = true;
      started = true;
    } else if (byte == '}' && !quoted) {
      // Completes the field at once, even without content: `{}` yields an empty field, which keeps
      // the fields after it in their positions.
      finish_field();
    } else if (white_space && !quoted && !braced) {
      if (started) {
        finish_field();
      }
    } else {
      // Take the run of plain ASCII characters that follows along in one step.
      std::size_t end = pos + length;
      while (end < text.size() && is_plain_ascii(static_cast<unsigned char>(text[end]))) {
        ++end;
      }
      field->append(text.data() + pos, end - pos);
      started = true;
      pos = end;
      // pos already stands past the run, so the step at the end of the loop must not be added to
      // it.
      continue;
    }
    pos += length;
  }
  // The end of the text completes the last field, also when its quote or brace is still open.
  if (started && out.count < limit) {
    finish_field();
  }
}

// An optional sign, then one or more ASCII digits, the value within the signed 64-bit range.
std::optional<std::int64_t> parse_account(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  // The magnitude may reach 2^63 after a minus sign, but only 2^63 - 1 otherwise.
  const std::uint64_t limit = negative
      ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
      : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!is_ascii_digit(c)) {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying whether value * 10 + digit would pass the limit. With the positive
    // limit 9223372036854775807 and value 922337203685477580, digit 7 gives the bound
    // 922337203685477580 and is taken; digit 8 gives 922337203685477579 and is refused.
    if (value > (limit - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  // Unsigned negation and conversion are modular, so 2^63 becomes INT64_MIN.
  return static_cast<std::int64_t>(negative ? 0 - value : value);
}

}  // namespace

std::string Voucher::local_id() const { return series + number; }

std::int64_t Voucher::imbalance_minor() const {
  // 128 bits hold the sum of any number of rows that fits in memory. __extension__ keeps pedantic
  // builds from warning about the non-standard type.
  __extension__ typedef __int128 Wide;
  Wide sum = 0;
  for (const auto& row : rows) {
    sum += row.amount_minor;
  }
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  if (sum < min) {
    return min;
  }
  if (sum > max) {
    return max;
  }
  return static_cast<std::int64_t>(sum);
}

std::string transaction_date(std::string_view date) {
  // `20240131` becomes 2024-01-31. The digits are not held against a calendar, so `20241399`
  // becomes 2024-13-99.
  if (date.size() != 8 || !all_ascii_digits(date)) {
    return std::string(date);
  }
  return fmt::format("{}-{}-{}", date.substr(0, 4), date.substr(4, 2), date.substr(6, 2));
}

std::string service_date(std::string_view date) {
  // Bytes 4 and 6 are where the second and third pieces begin, so a continuation byte there means
  // that the cut falls inside a character. The length test comes first because it makes both
  // indexes valid.
  if (date.size() != 8 || text::is_utf8_continuation(date[4]) ||
      text::is_utf8_continuation(date[6])) {
    return std::string(date);
  }
  return fmt::format("{}-{}-{}", date.substr(0, 4), date.substr(4, 2), date.substr(6, 2));
}

std::string from_pc8(std::string_view bytes) {
  const auto& table = cp437_utf8();
  std::string out;
  // A lower bound: each high byte becomes two or three bytes, so the string may still grow.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Copy a run of ASCII bytes at once, then translate one high byte.
    std::size_t end = pos;
    while (end < bytes.size() && static_cast<unsigned char>(bytes[end]) < 0x80) {
      ++end;
    }
    out.append(bytes.data() + pos, end - pos);
    if (end == bytes.size()) {
      break;
    }
    // Lies in 0-127, because the run above stopped at a byte of 0x80 or more.
    const auto index = static_cast<unsigned char>(bytes[end]) - 0x80;
    out.append(table.bytes[index].data(), table.length[index]);
    pos = end + 1;
  }
  return out;
}

std::vector<std::string> split_sie_fields(std::string_view text) {
  Fields fields;
  split_fields(text, std::numeric_limits<std::size_t>::max(), fields);
  // The splitter takes a buffer for the next field as soon as one is complete, so the list holds
  // one entry too many at the end.
  fields.items.resize(fields.count);
  // A member of a local variable is not moved by a plain return, hence the explicit move.
  return std::move(fields.items);
}

std::optional<std::int64_t> parse_amount(std::string_view text) {
  text = text::trim(text);
  bool negative = false;
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  } else if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  std::string_view integer_part = text;
  std::string_view fraction_part;
  // `12`, `12.` and `12.00` all give 1200. `.50` is refused because the integer part is empty,
  // `12.5` because a fraction must have exactly two digits.
  if (const auto point = text.find('.'); point != std::string_view::npos) {
    integer_part = text.substr(0, point);
    fraction_part = text.substr(point + 1);
  }
  if (integer_part.empty() || !all_ascii_digits(integer_part)) {
    return std::nullopt;
  }
  if (!fraction_part.empty() && (fraction_part.size() != 2 || !all_ascii_digits(fraction_part))) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (const char c : integer_part) {
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value)) {
      return std::nullopt;
    }
  }
  const int fraction =
      fraction_part.empty() ? 0 : (fraction_part[0] - '0') * 10 + (fraction_part[1] - '0');
  // For `12.34` the value 12 becomes 1200 and then 1234. Overflow is tested here again because an
  // amount may fit as kronor and still not as öre.
  if (__builtin_mul_overflow(value, 100, &value) || __builtin_add_overflow(value, fraction, &value)) {
    return std::nullopt;
  }
  // value is between 0 and INT64_MAX here, so the negation cannot overflow.
  return negative ? -value : value;
}

bool is_sie_file_name(std::string_view name) {
  // Besides asking for a character before the ending, the size test keeps the subtractions in the
  // indexes from wrapping around.
  if (name.size() < 4 || name[name.size() - 3] != '.') {
    return false;
  }
  const char s = name[name.size() - 2];
  const char i = name[name.size() - 1];
  return (s == 's' || s == 'S') && (i == 'i' || i == 'I');
}

std::expected<Voucher, std::string> parse(std::string_view bytes) {
  // Has to live through the whole loop, since each line is a view into it. The voucher gets copies
  // of the fields and does not depend on it afterwards.
  const std::string decoded = from_pc8(bytes);
  const std::string_view all = decoded;

  Voucher voucher;
  bool head_seen = false;
  // The #VER block's braces: opened after the head, and closed again.
  bool block_open = false;
  bool block_closed = false;
  Fields fields;
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::string_view line;
    // pos moves past the line before the line is examined, so each pass makes progress whichever
    // branch is taken. The last line may lack its line feed.
    if (const auto line_feed = all.find('\n', pos); line_feed != std::string_view::npos) {
      line = all.substr(pos, line_feed - pos);
      pos = line_feed + 1;
    } else {
      line = all.substr(pos);
      pos = all.size();
    }
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    line = text::trim(line);

    if (line.starts_with("#VER")) {
      if (head_seen) {
        return std::unexpected(std::string("filen innehåller flera verifikat - det stöds inte"));
      }
      // Series, number, date and an optional text. In `#VER A 7 20240131 {` the brace starts a
      // fourth, empty field, which leaves the text empty.
      split_fields(line.substr(4), 4, fields);
      if (fields.count < 3) {
        return std::unexpected(fmt::format("#VER saknar fält: {}", text::escape_controls(line)));
      }
      voucher.series = fields.items[0];
      voucher.number = fields.items[1];
      voucher.date = fields.items[2];
      voucher.text = fields.count > 3 ? fields.items[3] : std::string();
      head_seen = true;
      // Asked of the line itself, because the splitter drops the brace and the fields no longer
      // show it.
      block_open = line.ends_with('{');
    } else if (head_seen && !block_closed && line == "{") {
      // Once the block has closed, a later lone `{` does not open it again and is passed over like
      // other unknown lines.
      block_open = true;
    } else if (block_open && line == "}") {
      block_open = false;
      block_closed = true;
    } else if (line.starts_with("#TRANS")) {
      // Account, a second field that is not used, and amount; anything after the third field is
      // not read. `#TRANS 1910 {} 250.00` gives 1910, an empty field and 250.00.
      split_fields(line.substr(6), 3, fields);
      if (fields.count < 3) {
        return std::unexpected(fmt::format("#TRANS saknar fält: {}", text::escape_controls(line)));
      }
      const auto account = parse_account(fields.items[0]);
      if (!account) {
        return std::unexpected(fmt::format("ogiltigt kontonummer {} i {}", text::quoted(fields.items[0]),
                                           text::escape_controls(line)));
      }
      const auto amount = parse_amount(fields.items[2]);
      if (!amount) {
        return std::unexpected(fmt::format("ogiltigt belopp {} i {}", text::quoted(fields.items[2]),
                                           text::escape_controls(line)));
      }
      voucher.rows.push_back(VoucherRow{.account = *account, .amount_minor = *amount});
    }
  }

  if (!head_seen) {
    return std::unexpected(std::string("filen innehåller inget #VER - är det en SIE-fil?"));
  }
  // Comes before the test for rows so that a file cut off right after its opening brace is
  // reported as unfinished, not as a voucher without rows.
  if (block_open) {
    return std::unexpected(std::string(unfinished_error));
  }
  if (voucher.rows.empty()) {
    return std::unexpected(std::string("verifikatet har inga #TRANS-rader"));
  }
  return voucher;
}

}  // namespace kalvero::sie
