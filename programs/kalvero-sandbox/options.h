// The stand-in's command line: what it serves with, and its help text.
#pragma once

#include "state.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalvero::sandbox {

enum class Consent { ask, approve, deny };

struct Config {
  std::optional<std::filesystem::path> state_dir;  // none: everything stays in memory
  int port = 0;
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> tls;  // cert, key
  std::int64_t token_lifetime = 3600;
  Consent consent = Consent::ask;
  std::string client_id = "sandbox-client";
  std::string client_secret = "sandbox-secret";
  std::optional<std::string> redirect_uri;  // none: any http loopback address is accepted
  std::vector<Year> years;                  // given to every new company
};

// What the command line asks for: serve, make test certificates, or show the help.
struct Arguments {
  Config config;
  std::optional<std::filesystem::path> make_cert;
  bool help = false;
};

// The short form of every way to call the program, printed after an argument error.
extern const std::string_view usage;
// The usage, what the program is, and one line on each option (--help).
std::string help_text();

// The arguments after the program name, or what is wrong with them.
std::expected<Arguments, std::string> parse_arguments(const std::vector<std::string>& args);

// Financial years Id 1..4 for the calendar years 2024..2027.
std::vector<Year> default_years();

// "ID:FROM:TO,ID:FROM:TO" (empty: no years), or what is wrong with it.
std::expected<std::vector<Year>, std::string> parse_years(std::string_view text);

}  // namespace kalvero::sandbox
