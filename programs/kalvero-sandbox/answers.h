// What the routes of the stand-in share to read requests and write answers: the REST API's error
// codes, JSON answers in the service's shapes, HTML pages, and a few request readers.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kalvero::sandbox {

// Error codes of the REST API.
inline constexpr std::int64_t code_bad_token = 2000311;
inline constexpr std::int64_t code_missing_scope = 2000663;
inline constexpr std::int64_t code_outside_year = 2000727;
inline constexpr std::int64_t code_unknown_account = 4001;
inline constexpr std::int64_t code_unbalanced = 2000588;
inline constexpr std::int64_t code_unknown_year = 2001010;
inline constexpr std::int64_t code_malformed = 2000001;
inline constexpr std::int64_t code_no_file_part = 2000002;
inline constexpr std::int64_t code_unknown_file = 2000003;
inline constexpr std::int64_t code_unknown_voucher = 2000004;
inline constexpr std::int64_t code_file_connected = 2000005;
inline constexpr std::int64_t code_not_found = 2000404;
inline constexpr std::int64_t code_internal = 2000500;
inline constexpr std::int64_t code_simulated = 9999;

// Every scope a client can be given.
inline constexpr std::string_view all_scopes = "bookkeeping inbox connectfile";

// Milliseconds since the Unix epoch.
std::int64_t now_ms();

// The JSON text; invalid UTF-8 in texts from outside (a file name) comes out as replacement
// characters instead of failing.
std::string dump(const nlohmann::ordered_json& value, int indent = -1);

// A JSON answer that no cache keeps.
void set_json(httplib::Response& res, int status, const nlohmann::ordered_json& body);

// {"ErrorInformation":{"message":...,"code":...}}
void set_api_error(httplib::Response& res, int status, std::string_view message,
                   std::int64_t code);

// {"error":...,"error_description":...}
void set_oauth_error(httplib::Response& res, int status, std::string_view error,
                     std::string_view description);

// A Swedish HTML page with the title (escaped here) and the body (already HTML).
void set_page(httplib::Response& res, int status, std::string_view title,
              std::string_view body_html);

// The request body as JSON; nothing when it is not JSON.
std::optional<nlohmann::ordered_json> parse_json_body(const httplib::Request& req);

// The raw query of the request target (after '?'), not decoded.
std::string query_of(const httplib::Request& req);

}  // namespace kalvero::sandbox
