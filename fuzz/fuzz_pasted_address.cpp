// The address that the operator pastes into `connect --paste`: copied from a browser's address
// bar, so anything a page could put there. It must be judged exactly as the listener judges
// the same request, and no error may carry raw control characters to the terminal.
#include "invariants.h"
#include "oauth.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace {

using namespace kalvero;

bool same_result(const oauth::CallbackResult& a, const oauth::CallbackResult& b) {
  if (const auto* code = std::get_if<oauth::callback::Code>(&a)) {
    const auto* other = std::get_if<oauth::callback::Code>(&b);
    return other != nullptr && other->code == code->code && other->state == code->state;
  }
  const auto& denied = std::get<oauth::callback::Denied>(a);
  const auto* other = std::get_if<oauth::callback::Denied>(&b);
  return other != nullptr && other->error == denied.error &&
         other->error_description == denied.error_description;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view pasted(reinterpret_cast<const char*>(data), size);
  const std::string_view state = "s";
  const auto result = oauth::handle_pasted_address(pasted, "/callback?x=1", state);
  if (!result) {
    fuzz::check_message(result.error());
    return 0;
  }
  fuzz::check(size <= oauth::max_pasted_bytes && text::is_valid_utf8(pasted),
              "a result from an address that is too long or not UTF-8", pasted);

  // The same address as the target of a request line gives the same result at the listener.
  const std::string_view address = text::trim(pasted);
  std::string_view target = address;
  if (const auto scheme = address.find("://"); scheme != std::string_view::npos) {
    const std::string_view rest = address.substr(scheme + 3);
    const auto slash = rest.find('/');
    target = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (text::split_white_space(target).size() == 1) {
    const auto handled =
        oauth::handle_request_line("GET " + std::string(target) + " HTTP/1.1\r\n", "/callback", state);
    fuzz::check(handled.result.has_value(), "the listener would not end on this address", pasted);
    fuzz::check(same_result(*handled.result, *result), "the listener reads it otherwise", pasted);
  }
  return 0;
}
