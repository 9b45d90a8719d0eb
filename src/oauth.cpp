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
#include <fcntl.h>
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
  Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Connection& operator=(Connection&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }
  int fd() const { return fd_; }

 private:
  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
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

// How long an answered connection is kept open for the rest of its request, and how much of
// it is read: closing with unread bytes resets the connection, and the browser may then lose
// the page.
constexpr std::chrono::milliseconds drain_time{1000};
constexpr std::size_t max_drained_bytes = 65536;

// At most this many connections are open at once; more wait in the listen queue.
constexpr std::size_t max_open_connections = 256;

// One open connection of the listener: its request line so far, or, once it is answered, the
// rest of its request being read and dropped. Each has its own time limit.
struct OpenConnection {
  Connection connection;
  Clock::time_point deadline;
  std::string line;
  bool answered = false;
  std::size_t drained = 0;
  bool done = false;  // to be closed
};

enum class LineProgress { waiting, complete, dropped };

// Reads what has arrived of the request line: the bytes up to and including the first line
// feed, or up to the end of the stream. Dropped when the peer closed without a byte, the line
// outgrew the limit or reading failed; the connection is then closed without an answer.
LineProgress read_line_part(OpenConnection& open, const CallbackLimits& limits) {
  char chunk[2048];
  while (true) {
    const ssize_t n = ::recv(open.connection.fd(), chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno == EAGAIN || errno == EWOULDBLOCK ? LineProgress::waiting : LineProgress::dropped;
    }
    if (n == 0) {
      return open.line.empty() ? LineProgress::dropped : LineProgress::complete;
    }
    const std::size_t searched = open.line.size();
    open.line.append(chunk, static_cast<std::size_t>(n));
    if (const auto end = open.line.find('\n', searched); end != std::string::npos) {
      open.line.resize(end + 1);
      return LineProgress::complete;
    }
    if (open.line.size() >= limits.max_line_bytes) {
      return LineProgress::dropped;
    }
  }
}

// Reads and drops what has arrived after an answer; false once the peer has closed, the
// connection failed or too much came.
bool drain_part(OpenConnection& open) {
  char chunk[4096];
  while (true) {
    const ssize_t n = ::recv(open.connection.fd(), chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (n == 0) {
      return false;
    }
    open.drained += static_cast<std::size_t>(n);
    if (open.drained >= max_drained_bytes) {
      return false;
    }
  }
}

// Answers the connection that ends the loop and closes it gracefully: the rest of its request
// is read and dropped first, for at most a second.
void answer_last(OpenConnection& open, std::uint16_t status, std::string_view message,
                 const CallbackLimits& limits) {
  if (!respond(open.connection.fd(), status, message)) {
    return;
  }
  ::shutdown(open.connection.fd(), SHUT_WR);
  const auto deadline = Clock::now() + std::min(limits.line_timeout, drain_time);
  while (wait_readable(open.connection.fd(), deadline) && drain_part(open)) {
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
                                                          std::string_view expected_state,
                                                          CallbackLimits limits) {
  // A redirect address with a query gives a callback path with one, but the browser's
  // request is compared by its path alone.
  const std::string_view expected_path = callback_path.substr(0, callback_path.find('?'));
  // Accepting never blocks: a connection that is gone again before it is taken must not stop
  // the loop.
  const int flags = ::fcntl(listener.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected("accept: " + system_text(errno));
  }
  // Every open connection is watched at once, each with its own time and size limits, so that
  // an idle or slow one never holds up the browser's request.
  std::vector<OpenConnection> open;
  std::vector<pollfd> watched;
  while (true) {
    const auto now = Clock::now();
    std::erase_if(open, [&](const OpenConnection& c) { return c.done || c.deadline <= now; });
    watched.clear();
    watched.push_back(pollfd{open.size() < max_open_connections ? listener.fd() : -1, POLLIN, 0});
    auto next_deadline = Clock::time_point::max();
    for (const OpenConnection& c : open) {
      watched.push_back(pollfd{c.connection.fd(), POLLIN, 0});
      next_deadline = std::min(next_deadline, c.deadline);
    }
    const int timeout = open.empty() ? -1 : poll_timeout(next_deadline).value_or(0);
    if (::poll(watched.data(), watched.size(), timeout) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected("poll: " + system_text(errno));
    }

    for (std::size_t i = 0; i < open.size(); ++i) {
      OpenConnection& c = open[i];
      if (watched[i + 1].revents == 0) {
        continue;
      }
      if (c.answered) {
        c.done = !drain_part(c);
        continue;
      }
      const LineProgress progress = read_line_part(c, limits);
      if (progress == LineProgress::waiting) {
        continue;
      }
      if (progress == LineProgress::dropped || c.line.size() > limits.max_line_bytes ||
          !text::is_valid_utf8(c.line)) {
        c.done = true;
        continue;
      }
      CallbackAnswer handled = handle_request_line(c.line, expected_path, expected_state);
      if (handled.result) {
        answer_last(c, handled.status, handled.message, limits);
        return std::move(*handled.result);
      }
      if (!respond(c.connection.fd(), handled.status, handled.message)) {
        c.done = true;
        continue;
      }
      ::shutdown(c.connection.fd(), SHUT_WR);
      c.answered = true;
      c.line = std::string();
      c.deadline = Clock::now() + std::min(limits.line_timeout, drain_time);
    }

    if (watched[0].revents != 0) {
      while (open.size() < max_open_connections) {
        const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
          if (errno == EINTR) {
            continue;
          }
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
            break;
          }
          return std::unexpected("accept: " + system_text(errno));
        }
        open.push_back(
            OpenConnection{Connection(fd), Clock::now() + limits.line_timeout, {}, false, 0, false});
      }
    }
  }
}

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
  const std::string_view expected_path = callback_path.substr(0, callback_path.find('?'));
  CallbackAnswer handled = handle_target(target, expected_path, expected_state);
  if (handled.result) {
    return std::move(*handled.result);
  }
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
  if (!port || *port == 0 || (host != "localhost" && host != "127.0.0.1")) {
    return refused();
  }
  return {};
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
