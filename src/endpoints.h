// Where the service is. The shipped programs have constant addresses; the sandbox variants take
// them from KALVERO_SANDBOX_URL (and trust the CA in KALVERO_SANDBOX_CA). Nothing else differs:
// each program links either endpoints_shipped.cpp or endpoints_sandbox.cpp.
#pragma once

#include <expected>
#include <optional>
#include <string>

namespace kalvero::endpoints {

struct Service {
  std::string api_base;   // scheme and host (and port), no trailing slash
  std::string auth_base;  // likewise
  std::optional<std::string> ca_file;  // extra trusted CA (PEM); none: the system's store
  bool https_only = true;
};

// The service's addresses for this program, or why there are none.
std::expected<Service, std::string> service();

// The address of the service's scope documentation page.
inline constexpr const char* scope_docs_url = "https://developer.kalvero.se/docs/scopes";

}  // namespace kalvero::endpoints
