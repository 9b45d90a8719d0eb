#include "program.h"

#include "files.h"
#include "text.h"

#include <cstdlib>
#include <ostream>

namespace kalvero::program {

namespace {
constexpr std::string_view unwritten_output =
    "kunde inte skriva till standard ut - utdata saknas eller är ofullständig";
}  // namespace

std::optional<std::string> process_environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.push_back(text::to_valid_utf8(argv[i]));
  }
  return args;
}

std::filesystem::path location(const EnvLookup& env, std::string_view name,
                               std::string_view fallback) {
  if (auto value = env(name); value && text::is_valid_utf8(*value)) {
    return files::path_from_text(*value);
  }
  return files::path_from_text(fallback);
}

bool is_help_word(std::string_view word) {
  return word == "help" || word == "--help" || word == "-h";
}

bool is_version_word(std::string_view word) { return word == "version" || word == "--version"; }

int finish(const std::expected<void, std::string>& result, std::ostream& out, std::ostream& err) {
  out.flush();
  if (!result) {
    err << "\nFel: " << text::escape_controls_keep_newlines(result.error()) << "\n";
    err.flush();
    return 1;
  }
  // Output that never arrived (a full disk, a closed pipe) is a failure, not a success.
  if (!out) {
    err << "\nFel: " << unwritten_output << "\n";
    err.flush();
    return 1;
  }
  return 0;
}

}  // namespace kalvero::program
