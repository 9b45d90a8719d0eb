#include "setup_cli.h"

#include "text.h"

#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.push_back(kalvero::text::to_valid_utf8(argv[i]));
  }
  const auto env = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
      return std::nullopt;
    }
    return std::string(value);
  };
  std::ios::sync_with_stdio(false);
  const int status = kalvero::setup_cli::main_with(args, env, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  return status;
}
