// The token endpoint: the grant sent, the answer read, and token values masked in every text
// that shows a body.
#include "oauth.h"

#include "endpoints.h"
#include "expected.h"
#include "http.h"
#include "json_record.h"
#include "oauth_detail.h"
#include "text.h"
#include "timestamp.h"

#include <fmt/format.h>

#include <algorithm>

namespace kalvero::oauth {

namespace {

using detail::append_percent;
using detail::is_ascii_alnum;

// --- masking token values in a body text -------------------------------------------------

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::size_t skip_json_space(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_json_space(text[pos])) {
    ++pos;
  }
  return pos;
}

// The position after the string literal that opens at `pos`, or the end of the text when it
// is not closed.
std::size_t string_end(std::string_view text, std::size_t pos) {
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// The position after the value that starts at `pos`: a string, a bracketed array or object
// (to its matching end), or anything else up to the next , } or ].
std::size_t value_end(std::string_view text, std::size_t pos) {
  const char first = text[pos];
  if (first == '"') {
    return string_end(text, pos);
  }
  if (first == '[' || first == '{') {
    int depth = 0;
    for (std::size_t i = pos; i < text.size();) {
      const char c = text[i];
      if (c == '"') {
        i = string_end(text, i);
        continue;
      }
      if (c == '[' || c == '{') {
        ++depth;
      } else if ((c == ']' || c == '}') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return text.size();
  }
  std::size_t i = pos;
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']') {
    ++i;
  }
  return i;
}

// The decoded content of a string literal (with its quotes) as far as a key comparison needs
// it: escapes resolved, \u escapes outside ASCII left as they are.
std::string decode_key(std::string_view literal) {
  std::string_view inner = literal.substr(1);
  if (!inner.empty() && inner.back() == '"') {
    inner.remove_suffix(1);
  }
  std::string out;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '\\' || i + 1 >= inner.size()) {
      out += inner[i];
      continue;
    }
    const char e = inner[++i];
    if (e == 'u' && i + 4 < inner.size()) {
      int value = 0;
      bool ok = true;
      for (std::size_t k = 1; k <= 4; ++k) {
        const int digit = text::hex_digit_value(inner[i + k]);
        ok = ok && digit >= 0;
        value = value * 16 + std::max(digit, 0);
      }
      if (ok && value < 0x80) {
        out += static_cast<char>(value);
        i += 4;
        continue;
      }
      out += "\\u";
      continue;
    }
    out += e;
  }
  return out;
}

// Whether a member or parameter name holds a token: it contains "token" in any letter case.
bool names_a_token(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lower.find("token") != std::string::npos;
}

bool is_token_key(std::string_view literal) { return names_a_token(decode_key(literal)); }

// The bytes of a form name or value as application/x-www-form-urlencoded writes them.
void append_form_encoded(std::string& out, std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_ascii_alnum(byte) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      append_percent(out, byte);
    }
  }
}

std::string form_encoded(std::string_view text) {
  std::string out;
  append_form_encoded(out, text);
  return out;
}

bool is_form_name_byte(char c) {
  return is_ascii_alnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
         c == '*' || c == '%' || c == '+';
}

// Where a form value written into free text ends.
bool ends_form_value(char c) {
  return c == '&' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' ||
         c == '<' || c == '>' || c == ',' || c == ';';
}

// Masks the value of every name=value piece whose (decoded) name holds a token, wherever it
// stands: a form-encoded body, or such a piece inside other text. The values are added to
// `found`, as written and decoded.
std::string mask_form_values(std::string_view text, std::vector<std::string>* found) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t equals = text.find('=', pos);
    if (equals == std::string_view::npos) {
      out += text.substr(pos);
      break;
    }
    std::size_t name_start = equals;
    while (name_start > pos && is_form_name_byte(text[name_start - 1])) {
      --name_start;
    }
    out += text.substr(pos, equals + 1 - pos);
    pos = equals + 1;
    if (!names_a_token(urldecode(text.substr(name_start, equals - name_start)))) {
      // The value may itself hold a name=value piece: it is read on from here.
      continue;
    }
    std::size_t value_end = pos;
    while (value_end < text.size() && !ends_form_value(text[value_end])) {
      ++value_end;
    }
    const std::string_view value = text.substr(pos, value_end - pos);
    if (value.empty() || value == credentials::masked_secret) {
      continue;
    }
    if (found != nullptr) {
      found->emplace_back(value);
      found->push_back(urldecode(value));
    }
    out += credentials::masked_secret;
    pos = value_end;
  }
  return out;
}

}  // namespace

std::expected<TokenError, std::string> read_token_error(std::string_view body) {
  TRY_ASSIGN(const auto value, json_record::parse(body));
  TRY_ASSIGN(const auto record, json_record::Record::open(value, {"error", "error_description"}));
  TRY_ASSIGN(const auto error, record.optional_string("error"));
  TRY_ASSIGN(const auto description, record.optional_string("error_description"));
  return TokenError{error.value_or(""), description.value_or("")};
}

// The token pair of a 2xx answer; the error is the reader's description with its position.
std::expected<credentials::Tokens, std::string> read_token_response(std::string_view body,
                                                                    timestamp::Instant read_at) {
  TRY_ASSIGN(const auto value, json_record::parse(body));
  TRY_ASSIGN(const auto record, json_record::Record::open(value, {"access_token", "refresh_token",
                                                                  "expires_in", "scope"}));
  credentials::Tokens tokens;
  TRY_ASSIGN(tokens.access_token, record.required_string("access_token"));
  TRY_ASSIGN(tokens.refresh_token, record.required_string("refresh_token"));
  TRY_ASSIGN(const std::int64_t expires_in, record.required_int64("expires_in"));
  TRY_ASSIGN(const auto scope, record.optional_string("scope"));
  tokens.scope = scope.value_or("");
  const auto expires_at = timestamp::add_seconds(read_at, expires_in);
  if (!expires_at) {
    const json_record::Value* member = record.optional("expires_in");
    return std::unexpected(json_record::error_at(
        fmt::format("invalid value: integer `{}`, expected a number of seconds within the "
                    "representable time range",
                    expires_in),
        member != nullptr ? member->position : value.position));
  }
  tokens.expires_at = *expires_at;
  return tokens;
}

std::string form_encode(const GrantForm& form) {
  std::string out;
  for (const auto& [name, value] : form) {
    if (!out.empty()) {
      out += '&';
    }
    append_form_encoded(out, name);
    out += '=';
    append_form_encoded(out, value);
  }
  return out;
}

std::string mask_token_values(std::string_view body, std::vector<std::string>* found) {
  std::string out;
  out.reserve(body.size());
  std::size_t pos = 0;
  while (pos < body.size()) {
    if (body[pos] != '"') {
      out += body[pos++];
      continue;
    }
    const std::size_t literal_end = string_end(body, pos);
    const std::string_view literal = body.substr(pos, literal_end - pos);
    out += literal;
    pos = literal_end;
    if (!is_token_key(literal)) {
      continue;
    }
    std::size_t next = skip_json_space(body, pos);
    if (next >= body.size() || body[next] != ':') {
      continue;
    }
    next = skip_json_space(body, next + 1);
    out += body.substr(pos, next - pos);
    pos = next;
    if (pos >= body.size()) {
      break;
    }
    const std::string mask(credentials::masked_secret);
    out += body[pos] == '"' ? "\"" + mask + "\"" : mask;
    const std::size_t end = value_end(body, pos);
    if (found != nullptr) {
      const std::string_view value = body.substr(pos, end - pos);
      if (value.starts_with('"')) {
        // The literal's content as written, and decoded as far as its ASCII escapes go.
        std::string_view inner = value.substr(1);
        if (inner.ends_with('"')) {
          inner.remove_suffix(1);
        }
        found->emplace_back(inner);
        found->push_back(decode_key(value));
      } else {
        found->emplace_back(text::trim(value));
      }
    }
    pos = end;
  }
  return mask_form_values(out, found);
}

std::expected<credentials::Tokens, std::string> post_token(const credentials::Keys& keys,
                                                           const GrantForm& form) {
  const std::string basic = text::base64(keys.client_id + ":" + keys.client_secret);
  TRY_ASSIGN(endpoints::Service service, endpoints::service());
  const std::string token_url = service.auth_base + "/oauth-v1/token";
  auto session =
      http::Session::create(http::SessionOptions{std::chrono::seconds(30), std::move(service)});
  if (!session) {
    return std::unexpected("kunde inte bygga HTTP-klient: " + session.error());
  }

  http::Request request;
  request.method = http::Method::post;
  request.url = token_url;
  request.headers = {"Authorization: Basic " + basic,
                     "Content-Type: application/x-www-form-urlencoded",
                     "Accept: application/json"};
  request.body = form_encode(form);
  request.connection = http::Connection::fresh;

  // No text shown may hold the secret, the credentials or a token sent: a service may echo them.
  credentials::Secrets secrets;
  secrets.add(keys.client_secret);
  secrets.add(basic);
  for (const auto& [name, value] : form) {
    if (names_a_token(name)) {
      secrets.add(value);
      secrets.add(form_encoded(value));
    }
  }

  auto response = session->perform(request);
  const timestamp::Instant read_at = timestamp::now();
  if (!response) {
    if (response.error().answered) {
      return std::unexpected("kunde inte läsa svaret: " + secrets.shown(response.error().message));
    }
    return std::unexpected(secrets.shown(fmt::format("{}: {}", token_url, response.error().message)));
  }

  return read_token_answer(response->status, text::to_valid_utf8(response->body), read_at,
                           std::move(secrets));
}

std::expected<credentials::Tokens, std::string> read_token_answer(long status,
                                                                  std::string_view body,
                                                                  timestamp::Instant read_at,
                                                                  credentials::Secrets secrets) {
  // The body as an error shows it: token members and parameters masked, and every token it
  // carries masked wherever else it appears.
  const auto shown_body = [&] {
    std::vector<std::string> received;
    const std::string masked = mask_token_values(body, &received);
    for (const std::string& token : received) {
      secrets.add(token);
    }
    return secrets.shown(masked);
  };
  if (status < 200 || status > 299) {
    if (const auto refusal = read_token_error(body); refusal && !refusal->error.empty()) {
      shown_body();
      return std::unexpected(fmt::format("Kalvero avvisade förfrågan (HTTP {}): {} - {}", status,
                                         secrets.shown(refusal->error),
                                         secrets.shown(refusal->error_description)));
    }
    return std::unexpected(fmt::format("Kalvero svarade HTTP {}: {}", status, shown_body()));
  }
  auto tokens = read_token_response(body, read_at);
  if (!tokens) {
    const std::string shown = shown_body();
    return std::unexpected(fmt::format("kunde inte tolka token-svaret: {} (svar: {})",
                                       secrets.shown(tokens.error()), shown));
  }
  return tokens;
}

std::expected<credentials::Tokens, std::string> exchange_code(const credentials::Keys& keys,
                                                              std::string_view code) {
  return post_token(keys, GrantForm{{"grant_type", "authorization_code"},
                                    {"code", std::string(code)},
                                    {"redirect_uri", keys.redirect_uri}});
}

std::expected<credentials::Tokens, std::string> refresh(const credentials::Keys& keys,
                                                        std::string_view refresh_token) {
  return post_token(keys, GrantForm{{"grant_type", "refresh_token"},
                                    {"refresh_token", std::string(refresh_token)}});
}

}  // namespace kalvero::oauth
