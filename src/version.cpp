/*
 * Chooses between two formats by whether the compile-time commit string is empty; either way the
 * line ends in a newline.
 */
#include "version.h"

#include "build_info.h"

#include <fmt/format.h>

namespace kalvero::version {

std::string line(std::string_view program) {
  constexpr std::string_view commit = KALVERO_BUILD_COMMIT;
  if (commit.empty()) {
    return fmt::format("{} {}\n", program, KALVERO_BUILD_VERSION);
  }
  return fmt::format("{} {} (git {})\n", program, KALVERO_BUILD_VERSION, commit);
}

}  // namespace kalvero::version
