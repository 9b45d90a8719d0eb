// The kalvero-setup command line: connect, list, refresh, help.
#pragma once

#include "program.h"

#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvero::setup_cli {

using EnvLookup = program::EnvLookup;

// Runs one command; `out` receives everything printed for the operator.
std::expected<void, std::string> run(const std::vector<std::string>& args, const EnvLookup& env,
                                     std::ostream& out);

// Runs the command and prints "\nFel: {}\n" to `err` on failure; returns the exit status.
int main_with(const std::vector<std::string>& args, const EnvLookup& env, std::ostream& out,
              std::ostream& err);

}  // namespace kalvero::setup_cli
