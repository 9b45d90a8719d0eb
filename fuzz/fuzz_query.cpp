// Percent decoding and query parsing of the callback address, and the encoders used for the
// consent address and the token grant.
#include "invariants.h"
#include "oauth.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kalvero;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // Decoded text is always UTF-8 (invalid sequences become U+FFFD).
  const std::string decoded = oauth::urldecode(bytes);
  fuzz::check(text::is_valid_utf8(decoded), "decoded text is not UTF-8", bytes);
  const auto map = oauth::parse_query(bytes);
  for (const auto& [name, value] : map) {
    fuzz::check(text::is_valid_utf8(name) && text::is_valid_utf8(value), "pair is not UTF-8");
  }
  (void)oauth::mask_token_values(bytes);
  if (!text::is_valid_utf8(bytes)) {
    return 0;
  }
  fuzz::check(decoded.size() <= bytes.size(), "decoding made the text longer", bytes);

  // Encoding leaves only unreserved characters and escapes, and decodes back to the bytes.
  const std::string encoded = oauth::urlencode(bytes);
  for (const char c : encoded) {
    const auto byte = static_cast<unsigned char>(c);
    fuzz::check(byte > 0x20 && byte < 0x7F && c != '&' && c != '=' && c != '+' && c != '#' &&
                    c != '?',
                "encoded text keeps a reserved byte", encoded);
  }
  fuzz::check(oauth::urldecode(encoded) == bytes, "urlencode does not decode back", bytes);

  // A form value comes back through the query reader unchanged.
  const std::string form = oauth::form_encode({{"k", std::string(bytes)}});
  const auto form_map = oauth::parse_query(form);
  const auto k = form_map.find("k");
  fuzz::check(k != form_map.end() && k->second == bytes, "form value does not read back", form);
  for (const auto& [name, value] : map) {
    fuzz::check(name.size() + value.size() <= bytes.size(), "pair longer than the query", bytes);
  }
  return 0;
}
