#include "json_record.h"

#include "expected.h"
#include "text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

namespace kalvero::json_record {

namespace {

// Containers nested deeper than this are refused, so hostile input cannot exhaust the stack.
constexpr int max_depth = 256;

enum class Token {
  begin_array,
  end_array,
  begin_object,
  end_object,
  name_separator,
  value_separator,
  literal_null,
  literal_true,
  literal_false,
  value_string,
  value_integer,   // a negative integer that fits 64 bits (and "-0")
  value_unsigned,  // a non-negative integer that fits 64 bits
  value_float,     // a fraction, an exponent, or an integer beyond 64 bits
  end_of_input,
  // A NUL byte outside a string. Unlike the other bytes that start no token, which are faulted
  // as "expected value" wherever they stand, it is faulted as a token out of place: "expected
  // `:`" after a key, "trailing characters" after the value, and so on.
  stray,
  // A token that breaks off at a byte; the token's problem says how.
  malformed,
};

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How many bytes follow a lead byte in well-formed UTF-8 (none for a byte that leads no
// character) and the range of the first of them; the others are 0x80-0xBF. The narrower first
// ranges refuse overlong forms, surrogates and code points past U+10FFFF.
struct Lead {
  std::size_t following = 0;
  int low = 0x80;
  int high = 0xBF;
};

Lead lead_of(int c) {
  if (c >= 0xC2 && c <= 0xDF) return {1};
  if (c == 0xE0) return {2, 0xA0, 0xBF};
  if (c == 0xED) return {2, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {2};
  if (c == 0xF0) return {3, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {3};
  if (c == 0xF4) return {3, 0x80, 0x8F};
  return {0};
}

// The nearest double to a number's text (strtod rounds correctly; it reads the decimal point of
// the C locale in effect, so the text's point is put in that form first).
double nearest_double(std::string_view number) {
  std::string buffer(number);
  const char point = *std::localeconv()->decimal_point;
  std::replace(buffer.begin(), buffer.end(), '.', point == '\0' ? '.' : point);
  return std::strtod(buffer.c_str(), nullptr);
}

// A recursive descent over the tokens of RFC 8259 JSON, strict: no byte order mark, comments,
// single quotes, literals other than null, true and false, or bytes that are not UTF-8.
// A malformed token is faulted at the byte that breaks it, whatever the grammar expected there.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<Value, std::string> run() {
    if (text_.starts_with("\xEF\xBB\xBF")) {
      return std::unexpected(error_at("expected value", Position{1, 1}));
    }
    next();
    Value value;
    if (!parse_value(value, 0, "EOF while parsing a value")) {
      return std::unexpected(std::move(failure_));
    }
    // Only white space may follow the value.
    std::size_t offset = end_;
    while (offset < text_.size() && is_white_space(text_[offset])) {
      ++offset;
    }
    if (offset < text_.size()) {
      return std::unexpected(error_at("trailing characters", position_of_byte(offset)));
    }
    return value;
  }

 private:
  Position end_of_text() { return position_after(text_.size()); }

  // The position just after the first `length` bytes. Positions are asked for in text order,
  // so the count goes on from the previous answer.
  Position position_after(std::size_t length) {
    if (length < counted_) {
      counted_ = 0;
      counted_position_ = Position{};
    }
    for (; counted_ < length; ++counted_) {
      if (text_[counted_] == '\n') {
        ++counted_position_.line;
        counted_position_.column = 0;
      } else {
        ++counted_position_.column;
      }
    }
    return counted_position_;
  }

  Position position_of_byte(std::size_t offset) { return position_after(offset + 1); }

  // The byte at `offset`, or -1 past the end of the text.
  int byte(std::size_t offset) const {
    return offset < text_.size() ? static_cast<unsigned char>(text_[offset]) : -1;
  }

  // Reads the token after white space.
  void next() {
    std::size_t start = end_;
    while (start < text_.size() && is_white_space(text_[start])) {
      ++start;
    }
    start_ = start < text_.size() ? position_of_byte(start) : end_of_text();
    token_ = scan(start);
    position_ = position_after(end_);
  }

  Token token(Token kind, std::size_t end) {
    end_ = end;
    return kind;
  }

  // A token that breaks off at the byte at `offset` (the end of the text when it ran out).
  Token malformed(std::size_t offset, std::string_view problem) {
    problem_ = problem;
    end_ = std::min(offset + 1, text_.size());
    return Token::malformed;
  }

  Token scan(std::size_t offset) {
    if (offset == 0 && byte(0) == 0xEF) {
      // The first bytes of a byte order mark (the whole mark is refused before): the text is
      // faulted at the first byte that differs from the mark.
      return malformed(byte(1) == 0xBB ? 2 : 1, "expected value");
    }
    switch (byte(offset)) {
      case '[': return token(Token::begin_array, offset + 1);
      case ']': return token(Token::end_array, offset + 1);
      case '{': return token(Token::begin_object, offset + 1);
      case '}': return token(Token::end_object, offset + 1);
      case ':': return token(Token::name_separator, offset + 1);
      case ',': return token(Token::value_separator, offset + 1);
      case 'n': return scan_literal(offset, "null", Token::literal_null);
      case 't': return scan_literal(offset, "true", Token::literal_true);
      case 'f': return scan_literal(offset, "false", Token::literal_false);
      case '"': return scan_string(offset + 1);
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return scan_number(offset);
      case '\0': return token(Token::stray, offset + 1);
      case -1: return token(Token::end_of_input, text_.size());
      default: return malformed(offset, "expected value");
    }
  }

  Token scan_literal(std::size_t offset, std::string_view word, Token kind) {
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (byte(offset + i) != word[i]) {
        return malformed(offset + i, "expected value");
      }
    }
    return token(kind, offset + word.size());
  }

  // Reads the string whose content starts at `offset` into string_.
  Token scan_string(std::size_t offset) {
    string_.clear();
    std::size_t i = offset;
    while (true) {
      const int c = byte(i);
      if (c == -1) {
        return malformed(i, "EOF while parsing a string");
      }
      if (c == '"') {
        return token(Token::value_string, i + 1);
      }
      if (c == '\\') {
        if (!scan_escape(i)) {
          return Token::malformed;
        }
      } else if (c < 0x20) {
        return malformed(i, "control character in string");
      } else if (c < 0x80) {
        string_.push_back(static_cast<char>(c));
        ++i;
      } else {
        const Lead lead = lead_of(c);
        if (lead.following == 0) {
          return malformed(i, "invalid unicode code point");
        }
        for (std::size_t k = 1; k <= lead.following; ++k) {
          const int next = byte(i + k);
          const bool in_range = k == 1 ? next >= lead.low && next <= lead.high : next >= 0x80 && next <= 0xBF;
          if (!in_range) {
            return malformed(i + k, "invalid unicode code point");
          }
        }
        string_.append(text_, i, lead.following + 1);
        i += lead.following + 1;
      }
    }
  }

  // Reads the escape at `i` (its backslash) into string_ and moves `i` past it.
  bool scan_escape(std::size_t& i) {
    const int c = byte(i + 1);
    switch (c) {
      case '"': case '\\': case '/': string_.push_back(static_cast<char>(c)); break;
      case 'b': string_.push_back('\b'); break;
      case 'f': string_.push_back('\f'); break;
      case 'n': string_.push_back('\n'); break;
      case 'r': string_.push_back('\r'); break;
      case 't': string_.push_back('\t'); break;
      case 'u': return scan_unicode_escape(i);
      default: malformed(i + 1, "invalid escape"); return false;
    }
    i += 2;
    return true;
  }

  // Reads a \uXXXX escape, or a surrogate pair of two, at `i`.
  bool scan_unicode_escape(std::size_t& i) {
    auto code_point = hex4(i + 2);
    if (!code_point) {
      return false;
    }
    i += 6;
    if (*code_point >= 0xDC00 && *code_point <= 0xDFFF) {
      malformed(i - 1, "invalid unicode code point");
      return false;
    }
    if (*code_point >= 0xD800 && *code_point <= 0xDBFF) {
      if (byte(i) != '\\') {
        malformed(i, "invalid unicode code point");
        return false;
      }
      if (byte(i + 1) != 'u') {
        malformed(i + 1, "invalid unicode code point");
        return false;
      }
      const auto low = hex4(i + 2);
      if (!low) {
        return false;
      }
      i += 6;
      if (*low < 0xDC00 || *low > 0xDFFF) {
        malformed(i - 1, "invalid unicode code point");
        return false;
      }
      code_point = 0x10000 + ((*code_point - 0xD800) << 10) + (*low - 0xDC00);
    }
    text::append_utf8(string_, static_cast<char32_t>(*code_point));
    return true;
  }

  // The four hex digits at `offset`.
  std::optional<std::uint32_t> hex4(std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int digit = hex_digit(byte(offset + k));
      if (digit < 0) {
        malformed(offset + k, "invalid escape");
        return std::nullopt;
      }
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
  }

  // Reads the number at `offset`: an integer that fits 64 bits keeps its exact value, any
  // other number becomes the nearest double.
  Token scan_number(std::size_t offset) {
    std::size_t i = offset;
    const bool negative = byte(i) == '-';
    if (negative) {
      ++i;
    }
    if (byte(i) == '0') {
      ++i;
    } else if (is_digit(byte(i))) {
      while (is_digit(byte(i))) ++i;
    } else {
      return malformed(i, "invalid number");
    }
    bool integer = true;
    if (byte(i) == '.') {
      ++i;
      if (!is_digit(byte(i))) {
        return malformed(i, "invalid number");
      }
      while (is_digit(byte(i))) ++i;
      integer = false;
    }
    if (byte(i) == 'e' || byte(i) == 'E') {
      ++i;
      if (byte(i) == '+' || byte(i) == '-') {
        ++i;
      }
      if (!is_digit(byte(i))) {
        return malformed(i, "invalid number");
      }
      while (is_digit(byte(i))) ++i;
      integer = false;
    }
    const char* first = text_.data() + offset;
    const char* last = text_.data() + i;
    if (integer && negative) {
      if (const auto [end, ec] = std::from_chars(first, last, integer_); ec == std::errc{}) {
        return token(Token::value_integer, i);
      }
    } else if (integer) {
      if (const auto [end, ec] = std::from_chars(first, last, unsigned_); ec == std::errc{}) {
        return token(Token::value_unsigned, i);
      }
    }
    floating_ = nearest_double(std::string_view(first, i - offset));
    return token(Token::value_float, i);
  }

  bool fail(std::string_view problem, Position position) {
    failure_ = error_at(problem, position);
    return false;
  }

  // Fails for the current token, which is not what the grammar allows here.
  bool unexpected(std::string_view problem, std::string_view eof_problem) {
    if (token_ == Token::end_of_input) {
      return fail(eof_problem, end_of_text());
    }
    if (token_ == Token::malformed) {
      return fail(problem_, position_);
    }
    return fail(problem, start_);
  }

  bool parse_value(Value& value, int depth, std::string_view eof_problem) {
    value.position = position_;
    value.end = position_;
    switch (token_) {
      case Token::literal_null:
        value.kind = Value::Kind::null;
        break;
      case Token::literal_true:
      case Token::literal_false:
        value.kind = Value::Kind::boolean;
        value.boolean = token_ == Token::literal_true;
        break;
      case Token::value_integer:
        value.kind = Value::Kind::integer;
        value.integer = integer_;
        break;
      case Token::value_unsigned:
        value.kind = Value::Kind::unsigned_integer;
        value.unsigned_integer = unsigned_;
        break;
      case Token::value_float:
        if (!std::isfinite(floating_)) {
          return fail("number out of range", position_);
        }
        value.kind = Value::Kind::floating;
        value.floating = floating_;
        break;
      case Token::value_string:
        value.kind = Value::Kind::string;
        value.string = std::move(string_);
        break;
      case Token::begin_array:
        if (depth >= max_depth) {
          return fail("recursion limit exceeded", position_);
        }
        return parse_array(value, depth + 1);
      case Token::begin_object:
        if (depth >= max_depth) {
          return fail("recursion limit exceeded", position_);
        }
        return parse_object(value, depth + 1);
      default:
        return unexpected("expected value", eof_problem);
    }
    return true;
  }

  bool parse_array(Value& value, int depth) {
    value.kind = Value::Kind::array;
    next();
    if (token_ == Token::end_array) {
      value.end = position_;
      return true;
    }
    while (true) {
      Value& element = value.array.emplace_back();
      const bool first = value.array.size() == 1;
      if (!parse_value(element, depth, first ? "EOF while parsing a list" : "EOF while parsing a value")) {
        return false;
      }
      next();
      if (token_ == Token::end_array) {
        value.end = position_;
        return true;
      }
      if (token_ != Token::value_separator) {
        return unexpected("expected `,` or `]`", "EOF while parsing a list");
      }
      next();
      if (token_ == Token::end_array) {
        return fail("trailing comma", position_);
      }
    }
  }

  bool parse_object(Value& value, int depth) {
    value.kind = Value::Kind::object;
    next();
    if (token_ == Token::end_object) {
      value.end = position_;
      return true;
    }
    while (true) {
      if (token_ != Token::value_string) {
        return unexpected("key must be a string", "EOF while parsing an object");
      }
      Member& member = value.object.emplace_back();
      member.key = std::move(string_);
      member.key_position = position_;
      member.value = std::make_unique<Value>();
      next();
      if (token_ != Token::name_separator) {
        return unexpected("expected `:`", "EOF while parsing an object");
      }
      next();
      if (!parse_value(*member.value, depth, "EOF while parsing a value")) {
        return false;
      }
      next();
      if (token_ == Token::end_object) {
        value.end = position_;
        return true;
      }
      if (token_ != Token::value_separator) {
        return unexpected("expected `,` or `}`", "EOF while parsing an object");
      }
      next();
      if (token_ == Token::end_object) {
        return fail("trailing comma", position_);
      }
    }
  }

  std::string_view text_;
  // The current token: its kind, where it starts and ends, and what it holds.
  Token token_ = Token::end_of_input;
  std::size_t end_ = 0;  // offset just after the token (just after the faulty byte)
  Position start_;       // the token's first byte
  Position position_;    // just after the token
  std::string_view problem_;  // Token::malformed
  std::string string_;
  std::int64_t integer_ = 0;
  std::uint64_t unsigned_ = 0;
  double floating_ = 0;

  std::string failure_;
  std::size_t counted_ = 0;
  Position counted_position_;
};

std::string invalid_type(const Value& value, std::string_view expected) {
  return error_at(fmt::format("invalid type: {}, expected {}", kind_name(value.kind), expected),
                  value.position);
}

}  // namespace

const Value* Value::find(std::string_view key) const {
  for (auto it = object.rbegin(); it != object.rend(); ++it) {
    if (it->key == key) {
      return it->value.get();
    }
  }
  return nullptr;
}

std::optional<std::int64_t> Value::as_int64() const {
  if (kind == Kind::integer) {
    return integer;
  }
  if (kind == Kind::unsigned_integer &&
      unsigned_integer <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(unsigned_integer);
  }
  return std::nullopt;
}

std::expected<Value, std::string> parse(std::string_view text) {
  try {
    return Parser(text).run();
  } catch (const std::bad_alloc&) {
    // The only exception the reader can meet: a tree or a string too big for memory.
    return std::unexpected(std::string("out of memory while parsing"));
  }
}

std::string error_at(std::string_view problem, Position position) {
  return fmt::format("{} at line {} column {}", problem, position.line, position.column);
}

std::string_view kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return "boolean";
    case Value::Kind::integer:
    case Value::Kind::unsigned_integer: return "integer";
    case Value::Kind::floating: return "floating point";
    case Value::Kind::string: return "string";
    case Value::Kind::array: return "array";
    case Value::Kind::object: return "map";
  }
  return "value";
}

std::expected<Record, std::string> Record::open(const Value& value,
                                               std::vector<std::string_view> fields) {
  if (value.kind != Value::Kind::object) {
    return std::unexpected(invalid_type(value, "a map"));
  }
  for (std::size_t i = 0; i < value.object.size(); ++i) {
    const Member& member = value.object[i];
    bool listed = false;
    for (const auto field : fields) {
      listed = listed || field == member.key;
    }
    if (!listed) {
      continue;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (value.object[j].key == member.key) {
        return std::unexpected(
            error_at(fmt::format("duplicate field `{}`", member.key), member.key_position));
      }
    }
  }
  return Record(value);
}

const Value* Record::optional(std::string_view key) const { return value_->find(key); }

std::expected<const Value*, std::string> Record::required(std::string_view key) const {
  if (const Value* found = value_->find(key)) {
    return found;
  }
  return std::unexpected(error_at(fmt::format("missing field `{}`", key), value_->end));
}

namespace {

std::expected<std::string, std::string> as_string(const Value& value) {
  if (value.kind != Value::Kind::string) {
    return std::unexpected(invalid_type(value, "a string"));
  }
  return value.string;
}

std::expected<std::int64_t, std::string> as_int64(const Value& value) {
  if (const auto number = value.as_int64()) {
    return *number;
  }
  if (value.kind == Value::Kind::unsigned_integer) {
    return std::unexpected(error_at("invalid value: integer, expected i64", value.position));
  }
  return std::unexpected(invalid_type(value, "i64"));
}

}  // namespace

std::expected<std::string, std::string> Record::required_string(std::string_view key) const {
  TRY_ASSIGN(const Value* value, required(key));
  return as_string(*value);
}

std::expected<std::optional<std::string>, std::string> Record::optional_string(
    std::string_view key) const {
  const Value* value = optional(key);
  if (value == nullptr) {
    return std::optional<std::string>();
  }
  TRY_ASSIGN(auto text, as_string(*value));
  return std::optional<std::string>(std::move(text));
}

std::expected<std::int64_t, std::string> Record::required_int64(std::string_view key) const {
  TRY_ASSIGN(const Value* value, required(key));
  return as_int64(*value);
}

std::expected<std::optional<std::int64_t>, std::string> Record::optional_int64(
    std::string_view key) const {
  const Value* value = optional(key);
  if (value == nullptr) {
    return std::optional<std::int64_t>();
  }
  TRY_ASSIGN(auto number, as_int64(*value));
  return std::optional<std::int64_t>(number);
}

}  // namespace kalvero::json_record
