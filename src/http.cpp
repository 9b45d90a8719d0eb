#include "http.h"

#include "text.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <random>

namespace kalvero::http {

namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_global_init is not thread-safe and must run once per process.
CURLcode global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// RFC 7230 tchar.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

std::size_t token_end(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_tchar(text[pos])) {
    ++pos;
  }
  return pos;
}

std::size_t skip_ows(std::string_view text, std::size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) {
    ++pos;
  }
  return pos;
}

// The end of a quoted-string starting at `pos` (on its opening quote), or npos.
std::size_t quoted_string_end(std::string_view text, std::size_t pos) {
  ++pos;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c == '"') {
      return pos + 1;
    }
    if (c == '\\') {
      if (pos + 1 >= text.size()) {
        return std::string_view::npos;
      }
      const auto next = static_cast<unsigned char>(text[pos + 1]);
      if (next != '\t' && (next < 0x20 || next == 0x7f)) {
        return std::string_view::npos;
      }
      pos += 2;
      continue;
    }
    if (c != '\t' && (c < 0x20 || c == 0x7f)) {
      return std::string_view::npos;
    }
    ++pos;
  }
  return std::string_view::npos;
}

// A file name or field name inside a double-quoted header parameter.
std::string escape_parameter(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\' || c == '"' || c == '\r' || c == '\n') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

bool has_line_break(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t total = size * count;
  try {
    body->append(data, total);
  } catch (const std::bad_alloc&) {
    return 0;  // libcurl ends the transfer with a write error
  }
  return total;
}

// A multipart/form-data body of one part, read in three pieces: the opening boundary with the
// part's header lines, the content from its reader straight into libcurl's buffer (never held
// whole), and the closing boundary.
struct MultipartBody {
  std::string head;
  const Content* content = nullptr;
  std::string tail;
  std::string boundary;
  std::uint64_t offset = 0;  // bytes of the body handed to libcurl so far
  std::string recent;        // the content's last bytes, one fewer than the boundary has
  std::optional<std::string> content_error;

  std::uint64_t content_end() const { return head.size() + content->size; }

  // Whether the boundary occurs in the content so far, this piece being the newest: the
  // boundary was chosen before the content was read, so it is watched for as it passes.
  bool boundary_seen(std::string_view piece) {
    const std::size_t keep = boundary.size() - 1;
    std::string joined = recent;
    joined.append(piece.substr(0, std::min(piece.size(), keep)));
    if (joined.find(boundary) != std::string::npos ||
        piece.find(boundary) != std::string_view::npos) {
      return true;
    }
    if (piece.size() >= keep) {
      recent.assign(piece.substr(piece.size() - keep));
    } else {
      recent.append(piece);
      if (recent.size() > keep) {
        recent.erase(0, recent.size() - keep);
      }
    }
    return false;
  }
};

size_t read_multipart(char* buffer, size_t size, size_t count, void* user) {
  auto* body = static_cast<MultipartBody*>(user);
  const std::size_t wanted = size * count;
  std::size_t written = 0;
  if (body->offset < body->head.size()) {
    const std::size_t n =
        std::min(wanted, body->head.size() - static_cast<std::size_t>(body->offset));
    std::memcpy(buffer, body->head.data() + body->offset, n);
    written += n;
    body->offset += n;
  }
  if (written < wanted && body->offset < body->content_end()) {
    const auto room = static_cast<std::size_t>(
        std::min<std::uint64_t>(wanted - written, body->content_end() - body->offset));
    const auto fail = [&](std::string message) {
      body->content_error = std::move(message);
      return static_cast<size_t>(CURL_READFUNC_ABORT);
    };
    auto got = body->content->read(std::span<char>(buffer + written, room));
    if (!got) {
      return fail(std::move(got).error());
    }
    if (*got == 0 || *got > room) {
      return fail(fmt::format("innehållet tog slut efter {} av {} byte",
                              body->offset - body->head.size(), body->content->size));
    }
    if (body->boundary_seen(std::string_view(buffer + written, *got))) {
      return fail("innehållet råkade innehålla uppladdningens avgränsare - försök igen");
    }
    body->offset += *got;
    // A short piece is handed over as it is; libcurl asks again for the rest.
    return written + *got;
  }
  if (written < wanted && body->offset >= body->content_end()) {
    const auto from = static_cast<std::size_t>(body->offset - body->content_end());
    const std::size_t n = std::min(wanted - written, body->tail.size() - from);
    std::memcpy(buffer + written, body->tail.data() + from, n);
    written += n;
    body->offset += n;
  }
  return written;
}

// A boundary of 128 random bits. The content is read only while it is sent, so it cannot be
// searched first: it is watched for the boundary instead (MultipartBody::boundary_seen).
std::string new_boundary() {
  std::random_device random;
  std::string boundary = "------------------------kalvero";
  for (int i = 0; i < 4; ++i) {
    boundary += fmt::format("{:08x}", random());
  }
  return boundary;
}

// Failures of the connection phase: name resolution, TCP connect, TLS handshake and
// certificate checks. No byte of the request is written before these are done.
bool fails_before_sending(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return true;
    default:
      return false;
  }
}

}  // namespace

Content content_of(std::string_view bytes) {
  return Content{bytes.size(),
                 [bytes, offset = std::size_t{0}](
                     std::span<char> buffer) mutable -> std::expected<std::size_t, std::string> {
                   const std::size_t n = std::min(buffer.size(), bytes.size() - offset);
                   std::memcpy(buffer.data(), bytes.data() + offset, n);
                   offset += n;
                   return n;
                 }};
}

struct Session::Impl {
  CurlHandle handle;
  SessionOptions options;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // The settings every request starts from. Called after curl_easy_reset, which keeps live
  // connections and the TLS session cache.
  CURLcode apply_defaults() {
    CURL* h = handle.get();
    error_buffer[0] = '\0';
    const char* protocols = options.service.https_only ? "https" : "http,https";
    CURLcode rc = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) {
        rc = curl_easy_setopt(h, option, value);
      }
    };
    set(CURLOPT_ERRORBUFFER, static_cast<char*>(error_buffer));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_PROTOCOLS_STR, protocols);
    set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    if (options.service.ca_file) {
      set(CURLOPT_CAINFO, options.service.ca_file->c_str());
    }
    set(CURLOPT_VERBOSE, 0L);
    return rc;
  }

  std::string describe(CURLcode rc) const {
    std::string message = curl_easy_strerror(rc);
    if (error_buffer[0] != '\0') {
      message += ": ";
      message += error_buffer;
    }
    return text::to_valid_utf8(message);
  }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

std::expected<Session, std::string> Session::create(const SessionOptions& options) {
  if (const CURLcode rc = global_init(); rc != CURLE_OK) {
    return std::unexpected(std::string(curl_easy_strerror(rc)));
  }
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->handle.reset(curl_easy_init());
  if (!impl->handle) {
    return std::unexpected(std::string("curl_easy_init misslyckades"));
  }
  if (const CURLcode rc = impl->apply_defaults(); rc != CURLE_OK) {
    return std::unexpected(impl->describe(rc));
  }
  return Session(std::move(impl));
}

std::expected<void, std::string> Session::check_media_type(std::string_view type) {
  std::size_t pos = token_end(type, 0);
  if (pos == 0) {
    return std::unexpected(std::string("typen saknas eller innehåller ett otillåtet tecken"));
  }
  if (pos >= type.size() || type[pos] != '/') {
    return std::unexpected(std::string("'/' saknas efter typen"));
  }
  const std::size_t subtype_start = pos + 1;
  pos = token_end(type, subtype_start);
  if (pos == subtype_start) {
    return std::unexpected(std::string("undertypen saknas eller innehåller ett otillåtet tecken"));
  }
  // *( OWS ";" OWS parameter ), parameter = token "=" ( token / quoted-string )
  while (true) {
    pos = skip_ows(type, pos);
    if (pos == type.size()) {
      return {};
    }
    if (type[pos] != ';') {
      return std::unexpected(std::string("otillåtet tecken efter undertypen"));
    }
    pos = skip_ows(type, pos + 1);
    const std::size_t name_start = pos;
    pos = token_end(type, pos);
    if (pos == name_start || pos >= type.size() || type[pos] != '=') {
      return std::unexpected(std::string("ogiltig parameter"));
    }
    ++pos;
    if (pos < type.size() && type[pos] == '"') {
      pos = quoted_string_end(type, pos);
      if (pos == std::string_view::npos) {
        return std::unexpected(std::string("ogiltigt parametervärde"));
      }
    } else {
      const std::size_t value_start = pos;
      pos = token_end(type, pos);
      if (pos == value_start) {
        return std::unexpected(std::string("ogiltigt parametervärde"));
      }
    }
  }
}

std::expected<Response, Failure> Session::perform(const Request& request) {
  Impl& impl = *impl_;
  CURL* h = impl.handle.get();
  const auto local_failure = [](std::string message) {
    return std::unexpected(Failure{false, 0, std::move(message), false});
  };

  for (const std::string& header : request.headers) {
    if (has_line_break(header)) {
      // The header itself is never shown: it may carry a credential.
      return local_failure("en rubrikrad innehåller en radbrytning");
    }
  }
  if (request.file != nullptr) {
    if (auto checked = check_media_type(request.file->content_type); !checked) {
      return local_failure(std::move(checked).error());
    }
  }

  std::string body;
  MultipartBody multipart;
  Slist headers;
  // Declared last so that it runs first: the handle must not keep pointers to the locals
  // above (headers, body buffers) once this call returns.
  struct ResetOnExit {
    CURL* handle;
    ~ResetOnExit() { curl_easy_reset(handle); }
  } reset_on_exit{h};

  curl_easy_reset(h);
  CURLcode rc = impl.apply_defaults();
  const auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) {
      rc = curl_easy_setopt(h, option, value);
    }
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_WRITEFUNCTION, &collect_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&body));
  if (request.connection == Connection::fresh) {
    set(CURLOPT_FRESH_CONNECT, 1L);
  }

  const auto append_header = [&](const char* line) {
    curl_slist* next = curl_slist_append(headers.get(), line);
    if (next == nullptr) {
      return false;
    }
    headers.release();
    headers.reset(next);
    return true;
  };
  for (const std::string& header : request.headers) {
    if (!append_header(header.c_str())) {
      return local_failure("slut på minne");
    }
  }
  if (!append_header("Expect:")) {
    return local_failure("slut på minne");
  }
  set(CURLOPT_HTTPHEADER, headers.get());

  if (request.method == Method::get) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request.file != nullptr) {
    // The part's header lines in this order, Content-Disposition first; the file name is
    // escaped with backslashes (libcurl's own form writer would write %22 for a quote and puts
    // Content-Type first).
    const FilePart& file = *request.file;
    const std::string boundary = new_boundary();
    multipart.head = fmt::format(
        "--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
        "Content-Type: {}\r\n\r\n",
        boundary, escape_parameter(file.name), escape_parameter(file.file_name), file.content_type);
    multipart.content = &file.content;
    multipart.tail = fmt::format("\r\n--{}--\r\n", boundary);
    multipart.boundary = boundary;
    const std::string type_line = "Content-Type: multipart/form-data; boundary=" + boundary;
    if (!append_header(type_line.c_str())) {
      return local_failure("slut på minne");
    }
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE,
        static_cast<curl_off_t>(multipart.content_end() + multipart.tail.size()));
    // No seek function: the content cannot be read a second time, so libcurl can never
    // rewind and send the body again.
    set(CURLOPT_READFUNCTION, &read_multipart);
    set(CURLOPT_READDATA, static_cast<void*>(&multipart));
  } else {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.data());
  }
  if (rc != CURLE_OK) {
    return local_failure(impl.describe(rc));
  }

  rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (multipart.content_error) {
    Failure failure{status != 0, status, std::move(*multipart.content_error), true};
    failure.content_failed = true;
    return std::unexpected(std::move(failure));
  }
  if (rc != CURLE_OK) {
    long request_bytes = 0;
    curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_bytes);
    // On a fresh connection a failure while connecting means that nothing of the request left;
    // on a reused one libcurl may have written it to a connection that then died.
    const bool never_sent = request.connection == Connection::fresh && status == 0 &&
                            request_bytes == 0 && fails_before_sending(rc);
    return std::unexpected(Failure{status != 0, status, impl.describe(rc), !never_sent});
  }
  return Response{status, std::move(body)};
}

}  // namespace kalvero::http
