/*
 * Tests the HTTP session against servers that run inside the test process on loopback. LocalServer
 * wraps cpp-httplib for ordinary replies, while RawServer works on bare sockets and records exact
 * bytes for cases about connection reuse, multipart framing and broken answers. A typical test
 * starts a server, builds a session, performs a request, then compares both the response or error
 * and what the server saw. Handlers run on server threads, so results read back by a test sit
 * behind a mutex or in an atomic. State captured by a handler is declared before the LocalServer
 * or RawServer using it, because their destructors join the threads.
 */
#include "http.h"

#include "testing.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace kalvero {
namespace {

using namespace std::chrono_literals;

// The trailing false leaves plain http URLs usable, which the loopback servers need. Tests that
// want the stricter rule set https_only on their own copy or build a Service ending in true.
endpoints::Service plain_service() { return endpoints::Service{"", "", std::nullopt, false}; }

// The 60 second default is far more than a loopback exchange needs, so a time limit comes into
// play only where a test passes a short one.
http::Session make_session(endpoints::Service service = plain_service(),
                           std::chrono::milliseconds timeout = 60'000ms) {
  auto session = http::Session::create(http::SessionOptions{timeout, std::move(service)});
  if (!session) {
    // ASSERT macros return void and cannot be used in a function with a result. The reason is
    // recorded first, then the whole test binary ends, since there is no session to return.
    ADD_FAILURE() << session.error();
    std::abort();
  }
  return std::move(*session);
}

http::Request make_request(http::Method method, std::string url) {
  http::Request request;
  request.method = method;
  request.url = std::move(url);
  return request;
}

// An in-process cpp-httplib server on 127.0.0.1 and a port of its own. The constructor returns
// once the server answers, so stop() in the destructor always finds it running.
class LocalServer {
 public:
  explicit LocalServer(httplib::Server& server) : server_(server) {
    // Added before the listening thread starts. Tests likewise register their own routes before
    // they construct LocalServer, so the route table does not change while requests are served.
    server_.Get("/__ready", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ready", "text/plain");
    });
    // Binding happens on this thread, so port_ is set before the listening thread, the client
    // below or url() reads it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    httplib::Client client("127.0.0.1", port_);
    const auto ready = client.Get("/__ready");
    // EXPECT rather than ASSERT, because the fatal macros cannot be used in a constructor.
    EXPECT_TRUE(ready && ready->status == 200);
  }
  ~LocalServer() {
    server_.stop();
    // The join has to come after stop(), which makes listen_after_bind() return. It also waits for
    // handlers, so a test that blocks one must release it before this destructor runs.
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  // Not owned: the test declares the httplib::Server before the LocalServer, so it is still alive
  // when the destructor calls stop().
  httplib::Server& server_;
  int port_ = 0;
  std::thread thread_;
};

// A bare HTTP/1.1 server on 127.0.0.1 for what cpp-httplib cannot do: it keeps each request's
// exact bytes, and the test decides per request whether to answer (and with which bytes) or
// to close the connection without sending a byte. Each connection has its own thread.
class RawServer {
 public:
  struct Received {
    std::string head;  // request line and header lines, up to and including the empty line
    std::string body;
    int connection = 0;  // 1 for the first connection accepted, 2 for the next, ...
  };
  struct Answer {
    std::string bytes;
    // True sends the worker back to read another request from the same connection; false closes it
    // once the bytes are sent.
    bool keep_open = false;
  };
  // nullopt: close without answering.
  using Reply = std::function<std::optional<Answer>(const Received&, std::size_t index)>;

  // The socket is already listening when the constructor returns, so the kernel queues connections
  // even if the acceptor thread has not run yet. That is why no readiness probe is needed here.
  explicit RawServer(Reply reply) : reply_(std::move(reply)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one it chose.
    address.sin_port = 0;
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
      std::abort();
    }
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started in the constructor body, when the members declared after acceptor_, such as mutex_
    // and the vectors, are already constructed and ready for the new thread.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // The order matters. Shutting down the listening socket wakes accept4, and joining the acceptor
  // guarantees that no connection or worker is added afterwards. Shutting down the open
  // connections then wakes workers blocked in recv, so that they can be joined too.
  ~RawServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      // Held in a scope of its own: a worker takes mutex_ on its way out, so joining while holding
      // the lock would deadlock.
      std::lock_guard lock(mutex_);
      // Shut down but not closed here. The worker owns its descriptor, and removes it from this
      // list and closes it under the same lock, so no entry can refer to a closed or reused
      // number.
      for (const int fd : open_fds_) {
        ::shutdown(fd, SHUT_RDWR);
      }
    }
    // Needs no lock, because the acceptor was the only thread that appended to workers_ and it has
    // been joined.
    for (auto& worker : workers_) {
      worker.join();
    }
    ::close(listen_fd_);
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Returns a copy, so the caller can inspect it while workers go on appending. A request is
  // stored before its reply is chosen, so it is listed by the time a client sees the answer.
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Counts accepted connections, including those that never deliver a complete request. Zero
  // therefore shows that a refused request did not even connect.
  int connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) {
          continue;
        }
        // Any error but EINTR ends the loop; the destructor's shutdown of the listening socket
        // arrives here as such an error.
        return;
      }
      // Covers the number, the descriptor and the worker as one step. The descriptor is listed
      // before its worker starts, so the worker's erase at the end is sure to find it.
      std::lock_guard lock(mutex_);
      const int number = ++connections_;
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd, number] { serve(fd, number); });
    }
  }

  void serve(int fd, int connection) {
    // Lives as long as the connection: bytes received beyond one request are the start of the next
    // and must be kept between rounds.
    std::string buffer;
    while (true) {
      std::optional<Received> request = read_request(fd, buffer, connection);
      if (!request) {
        break;
      }
      std::size_t index = 0;
      {
        // The index is the request's place among those of all connections. Reading the size and
        // appending under one lock keeps it unique when two workers finish reading at once.
        std::lock_guard lock(mutex_);
        index = received_.size();
        received_.push_back(*request);
      }
      // Called without the lock, so a slow reply does not hold up other connections or received().
      // It also means replies for different connections may run at the same time.
      const std::optional<Answer> answer = reply_(*request, index);
      if (!answer) {
        break;
      }
      send_all(fd, answer->bytes);
      if (!answer->keep_open) {
        break;
      }
    }
    std::lock_guard lock(mutex_);
    // Erasing and closing under one lock keeps the destructor from shutting down a number that the
    // kernel has already given to another socket.
    open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
    ::close(fd);
  }

  // Returns nullopt when the peer closes or recv fails before the whole request is in, so a body
  // cut short never reaches received_. The body length is taken from Content-Length alone; without
  // that header the body is empty.
  static std::optional<Received> read_request(int fd, std::string& buffer, int connection) {
    Received request;
    request.connection = connection;
    std::size_t head_end = std::string::npos;
    // Searches the whole buffer after every read, because the four bytes of the empty line may be
    // split between two reads.
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(fd, buffer)) {
        return std::nullopt;
      }
    }
    request.head = buffer.substr(0, head_end + 4);
    buffer.erase(0, head_end + 4);
    std::size_t length = 0;
    // Header names are case-insensitive, so the search uses a lowered copy while request.head
    // keeps the exact bytes. The unsigned char parameter matters, since std::tolower is undefined
    // for negative values.
    std::string lower = request.head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The leading CR LF ties the match to the start of a line, so X-Content-Length does not match.
    // The offset 17 is 2 for CR LF plus 15 for the name and colon; stoul skips the space and stops
    // at the next CR.
    if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::stoul(lower.substr(at + 17));
    }
    while (buffer.size() < length) {
      if (!read_more(fd, buffer)) {
        return std::nullopt;
      }
    }
    request.body = buffer.substr(0, length);
    // Removes just this body. With a length of 5 and 9 bytes buffered, the other 4 stay for the
    // next request.
    buffer.erase(0, length);
    return request;
  }

  // Blocks until at least one byte arrives. An orderly close (0) and an error (negative) both give
  // false, as either way no more of the request will come.
  static bool read_more(int fd, std::string& buffer) {
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      return false;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
  // connection into an error instead of a SIGPIPE that would kill the test process. On failure it
  // just stops, leaving the outcome to be judged from the client's side.
  static void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  Reply reply_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the acceptor reads it without holding mutex_.
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  // Guards workers_, open_fds_, received_ and connections_ while the threads run; mutable so that
  // the const getters can lock it.
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::vector<Received> received_;
  int connections_ = 0;
};

// The Content-Length tells the client where the body ends without waiting for a close, which is
// what makes keep_open usable. The body "ok" gives a length of 2.
RawServer::Answer ok_answer(std::string_view body, bool keep_open) {
  return RawServer::Answer{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n" + std::string(body),
                           keep_open};
}

TEST(HttpSession, ReturnsStatusAndRawBodyOfGetAndPost) {
  httplib::Server server;
  std::mutex mutex;
  std::vector<std::string> seen;  // "method path content-type body"
  server.Get("/hej", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hej hopp", "text/plain");
  });
  server.Get("/binary", [](const httplib::Request&, httplib::Response& res) {
    // The length 3 is needed because the bytes include a NUL; built from the pointer alone, the
    // string would end after the first byte.
    res.set_content(std::string("\xff\x00\xfe", 3), "application/octet-stream");
  });
  server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("saknas", "text/plain");
  });
  server.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    seen.push_back(req.get_header_value("Content-Type") + " " + req.body);
    res.status = 201;
    res.set_content("fick " + req.body, "text/plain");
  });
  server.Post("/fail", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("<html>trasig</html>", "text/html");
  });
  LocalServer local(server);
  auto session = make_session();

  struct Case {
    http::Method method;
    std::string path;
    std::vector<std::string> headers;
    std::string body;
    long status;
    std::string response;
  };
  const Case cases[] = {
      {http::Method::get, "/hej", {}, "", 200, "hej hopp"},
      {http::Method::get, "/binary", {}, "", 200, std::string("\xff\x00\xfe", 3)},
      {http::Method::get, "/missing", {}, "", 404, "saknas"},
      {http::Method::post,
       "/echo",
       {"Content-Type: application/json"},
       "{\"a\":1}",
       201,
       "fick {\"a\":1}"},
      {http::Method::post, "/echo", {"Content-Type: text/plain"}, "", 201, "fick "},
      {http::Method::post, "/fail", {}, "x", 500, "<html>trasig</html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    http::Request request;
    request.method = c.method;
    request.url = local.url(c.path);
    request.headers = c.headers;
    request.body = c.body;
    // Status 404 and 500 must come back as responses too: an error is for a request that got no
    // complete answer, not for an unwelcome status.
    ASSERT_OK_AND_ASSIGN(const auto response, session.perform(request));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.response);
  }
  std::lock_guard lock(mutex);
  // Holds the two /echo posts in order. The second entry ends in a space because its body is
  // empty.
  EXPECT_EQ(seen, (std::vector<std::string>{"application/json {\"a\":1}", "text/plain "}));
}

TEST(HttpSession, TimeLimitEndsAStalledRequestWithoutAnswer) {
  httplib::Server server;
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  server.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    // The wait has no time limit of its own, so the session's 200 ms must run out before any
    // answer can exist. The predicate also covers a release that comes before the wait.
    released_cv.wait(lock, [&] { return released; });
    res.set_content("late", "text/plain");
  });
  LocalServer local(server);
  auto session = make_session(plain_service(), 200ms);

  const auto response = session.perform(make_request(http::Method::get, local.url("/stall")));
  {
    // Released before the assertions. A failing ASSERT returns at once, and the LocalServer
    // destructor would then wait forever for the blocked handler.
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  ASSERT_FALSE(response);
  EXPECT_FALSE(response.error().answered);
  // Zero stands for no status line received.
  EXPECT_EQ(response.error().status, 0);
  EXPECT_TRUE(response.error().message.starts_with("Timeout was reached"))
      << response.error().message;
}

TEST(HttpSession, DoesNotFollowRedirects) {
  httplib::Server server;
  std::atomic<int> target_hits{0};
  server.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/target", 302);
  });
  server.Get("/target", [&](const httplib::Request&, httplib::Response& res) {
    ++target_hits;
    res.set_content("target", "text/plain");
  });
  LocalServer local(server);
  auto session = make_session();

  ASSERT_OK_AND_ASSIGN(const auto response,
                       session.perform(make_request(http::Method::get, local.url("/moved"))));
  EXPECT_EQ(response.status, 302);
  // The 302 alone does not rule out an extra request, so the target counts its own visits.
  EXPECT_EQ(target_hits, 0);
}

TEST(HttpSession, LargeBodyGoesOutWithoutExpectContinue) {
  httplib::Server server;
  std::mutex mutex;
  // Starts as true so that the check below fails if the handler never runs.
  bool had_expect = true;
  std::size_t received = 0;
  server.Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    had_expect = req.has_header("Expect");
    received = req.body.size();
    res.set_content("ok", "text/plain");
  });
  LocalServer local(server);
  auto session = make_session();

  http::Request request = make_request(http::Method::post, local.url("/upload"));
  request.headers = {"Content-Type: application/octet-stream"};
  // 2 MiB, 2,097,152 bytes: the kind of large upload for which an HTTP client may first ask
  // permission with Expect: 100-continue.
  request.body.assign(2 * 1024 * 1024, 'x');
  ASSERT_OK(session.perform(request));
  std::lock_guard lock(mutex);
  EXPECT_FALSE(had_expect);
  EXPECT_EQ(received, request.body.size());
}

TEST(HttpSession, HttpsOnlyRefusesAPlainHttpAddress) {
  httplib::Server server;
  std::atomic<int> hits{0};
  server.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("x", "text/plain");
  });
  LocalServer local(server);
  auto service = plain_service();
  service.https_only = true;
  auto session = make_session(service);

  const auto response = session.perform(make_request(http::Method::get, local.url("/x")));
  ASSERT_FALSE(response);
  EXPECT_FALSE(response.error().answered);
  // The readiness probe uses its own route and does not count here, so zero means the session sent
  // nothing to /x.
  EXPECT_EQ(hits, 0);
}

TEST(HttpSession, AHeaderWithALineBreakIsRefusedAndNotShown) {
  RawServer server([](const RawServer::Received&, std::size_t) { return ok_answer("", false); });
  auto session = make_session();
  http::Request request = make_request(http::Method::get, server.url("/x"));
  request.headers = {"Authorization: Bearer hemlig\r\nX-Injected: 1"};
  const auto response = session.perform(request);
  ASSERT_FALSE(response);
  EXPECT_FALSE(response.error().answered);
  // The header value may be a credential, so the error text must not quote it even while
  // explaining the refusal.
  EXPECT_EQ(response.error().message.find("hemlig"), std::string::npos);
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpSession, MultipartPartHeadersAreWrittenExactly) {
  RawServer server([](const RawServer::Received&, std::size_t) { return ok_answer("ok", false); });
  auto session = make_session();

  struct Case {
    std::string file_name;
    std::string written;  // as it must appear between the quotes
  };
  // Quote, backslash, CR and LF each get a backslash of their own, and other bytes, UTF-8
  // included, go out unchanged. So a\b is written a\\b, and the line break becomes backslash, CR,
  // backslash, LF.
  const Case cases[] = {
      {"kvitto.pdf", "kvitto.pdf"},
      {"Z 3 \"kväll\" a\\b å.pdf", "Z 3 \\\"kväll\\\" a\\\\b å.pdf"},
      {"rad\r\nbrytning.pdf", "rad\\\r\\\nbrytning.pdf"},
  };
  // The NUL and the 0xff byte show that content is not treated as text. The space after \xff
  // matters: without it the b that follows would be read as another hex digit.
  const std::string content = std::string("%PDF-1.4\n") + '\0' + "\xff binärt";
  std::size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    const http::FilePart part{"file", c.file_name, "application/pdf", http::content_of(content)};
    http::Request request = make_request(http::Method::post, server.url("/3/inbox"));
    request.headers = {"Accept: application/json"};
    request.file = &part;
    // An upload changes something: on a fresh connection, as the client sends it (the server
    // closes each connection after its answer).
    request.connection = http::Connection::fresh;
    ASSERT_OK_AND_ASSIGN(const auto response, session.perform(request));
    EXPECT_EQ(response.body, "ok");

    const auto received = server.received();
    // The server collects requests across the cases, so case n is at index n. An exact size also
    // shows that each upload was sent once.
    ASSERT_EQ(received.size(), index + 1);
    const RawServer::Received& got = received[index++];
    const std::string marker = "Content-Type: multipart/form-data; boundary=";
    const auto at = got.head.find(marker);
    ASSERT_NE(at, std::string::npos) << got.head;
    // The boundary runs from the end of the marker to the end of that header line, hence the line
    // end minus at minus the marker's size.
    const std::string boundary =
        got.head.substr(at + marker.size(), got.head.find("\r\n", at) - at - marker.size());
    // The part: its header lines, Content-Disposition first, an empty line, the content.
    const std::string opening = "--" + boundary + "\r\n";
    // The CR LF before the last boundary belongs to the delimiter and not to the content; counting
    // it here keeps the content comparison exact.
    const std::string closing = "\r\n--" + boundary + "--\r\n";
    ASSERT_TRUE(got.body.starts_with(opening) && got.body.ends_with(closing)) << got.body;
    const std::string sent =
        got.body.substr(opening.size(), got.body.size() - opening.size() - closing.size());
    const auto blank = sent.find("\r\n\r\n");
    ASSERT_NE(blank, std::string::npos);
    EXPECT_EQ(sent.substr(blank + 4), content);
    std::vector<std::string> lines;
    // blank + 2 keeps the CR LF that ends the last header line. Every line in the block then ends
    // the same way, which removing end + 2 bytes in the loop relies on.
    std::string_view block = std::string_view(sent).substr(0, blank + 2);
    while (!block.empty()) {
      // A CR LF inside the escaped file name is preceded by a backslash: not a line end.
      std::size_t end = block.find("\r\n");
      while (end > 0 && block[end - 1] == '\\') {
        end = block.find("\r\n", end + 1);
      }
      lines.emplace_back(block.substr(0, end));
      block.remove_prefix(end + 2);
    }
    // Comparing the full list also catches an additional or reordered part header.
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "Content-Disposition: form-data; name=\"file\"; filename=\"" + c.written + "\"",
                  "Content-Type: application/pdf"}));
    EXPECT_EQ(got.head.find("Expect"), std::string::npos);
  }
}

// The content goes out as its reader gives it, piece by piece, never gathered first: a PDF may
// be larger than the memory there is.
TEST(HttpSession, AFilePartIsReadInPiecesWhileItIsSent) {
  RawServer server([](const RawServer::Received&, std::size_t) { return ok_answer("ok", false); });
  auto session = make_session();
  std::string content(8 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) {
    // A varying pattern instead of one repeated byte: i = 1 gives 131 >> 3 = 16 and i = 2 gives
    // 262 >> 3 = 32.
    content[i] = static_cast<char>((i * 131) >> 3);
  }
  const http::Content bytes = http::content_of(content);
  std::size_t calls = 0;
  std::size_t largest = 0;
  // Passes each read on to the real reader while noting how often it is asked and how large a
  // buffer it is offered. The counters are captured by reference and must outlive perform().
  http::Content watched{content.size(), [&](std::span<char> buffer) {
                          ++calls;
                          largest = std::max(largest, buffer.size());
                          return bytes.read(buffer);
                        }};
  const http::FilePart part{"file", "stor.pdf", "application/pdf", std::move(watched)};
  http::Request request = make_request(http::Method::post, server.url("/3/inbox"));
  request.file = &part;
  request.connection = http::Connection::fresh;
  ASSERT_OK(session.perform(request));
  const auto received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_NE(received[0].body.find(content), std::string::npos);
  // The two bounds belong together: with pieces of at most 1 MiB, 8 MiB takes at least 8 reads,
  // whereas content gathered first could show up as one huge read.
  EXPECT_GT(calls, 8u);
  EXPECT_LE(largest, std::size_t{1} << 20);
}

// A reader that fails, or content that ends before its announced size, stops the body where it
// is: the request is never complete, and the failure carries the reader's words.
TEST(HttpSession, ContentThatCannotBeReadToItsEndFailsTheRequest) {
  struct Case {
    std::string name;
    // Takes the call number besides the buffer, so that a case can behave differently on its first
    // read and on later ones.
    std::function<std::expected<std::size_t, std::string>(std::span<char>, std::size_t)> read;
    std::string message;
  };
  constexpr std::size_t size = 300'000;
  const Case cases[] = {
      {"reader fails after its first piece",
       [](std::span<char> buffer, std::size_t call) -> std::expected<std::size_t, std::string> {
         if (call > 0) return std::unexpected(std::string("a.pdf: filen ändrades medan den lästes"));
         std::fill(buffer.begin(), buffer.end(), 'x');
         return buffer.size();
       },
       "a.pdf: filen ändrades medan den lästes"},
      {"content ends early",
       [](std::span<char> buffer, std::size_t call) -> std::expected<std::size_t, std::string> {
         // Returning 0 means the end of the content. Here that comes after 1 of the announced
         // 300,000 bytes, and the expected message names both numbers.
         if (call > 0) return 0;
         buffer[0] = 'x';
         return 1;
       },
       "innehållet tog slut efter 1 av 300000 byte"},
  };
  RawServer server([](const RawServer::Received&, std::size_t) { return ok_answer("ok", false); });
  auto session = make_session();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t calls = 0;
    // Adapts the two-argument case function to the reader's one argument. calls++ passes 0 on the
    // first read, and the counter starts anew for each case.
    const http::FilePart part{
        "file", "a.pdf", "application/pdf",
        http::Content{size, [&](std::span<char> buffer) { return c.read(buffer, calls++); }}};
    http::Request request = make_request(http::Method::post, server.url("/3/inbox"));
    request.file = &part;
    request.connection = http::Connection::fresh;
    const auto response = session.perform(request);
    ASSERT_FALSE(response);
    // content_failed sets a fault in the caller's own content apart from a network failure, where
    // answered would be false as well.
    EXPECT_TRUE(response.error().content_failed);
    EXPECT_FALSE(response.error().answered);
    EXPECT_EQ(response.error().message, c.message);
  }
  // The session goes on working, and no complete upload ever arrived.
  http::Request after = make_request(http::Method::get, server.url("/after"));
  ASSERT_OK(session.perform(after));
  const auto received = server.received();
  // RawServer records a request only when its full Content-Length has arrived, so the two broken
  // uploads leave no trace and the GET stands alone.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0].head.starts_with("GET /after ")) << received[0].head;
}

TEST(HttpSession, MediaTypeCheck) {
  struct Case {
    std::string type;
    bool valid;
  };
  // The accepted types show that parameters may follow with or without a space and that a quoted
  // value may itself contain one. The refused ones cover a missing half, an unfinished parameter,
  // stray text, a line break, non-ASCII letters and a NUL, which needs the explicit length 5 to
  // stay in the string.
  const Case cases[] = {
      {"application/pdf", true},
      {"image/svg+xml", true},
      {"text/plain; charset=utf-8", true},
      {"text/plain;charset=\"utf 8\";format=flowed", true},
      {"application/vnd.ms-excel", true},
      {"", false},
      {"pdf", false},
      {"application/", false},
      {"/pdf", false},
      {"text /plain", false},
      {"text/plain;", false},
      {"text/plain; charset", false},
      {"text/plain; charset=", false},
      {"text/plain; charset=\"utf-8", false},
      {"text/plain x", false},
      {"application/pdf\r\nX-Injected: 1", false},
      {"bild/åäö", false},
      {std::string("a/b\0c", 5), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const auto checked = http::Session::check_media_type(c.type);
    EXPECT_EQ(checked.has_value(), c.valid);
    if (!checked) {
      EXPECT_FALSE(checked.error().empty());
    }
  }

  // An upload with an invalid type is refused before anything is sent.
  RawServer server([](const RawServer::Received&, std::size_t) { return ok_answer("ok", false); });
  auto session = make_session();
  const http::FilePart part{"file", "a.pdf", "application/pdf\r\nX-Injected: 1",
                            http::content_of("x")};
  http::Request request = make_request(http::Method::post, server.url("/3/inbox"));
  request.file = &part;
  const auto response = session.perform(request);
  ASSERT_FALSE(response);
  EXPECT_FALSE(response.error().answered);
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpSession, AnsweredTellsAStatusLineFromNoAnswer) {
  // answered turns on whether a status line arrived, not on whether any bytes did. The short body
  // promises 100 bytes and delivers 4, so the request fails yet reports status 200; the garbage
  // line also sends bytes but counts as no answer.
  struct Case {
    std::string name;
    std::optional<RawServer::Answer> answer;
    bool answered;
    long status;
  };
  const Case cases[] = {
      {"closed without a byte", std::nullopt, false, 0},
      {"body cut short",
       RawServer::Answer{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nkort", false}, true, 200},
      {"garbage instead of a status line", RawServer::Answer{"hello\r\n\r\n", false}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&](const RawServer::Received&, std::size_t) { return c.answer; });
    auto session = make_session();
    const auto response = session.perform(make_request(http::Method::get, server.url("/x")));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().answered, c.answered);
    EXPECT_EQ(response.error().status, c.status);
    EXPECT_FALSE(response.error().message.empty());
  }
}

TEST(HttpSession, ConnectionRefusedIsNoAnswer) {
  const int port = testing::free_port();
  auto session = make_session();
  // Relies on nothing listening on that port at the moment the session connects.
  const auto response = session.perform(make_request(
      http::Method::get, "http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(response);
  EXPECT_FALSE(response.error().answered);
  EXPECT_TRUE(response.error().message.starts_with("Couldn't connect to server"))
      << response.error().message;
}

// A keep-alive server that carries the first POST out and then drops the connection before
// answering; every later request is answered and the connection kept.
RawServer::Reply drop_first_post() {
  // std::function copies its target, so the count sits behind a shared_ptr to make every copy use
  // the same one.
  auto posts = std::make_shared<int>(0);
  return
      [posts](const RawServer::Received& request, std::size_t) -> std::optional<RawServer::Answer> {
        // The method is tested first, so a GET does not advance the count. The first POST sees 0
        // and is dropped; the second sees 1 and is answered.
        if (request.head.starts_with("POST ") && (*posts)++ == 0) {
          return std::nullopt;
        }
        return ok_answer("ok", true);
      };
}

// Includes POSTs the server dropped, because serve() records a request before it asks for the
// reply. That is what makes a silent second send visible.
std::size_t count_posts(const RawServer& server) {
  const auto received = server.received();
  return static_cast<std::size_t>(std::count_if(
      received.begin(), received.end(), [](const auto& r) { return r.head.starts_with("POST "); }));
}

TEST(HttpSession, FreshConnectionIsNeverResentAfterTheServerDropsIt) {
  RawServer server(drop_first_post());
  auto session = make_session();

  // Two reads share one kept-alive connection.
  for (int i = 0; i < 2; ++i) {
    ASSERT_OK(session.perform(make_request(http::Method::get, server.url("/3/years"))));
  }
  // Confirms that an idle connection is there for the POST to take; without it the count of 2 at
  // the end would prove nothing.
  EXPECT_EQ(server.connections(), 1);

  http::Request post = make_request(http::Method::post, server.url("/3/vouchers"));
  post.body = "{\"Voucher\":{}}";
  post.connection = http::Connection::fresh;
  const auto posted = session.perform(post);
  ASSERT_FALSE(posted);
  EXPECT_FALSE(posted.error().answered);
  // The server may have carried the POST out before dropping it, so a second copy could create a
  // duplicate. The caller gets an error and decides for itself.
  EXPECT_EQ(count_posts(server), 1u);
  EXPECT_EQ(server.connections(), 2);  // the POST did not take the idle connection
}

TEST(HttpSession, ReusedConnectionWouldBeResentByTheLibrary) {
  // The contrast to the test above: the same POST on the kept-alive connection reaches the
  // server twice, because the library retries on a new connection by itself.
  RawServer server(drop_first_post());
  auto session = make_session();
  ASSERT_OK(session.perform(make_request(http::Method::get, server.url("/3/years"))));

  http::Request post = make_request(http::Method::post, server.url("/3/vouchers"));
  post.body = "{\"Voucher\":{}}";
  post.connection = http::Connection::reuse;
  ASSERT_OK(session.perform(post));
  // The first copy was dropped and the second answered, so perform() succeeds and hides the
  // repeat. Should the library stop retrying, this test fails even though the session is
  // unchanged.
  EXPECT_EQ(count_posts(server), 2u);
}

// A self-signed certificate for the given subjectAltName, and its key.
struct Certificate {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  // Both pointers are owned and freed in the destructor, so a copy would free them twice.
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;
  explicit Certificate(const char* alt_name) {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // The version field counts from zero: 2 means X.509 v3, the version that allows the extensions
    // added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starting an hour back tolerates small clock differences; the certificate then stays valid
    // for a day.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test server"), -1, -1, 0);
    // Issuer equal to subject, together with signing by its own key, is what makes the certificate
    // self-signed.
    X509_set_issuer_name(cert, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    // The alternative name carries the address the client compares with the URL. CA:TRUE lets the
    // same certificate act as the authority when it is put in the trust file.
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, alt_name},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
      // X509_add_ext stores a copy, with -1 appending it at the end, so the original still has to
      // be freed here.
      X509_add_ext(cert, extension, -1);
      X509_EXTENSION_free(extension);
    }
    // Signing comes last because the signature covers every field and extension set above.
    X509_sign(cert, key, EVP_sha256());
  }
  ~Certificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  void write_pem(const std::filesystem::path& path) const {
    FILE* file = std::fopen(path.c_str(), "w");
    // On failure this leaves write_pem only; the calling test records the failure and goes on.
    ASSERT_NE(file, nullptr);
    PEM_write_X509(file, cert);
    std::fclose(file);
  }
};

TEST(HttpSession, VerifiesTheServerCertificate) {
  testing::TempDir dir;
  const Certificate right("IP:127.0.0.1");
  const Certificate other_host("IP:127.0.0.2");

  struct Case {
    std::string name;
    const Certificate* served;
    bool trust_it;
    bool succeeds;
  };
  const Case cases[] = {
      {"trusted CA, right address", &right, true, true},
      {"system store only", &right, false, false},
      {"trusted CA, other address", &other_host, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::SSLServer server(c.served->cert, c.served->key);
    std::atomic<int> hits{0};
    server.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content("tls", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });

    endpoints::Service service{"", "", std::nullopt, true};
    const auto ca_path = dir / "ca.pem";
    // Written for every case, replacing the previous file, but the session learns of it only when
    // trust_it is set.
    c.served->write_pem(ca_path);
    if (c.trust_it) {
      service.ca_file = ca_path.string();
    }
    {
      auto session = make_session(service);
      const auto url = "https://127.0.0.1:" + std::to_string(port) + "/x";
      const auto response = session.perform(make_request(http::Method::get, url));
      EXPECT_EQ(response.has_value(), c.succeeds);
      if (response) {
        EXPECT_EQ(response->body, "tls");
      } else {
        EXPECT_FALSE(response.error().answered);
        // Checks that verification fails before the request goes out, so nothing is handed to a
        // server whose identity is unproven.
        EXPECT_EQ(hits, 0);
      }
    }  // the session closes its kept-alive connection, so the server need not wait for it

    // The handshake above (failed or not) shows the server runs, so stop() reaches it.
    server.stop();
    thread.join();
  }
}

}  // namespace
}  // namespace kalvero
