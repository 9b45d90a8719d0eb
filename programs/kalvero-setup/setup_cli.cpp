#include "setup_cli.h"

#include <ostream>

namespace kalvero::setup_cli {

std::expected<void, std::string> run(const std::vector<std::string>&, const EnvLookup&,
                                     std::ostream&) {
  return {};
}

int main_with(const std::vector<std::string>& args, const EnvLookup& env, std::ostream& out,
              std::ostream& err) {
  if (auto result = run(args, env, out); !result) {
    err << "\nFel: " << result.error() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace kalvero::setup_cli
