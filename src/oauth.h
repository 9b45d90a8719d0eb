// The OAuth 2 authorization-code flow: the consent address, the loopback listener that catches
// the browser's redirect, and the token endpoint.
#pragma once

#include "credentials.h"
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

  int fd() const { return fd_; }
  // The port actually bound (useful when binding port 0).
  std::uint16_t port() const;

 private:
  explicit Listener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Limits on one callback connection: how long it may take to send its request line and how
// long that line may be. A connection over either is closed without an answer.
struct CallbackLimits {
  std::chrono::milliseconds line_timeout{10'000};
  std::size_t max_line_bytes = 8192;
};

// What the listener does with one request line: the answer's status and message, and the
// result when the line brings a code or an error for the callback path. `expected_path` is
// compared with the request target's path; its query is read for "code", "state", "error" and
// "error_description".
struct CallbackAnswer {
  std::uint16_t status = 0;
  std::string message;
  std::optional<CallbackResult> result;
};
CallbackAnswer handle_request_line(std::string_view line, std::string_view expected_path);

// Serves connections one at a time until one brings a code or an error for `callback_path`.
std::expected<CallbackResult, std::string> await_callback(const Listener& listener,
                                                          std::string_view callback_path,
                                                          CallbackLimits limits = {});

// Writes one small HTML answer; false when writing failed.
bool respond(int connection_fd, std::uint16_t status, std::string_view message);

// The whole answer bytes that respond writes.
std::string response_bytes(std::uint16_t status, std::string_view message);

// One grant form: (name, value) pairs in order.
using GrantForm = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded by the WHATWG rules.
std::string form_encode(const GrantForm& form);

// Hides the values of "access_token" and "refresh_token" members in a JSON-ish body text.
std::string mask_token_values(std::string_view body);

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

// Sends one grant to the token endpoint (AUTH_BASE + "/oauth-v1/token") and reads the token
// pair; expires_at is the moment the answer was read plus expires_in.
std::expected<credentials::Tokens, std::string> post_token(const credentials::Keys& keys,
                                                           const GrantForm& form);
std::expected<credentials::Tokens, std::string> exchange_code(const credentials::Keys& keys,
                                                              std::string_view code);
std::expected<credentials::Tokens, std::string> refresh(const credentials::Keys& keys,
                                                        std::string_view refresh_token);

}  // namespace kalvero::oauth
