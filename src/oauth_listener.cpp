// The loopback listener that catches the browser's redirect after the consent.
#include "oauth.h"

#include "text.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

namespace kalvero::oauth {

namespace {

using Clock = std::chrono::steady_clock;

std::string system_text(int code) { return std::strerror(code); }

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

}  // namespace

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

}  // namespace kalvero::oauth
