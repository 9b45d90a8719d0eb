// The keys file (written by the operator) and the token store (written by the programs).
#pragma once

#include "platform.h"
#include "timestamp.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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
};

struct TokenStore {
  // Company name to its token pair, in UTF-8 byte order of the names.
  std::map<std::string, Tokens> tenants;

  // The store, empty when the file does not exist (nothing is created).
  static std::expected<TokenStore, std::string> load(const std::filesystem::path& path);

  // Replaces the file whole through "{name}.tmp{pid}" and a rename; the file is readable by
  // the current user only, new folders on the way too. A failed save leaves the old file
  // untouched; a text that is not UTF-8 is refused before anything is written. The file is
  // reached by its one final name (files::final_name); a device name is refused. While another
  // program holds the file open, the rename is tried again for a few seconds; after that the
  // temporary file is kept and the error names it.
  std::expected<void, std::string> save(const std::filesystem::path& path) const;

  // Checks, before a refresh token is spent, that a save could write its temporary file:
  // creates the folders as a save would, writes this store to the temporary file and removes
  // it again. The error names the temporary file and says that nothing was renewed.
  std::expected<void, std::string> check_can_save(const std::filesystem::path& path) const;

  // The file's exact bytes.
  std::string serialize() const;
};

// The scope that both voucher delivery and attachments need.
inline constexpr std::string_view full_scope = "bookkeeping inbox connectfile";

// A name under which a company is already known: connected in the token store, standing in the
// delivery journal, or both.
struct Spelling {
  std::string name;
  bool connected = false;
  bool in_journal = false;
};

// The spellings of `company` other than its own: the names of the token store and of
// `journal_companies` (the journal's companies; none for a program without the journal) that
// are equal to it under text::comparison_key but not byte for byte, each once, in byte order.
// Empty when there is none. The journal keys its rows on the exact name, so a company used
// under two spellings could have one Z report delivered once under each.
std::vector<Spelling> other_spellings(std::string_view company, const TokenStore& store,
                                      std::span<const std::string> journal_companies = {});

// The error when renewed tokens could not be saved: the save's error, then that the company's
// new pair is lost with its old refresh token spent, and the command that connects it again
// (with `scope`, or the full scope when that is empty). The company is shown escaped.
std::string lost_tokens_error(std::string_view company, std::string_view scope,
                              std::string_view save_error);

// The error when renewed tokens could not replace the store because another program held it
// open: the save's error, then that the company's new pair is kept in `kept` (the private
// temporary file beside the store) with the old refresh token spent, and that moving that file
// to `store_path` restores the company.
std::string kept_tokens_error(std::string_view company, std::string_view save_error,
                              const std::filesystem::path& kept,
                              const std::filesystem::path& store_path);

// How long a run waits for another run that holds the token store's lock.
inline constexpr std::chrono::seconds store_lock_wait{35};

// What a change made of the token store that update_store loaded for it.
namespace store_change {
// The store was edited: save it.
struct Save {};
// A refresh token of `company` was spent and its new pair put into the store: save it. Should the
// save fail, the error says that the pair is lost (lost_tokens_error with `company` and `scope`).
struct SaveRenewed {
  std::string company;
  std::string scope;
};
// Nothing to write: the file stays as it is (another run already did the work).
struct Keep {};
}  // namespace store_change

using StoreChange = std::variant<store_change::Save, store_change::SaveRenewed, store_change::Keep>;

// The one way to change the token store: takes the store's lock (waiting at most `wait`), loads
// the store afresh, lets `change` edit it and saves it when the change says so, all under the
// lock. Errors, in this order: the lock's, the load's, the change's own (nothing is saved), the
// save's.
std::expected<void, std::string> update_store(
    const std::filesystem::path& path,
    const std::function<std::expected<StoreChange, std::string>(TokenStore& store)>& change,
    std::chrono::milliseconds wait = store_lock_wait);

// An exclusive advisory lock on "{store path}.lock", which update_store holds while it reloads,
// changes and saves the store: held until the object is dropped or the process ends.
class StoreLock {
 public:
  // Waits at most `wait` for a lock held by another run, then fails with "kunde inte låsa
  // {}: en annan körning har låst token-lagret i mer än {} sekunder". Creates the lock file
  // (and a missing directory) readable by the current user only.
  static std::expected<StoreLock, std::string> acquire(
      const std::filesystem::path& store_path, std::chrono::milliseconds wait = store_lock_wait);

 private:
  explicit StoreLock(platform::Fd fd) : fd_(std::move(fd)) {}
  platform::Fd fd_;
};

// Shown wherever a token value or the client secret would otherwise appear.
inline constexpr std::string_view masked_secret = "***";

// Values that no text shown to the operator may hold: the client secret and every token that a
// run holds, has sent or has received.
class Secrets {
 public:
  // Adds a value, with the forms in which a service may echo it (JSON string escapes and form
  // encoding). An empty value is ignored.
  void add(std::string_view value);

  // The text with every occurrence of a value replaced by masked_secret (the longest value
  // first where several start at one place).
  std::string mask(std::string_view text) const;

  // Masks, then escapes control and bidirectional characters, then masks what the escapes
  // spell together with the text beside them: outside text ready for a message.
  std::string shown(std::string_view text) const;

 private:
  std::vector<std::string> values_;  // longest first
};

}  // namespace kalvero::credentials
