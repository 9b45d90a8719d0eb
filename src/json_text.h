// The one JSON writer of the system: exact number text and escapes, member order kept.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace kalvero::json_text {

enum class Layout {
  compact,  // no white space between tokens
  pretty,   // two spaces per level, each member on its own line, no final line end
};

// Writes the value. Doubles get the shortest text that reads back as the same double; a
// whole number keeps ".0"; below 1e16 no exponent is used. Strings escape only the quote,
// the backslash and U+0000-U+001F (\b \f \n \r \t, else \u00xx); everything else stands as is.
std::string write(const nlohmann::ordered_json& value, Layout layout = Layout::compact);

// The number text of one double as described above.
std::string write_double(double value);

// A JSON string literal for the text.
std::string write_string(std::string_view text);

}  // namespace kalvero::json_text
