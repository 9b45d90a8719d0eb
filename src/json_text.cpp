/*
 * Turns an ordered JSON tree into text by walking it recursively and appending to one string that
 * the outermost call owns. Strings, member keys and doubles go through the two public helpers, so
 * those give the same text alone as inside a document. The walk keeps no state beyond that string
 * and the current depth.
 */
#include "json_text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace kalvero::json_text {

std::string write_double(double value) {
  // JSON has no text for infinity or NaN, so both become null and do not read back as numbers.
  if (!std::isfinite(value)) {
    return "null";
  }
  // Fixed notation of the tiniest doubles needs over 300 characters (5e-324 has 323 zeros after
  // the point), hence the large buffer.
  char buffer[400];
  const auto format = std::fabs(value) < 1e16 ? std::chars_format::fixed : std::chars_format::general;
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  std::string out(buffer, ec == std::errc{} ? end : buffer);
  // 3.0 comes out as "3" and gets ".0", so it stays distinct from an integer; 1e16 comes out as
  // "1e+16" and is left alone.
  if (out.find_first_of(".e") == std::string::npos) {
    out += ".0";
  }
  return out;
}

std::string write_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char ch : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the test below
    // 0x20, so they would be escaped.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// The caller has already placed the cursor; depth is the level of the value's own closing bracket,
// and its children sit one deeper.
void write_value(std::string& out, const nlohmann::ordered_json& value, Layout layout, int depth) {
  using value_t = nlohmann::ordered_json::value_t;
  const bool pretty = layout == Layout::pretty;
  const auto newline_indent = [&](int level) {
    if (pretty) {
      out.push_back('\n');
      out.append(static_cast<std::size_t>(level) * 2, ' ');
    }
  };
  switch (value.type()) {
    case value_t::null:
    case value_t::discarded:
      out += "null";
      break;
    case value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case value_t::number_integer:
      out += fmt::format("{}", value.get<std::int64_t>());
      break;
    case value_t::number_unsigned:
      out += fmt::format("{}", value.get<std::uint64_t>());
      break;
    case value_t::number_float:
      out += write_double(value.get<double>());
      break;
    case value_t::string:
      out += write_string(value.get_ref<const std::string&>());
      break;
    // Binary data has no JSON form, so its bytes are dropped.
    case value_t::binary:
      out += "null";
      break;
    case value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        newline_indent(depth + 1);
        write_value(out, element, layout, depth + 1);
      }
      // Skipped when there were no elements, so an empty array stays "[]" in the pretty layout
      // too.
      if (!first) newline_indent(depth);
      out.push_back(']');
      break;
    }
    case value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        newline_indent(depth + 1);
        out += write_string(key);
        out += pretty ? ": " : ":";
        write_value(out, member, layout, depth + 1);
      }
      if (!first) newline_indent(depth);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string write(const nlohmann::ordered_json& value, Layout layout) {
  std::string out;
  write_value(out, value, layout, 0);
  return out;
}

}  // namespace kalvero::json_text
