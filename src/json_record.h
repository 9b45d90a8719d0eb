// The strict JSON record reader of the system: parses text into a value tree that keeps every
// member (repeated ones too) with its line and column, and decodes fixed records from it with
// required and optional members, unknown members ignored and repeated members rejected.
// Every error reads "{problem} at line {L} column {C}" and never quotes text from the input
// (the files it reads hold secrets).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalvero::json_record {

struct Position {
  std::size_t line = 1;    // from 1
  std::size_t column = 0;  // bytes into the line, from 1 (0 before the first byte)
};

struct Value;

struct Member {
  std::string key;
  Position key_position;  // just after the key
  std::unique_ptr<Value> value;
};

struct Value {
  enum class Kind { null, boolean, integer, unsigned_integer, floating, string, array, object };

  Kind kind = Kind::null;
  Position position;  // just after the value's first token
  Position end;       // just after the value's last token (the closing brace of an object)
  bool boolean = false;
  std::int64_t integer = 0;            // Kind::integer (negative numbers)
  std::uint64_t unsigned_integer = 0;  // Kind::unsigned_integer (non-negative numbers)
  double floating = 0;                 // Kind::floating (fraction or exponent, or too large)
  std::string string;                  // Kind::string
  std::vector<Value> array;            // Kind::array
  std::vector<Member> object;          // Kind::object, in text order, repeated keys kept

  // The last member with this key, or nullptr.
  const Value* find(std::string_view key) const;
  // A signed 64-bit value when this is a JSON integer in range.
  std::optional<std::int64_t> as_int64() const;
};

// Parses the whole text as one JSON value with only white space around it.
std::expected<Value, std::string> parse(std::string_view text);

// "{problem} at line {L} column {C}".
std::string error_at(std::string_view problem, Position position);

// Reads the members of one fixed record. Construction fails when the value is not an object
// or when one of the record's `fields` occurs twice ("duplicate field `{}`"); members not in
// `fields` are ignored, repeated or not.
class Record {
 public:
  static std::expected<Record, std::string> open(const Value& value,
                                                 std::vector<std::string_view> fields);

  // Each getter fails with "missing field `{}`" (required) or "invalid type: ..., expected ..."
  // at the value's position.
  std::expected<std::string, std::string> required_string(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_string(std::string_view key) const;
  std::expected<std::int64_t, std::string> required_int64(std::string_view key) const;
  std::expected<std::optional<std::int64_t>, std::string> optional_int64(std::string_view key) const;
  // The member's value, or an error when missing.
  std::expected<const Value*, std::string> required(std::string_view key) const;
  // The member's value, or nullptr.
  const Value* optional(std::string_view key) const;

 private:
  explicit Record(const Value& value) : value_(&value) {}
  const Value* value_;
};

// Description of a value's kind for "invalid type" messages: "string", "integer",
// "floating point", "boolean", "null", "array", "map".
std::string_view kind_name(Value::Kind kind);

}  // namespace kalvero::json_record
