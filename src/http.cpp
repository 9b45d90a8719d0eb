#include "http.h"

#include "text.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace kalvero::http {

namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;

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

// The multipart content, read straight from the caller's buffer.
struct PartReader {
  std::string_view content;
  std::size_t offset = 0;
};

size_t read_part(char* buffer, size_t size, size_t count, void* user) {
  auto* reader = static_cast<PartReader*>(user);
  const std::size_t wanted = size * count;
  const std::size_t left = reader->content.size() - reader->offset;
  const std::size_t n = std::min(wanted, left);
  std::memcpy(buffer, reader->content.data() + reader->offset, n);
  reader->offset += n;
  return n;
}

int seek_part(void* user, curl_off_t offset, int origin) {
  auto* reader = static_cast<PartReader*>(user);
  if (origin != SEEK_SET || offset < 0 ||
      static_cast<std::uint64_t>(offset) > reader->content.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  reader->offset = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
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
  PartReader part_reader;
  Slist headers;
  Mime mime;
  // Declared last so that it runs first: the handle must not keep pointers to the locals
  // above (headers, MIME tree, body buffers) once this call returns.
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
    const FilePart& file = *request.file;
    mime.reset(curl_mime_init(h));
    curl_mimepart* part = mime ? curl_mime_addpart(mime.get()) : nullptr;
    if (part == nullptr) {
      return local_failure("slut på minne");
    }
    part_reader.content = file.content;
    const std::string disposition =
        fmt::format("Content-Disposition: form-data; name=\"{}\"; filename=\"{}\"",
                    escape_parameter(file.name), escape_parameter(file.file_name));
    // Our own Content-Disposition replaces the one libcurl would write (which escapes a quote
    // as %22); libcurl writes the Content-Type line before it.
    Slist part_headers(curl_slist_append(nullptr, disposition.c_str()));
    if (!part_headers) {
      return local_failure("slut på minne");
    }
    CURLcode mime_rc = curl_mime_headers(part, part_headers.get(), 1);
    if (mime_rc == CURLE_OK) {
      part_headers.release();  // the MIME tree owns the list now
      mime_rc = curl_mime_type(part, file.content_type.c_str());
    }
    if (mime_rc == CURLE_OK) {
      mime_rc = curl_mime_data_cb(part, static_cast<curl_off_t>(file.content.size()), &read_part,
                                  &seek_part, nullptr, &part_reader);
    }
    if (mime_rc != CURLE_OK) {
      return local_failure(curl_easy_strerror(mime_rc));
    }
    set(CURLOPT_MIMEPOST, mime.get());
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
