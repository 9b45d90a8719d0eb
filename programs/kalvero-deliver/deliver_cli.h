// The kalvero-deliver command line: one command per run.
#pragma once

#include "program.h"

#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalvero::deliver_cli {

using EnvLookup = program::EnvLookup;

// Runs one command. `args` are the arguments after the program name. Results go to `out`, the
// attachment warnings to `err`; the final error text is returned for main to print.
std::expected<void, std::string> run(const std::vector<std::string>& args, const EnvLookup& env,
                                     std::ostream& out, std::ostream& err);

// The whole process: runs the command and prints "\nFel: {}\n" on failure. Returns the exit
// status (0 or 1).
int main_with(const std::vector<std::string>& args, const EnvLookup& env, std::ostream& out,
              std::ostream& err);

}  // namespace kalvero::deliver_cli
