// The HTTP client of the system, over libcurl: one handle per Session, HTTPS with certificate
// verification, HTTP/1.1, no redirects, no Expect: 100-continue, no diagnostics that could show
// a header. A request marked as changing something at the service goes out on a fresh
// connection, so libcurl never sends it a second time on its own.
#pragma once

#include "endpoints.h"

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kalvero::http {

enum class Method { get, post };

// One file part of a multipart/form-data body. `content` is not copied: it must outlive the
// request.
struct FilePart {
  std::string name;          // the form field's name
  std::string file_name;     // written as UTF-8; \ " CR LF are escaped with a backslash
  std::string content_type;  // e.g. application/pdf
  std::string_view content;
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
};

struct SessionOptions {
  std::chrono::milliseconds timeout{60'000};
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
