/*
 * Builds the consent address and judges what the browser brings back, working on text alone:
 * nothing here opens a connection. A request line and a pasted address both end in handle_target,
 * which parses the query and settles on a code, a denial or a refusal. The functions share no
 * state, so the caller keeps the value from random_state, puts it in authorize_url and hands it in
 * again as the expected state. A code comes back with its state uncompared, which leaves that
 * comparison to the caller.
 */
#include "oauth.h"

#include "oauth_detail.h"
#include "platform.h"
#include "text.h"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>

namespace kalvero::oauth {

namespace detail {

namespace {

constexpr char upper_hex[] = "0123456789ABCDEF";

}  // namespace

// Plain range checks keep the answer independent of the C locale; a byte of 0x80 or above is never
// alphanumeric.
bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The byte must be unsigned: a negative char shifted right would index before the table. 0xC3 has
// the halves 12 and 3 and gives "%C3".
void append_percent(std::string& out, unsigned char byte) {
  out += '%';
  out += upper_hex[byte >> 4];
  out += upper_hex[byte & 0x0f];
}

}  // namespace detail

using detail::append_percent;
using detail::is_ascii_alnum;

// Works byte by byte, so "å" in UTF-8 becomes "%C3%A5". A space becomes "%20" and a plus "%2B", so
// urldecode, which reads "+" as a space, gets both back.
std::string urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_ascii_alnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      append_percent(out, byte);
    }
  }
  return out;
}

// The UTF-8 step comes after the decoding because escapes such as "%FF" can spell bytes that are
// not UTF-8.
std::string urldecode(std::string_view text) {
  return text::to_valid_utf8(text::percent_decode(text, text::Plus::space));
}

// Splits on "&" and the first "=" before decoding, so an escaped "%26" or "%3D" stays inside its
// value. The last of several equal names wins: "a=1&&b=2=3&a=4" gives a = "4" and b = "2=3".
QueryMap parse_query(std::string_view query) {
  QueryMap map;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) {
      end = query.size();
    }
    const std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      const auto equals = piece.find('=');
      // Without "=" the whole piece is the name and the value is empty.
      const std::string_view name = piece.substr(0, equals);
      const std::string_view value =
          equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
      map.insert_or_assign(urldecode(name), urldecode(value));
    }
    // After the last piece this is query.size() + 1, which ends the loop before substr could throw
    // on a start past the end.
    start = end + 1;
  }
  return map;
}

std::string random_state() {
  unsigned char bytes[16];
  if (!platform::random_bytes(bytes)) {
    // A guessable state would let another page complete the connection: never go on without
    // one from the system's random source.
    std::abort();
  }
  return text::lower_hex(bytes);
}

// auth_base goes in as written, so a slash at its end would be doubled; the other values are
// escaped to keep an "&" or "=" in them from starting a new parameter.
std::string authorize_url(const credentials::Keys& keys, std::string_view auth_base,
                          std::string_view scope, std::string_view state) {
  return fmt::format(
      "{}/oauth-v1/auth?client_id={}&redirect_uri={}&scope={}&state={}&access_type=offline&"
      "response_type=code",
      auth_base, urlencode(keys.client_id), urlencode(keys.redirect_uri), urlencode(scope),
      urlencode(state));
}

// The path is compared undecoded and in full, so "/callback/" does not match "/callback". An error
// is looked for before a code: a query with both is treated as a denial.
CallbackAnswer handle_target(std::string_view target, std::string_view expected_path,
                             std::string_view expected_state) {
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  if (path != expected_path) {
    return {404, "Not found", std::nullopt, CallbackAnswer::Refusal::wrong_path};
  }
  const QueryMap map = parse_query(query);
  const auto state = map.find("state");
  // A missing state counts as an empty one, which differs from anything random_state returns.
  const std::string_view state_value =
      state != map.end() ? std::string_view(state->second) : std::string_view();
  if (const auto error = map.find("error"); error != map.end()) {
    // A denial ends the connection only when it belongs to this run: any local page could
    // send one.
    if (state_value != expected_state) {
      return {400, std::string(foreign_denial_page), std::nullopt,
              CallbackAnswer::Refusal::foreign_denial};
    }
    const auto description = map.find("error_description");
    return {200, fmt::format("Kopplingen nekades: {}. Du kan stänga fönstret.", error->second),
            callback::Denied{error->second,
                             description != map.end() ? description->second : std::string()},
            std::nullopt};
  }
  if (const auto code = map.find("code"); code != map.end()) {
    return {200, "Klart. Du kan stänga fönstret och gå tillbaka till terminalen.",
            callback::Code{code->second, std::string(state_value)}, std::nullopt};
  }
  return {400, "Saknar 'code' - försök igen.", std::nullopt, CallbackAnswer::Refusal::missing_code};
}

// "GET /callback?code=x HTTP/1.1" gives the target "/callback?code=x". A line of fewer than two
// words gives an empty target, refused as a wrong path unless the expected path is empty too.
CallbackAnswer handle_request_line(std::string_view line, std::string_view expected_path,
                                   std::string_view expected_state) {
  const auto words = text::split_white_space(line);
  const std::string_view target = words.size() >= 2 ? words[1] : std::string_view();
  return handle_target(target, expected_path, expected_state);
}

std::expected<CallbackResult, std::string> handle_pasted_address(
    std::string_view pasted, std::string_view callback_path, std::string_view expected_state) {
  constexpr std::string_view again =
      " - klistra in adressen som webbläsaren visar efter godkännandet";
  // Counted before trimming, so surrounding white space uses up the limit as well.
  if (pasted.size() > max_pasted_bytes) {
    return std::unexpected(fmt::format("adressen är längre än {} byte{}", max_pasted_bytes, again));
  }
  if (!text::is_valid_utf8(pasted)) {
    return std::unexpected(fmt::format("adressen är inte giltig UTF-8{}", again));
  }
  const std::string_view address = text::trim(pasted);
  if (address.empty()) {
    return std::unexpected(fmt::format("ingen adress angavs{}", again));
  }
  // The whole address as the browser shows it, or only its path and query.
  std::string_view target = address;
  if (const auto scheme = address.find("://"); scheme != std::string_view::npos) {
    const std::string_view rest = address.substr(scheme + 3);
    const auto slash = rest.find('/');
    target = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // handle_target compares the path without its query, so a query in callback_path has to go first
  // or nothing would match.
  const std::string_view expected_path = callback_path.substr(0, callback_path.find('?'));
  CallbackAnswer handled = handle_target(target, expected_path, expected_state);
  if (handled.result) {
    return std::move(*handled.result);
  }
  // Each answer without a result carries a refusal; the fallback only keeps the optional from
  // being read empty.
  switch (handled.refusal.value_or(CallbackAnswer::Refusal::wrong_path)) {
    case CallbackAnswer::Refusal::missing_code:
      return std::unexpected(fmt::format("adressen saknar 'code'{}", again));
    case CallbackAnswer::Refusal::foreign_denial:
      return std::unexpected(std::string(state_mismatch_error));
    case CallbackAnswer::Refusal::wrong_path:
      break;
  }
  return std::unexpected(
      fmt::format("adressen går inte till {}{}", text::quoted(expected_path), again));
}

std::expected<void, std::string> check_loopback_redirect(const credentials::Keys& keys) {
  const std::string_view uri = keys.redirect_uri;
  const auto refused = [&] {
    return std::unexpected(fmt::format(
        "redirect_uri {} kan inte tas emot här: den måste börja med http://localhost:PORT eller "
        "http://127.0.0.1:PORT, där PORT är 1-65535 (t.ex. http://localhost:8099/callback)",
        text::quoted(uri)));
  };
  constexpr std::string_view scheme = "http://";
  if (!uri.starts_with(scheme)) {
    return refused();
  }
  const std::string_view rest = uri.substr(scheme.size());
  const std::string_view authority = rest.substr(0, rest.find('/'));
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    return refused();
  }
  const std::string_view host = authority.substr(0, colon);
  auto port = keys.callback_port();
  // Port 0 asks the system to choose a port when binding, so a redirect address naming it would
  // not lead to the listener. The host must match exactly, in lower case.
  if (!port || *port == 0 || (host != "localhost" && host != "127.0.0.1")) {
    return refused();
  }
  return {};
}

}  // namespace kalvero::oauth
