#include "oauth.h"

#include "endpoints.h"
#include "expected.h"
#include "http.h"
#include "json_record.h"
#include "text.h"
#include "timestamp.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace kalvero::oauth {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char upper_hex[] = "0123456789ABCDEF";

std::string system_text(int code) { return std::strerror(code); }

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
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

void append_percent(std::string& out, unsigned char byte) {
  out += '%';
  out += upper_hex[byte >> 4];
  out += upper_hex[byte & 0x0f];
}

// A connected socket, closed when dropped.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Milliseconds left until the deadline for poll(), or nothing when it has passed.
std::optional<int> poll_timeout(Clock::time_point deadline) {
  const auto now = Clock::now();
  if (now >= deadline) {
    return std::nullopt;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<long long>(left, INT_MAX));
}

// Waits until the socket has something to read (or its peer is gone). False on the deadline
// or an error.
bool wait_readable(int fd, Clock::time_point deadline) {
  while (true) {
    const auto timeout = poll_timeout(deadline);
    if (!timeout) {
      return false;
    }
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, *timeout);
    if (ready > 0) {
      return true;
    }
    if (ready < 0 && errno != EINTR) {
      return false;
    }
  }
}

// The request line: the bytes up to and including the first line feed, or up to the end of
// the stream. Nothing when the peer sends no byte, is too slow or too long, or the line is not
// UTF-8; the caller then closes the connection without an answer.
std::optional<std::string> read_request_line(int fd, const CallbackLimits& limits) {
  const auto deadline = Clock::now() + limits.line_timeout;
  std::string line;
  char chunk[2048];
  while (true) {
    if (!wait_readable(fd, deadline)) {
      return std::nullopt;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      return std::nullopt;
    }
    if (n == 0) {
      if (line.empty()) {
        return std::nullopt;
      }
      break;
    }
    const std::size_t searched = line.size();
    line.append(chunk, static_cast<std::size_t>(n));
    if (const auto end = line.find('\n', searched); end != std::string::npos) {
      line.resize(end + 1);
      break;
    }
    if (line.size() >= limits.max_line_bytes) {
      return std::nullopt;
    }
  }
  if (line.size() > limits.max_line_bytes || !text::is_valid_utf8(line)) {
    return std::nullopt;
  }
  return line;
}

// Answers and closes gracefully: the rest of the request (header lines the browser already
// sent) is read and dropped before the socket closes, since closing with unread bytes resets
// the connection and the browser may lose the page.
void answer(const Connection& connection, std::uint16_t status, std::string_view message,
            const CallbackLimits& limits) {
  if (!respond(connection.fd(), status, message)) {
    return;
  }
  ::shutdown(connection.fd(), SHUT_WR);
  const auto deadline = Clock::now() + std::min<std::chrono::milliseconds>(limits.line_timeout,
                                                                           std::chrono::seconds(1));
  std::size_t drained = 0;
  char chunk[4096];
  while (drained < 65536 && wait_readable(connection.fd(), deadline)) {
    const ssize_t n = ::recv(connection.fd(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    drained += static_cast<std::size_t>(n);
  }
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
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
      default:
        out += c;
    }
  }
  return out;
}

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
        const int digit = hex_value(inner[i + k]);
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

bool is_token_key(std::string_view literal) {
  const std::string key = decode_key(literal);
  return key == "access_token" || key == "refresh_token";
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(written, 0)));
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

std::string urldecode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return text::to_valid_utf8(bytes);
}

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
      const std::string_view name = piece.substr(0, equals);
      const std::string_view value =
          equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
      map.insert_or_assign(urldecode(name), urldecode(value));
    }
    start = end + 1;
  }
  return map;
}

std::string random_state() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled < sizeof bytes && RAND_bytes(bytes, sizeof bytes) != 1) {
    // A guessable state would let another page complete the connection: never go on without
    // one from the operating system or OpenSSL.
    std::abort();
  }
  static constexpr char lower_hex[] = "0123456789abcdef";
  std::string state;
  for (const unsigned char byte : bytes) {
    state += lower_hex[byte >> 4];
    state += lower_hex[byte & 0x0f];
  }
  return state;
}

std::string authorize_url(const credentials::Keys& keys, std::string_view auth_base,
                          std::string_view scope, std::string_view state) {
  return fmt::format(
      "{}/oauth-v1/auth?client_id={}&redirect_uri={}&scope={}&state={}&access_type=offline&"
      "response_type=code",
      auth_base, urlencode(keys.client_id), urlencode(keys.redirect_uri), urlencode(scope),
      urlencode(state));
}

Listener::Listener(Listener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::expected<Listener, std::string> Listener::bind_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(system_text(errno));
  }
  Listener listener(fd);
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return std::unexpected(system_text(errno));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    return std::unexpected(system_text(errno));
  }
  return listener;
}

std::uint16_t Listener::port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

std::expected<CallbackResult, std::string> await_callback(const Listener& listener,
                                                          std::string_view callback_path,
                                                          CallbackLimits limits) {
  // A redirect address with a query gives a callback path with one, but the browser's
  // request is compared by its path alone.
  const std::string_view expected_path = callback_path.substr(0, callback_path.find('?'));
  while (true) {
    const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return std::unexpected("accept: " + system_text(errno));
    }
    const Connection connection(fd);
    const std::optional<std::string> line = read_request_line(fd, limits);
    if (!line) {
      continue;
    }
    CallbackAnswer handled = handle_request_line(*line, expected_path);
    answer(connection, handled.status, handled.message, limits);
    if (handled.result) {
      return std::move(*handled.result);
    }
  }
}

CallbackAnswer handle_request_line(std::string_view line, std::string_view expected_path) {
  const auto words = text::split_white_space(line);
  const std::string_view target = words.size() >= 2 ? words[1] : std::string_view();
  const auto question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  if (path != expected_path) {
    return {404, "Not found", std::nullopt};
  }
  const QueryMap map = parse_query(query);
  if (const auto error = map.find("error"); error != map.end()) {
    const auto description = map.find("error_description");
    return {200, fmt::format("Kopplingen nekades: {}. Du kan stänga fönstret.", error->second),
            callback::Denied{error->second,
                             description != map.end() ? description->second : std::string()}};
  }
  if (const auto code = map.find("code"); code != map.end()) {
    const auto state = map.find("state");
    return {200, "Klart. Du kan stänga fönstret och gå tillbaka till terminalen.",
            callback::Code{code->second, state != map.end() ? state->second : std::string()}};
  }
  return {400, "Saknar 'code' - försök igen.", std::nullopt};
}

std::string response_bytes(std::uint16_t status, std::string_view message) {
  const std::string body =
      fmt::format("<!doctype html><meta charset=\"utf-8\"><p>{}</p>", html_escape(message));
  return fmt::format(
      "HTTP/1.1 {} OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, body.size(), body);
}

bool respond(int connection_fd, std::uint16_t status, std::string_view message) {
  const std::string bytes = response_bytes(status, message);
  std::string_view left = bytes;
  while (!left.empty()) {
    // MSG_NOSIGNAL: a browser that has gone away must not end the program with SIGPIPE.
    ssize_t n = ::send(connection_fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) {
      n = ::write(connection_fd, left.data(), left.size());
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string form_encode(const GrantForm& form) {
  const auto encode = [](std::string& out, std::string_view text) {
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
  };
  std::string out;
  for (const auto& [name, value] : form) {
    if (!out.empty()) {
      out += '&';
    }
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

std::string mask_token_values(std::string_view body) {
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
    pos = value_end(body, pos);
  }
  return out;
}

std::expected<credentials::Tokens, std::string> post_token(const credentials::Keys& keys,
                                                           const GrantForm& form) {
  const std::string basic = base64(keys.client_id + ":" + keys.client_secret);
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
                     "Content-Type: application/x-www-form-urlencoded"};
  request.body = form_encode(form);
  request.connection = http::Connection::fresh;
  auto response = session->perform(request);
  const timestamp::Instant read_at = timestamp::now();
  if (!response) {
    if (response.error().answered) {
      return std::unexpected("kunde inte läsa svaret: " + response.error().message);
    }
    return std::unexpected(fmt::format("{}: {}", token_url, response.error().message));
  }

  const std::string body = text::to_valid_utf8(response->body);
  const long status = response->status;
  if (status < 200 || status > 299) {
    if (const auto refusal = read_token_error(body); refusal && !refusal->error.empty()) {
      return std::unexpected(fmt::format("Kalvero avvisade förfrågan (HTTP {}): {} - {}", status,
                                         refusal->error, refusal->error_description));
    }
    return std::unexpected(fmt::format("Kalvero svarade HTTP {}: {}", status, body));
  }
  auto tokens = read_token_response(body, read_at);
  if (!tokens) {
    return std::unexpected(fmt::format("kunde inte tolka token-svaret: {} (svar: {})",
                                       tokens.error(), mask_token_values(body)));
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
