// The request line the loopback listener reads from the browser (any local program can send
// one): the answer and the result, and the HTML answer built from them.
#include "invariants.h"
#include "oauth.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kalvero;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // The listener drops a line that is not UTF-8 before it is handled.
  if (!text::is_valid_utf8(line)) {
    return 0;
  }
  const auto handled = oauth::handle_request_line(line, "/callback", "s");
  fuzz::check(handled.status == 200 || handled.status == 400 || handled.status == 404,
              "unexpected status");
  fuzz::check(handled.result.has_value() == (handled.status == 200), "result without 200");
  if (handled.status == 404) {
    fuzz::check(handled.message == "Not found", "404 with another message");
  }

  // The page shows the message inside one paragraph: no markup from the request gets in.
  const std::string page = oauth::response_bytes(handled.status, handled.message);
  const auto open = page.find("<p>");
  fuzz::check(open != std::string::npos && page.ends_with("</p>"), "page without paragraph", page);
  const std::string_view inside =
      std::string_view(page).substr(open + 3, page.size() - open - 3 - 4);
  fuzz::check(inside.find_first_of("<>") == std::string_view::npos, "markup in the message", page);
  const auto length_at = page.find("Content-Length: ");
  fuzz::check(length_at != std::string::npos, "no length", page);
  const auto body_at = page.find("\r\n\r\n");
  fuzz::check(std::stoul(page.substr(length_at + 16)) == page.size() - body_at - 4,
              "length differs from the body", page);
  return 0;
}
