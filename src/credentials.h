// The keys file (written by the operator) and the token store (written by the programs).
#pragma once

#include "timestamp.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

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
  // the current user only, new folders on the way too. A failed save leaves the old file
  // untouched; a text that is not UTF-8 is refused before anything is written.
  std::expected<void, std::string> save(const std::filesystem::path& path) const;

  // The file's exact bytes.
  std::string serialize() const;
};

// An exclusive advisory lock on "{store path}.lock", for callers that reload the store, insert
// one company's pair and save it: held until the object is dropped or the process ends.
class StoreLock {
 public:
  // Waits at most `wait` for a lock held by another run, then fails with "kunde inte låsa
  // {}: en annan körning har låst token-lagret i mer än {} sekunder". Creates the lock file
  // (and a missing directory) readable by the current user only.
  static std::expected<StoreLock, std::string> acquire(
      const std::filesystem::path& store_path,
      std::chrono::milliseconds wait = std::chrono::seconds(35));

  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&& other) noexcept;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();

 private:
  explicit StoreLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Shown wherever a token value would otherwise appear.
inline constexpr std::string_view masked_secret = "***";

}  // namespace kalvero::credentials
