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

// The whole process: runs the one command that `args` (the arguments after the program name)
// ask for. Results go to `out`, the attachment warnings and "\nFel: {}\n" on failure to `err`.
// Returns the exit status (0 or 1; send-all's own, 2 included).
int main_with(const std::vector<std::string>& args, const EnvLookup& env, std::ostream& out,
              std::ostream& err);

}  // namespace kalvero::deliver_cli
