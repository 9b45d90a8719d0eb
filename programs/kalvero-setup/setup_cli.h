// The kalvero-setup command line: connect, list, refresh, remove, help, version.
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

// Runs one command; `in` gives the address that `connect --paste` asks for, `out` receives
// everything printed for the operator.
std::expected<void, std::string> run(const std::vector<std::string>& args, const EnvLookup& env,
                                     std::istream& in, std::ostream& out);

// Runs the command and prints "\nFel: {}\n" to `err` on failure; returns the exit status.
int main_with(const std::vector<std::string>& args, const EnvLookup& env, std::istream& in,
              std::ostream& out, std::ostream& err);

}  // namespace kalvero::setup_cli
