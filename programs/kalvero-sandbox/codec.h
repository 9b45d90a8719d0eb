// Small codecs of the stand-in service: random ids, hashes, Base64, URL and form coding, the
// escapes of quoted header parameters, numbers and dates. Everything here is pure and works on
// bytes.
//
// They are written apart from the programs' own codecs in src/ on purpose, and nothing here may
// include or link them: the stand-in reads what the programs send with a second reading of the
// protocol, so a fault in an encoder of the programs cannot be hidden by the same fault in the
// decoder that checks it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kalvero::sandbox {

// `bytes` random bytes from the OpenSSL generator, as lower-case hex.
std::string random_hex(std::size_t bytes);

// A random id in the 8-4-4-4-12 hex form of a version-4 UUID.
std::string random_uuid();

// SHA-256 of the bytes as lower-case hex.
std::string sha256_hex(std::string_view bytes);

// Standard Base64 (RFC 4648, padded); nothing on a malformed text.
std::optional<std::string> base64_decode(std::string_view text);

// application/x-www-form-urlencoded coding of one name or value: ASCII letters, digits and
// * - . _ stay, a space becomes +, every other byte %XX (upper-case hex).
std::string form_encode(std::string_view text);

// Percent-decoding with + read as a space; a % not followed by two hex digits stays as it is.
std::string form_decode(std::string_view text);

// Name/value pairs of a query string or form body, decoded; a later name replaces an earlier.
std::map<std::string, std::string> parse_form(std::string_view text);

// HTML text with & < > " ' written as character references.
std::string html_escape(std::string_view text);

// The text of a quoted header parameter (a multipart file name) with its backslash escapes
// undone: a backslash stands for the byte after it.
std::string unescape_quoted(std::string_view text);

// A decimal integer that fills the whole text (an optional leading minus, no spaces).
std::optional<std::int64_t> parse_int(std::string_view text);

// True for a valid calendar date written YYYY-MM-DD.
bool is_iso_date(std::string_view text);

}  // namespace kalvero::sandbox
