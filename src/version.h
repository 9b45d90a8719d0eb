// The version line that both programs print for `version` and `--version`.
#pragma once

#include <string>
#include <string_view>

namespace kalvero::version {

// "{program} {version} (git {commit})\n", or "{program} {version}\n" when the commit the
// program was built from is not known.
std::string line(std::string_view program);

}  // namespace kalvero::version
