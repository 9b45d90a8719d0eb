// The service's addresses in the shipped programs: constants, HTTPS only, the system's CAs.
#include "endpoints.h"

namespace kalvero::endpoints {

std::expected<Service, std::string> service() {
  return Service{"https://api.kalvero.se", "https://apps.kalvero.se", std::nullopt, true};
}

}  // namespace kalvero::endpoints
