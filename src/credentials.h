// The keys file (written by the operator) and the token store (written by the programs).
#pragma once

#include "timestamp.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>

namespace kalvero::credentials {

struct Keys {
  std::string client_id;
  std::string client_secret;
  std::string redirect_uri;

  // Reads and validates the keys file; errors as the operator sees them (never the secret).
  static std::expected<Keys, std::string> load(const std::filesystem::path& path);

  // The port of redirect_uri (80/443 by scheme when none is written).
  std::expected<std::uint16_t, std::string> callback_port() const;
  // The path of redirect_uri from its first "/" on, query included ("/" when none).
  std::string callback_path() const;
};

struct Tokens {
  std::string access_token;
  std::string refresh_token;
  timestamp::Instant expires_at;
  std::string scope;

  // True when the access token expires within 60 seconds of `now` (or has expired).
  bool is_expired(timestamp::Instant now) const;
  bool is_expired() const { return is_expired(timestamp::now()); }
};

struct TokenStore {
  // Company name to its token pair, in UTF-8 byte order of the names.
  std::map<std::string, Tokens> tenants;

  // The store, empty when the file does not exist (nothing is created).
  static std::expected<TokenStore, std::string> load(const std::filesystem::path& path);

  // Replaces the file whole through "{name}.tmp{pid}" and a rename; the file is readable by
  // the current user only. A failed save leaves the old file untouched.
  std::expected<void, std::string> save(const std::filesystem::path& path) const;

  // The file's exact bytes.
  std::string serialize() const;
};

// Shown wherever a token value would otherwise appear.
inline constexpr std::string_view masked_secret = "***";

}  // namespace kalvero::credentials
