// The authenticated client of the service's REST API for one company: renews its tokens before
// they expire, and turns every failure into an ApiError whose text the operator sees.
#pragma once

#include "credentials.h"
#include "endpoints.h"
#include "http.h"
#include "json_record.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kalvero::client {

namespace api_error {
// No answer arrived: the request may or may not have reached the service.
struct Network {
  std::string message;  // URL, ": ", description
  // False when the request demonstrably never left: it could not be built, or its fresh
  // connection or TLS handshake failed before any byte of it was sent.
  bool request_sent = true;
};
// The service answered outside 200-299 and did not carry the request out.
struct Http {
  std::uint16_t status = 0;
  std::string message;
  std::optional<std::int64_t> code;
};
// An answer arrived but could not be read or was not the expected record.
struct Parse {
  std::string message;
};
// A local failure or decision; the API request was not sent.
struct Other {
  std::string message;
};
}  // namespace api_error

struct ApiError {
  std::variant<api_error::Network, api_error::Http, api_error::Parse, api_error::Other> kind;

  // The one way an ApiError is shown.
  std::string text() const;

  // False when the service cannot have received the request: a local failure before sending
  // (Other: renewing or saving tokens, an invalid request) or a Network failure whose request
  // never left. An Http or Parse error always means that an answer came.
  bool request_may_have_reached_service() const;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
  static ApiError other(std::string message) { return {api_error::Other{std::move(message)}}; }
};

// (message, optional code) from a service error body.
std::pair<std::string, std::optional<std::int64_t>> parse_error(std::string_view body);

// At most 300 bytes, cut on a character boundary, then "..." when cut.
std::string truncate(std::string_view text);

// A time after which a request must not be started at all; `why` is the error text then.
struct StartBy {
  timestamp::Instant at;
  std::string why;
};

struct ClientOptions {
  std::chrono::milliseconds timeout{http::request_time_limit};
  // The clock used for the expiry check (tests pass their own).
  std::function<timestamp::Instant()> clock = [] { return timestamp::now(); };
};

class Client {
 public:
  // Loads the keys and the company's tokens; contacts nothing.
  static std::expected<Client, ApiError> open(const std::filesystem::path& keys_path,
                                              const std::filesystem::path& tokens_path,
                                              std::string_view tenant,
                                              ClientOptions options = {});

  // Renews the tokens when they expire within 60 seconds and saves the new pair.
  std::expected<void, ApiError> ensure_fresh();

  // One request; the body text of a 2xx answer. `document` is the JSON body of a POST. With
  // `start_by`, the request is not sent when the clock has passed it once the tokens are fresh
  // (an Other error with its text).
  std::expected<std::string, ApiError> send(http::Method method, std::string_view path,
                                            const nlohmann::ordered_json* document,
                                            const std::optional<StartBy>& start_by = {});

  // Decodes with `Record::decode(const json_record::Value&) -> expected<Record, std::string>`.
  template <class Record>
  std::expected<Record, ApiError> get(std::string_view path) {
    auto body = send(http::Method::get, path, nullptr);
    if (!body) return std::unexpected(std::move(body).error());
    return decode<Record>(*body);
  }

  template <class Record>
  std::expected<Record, ApiError> post(std::string_view path, const nlohmann::ordered_json& document,
                                       const std::optional<StartBy>& start_by = {}) {
    auto body = send(http::Method::post, path, &document, start_by);
    if (!body) return std::unexpected(std::move(body).error());
    return decode<Record>(*body);
  }

  // Uploads one file part, its content read piece by piece while it is sent. When the content
  // cannot be read to its end the error is `Other` with the reader's description.
  template <class Record>
  std::expected<Record, ApiError> post_file(std::string_view path, std::string file_name,
                                            http::Content content, std::string mime_type) {
    auto body = send_file(path, std::move(file_name), std::move(content), std::move(mime_type));
    if (!body) return std::unexpected(std::move(body).error());
    return decode<Record>(*body);
  }

  const std::string& tenant() const { return tenant_; }
  // The time by the client's clock.
  timestamp::Instant now() const { return options_.clock(); }
  const credentials::Tokens& tokens() const { return tokens_; }

 private:
  Client(credentials::Keys keys, std::filesystem::path tokens_path, std::string tenant,
         credentials::Tokens tokens, http::Session http, endpoints::Service service,
         ClientOptions options);

  std::expected<std::string, ApiError> send_file(std::string_view path, std::string file_name,
                                                 http::Content content, std::string mime_type);
  std::expected<std::string, ApiError> finish(const std::string& url,
                                              std::expected<http::Response, http::Failure> result);

  // What the service's texts must never show: the client secret and this client's tokens.
  credentials::Secrets secrets() const;

  // "{reader's description} (svar: {truncated body})" as a Parse error, secrets masked.
  ApiError decode_failure(const std::string& reason, std::string_view body) const;

  template <class Record>
  std::expected<Record, ApiError> decode(const std::string& body) const {
    auto value = json_record::parse(body);
    if (!value) return std::unexpected(decode_failure(value.error(), body));
    auto record = Record::decode(*value);
    if (!record) return std::unexpected(decode_failure(record.error(), body));
    return std::move(*record);
  }

  credentials::Keys keys_;
  std::filesystem::path tokens_path_;
  std::string tenant_;
  credentials::Tokens tokens_;
  http::Session http_;
  endpoints::Service service_;
  ClientOptions options_;
};

// Any JSON value (answers that are read and then discarded).
struct AnyJson {
  static std::expected<AnyJson, std::string> decode(const json_record::Value&) { return AnyJson{}; }
};

}  // namespace kalvero::client
