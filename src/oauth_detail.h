// Byte-level helpers that the OAuth files share: ASCII classes and percent escapes.
#pragma once

#include <string>

namespace kalvero::oauth::detail {

bool is_ascii_alnum(unsigned char c);

// Appends the byte as %XX with upper-case digits.
void append_percent(std::string& out, unsigned char byte);

}  // namespace kalvero::oauth::detail
