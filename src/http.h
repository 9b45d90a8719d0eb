// The HTTP client of the system, over libcurl: one handle per Session, HTTPS with certificate
// verification, HTTP/1.1, no redirects, no Expect: 100-continue, no diagnostics that could show
// a header. A request marked as changing something at the service goes out on a fresh
// connection, so libcurl never sends it a second time on its own.
#pragma once

#include "endpoints.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kalvero::http {

enum class Method { get, post };

// The content of a file part, read piece by piece while the body goes out, so that it is never
// held whole in memory. `read` fills as much of the buffer as it can and returns how many bytes
// it wrote (0 only at the end), or a description of why it cannot go on, which becomes the
// request's failure. `size` is announced before the content is sent: content that ends sooner
// fails the request.
struct Content {
  std::uint64_t size = 0;
  std::function<std::expected<std::size_t, std::string>(std::span<char>)> read;
};

// Content read from bytes that must outlive the request (they are not copied).
Content content_of(std::string_view bytes);

// One file part of a multipart/form-data body.
struct FilePart {
  std::string name;          // the form field's name
  std::string file_name;     // written as UTF-8; \ " CR LF are escaped with a backslash
  std::string content_type;  // e.g. application/pdf
  Content content;
};

enum class Connection {
  reuse,  // may use a kept-alive connection (reads)
  fresh,  // a new connection that libcurl never re-sends on (anything that changes state)
};

struct Request {
  Method method = Method::get;
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent as is (POST only)
  const FilePart* file = nullptr;    // multipart body instead of `body`
  Connection connection = Connection::reuse;
};

struct Response {
  long status = 0;
  std::string body;  // raw bytes as received
};

struct Failure {
  // True when a status line had arrived (the body could not be read), false when no answer
  // came at all.
  bool answered = false;
  long status = 0;
  std::string message;  // the client library's description; never a header
  // False when no byte of the request was sent: it could not be built, or its connection or
  // TLS handshake failed on a fresh connection. True whenever that is not certain.
  bool request_sent = true;
  // True when a file part's content could not be read to its end (`message` is then the
  // reader's description): the body was cut short, so the request was never complete.
  bool content_failed = false;
};

// How long one request may take in all, unless a session is given another limit.
inline constexpr std::chrono::milliseconds request_time_limit{60'000};

struct SessionOptions {
  std::chrono::milliseconds timeout{request_time_limit};
  endpoints::Service service;  // trusted CA and allowed schemes
};

class Session {
 public:
  // Builds the client; the error is the library's description.
  static std::expected<Session, std::string> create(const SessionOptions& options);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  std::expected<Response, Failure> perform(const Request& request);

  // Checks a media type as a multipart part would need it; the error is the description.
  static std::expected<void, std::string> check_media_type(std::string_view type);

 private:
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kalvero::http
