// What the token endpoint answers: a service (or anything between) may send JSON, a form, a page
// or free text that repeats what it was sent. Whatever it is, no error text holds the client
// secret, a token that was sent, or a token that the answer itself carries, and none carries a
// raw control character or line feed to the terminal.
#include "credentials.h"
#include "invariants.h"
#include "oauth.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace kalvero;

constexpr std::string_view client_secret = "hemlis-9f2c";
constexpr std::string_view refresh_token_sent = "rt-gammal-77aa";

// A value that could only stand in the error by being shown: sixteen or more letters and
// digits, as tokens are (the mask and the escapes hold none, and no word of the system's own
// texts is that long; a short value could be part of one, such as "oken" of "token").
bool telling(std::string_view value) {
  if (value.size() < 16) {
    return false;
  }
  for (const char c : value) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  // The first byte picks the status class; the rest is the body as the client reads it.
  const long statuses[] = {200, 201, 400, 401, 500, 302};
  const long status = statuses[data[0] % 6];
  const std::string body =
      text::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));

  credentials::Secrets secrets;
  secrets.add(client_secret);
  secrets.add(refresh_token_sent);
  const auto answer = oauth::read_token_answer(status, body, timestamp::Instant{}, secrets);
  if (answer) {
    fuzz::check(status >= 200 && status <= 299, "a token pair from a refusal", body);
    return 0;
  }
  const std::string& error = answer.error();
  fuzz::check_message(error);
  fuzz::check(error.find(client_secret) == std::string::npos, "the client secret is shown", error);
  fuzz::check(error.find(refresh_token_sent) == std::string::npos, "the token sent is shown", error);

  // Every token the body carries under a name with "token" is hidden wherever it stands.
  std::vector<std::string> carried;
  oauth::mask_token_values(body, &carried);
  for (const std::string& token : carried) {
    if (telling(token)) {
      fuzz::check(error.find(token) == std::string::npos, "a token of the answer is shown", error);
    }
  }
  return 0;
}
