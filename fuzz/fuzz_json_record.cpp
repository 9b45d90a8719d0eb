// The strict JSON record reader and every record decoded from service answers: parse, then
// each decoder, as the client and the token endpoint code apply them. The reader is checked
// against the JSON library's own parser too.
#include "deliver.h"
#include "invariants.h"
#include "json_record.h"
#include "oauth.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

using namespace kalvero;
using json_record::Position;
using json_record::Value;

// Errors read "{problem} at line {L} column {C}" and are safe to print.
void check_error(std::string_view error) {
  fuzz::check_message(error);
  const auto at = error.rfind(" at line ");
  fuzz::check(at != std::string_view::npos && at > 0, "error without a position", error);
  const std::string_view rest = error.substr(at + 9);
  const auto column = rest.find(" column ");
  fuzz::check(column != std::string_view::npos && column > 0, "error without a column", error);
  for (const char c : rest.substr(0, column)) {
    fuzz::check(c >= '0' && c <= '9', "line is not a number", error);
  }
  const std::string_view column_digits = rest.substr(column + 8);
  fuzz::check(!column_digits.empty(), "column is empty", error);
  for (const char c : column_digits) {
    fuzz::check(c >= '0' && c <= '9', "column is not a number", error);
  }
}

void check_position(Position position, std::size_t size) {
  fuzz::check(position.line >= 1, "line before the first");
  fuzz::check(position.column <= size, "column past the end");
}

// Every string is valid UTF-8, every position lies in the text, every member has a value.
void check_tree(const Value& value, std::size_t size, int depth) {
  fuzz::check(depth <= 257, "tree deeper than the reader allows");
  check_position(value.position, size);
  check_position(value.end, size);
  switch (value.kind) {
    case Value::Kind::string:
      fuzz::check(text::is_valid_utf8(value.string), "string is not UTF-8");
      break;
    case Value::Kind::array:
      for (const auto& item : value.array) {
        check_tree(item, size, depth + 1);
      }
      break;
    case Value::Kind::object:
      for (const auto& member : value.object) {
        fuzz::check(text::is_valid_utf8(member.key), "key is not UTF-8");
        fuzz::check(member.value != nullptr, "member without value");
        check_tree(*member.value, size, depth + 1);
      }
      for (const auto& member : value.object) {
        // find gives the last member with the key.
        const Value* found = value.find(member.key);
        fuzz::check(found != nullptr, "find misses a member", member.key);
      }
      break;
    case Value::Kind::integer:
      // Negative numbers, and "-0" read as integer 0.
      fuzz::check(value.integer <= 0, "positive number read as signed integer");
      fuzz::check(value.as_int64() == value.integer, "as_int64 differs");
      break;
    case Value::Kind::unsigned_integer:
      if (value.unsigned_integer <= static_cast<std::uint64_t>(INT64_MAX)) {
        fuzz::check(value.as_int64() == static_cast<std::int64_t>(value.unsigned_integer),
                    "as_int64 differs");
      } else {
        fuzz::check(!value.as_int64().has_value(), "as_int64 beyond the range");
      }
      break;
    default:
      break;
  }
}

// The same values as the library's parser reads; of repeated keys the library keeps the last.
void check_same(const Value& ours, const nlohmann::json& theirs) {
  switch (ours.kind) {
    case Value::Kind::null:
      fuzz::check(theirs.is_null(), "null differs");
      break;
    case Value::Kind::boolean:
      fuzz::check(theirs.is_boolean() && theirs.get<bool>() == ours.boolean, "boolean differs");
      break;
    case Value::Kind::integer:
      fuzz::check(theirs.is_number_integer() && !theirs.is_number_unsigned() &&
                      theirs.get<std::int64_t>() == ours.integer,
                  "integer differs");
      break;
    case Value::Kind::unsigned_integer:
      fuzz::check(theirs.is_number_unsigned() && theirs.get<std::uint64_t>() == ours.unsigned_integer,
                  "unsigned integer differs");
      break;
    case Value::Kind::floating: {
      const double value = theirs.is_number_float() ? theirs.get<double>() : 0;
      fuzz::check(theirs.is_number_float() && std::memcmp(&value, &ours.floating, sizeof value) == 0,
                  "floating point number differs");
      break;
    }
    case Value::Kind::string:
      fuzz::check(theirs.is_string() && theirs.get_ref<const std::string&>() == ours.string,
                  "string differs", ours.string);
      break;
    case Value::Kind::array:
      fuzz::check(theirs.is_array() && theirs.size() == ours.array.size(), "array differs");
      for (std::size_t i = 0; i < ours.array.size(); ++i) {
        check_same(ours.array[i], theirs[i]);
      }
      break;
    case Value::Kind::object: {
      fuzz::check(theirs.is_object(), "object differs");
      std::size_t keys = 0;
      for (const auto& member : ours.object) {
        if (ours.find(member.key) != member.value.get()) {
          continue;  // a repeated key: its last member is compared
        }
        ++keys;
        const auto found = theirs.find(member.key);
        fuzz::check(found != theirs.end(), "key missing in the library's object", member.key);
        check_same(*member.value, *found);
      }
      fuzz::check(keys == theirs.size(), "object has other keys");
      break;
    }
  }
}

// The reader accepts what the library's parser accepts and reads the same values, but for its
// own rules: a NUL byte (the end of the text for the library), a byte order mark (which the
// library skips) and the nesting limit.
void check_against_library(std::string_view bytes,
                           const std::expected<Value, std::string>& ours) {
  const auto theirs = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr,
                                            /*allow_exceptions=*/false);
  if (ours) {
    fuzz::check(!theirs.is_discarded(), "the library refuses what the reader accepts");
    check_same(*ours, theirs);
    return;
  }
  const bool own_rule = bytes.find('\0') != std::string_view::npos ||
                        bytes.starts_with("\xEF\xBB\xBF") ||
                        ours.error().starts_with("recursion limit exceeded");
  fuzz::check(own_rule || theirs.is_discarded(), "the reader refuses what the library accepts",
              ours.error());
}

template <class T>
void decode(const Value& value) {
  if (const auto decoded = T::decode(value); !decoded) {
    check_error(decoded.error());
  }
}

// A record read the way every fixed record is read: its fields, and each getter.
void read_record(const Value& value, std::vector<std::string_view> fields) {
  const auto record = json_record::Record::open(value, fields);
  if (!record) {
    check_error(record.error());
    return;
  }
  for (const auto field : fields) {
    if (auto got = record->required_string(field); !got) {
      check_error(got.error());
    }
    if (auto got = record->optional_string(field); !got) {
      check_error(got.error());
    }
    if (auto got = record->required_int64(field); !got) {
      check_error(got.error());
    }
    if (auto got = record->optional_int64(field); !got) {
      check_error(got.error());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // Token endpoint answers are read straight from the body.
  if (const auto refusal = oauth::read_token_error(bytes); !refusal) {
    check_error(refusal.error());
  }
  if (const auto tokens = oauth::read_token_response(bytes, timestamp::Instant{}); !tokens) {
    check_error(tokens.error());
  }

  const auto value = json_record::parse(bytes);
  check_against_library(bytes, value);
  if (!value) {
    check_error(value.error());
    return 0;
  }
  check_tree(*value, size, 0);

  decode<deliver::FinancialYearsResponse>(*value);
  decode<deliver::VoucherResponse>(*value);
  decode<deliver::InboxResponse>(*value);
  read_record(*value, {"client_id", "client_secret", "redirect_uri"});
  read_record(*value, {"access_token", "refresh_token", "expires_at", "scope"});
  read_record(*value, {"tenants"});
  if (const Value* tenants = value->find("tenants"); tenants != nullptr) {
    for (const auto& member : tenants->object) {
      read_record(*member.value, {"access_token", "refresh_token", "expires_at", "scope"});
    }
  }
  return 0;
}
