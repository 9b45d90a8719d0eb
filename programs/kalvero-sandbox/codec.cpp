/*
 * Turns bytes into text forms and back for ids, digests, Base64, forms, HTML, header parameters,
 * numbers and dates. The functions keep no state between calls and build a new result from their
 * input. Decoders of strict formats return nullopt on malformed text, while the form and
 * quoted-text decoders pass through what they cannot interpret. A failure in OpenSSL's generator
 * or digest aborts the process instead of reaching the caller.
 */
#include "codec.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kalvero::sandbox {

namespace {

// Writes the high four bits first, so the byte 0x3a becomes "3a" and the output is exactly twice
// the input size.
std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0x0f]);
  }
  return out;
}

// Returns 0 to 15, or -1 for a character that is not a hex digit; callers test for the negative
// value before they combine digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::vector<unsigned char> random_bytes(std::size_t size) {
  std::vector<unsigned char> bytes(size);
  if (RAND_bytes(bytes.data(), static_cast<int>(size)) != 1) {
    // The generator only fails when the system cannot seed it; nothing sensible can go on.
    fmt::print(stderr, "kalvero-sandbox: RAND_bytes misslyckades\n");
    std::abort();
  }
  return bytes;
}

}  // namespace

std::string random_hex(std::size_t bytes) {
  const auto data = random_bytes(bytes);
  return to_hex(data.data(), data.size());
}

std::string random_uuid() {
  auto data = random_bytes(16);
  // The high half of byte 6 carries the version: 0xff becomes 0x4f, so the third group starts with
  // 4.
  data[6] = static_cast<unsigned char>((data[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 must be 10: 0xff becomes 0xbf, so the fourth group starts with 8,
  // 9, a or b.
  data[8] = static_cast<unsigned char>((data[8] & 0x3f) | 0x80);
  const std::string hex = to_hex(data.data(), data.size());
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    fmt::print(stderr, "kalvero-sandbox: SHA-256 misslyckades\n");
    std::abort();
  }
  return to_hex(digest.data(), size);
}

// Each four characters give 24 bits, six per character. "TWE=" has the values 19, 22, 4 and 0 for
// the padding, which make 0x4d6100; one padding character drops the last byte and leaves "Ma".
// Empty text decodes to an empty string, not to nullopt.
std::optional<std::string> base64_decode(std::string_view text) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      std::uint32_t value = 0;
      if (c == '=') {
        // Padding only at the end of the last group, and never in its first two places.
        if (i + 4 != text.size() || j < 2) {
          return std::nullopt;
        }
        ++padding;
      } else {
        // A letter after padding, as in "TW=E", is malformed.
        if (padding > 0) {
          return std::nullopt;
        }
        const auto pos = alphabet.find(c);
        if (pos == std::string_view::npos) {
          return std::nullopt;
        }
        value = static_cast<std::uint32_t>(pos);
      }
      group = (group << 6) | value;
    }
    out.push_back(static_cast<char>((group >> 16) & 0xff));
    if (padding < 2) {
      out.push_back(static_cast<char>((group >> 8) & 0xff));
    }
    if (padding < 1) {
      out.push_back(static_cast<char>(group & 0xff));
    }
  }
  return out;
}

std::string form_encode(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    // The unsigned cast keeps bytes above 0x7f from turning negative where char is signed, so the
    // UTF-8 bytes C3 A5 come out as %C3%A5.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A single pass that never rescans its output: "%2B" gives a plus sign and not a space, and
// "%2541" gives "%41".
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Splits on & and the first = before decoding, so an encoded separator stays inside its name or
// value. "a=1&&b=x=y&c" gives a as "1", b as "x=y" and c as an empty string; the empty piece is
// skipped.
std::map<std::string, std::string> parse_form(std::string_view text) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('&', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const auto piece = text.substr(start, end - start);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        out[form_decode(piece)] = "";
      } else {
        out[form_decode(piece.substr(0, eq))] = form_decode(piece.substr(eq + 1));
      }
    }
    // When no & is left, end is the text size, so this step moves start past it and ends the loop.
    start = end + 1;
  }
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// The byte after a backslash is taken as it is, so two backslashes give one. A lone backslash at
// the very end has nothing to escape and is kept.
std::string unescape_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::int64_t> parse_int(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing end with the end of the text rejects trailing characters such as "12x"; a value
  // outside 64 bits sets ec.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

bool is_iso_date(std::string_view text) {
  // The size is tested first, which keeps the fixed indexes below within the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
    return false;
  }
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
  }
  const int year = (text[0] - '0') * 1000 + (text[1] - '0') * 100 + (text[2] - '0') * 10 +
                   (text[3] - '0');
  const int month = (text[5] - '0') * 10 + (text[6] - '0');
  const int day = (text[8] - '0') * 10 + (text[9] - '0');
  // The month must be in range before it is used as an index into days.
  if (month < 1 || month > 12 || day < 1) {
    return false;
  }
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap years only when divisible by 400: 2000-02-29 passes and 1900-02-29 does
  // not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int limit = (month == 2 && leap) ? 29 : days[month - 1];
  return day <= limit;
}

}  // namespace kalvero::sandbox
