// Checks shared by the fuzz targets: a broken invariant aborts, so libFuzzer keeps the input.
#pragma once

#include "text.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kalvero::fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "invariant broken: %s: [%.*s]\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view text = {}) {
  if (!ok) {
    fail(what, text);
  }
}

enum class LineEnds { refused, allowed };

// A message the programs print: valid UTF-8 without raw control characters (C0, DEL, C1)
// other than tab (and line feeds in multi-line messages), and without the bidirectional
// embedding, override and isolate controls, so outside text cannot move the operator's cursor,
// end a line or reorder what is shown.
inline void check_message(std::string_view message, LineEnds line_ends = LineEnds::refused) {
  check(text::is_valid_utf8(message), "message is not UTF-8", message);
  for (std::size_t pos = 0; pos < message.size();) {
    const auto decoded = text::decode_utf8(message, pos);
    check(decoded.has_value(), "message does not decode", message);
    const char32_t c = decoded->code_point;
    check(c == U'\t' || (c == U'\n' && line_ends == LineEnds::allowed) || (c >= 0x20 && c != 0x7F && (c < 0x80 || c > 0x9F)),
          "message holds a control character", message);
    check(!(c >= 0x202A && c <= 0x202E) && !(c >= 0x2066 && c <= 0x2069),
          "message holds a bidirectional control", message);
    pos += decoded->length;
  }
}

}  // namespace kalvero::fuzz
