// The OAuth 2 authorization-code flow: the consent address, the loopback listener that catches
// the browser's redirect, and the token endpoint.
#pragma once

#include "credentials.h"
#include "platform.h"
#include "timestamp.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kalvero::oauth {

namespace callback {
struct Code {
  std::string code;
  std::string state;
};
struct Denied {
  std::string error;
  std::string error_description;
};
}  // namespace callback

using CallbackResult = std::variant<callback::Code, callback::Denied>;

using QueryMap = std::map<std::string, std::string>;

std::string urlencode(std::string_view text);
std::string urldecode(std::string_view text);
QueryMap parse_query(std::string_view query);

// 128 bits from the operating system's random source as 32 lower-case hex digits.
std::string random_state();

std::string authorize_url(const credentials::Keys& keys, std::string_view auth_base,
                          std::string_view scope, std::string_view state);

// A listening TCP socket; closed when dropped.
class Listener {
 public:
  // Binds 127.0.0.1:port and listens. The error is the system's text.
  static std::expected<Listener, std::string> bind_loopback(std::uint16_t port);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  ~Listener();

  const platform::Socket& socket() const { return socket_; }
  // The port actually bound (useful when binding port 0).
  std::uint16_t port() const;

 private:
  explicit Listener(platform::Socket socket) : socket_(std::move(socket)) {}
  platform::Socket socket_;
};

// Limits on one callback connection: how long it may take to send its request line and how
// long that line may be. A connection over either is closed without an answer.
struct CallbackLimits {
  std::chrono::milliseconds line_timeout{10'000};
  std::size_t max_line_bytes = 8192;
};

// The page a denial gets when its state is not this run's (any local page could send one).
inline constexpr std::string_view foreign_denial_page =
    "Svaret hörde inte till den här kopplingen (state stämde inte).";

// The error when the answer carries another state than the one this run sent.
inline constexpr std::string_view state_mismatch_error =
    "svaret hörde inte till den här körningen (state stämde inte) - avbryter";

// What the listener does with one request: the answer's status and message, and the result
// when the request brings a code, or an error with this run's state, for the callback path.
// `expected_path` is compared with the request target's path; its query is read for "code",
// "state", "error" and "error_description". A code's state is not compared here.
struct CallbackAnswer {
  // Why a request does not end the loop.
  enum class Refusal { wrong_path, missing_code, foreign_denial };

  std::uint16_t status = 0;
  std::string message;
  std::optional<CallbackResult> result;
  std::optional<Refusal> refusal;
};
CallbackAnswer handle_target(std::string_view target, std::string_view expected_path,
                             std::string_view expected_state);
// The same for a request line: its target is the second word.
CallbackAnswer handle_request_line(std::string_view line, std::string_view expected_path,
                                   std::string_view expected_state);

// Watches every open connection at once, each under its own limits, until one brings a code,
// or an error with `expected_state`, for `callback_path`.
std::expected<CallbackResult, std::string> await_callback(const Listener& listener,
                                                          std::string_view callback_path,
                                                          std::string_view expected_state,
                                                          CallbackLimits limits = {});

// The longest address `handle_pasted_address` reads.
inline constexpr std::size_t max_pasted_bytes = 8192;

// The address that the browser shows after the consent (pasted by the operator when no
// listener can be reached), checked as the listener checks a request: path, then error with
// state, then code. Surrounding white space is ignored; the address may be the whole one or
// its path and query. The error says what is wrong with the address.
std::expected<CallbackResult, std::string> handle_pasted_address(std::string_view pasted,
                                                                 std::string_view callback_path,
                                                                 std::string_view expected_state);

// Whether the listener on this machine can receive the redirect: redirect_uri must begin with
// http://localhost:PORT or http://127.0.0.1:PORT with PORT from 1 to 65535.
std::expected<void, std::string> check_loopback_redirect(const credentials::Keys& keys);

// Writes one small HTML answer; false when writing failed.
bool respond(const platform::Socket& connection, std::uint16_t status, std::string_view message);

// The whole answer bytes that respond writes.
std::string response_bytes(std::uint16_t status, std::string_view message);

// One grant form: (name, value) pairs in order.
using GrantForm = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded by the WHATWG rules.
std::string form_encode(const GrantForm& form);

// Hides the values of every member (in JSON-ish text) and every name=value parameter (in a
// form-encoded body or free text) whose name contains "token" in any letter case. The hidden
// values, as written and decoded, are added to `found` when given.
std::string mask_token_values(std::string_view body, std::vector<std::string>* found = nullptr);

// The error members of a token endpoint refusal ("error", "error_description"; either may be
// empty). The error is the reader's description with its position, never the body's text.
struct TokenError {
  std::string error;
  std::string error_description;
};
std::expected<TokenError, std::string> read_token_error(std::string_view body);

// The token pair of a 2xx token endpoint answer; expires_at is `read_at` plus expires_in.
std::expected<credentials::Tokens, std::string> read_token_response(std::string_view body,
                                                                    timestamp::Instant read_at);

// What a token endpoint answer (status and body as text) gives: the token pair of a 2xx answer
// that holds one, or the error text for any other. No error text holds a value of `secrets`,
// nor a token that the body carries; outside text in it is escaped.
std::expected<credentials::Tokens, std::string> read_token_answer(long status,
                                                                  std::string_view body,
                                                                  timestamp::Instant read_at,
                                                                  credentials::Secrets secrets);

// Sends one grant to the token endpoint (AUTH_BASE + "/oauth-v1/token") and reads the token
// pair; expires_at is the moment the answer was read plus expires_in.
std::expected<credentials::Tokens, std::string> post_token(const credentials::Keys& keys,
                                                           const GrantForm& form);
std::expected<credentials::Tokens, std::string> exchange_code(const credentials::Keys& keys,
                                                              std::string_view code);
std::expected<credentials::Tokens, std::string> refresh(const credentials::Keys& keys,
                                                        std::string_view refresh_token);

}  // namespace kalvero::oauth
