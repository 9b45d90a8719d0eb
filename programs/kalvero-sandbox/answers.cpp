/*
 * Builds the HTTP answers of the sandbox and reads the parts of requests that its routes share.
 * Both error shapes go through set_json and from there through dump, so they get the same content
 * type, no-store header and handling of invalid UTF-8 as ordinary JSON answers. Pages take their
 * own path through set_page, which escapes the title but inserts the body as it is, so callers
 * escape what they put there. The functions keep no state between calls.
 */
#include "answers.h"

#include "codec.h"

#include <fmt/format.h>

#include <chrono>

namespace kalvero::sandbox {

using nlohmann::ordered_json;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string dump(const ordered_json& value, int indent) {
  return value.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
}

void set_json(httplib::Response& res, int status, const ordered_json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(dump(body), "application/json; charset=utf-8");
}

void set_api_error(httplib::Response& res, int status, std::string_view message,
                   std::int64_t code) {
  set_json(res, status, {{"ErrorInformation", {{"message", message}, {"code", code}}}});
}

void set_oauth_error(httplib::Response& res, int status, std::string_view error,
                     std::string_view description) {
  set_json(res, status, {{"error", error}, {"error_description", description}});
}

void set_page(httplib::Response& res, int status, std::string_view title,
              std::string_view body_html) {
  res.status = status;
  res.set_content(
      fmt::format("<!doctype html>\n<html lang=\"sv\">\n<head>\n<meta charset=\"utf-8\">\n"
                  "<title>{}</title>\n</head>\n<body>\n{}\n</body>\n</html>\n",
                  html_escape(title), body_html),
      "text/html; charset=utf-8");
}

std::optional<ordered_json> parse_json_body(const httplib::Request& req) {
  // With exceptions off, a failed parse comes back as a discarded value. The text "null" is valid
  // JSON and is returned, so callers still have to check the type.
  auto json = ordered_json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) {
    return std::nullopt;
  }
  return json;
}

std::string query_of(const httplib::Request& req) {
  const auto q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

}  // namespace kalvero::sandbox
