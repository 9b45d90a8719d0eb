// The delivery journal: a SQLite database with one row per voucher and company, written before
// every delivery attempt and again with its outcome. It alone guards against double delivery.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sqlite.h"

namespace kalvero::delivery_journal {

// The journal's one table, created on every open when missing; an existing table is used as it is.
inline constexpr std::string_view create_table_sql =
    "\n"
    "CREATE TABLE IF NOT EXISTS deliveries (\n"
    "    tenant          TEXT    NOT NULL,\n"
    "    local_id        TEXT    NOT NULL,\n"
    "    state           TEXT    NOT NULL,\n"
    "    claimed_at      TEXT    NOT NULL,\n"
    "    settled_at      TEXT,\n"
    "    sie_path        TEXT,\n"
    "    pdf_path        TEXT,\n"
    "    voucher_series  TEXT,\n"
    "    voucher_number  INTEGER,\n"
    "    financial_year  INTEGER,\n"
    "    reason          TEXT,\n"
    "    PRIMARY KEY (tenant, local_id)\n"
    ");\n";

// What was delivered under each local id: the SHA-256 of the voucher document (hex), written
// with the claim. Kept beside `deliveries`, which stays as stored journals have it; rows claimed
// before it existed (and imported rows) have no fingerprint.
inline constexpr std::string_view create_fingerprints_sql =
    "\n"
    "CREATE TABLE IF NOT EXISTS voucher_fingerprints (\n"
    "    tenant          TEXT    NOT NULL,\n"
    "    local_id        TEXT    NOT NULL,\n"
    "    sha256          TEXT    NOT NULL,\n"
    "    PRIMARY KEY (tenant, local_id)\n"
    ");\n";

// Which run holds each open claim: a random id written with the claim in the same transaction.
// A run settles only the claim it took itself; an operator's settlement or another run's claim
// in between makes the id stale. Kept beside `deliveries`, which stays as stored journals have it.
inline constexpr std::string_view create_claim_owners_sql =
    "\n"
    "CREATE TABLE IF NOT EXISTS claim_owners (\n"
    "    tenant          TEXT    NOT NULL,\n"
    "    local_id        TEXT    NOT NULL,\n"
    "    claim_id        TEXT    NOT NULL,\n"
    "    PRIMARY KEY (tenant, local_id)\n"
    ");\n";

// The states a row goes through, stored in `deliveries.state` as the words of `state_word`.
enum class State { claimed, delivered, refused };

// The word stored for a state.
constexpr std::string_view state_word(State state) {
  switch (state) {
    case State::claimed:
      return "claimed";
    case State::delivered:
      return "delivered";
    case State::refused:
      return "refused";
  }
  return {};
}

// The state whose stored word is exactly `word`; nothing for any other text.
std::optional<State> state_from_word(std::string_view word);

// A row's state as read back: one of ours, or a word this program does not know (another
// program or version wrote it), kept as stored so that it can be shown. An unknown word is
// never taken for a settled state.
class RowState {
 public:
  RowState(State state) : value_(state) {}  // a known state is a row state as it stands
  static RowState from_word(std::string_view word);

  // The known state; nothing for an unknown word.
  std::optional<State> known() const;
  // The word as stored.
  std::string_view word() const;

  bool operator==(const RowState&) const = default;
  // Compared with a known state directly, without making a row state of it.
  bool operator==(State state) const {
    const State* known_state = std::get_if<State>(&value_);
    return known_state != nullptr && *known_state == state;
  }
  friend std::ostream& operator<<(std::ostream& out, const RowState& state);

 private:
  explicit RowState(std::string unknown_word) : value_(std::move(unknown_word)) {}

  std::variant<State, std::string> value_;
};

namespace status {
struct NotSent {};
struct Delivered {
  std::string voucher_series;
  std::int64_t voucher_number = 0;
  std::int64_t financial_year = 0;
};
struct Claimed {};
struct Refused {
  std::string reason;
};
}  // namespace status

using Status = std::variant<status::NotSent, status::Delivered, status::Claimed, status::Refused>;

// The attached files' paths in the order they were recorded; nothing when none were ever
// recorded (the list may still be empty: a recording of no files).
using AttachedPaths = std::optional<std::vector<std::string>>;

struct Delivery {
  std::string tenant;
  std::string local_id;
  RowState state = State::claimed;
  std::optional<std::string> voucher_series;
  std::optional<std::int64_t> voucher_number;
  std::optional<std::int64_t> financial_year;
  std::optional<std::string> sie_path;
  AttachedPaths pdf_paths;
  std::optional<std::string> settled_at;
};

struct Files {
  std::optional<std::string> sie_path;
  AttachedPaths pdf_paths;
};

// One voucher's row as the operator settles it: its state, when it was claimed, the file it
// came from and the fingerprint of its content (none for rows without one).
struct Entry {
  RowState state = State::claimed;
  std::string claimed_at;
  std::optional<std::string> sie_path;
  std::optional<std::string> voucher_series;
  std::optional<std::int64_t> voucher_number;
  std::optional<std::string> fingerprint;
};

// The claim a run took: only this run may settle it (confirm or refuse), and only while nothing
// else has settled or taken the row since.
struct Claim {
  std::string id;          // random, lower-case hex
  std::string claimed_at;  // as stored in the row
};

// Every error is "{path}: {SQLite's text}", the path as passed to open.
class DeliveryJournal {
 public:
  // Opens or creates the journal (and its directory) under the file's one final name. Refused: a
  // location that would keep the journal nowhere (empty, ":memory:", a memory or temporary
  // database), a device name, and a file with more than one name (hard link).
  static std::expected<DeliveryJournal, std::string> open(const std::filesystem::path& path);

  std::expected<Status, std::string> status(std::string_view tenant, std::string_view local_id);
  // Every row, oldest claim first.
  std::expected<std::vector<Delivery>, std::string> all();
  // Hands every row, oldest claim first, to `visit` as it is read; stops early (successfully)
  // when `visit` returns false.
  std::expected<void, std::string> each(const std::function<bool(const Delivery&)>& visit);
  // Every company that has a row, each once, in byte order. A row whose company is not text
  // (the journal never writes one) is passed over.
  std::expected<std::vector<std::string>, std::string> tenants();
  // The voucher's row with its claim time and fingerprint; nothing when there is none.
  std::expected<std::optional<Entry>, std::string> entry(std::string_view tenant,
                                                         std::string_view local_id);
  std::expected<std::optional<Files>, std::string> files_for(std::string_view tenant,
                                                             std::string_view local_id);
  std::expected<std::optional<Delivery>, std::string> find_by_kalvero_voucher(
      std::string_view tenant, std::string_view voucher_series, std::int64_t voucher_number);
  // The local ids whose rows record the service's voucher (series, number and financial year) for
  // the tenant, oldest claim first.
  std::expected<std::vector<std::string>, std::string> local_ids_of_voucher(
      std::string_view tenant, std::string_view voucher_series, std::int64_t voucher_number,
      std::int64_t financial_year);

  // The claim when this call took it (new row, or a refused row claimed again); nothing when the
  // row is claimed or delivered already. A claim taken records `fingerprint` in the same
  // transaction (or forgets an older one when none is given), and who holds it.
  std::expected<std::optional<Claim>, std::string> claim(
      std::string_view tenant, std::string_view local_id, const std::filesystem::path& sie_path,
      std::optional<std::string_view> fingerprint = {});
  // Settle this run's own claim as delivered or refused. Each is one statement that changes the
  // row only while it is still open under `claim`; false when it no longer is (the operator
  // settled it, or another run claimed it after that), and then nothing was changed.
  std::expected<bool, std::string> confirm(std::string_view tenant, std::string_view local_id,
                                           const Claim& claim, std::string_view voucher_series,
                                           std::int64_t voucher_number,
                                           std::int64_t financial_year);
  std::expected<bool, std::string> refuse(std::string_view tenant, std::string_view local_id,
                                          const Claim& claim, std::string_view reason);
  std::expected<void, std::string> record_attachments(std::string_view tenant,
                                                      std::string_view local_id,
                                                      const std::vector<std::string>& paths);
  std::expected<void, std::string> record_pdf(std::string_view tenant, std::string_view local_id,
                                              const std::filesystem::path& pdf_path);

  // Settling an open claim by the operator's word. Each is one statement that changes the row
  // only while it is still the claim taken at `claimed_at`; false when it no longer is (another
  // run settled or claimed it in between).
  std::expected<bool, std::string> settle_delivered(std::string_view tenant,
                                                    std::string_view local_id,
                                                    std::string_view claimed_at,
                                                    std::string_view voucher_series,
                                                    std::int64_t voucher_number,
                                                    std::int64_t financial_year);
  std::expected<bool, std::string> settle_refused(std::string_view tenant,
                                                  std::string_view local_id,
                                                  std::string_view claimed_at,
                                                  std::string_view reason);

  // Writes a consistent copy of the whole journal to `target`, which must not exist: made in a
  // new private folder beside it and renamed into place. Refused: a device name, the journal
  // itself or one of its own SQLite names (-journal, -wal, -shm), and a target whose own such
  // file exists. Returns the number of rows in `deliveries`.
  std::expected<std::int64_t, std::string> backup(const std::filesystem::path& target);

  const std::filesystem::path& path() const { return path_; }
  // The one final name the journal is kept under, whatever name opened it.
  const std::filesystem::path& file() const { return file_; }

 private:
  DeliveryJournal(std::filesystem::path path, std::filesystem::path file, sqlite::Db conn);

  // "{path}: {text}", the path as passed to open.
  std::string failure(std::string_view text) const;
  template <typename T>
  std::expected<T, std::string> located(std::expected<T, std::string> result) const;

  std::filesystem::path path_;
  // The name SQLite was given: the file's one final name (files::final_name).
  std::filesystem::path file_;
  sqlite::Db conn_;
};

}  // namespace kalvero::delivery_journal
