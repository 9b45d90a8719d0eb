#include "codec.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace kalvero::sandbox {

namespace {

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
  data[6] = static_cast<unsigned char>((data[6] & 0x0f) | 0x40);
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

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// Parameters of a header value such as `form-data; name="file"; filename="a\"b.pdf"`: the
// first item is returned under the empty name. Quoted values have their escapes undone.
std::expected<std::map<std::string, std::string>, std::string> header_parameters(
    std::string_view value) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  bool first = true;
  while (i <= value.size()) {
    // One item up to an unquoted ';'.
    std::string name;
    std::string item_value;
    bool seen_equals = false;
    std::string raw;
    while (i < value.size() && value[i] != ';') {
      const char c = value[i];
      if (c == '"' && seen_equals) {
        ++i;
        bool closed = false;
        while (i < value.size()) {
          if (value[i] == '\\' && i + 1 < value.size()) {
            item_value.push_back(value[i + 1]);
            i += 2;
          } else if (value[i] == '"') {
            closed = true;
            ++i;
            break;
          } else {
            item_value.push_back(value[i++]);
          }
        }
        if (!closed) {
          return std::unexpected("citattecken saknar slut i " + std::string(value));
        }
        continue;
      }
      if (c == '=' && !seen_equals && !first) {
        seen_equals = true;
        name = std::string(trim(raw));
        raw.clear();
        ++i;
        continue;
      }
      if (seen_equals) {
        if (c != ' ' && c != '\t') {
          item_value.push_back(c);
        }
      } else {
        raw.push_back(c);
      }
      ++i;
    }
    if (first) {
      out[""] = std::string(trim(raw));
      first = false;
    } else if (seen_equals) {
      std::string key;
      for (const char c : name) {
        key.push_back(lower(c));
      }
      out[key] = item_value;
    } else if (!trim(raw).empty()) {
      std::string key;
      for (const char c : trim(raw)) {
        key.push_back(lower(c));
      }
      out[key] = "";
    }
    ++i;  // past ';' (or past the end, which ends the loop)
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> multipart_boundary(std::string_view content_type) {
  auto params = header_parameters(content_type);
  if (!params) {
    return std::unexpected(params.error());
  }
  if (!iequals((*params)[""], "multipart/form-data")) {
    return std::unexpected("Content-Type är inte multipart/form-data");
  }
  const auto it = params->find("boundary");
  if (it == params->end() || it->second.empty() || it->second.size() > 200) {
    return std::unexpected("boundary saknas");
  }
  return it->second;
}

std::expected<std::vector<MultipartPart>, std::string> parse_multipart(std::string_view body,
                                                                       std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary);
  std::size_t pos = 0;
  if (body.substr(0, delimiter.size()) != delimiter) {
    const auto first = body.find("\r\n" + delimiter);
    if (first == std::string_view::npos) {
      return std::unexpected("ingen del hittades");
    }
    pos = first + 2;
  }
  pos += delimiter.size();
  std::vector<MultipartPart> parts;
  for (;;) {
    if (body.substr(pos, 2) == "--") {
      return parts;  // closing delimiter
    }
    // Skip transport padding up to the line end.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) {
      ++pos;
    }
    if (body.substr(pos, 2) != "\r\n") {
      return std::unexpected("radslut saknas efter avgränsaren");
    }
    pos += 2;

    // Header lines; a quoted value may span escaped line ends.
    MultipartPart part;
    std::optional<std::string> disposition;
    for (;;) {
      if (body.substr(pos, 2) == "\r\n") {
        pos += 2;
        break;
      }
      std::string line;
      bool in_quotes = false;
      bool ended = false;
      while (pos < body.size()) {
        const char c = body[pos];
        if (in_quotes && c == '\\' && pos + 1 < body.size()) {
          line.push_back(c);
          line.push_back(body[pos + 1]);
          pos += 2;
          continue;
        }
        if (c == '"') {
          in_quotes = !in_quotes;
        }
        if (!in_quotes && body.substr(pos, 2) == "\r\n") {
          pos += 2;
          ended = true;
          break;
        }
        line.push_back(c);
        ++pos;
      }
      if (!ended) {
        return std::unexpected("delens huvud tar slut");
      }
      const auto colon = line.find(':');
      if (colon == std::string::npos) {
        return std::unexpected("ogiltig huvudrad i en del");
      }
      const std::string_view name = trim(std::string_view(line).substr(0, colon));
      const std::string_view value = trim(std::string_view(line).substr(colon + 1));
      if (iequals(name, "Content-Disposition")) {
        disposition = std::string(value);
      } else if (iequals(name, "Content-Type")) {
        part.content_type = std::string(value);
      }
    }
    if (!disposition) {
      return std::unexpected("Content-Disposition saknas i en del");
    }
    auto params = header_parameters(*disposition);
    if (!params) {
      return std::unexpected(params.error());
    }
    if (!iequals((*params)[""], "form-data")) {
      return std::unexpected("delen är inte form-data");
    }
    part.name = (*params)["name"];
    if (const auto it = params->find("filename"); it != params->end()) {
      part.file_name = it->second;
    }

    const auto end = body.find("\r\n" + delimiter, pos);
    if (end == std::string_view::npos) {
      return std::unexpected("avslutande avgränsare saknas");
    }
    part.content = std::string(body.substr(pos, end - pos));
    parts.push_back(std::move(part));
    pos = end + 2 + delimiter.size();
  }
}

std::optional<std::int64_t> parse_int(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

bool is_iso_date(std::string_view text) {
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
  if (month < 1 || month > 12 || day < 1) {
    return false;
  }
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int limit = (month == 2 && leap) ? 29 : days[month - 1];
  return day <= limit;
}

}  // namespace kalvero::sandbox
