// The service's addresses in the -sandbox program variants: KALVERO_SANDBOX_URL (http or https)
// for both, and the extra CA in KALVERO_SANDBOX_CA when it is set.
#include "endpoints.h"

#include "text.h"

#include <cstdlib>
#include <string_view>

namespace kalvero::endpoints {

std::expected<Service, std::string> service() {
  const char* url = std::getenv("KALVERO_SANDBOX_URL");
  if (url == nullptr || *url == '\0') {
    return std::unexpected(
        "KALVERO_SANDBOX_URL är inte satt - sandlådeversionen vet inte vilken tjänst den ska "
        "använda (t.ex. https://127.0.0.1:8443)");
  }
  std::string base = url;
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  const std::string_view view = base;
  if (!view.starts_with("http://") && !view.starts_with("https://")) {
    return std::unexpected("KALVERO_SANDBOX_URL måste börja med http:// eller https:// (är " +
                           text::quoted(view) + ")");
  }
  Service result{base, base, std::nullopt, false};
  if (const char* ca = std::getenv("KALVERO_SANDBOX_CA"); ca != nullptr && *ca != '\0') {
    result.ca_file = ca;
  }
  return result;
}

}  // namespace kalvero::endpoints
