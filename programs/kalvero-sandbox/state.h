// Everything the stand-in service holds: companies with their financial years, authorization
// codes, token pairs, vouchers, inbox files, file connections and request counters. It is kept
// in memory; with a state folder it is read from DIR/state.json at the start and written there
// whole (temporary file and rename) at the start and when the service stops. Codes and tokens are
// kept only as SHA-256 hashes: the file never holds a usable credential. The JSON form of every
// type comes from the type macros below (GET /control/state shows the same form).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kalvero::sandbox {

struct Year {
  std::int64_t id = 0;
  std::string from_date;  // YYYY-MM-DD
  std::string to_date;
  std::string chart;      // AccountChartType
};

struct Company {
  std::int64_t id = 0;
  std::string name;
  std::vector<Year> years;
};

struct Code {
  std::string hash;  // SHA-256 of the code
  std::int64_t company = 0;
  std::string scope;
  std::string redirect_uri;
  std::int64_t expires_ms = 0;
  bool used = false;
};

struct TokenPair {
  std::string access_hash;
  std::string refresh_hash;
  std::int64_t company = 0;
  std::string scope;
  std::string origin;  // authorization_code, refresh_token or issue
  std::int64_t issued_ms = 0;
  std::int64_t expires_ms = 0;
  bool refresh_used = false;
  bool revoked = false;
};

struct StoredVoucher {
  std::int64_t company = 0;
  std::int64_t year = 0;
  std::string series;
  std::int64_t number = 0;
  std::string date;
  std::string description;
  nlohmann::json rows;  // the rows as received, each with "amount_ore" added
  std::int64_t created_ms = 0;
};

struct StoredFile {
  std::string id;
  std::int64_t company = 0;
  std::string name;
  std::int64_t size = 0;
  std::string sha256;
  std::int64_t created_ms = 0;
};

struct FileConnection {
  std::int64_t company = 0;
  std::int64_t year = 0;
  std::string file_id;
  std::string series;
  std::int64_t number = 0;
};

struct Counters {
  std::map<std::string, std::int64_t> requests;  // "METHOD /path" (query left out)
  std::int64_t voucher_posts = 0;                // every POST /3/vouchers that arrived
  std::int64_t connections = 0;                  // connections whose first request was not /control/
  std::int64_t tls_full_handshakes = 0;          // connections whose first request was under /3/
  std::int64_t tls_resumed_sessions = 0;
};

struct State {
  std::vector<Company> companies;
  std::vector<Code> codes;
  std::vector<TokenPair> tokens;
  std::vector<StoredVoucher> vouchers;
  std::vector<StoredFile> files;
  std::vector<FileConnection> connections;
  Counters counters;

  Company* company_by_id(std::int64_t id);
  Company* company_by_name(const std::string& name);
  // The company of that name, created with the given years when there is none yet; without a
  // name a new company "Företag N" is created.
  Company& find_or_create_company(const std::optional<std::string>& name,
                                  const std::vector<Year>& years);

  Code* code_by_hash(const std::string& hash);
  TokenPair* token_by_access(const std::string& hash);
  TokenPair* token_by_refresh(const std::string& hash);
  StoredFile* file_by_id(std::int64_t company, const std::string& id);
  const StoredVoucher* voucher(std::int64_t company, std::int64_t year, const std::string& series,
                               std::int64_t number) const;
  bool file_connected(std::int64_t company, const std::string& file_id) const;

  // The next number in the company's series of that year (1 for the first voucher).
  std::int64_t next_voucher_number(std::int64_t company, std::int64_t year,
                                   const std::string& series) const;

  // Issues a new token pair for the company, valid for `lifetime` seconds from `now_ms`, and
  // keeps its hashes; returns the access and the refresh token.
  std::pair<std::string, std::string> issue_pair(std::int64_t company, const std::string& scope,
                                                 std::int64_t lifetime, const std::string& origin,
                                                 std::int64_t now_ms);

  // Loads the state file; a missing file gives an empty state.
  static std::expected<State, std::string> load(const std::filesystem::path& file);
  // Writes the whole state to `file` through a temporary file and a rename (mode 0600).
  std::expected<void, std::string> save(const std::filesystem::path& file) const;
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Year, id, from_date, to_date, chart)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Company, id, name, years)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Code, hash, company, scope, redirect_uri, expires_ms, used)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(TokenPair, access_hash, refresh_hash, company, scope, origin,
                                   issued_ms, expires_ms, refresh_used, revoked)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(StoredVoucher, company, year, series, number, date, description,
                                   rows, created_ms)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(StoredFile, id, company, name, size, sha256, created_ms)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(FileConnection, company, year, file_id, series, number)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Counters, requests, voucher_posts, connections,
                                   tls_full_handshakes, tls_resumed_sessions)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(State, companies, codes, tokens, vouchers, files, connections,
                                   counters)

// The state behind one lock.
class StateStore {
 public:
  StateStore(State state, std::optional<std::filesystem::path> folder);

  // The state, locked for as long as this lives.
  class Locked {
   public:
    State& operator*() { return store_.state_; }
    State* operator->() { return &store_.state_; }

   private:
    friend class StateStore;
    explicit Locked(StateStore& store) : store_(store), lock_(store.mutex_) {}
    StateStore& store_;
    std::unique_lock<std::mutex> lock_;
  };

  Locked lock() { return Locked(*this); }

  // Writes the state file when there is a state folder; what could not be written otherwise.
  std::expected<void, std::string> save();

  // Where the state and the uploaded files are kept; none when everything stays in memory.
  const std::optional<std::filesystem::path>& folder() const { return folder_; }

 private:
  std::mutex mutex_;
  State state_;
  std::optional<std::filesystem::path> folder_;
};

// The state file in a state folder.
std::filesystem::path state_file(const std::filesystem::path& folder);

}  // namespace kalvero::sandbox
