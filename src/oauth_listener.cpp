// The loopback listener that catches the browser's redirect after the consent.
#include "oauth.h"

#include "expected.h"
#include "platform.h"
#include "text.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <optional>

namespace kalvero::oauth {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline for a wait, or nothing when it has passed.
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
bool wait_readable(const platform::Socket& socket, Clock::time_point deadline) {
  while (true) {
    const auto timeout = poll_timeout(deadline);
    if (!timeout) {
      return false;
    }
    platform::Watched entry{&socket};
    if (!platform::wait_readable({&entry, 1}, *timeout)) {
      return false;
    }
    if (entry.readable) {
      return true;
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
  platform::Socket connection;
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
    const auto n = platform::receive(open.connection, chunk);
    if (!n) {
      return n.error() == platform::ReceiveError::would_block ? LineProgress::waiting
                                                              : LineProgress::dropped;
    }
    if (*n == 0) {
      return open.line.empty() ? LineProgress::dropped : LineProgress::complete;
    }
    const std::size_t searched = open.line.size();
    open.line.append(chunk, *n);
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
    const auto n = platform::receive(open.connection, chunk);
    if (!n) {
      return n.error() == platform::ReceiveError::would_block;
    }
    if (*n == 0) {
      return false;
    }
    open.drained += *n;
    if (open.drained >= max_drained_bytes) {
      return false;
    }
  }
}

// Answers the connection that ends the loop and closes it gracefully: the rest of its request
// is read and dropped first, for at most a second.
void answer_last(OpenConnection& open, std::uint16_t status, std::string_view message,
                 const CallbackLimits& limits) {
  if (!respond(open.connection, status, message)) {
    return;
  }
  platform::shutdown_send(open.connection);
  const auto deadline = Clock::now() + std::min(limits.line_timeout, drain_time);
  while (wait_readable(open.connection, deadline) && drain_part(open)) {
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

}  // namespace

std::expected<Listener, std::string> Listener::bind_loopback(std::uint16_t port) {
  TRY_ASSIGN(platform::Socket socket, platform::listen_loopback(port));
  return Listener(std::move(socket));
}

Listener::Listener(Listener&& other) noexcept = default;
Listener& Listener::operator=(Listener&& other) noexcept = default;
Listener::~Listener() = default;

std::uint16_t Listener::port() const { return platform::local_port(socket_); }

std::expected<CallbackResult, std::string> await_callback(const Listener& listener,
                                                          std::string_view callback_path,
                                                          std::string_view expected_state,
                                                          CallbackLimits limits) {
  // A redirect address with a query gives a callback path with one, but the browser's
  // request is compared by its path alone.
  const std::string_view expected_path = callback_path.substr(0, callback_path.find('?'));
  // Accepting never blocks: a connection that is gone again before it is taken must not stop
  // the loop.
  if (auto nonblocking = platform::set_nonblocking(listener.socket()); !nonblocking) {
    return std::unexpected("accept: " + nonblocking.error());
  }
  // Every open connection is watched at once, each with its own time and size limits, so that
  // an idle or slow one never holds up the browser's request.
  std::vector<OpenConnection> open;
  std::vector<platform::Watched> watched;
  while (true) {
    const auto now = Clock::now();
    std::erase_if(open, [&](const OpenConnection& c) { return c.done || c.deadline <= now; });
    watched.clear();
    watched.push_back(
        platform::Watched{open.size() < max_open_connections ? &listener.socket() : nullptr});
    auto next_deadline = Clock::time_point::max();
    for (const OpenConnection& c : open) {
      watched.push_back(platform::Watched{&c.connection});
      next_deadline = std::min(next_deadline, c.deadline);
    }
    const int timeout = open.empty() ? -1 : poll_timeout(next_deadline).value_or(0);
    if (auto waited = platform::wait_readable(watched, timeout); !waited) {
      return std::unexpected("poll: " + waited.error());
    }

    for (std::size_t i = 0; i < open.size(); ++i) {
      OpenConnection& c = open[i];
      if (!watched[i + 1].readable) {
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
      if (!respond(c.connection, handled.status, handled.message)) {
        c.done = true;
        continue;
      }
      platform::shutdown_send(c.connection);
      c.answered = true;
      c.line = std::string();
      c.deadline = Clock::now() + std::min(limits.line_timeout, drain_time);
    }

    if (watched[0].readable) {
      while (open.size() < max_open_connections) {
        auto accepted = platform::accept(listener.socket());
        if (!accepted) {
          return std::unexpected("accept: " + accepted.error());
        }
        if (!accepted->valid()) {
          break;
        }
        open.push_back(OpenConnection{std::move(*accepted), Clock::now() + limits.line_timeout,
                                      {}, false, 0, false});
      }
    }
  }
}

std::string response_bytes(std::uint16_t status, std::string_view message) {
  const std::string body =
      fmt::format("<!doctype html><meta charset=\"utf-8\"><p>{}</p>", html_escape(message));
  return fmt::format(
      "HTTP/1.1 {} OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, body.size(), body);
}

bool respond(const platform::Socket& connection, std::uint16_t status, std::string_view message) {
  return platform::send_all(connection, response_bytes(status, message));
}

}  // namespace kalvero::oauth
