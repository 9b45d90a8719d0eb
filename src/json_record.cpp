#include "json_record.h"

#include "expected.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace kalvero::json_record {

// The reader runs on the JSON library's internal lexer, which is no public interface and may
// change in any release: its token kinds, its error messages (mapped in lexer_problem) and its
// byte counts were checked against this release. Before moving to another one, run the JSON
// reader's tests (a row for every message and token kind) and re-check lexer_problem.
static_assert(NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR == 11 &&
                  NLOHMANN_JSON_VERSION_PATCH == 2,
              "json_record.cpp is written against nlohmann::detail::lexer of nlohmann-json 3.11.2: "
              "re-check its token kinds and error messages with tests/test_json_record.cpp, then "
              "update this version");

namespace {

using Lexer = nlohmann::detail::lexer<nlohmann::json,
                                      nlohmann::detail::iterator_input_adapter<const char*>>;
using Token = Lexer::token_type;

// Containers nested deeper than this are refused, so hostile input cannot exhaust the stack.
constexpr int max_depth = 256;

// The lexer's own messages quote nothing, but they are not ours either: each is mapped to a
// fixed problem text here.
std::string_view lexer_problem(const char* message) {
  const std::string_view m = message;
  if (m.starts_with("invalid string: missing closing quote")) {
    return "EOF while parsing a string";
  }
  if (m.starts_with("invalid string: control character")) {
    return "control character in string";
  }
  if (m.starts_with("invalid string: ill-formed UTF-8") || m.starts_with("invalid string: surrogate")) {
    return "invalid unicode code point";
  }
  if (m.starts_with("invalid string: '\\u'") || m.starts_with("invalid string: forbidden character")) {
    return "invalid escape";
  }
  if (m.starts_with("invalid number")) {
    return "invalid number";
  }
  return "expected value";
}

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Parser {
 public:
  explicit Parser(std::string_view text)
      : text_(text),
        lexer_(nlohmann::detail::input_adapter(text.data(), text.data() + text.size()), false) {}

  std::expected<Value, std::string> run() {
    // The lexer would skip a byte order mark on its own; a strict reader does not.
    if (text_.starts_with("\xEF\xBB\xBF")) {
      return std::unexpected(error_at("expected value", Position{1, 1}));
    }
    next();
    Value value;
    if (!parse_value(value, 0, "EOF while parsing a value")) {
      return std::unexpected(std::move(failure_));
    }
    // Only white space may follow the value. The lexer has consumed exactly the value's bytes
    // (a number's look-ahead byte is given back), so the rest is checked here byte by byte.
    std::size_t offset = lexer_.get_position().chars_read_total;
    while (offset < text_.size() && is_white_space(text_[offset])) {
      ++offset;
    }
    if (offset < text_.size()) {
      return std::unexpected(error_at("trailing characters", position_of_byte(offset)));
    }
    return value;
  }

 private:
  // Line and column just after the lexer's last byte. The lexer's own line counting loses the
  // column when it gives back a look-ahead line end, so positions are counted here from its
  // byte count.
  Position lexer_position() {
    return position_after(std::min(lexer_.get_position().chars_read_total, text_.size()));
  }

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

  bool real_end() const { return lexer_.get_position().chars_read_total > text_.size(); }

  // Reads the next token. A NUL byte makes the lexer report the end of input; inside the text
  // it is a stray character instead.
  void next() {
    std::size_t start = std::min(lexer_.get_position().chars_read_total, text_.size());
    token_ = lexer_.scan();
    stray_ = token_ == Token::end_of_input && !real_end();
    while (start < text_.size() && is_white_space(text_[start])) {
      ++start;
    }
    start_ = start < text_.size() ? position_of_byte(start) : end_of_text();
    position_ = lexer_position();
  }

  bool at_end() const { return token_ == Token::end_of_input && !stray_; }

  bool fail(std::string_view problem, Position position) {
    failure_ = error_at(problem, position);
    return false;
  }

  // Fails for the current token, which is not what the grammar allows here.
  bool unexpected(std::string_view problem, std::string_view eof_problem) {
    if (at_end()) {
      return fail(eof_problem, end_of_text());
    }
    if (token_ == Token::parse_error) {
      return fail(lexer_problem(lexer_.get_error_message()), position_);
    }
    return fail(problem, start_);
  }

  bool parse_value(Value& value, int depth, std::string_view eof_problem) {
    value.position = position_;
    value.end = position_;
    if (stray_) {
      return fail("expected value", start_);
    }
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
        value.integer = lexer_.get_number_integer();
        break;
      case Token::value_unsigned:
        value.kind = Value::Kind::unsigned_integer;
        value.unsigned_integer = lexer_.get_number_unsigned();
        break;
      case Token::value_float:
        if (!std::isfinite(lexer_.get_number_float())) {
          return fail("number out of range", position_);
        }
        value.kind = Value::Kind::floating;
        value.floating = lexer_.get_number_float();
        break;
      case Token::value_string:
        value.kind = Value::Kind::string;
        value.string = std::move(lexer_.get_string());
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
      if (token_ != Token::value_separator || stray_) {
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
      member.key = std::move(lexer_.get_string());
      member.key_position = position_;
      member.value = std::make_unique<Value>();
      next();
      if (token_ != Token::name_separator || stray_) {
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
      if (token_ != Token::value_separator || stray_) {
        return unexpected("expected `,` or `}`", "EOF while parsing an object");
      }
      next();
      if (token_ == Token::end_object) {
        return fail("trailing comma", position_);
      }
    }
  }

  std::string_view text_;
  Lexer lexer_;
  Token token_ = Token::uninitialized;
  bool stray_ = false;
  Position start_;     // the first byte of the current token
  Position position_;  // just after the current token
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
    return std::unexpected(std::string("out of memory while parsing"));
  } catch (...) {
    // The library's exception texts quote the input; none of it is passed on.
    return std::unexpected(std::string("unreadable JSON"));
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
