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

#include "platform.h"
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

// The nightly runs (send-all): each run as it goes, the reports it walked and what became of
// each, and the folders it read. Kept beside `deliveries`, which stays as stored journals have
// it; programs that do not know these tables pass them by. Only the latest runs are kept
// (`nights_kept`).
inline constexpr std::string_view create_nights_sql =
    "\n"
    "CREATE TABLE IF NOT EXISTS night_runs (\n"
    "    run_id          INTEGER PRIMARY KEY,\n"
    "    started_at      TEXT    NOT NULL,\n"
    "    settings        TEXT    NOT NULL,\n"
    "    finished_at     TEXT,\n"
    "    exit_status     INTEGER\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS night_reports (\n"
    "    run_id          INTEGER NOT NULL,\n"
    "    seq             INTEGER NOT NULL,\n"
    "    company         TEXT    NOT NULL,\n"
    "    path            TEXT    NOT NULL,\n"
    "    local_id        TEXT    NOT NULL,\n"
    "    outcome         TEXT    NOT NULL,\n"
    "    command         TEXT,\n"
    "    PRIMARY KEY (run_id, seq)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS night_folders (\n"
    "    run_id          INTEGER NOT NULL,\n"
    "    seq             INTEGER NOT NULL,\n"
    "    company         TEXT    NOT NULL,\n"
    "    folder          TEXT    NOT NULL,\n"
    "    reports         INTEGER NOT NULL,\n"
    "    error           TEXT,\n"
    "    PRIMARY KEY (run_id, seq)\n"
    ");\n";

// The attachment step of each voucher, one run at a time: which run holds the voucher's files
// while it uploads and connects them (a random claim id, its process and when it took them),
// and every connection of a file to the voucher that was sent, or was about to be, and whose
// outcome no run recorded. Kept beside `deliveries`, which stays as stored journals have it;
// programs that do not know these tables pass them by.
inline constexpr std::string_view create_attachments_sql =
    "\n"
    "CREATE TABLE IF NOT EXISTS attachment_claims (\n"
    "    tenant          TEXT    NOT NULL,\n"
    "    local_id        TEXT    NOT NULL,\n"
    "    claim_id        TEXT    NOT NULL,\n"
    "    process_id      INTEGER NOT NULL,\n"
    "    claimed_at      TEXT    NOT NULL,\n"
    "    PRIMARY KEY (tenant, local_id)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS unclear_connections (\n"
    "    tenant          TEXT    NOT NULL,\n"
    "    local_id        TEXT    NOT NULL,\n"
    "    pdf_path        TEXT    NOT NULL,\n"
    "    sie_path        TEXT    NOT NULL,\n"
    "    started_at      TEXT    NOT NULL,\n"
    "    reason          TEXT,\n"
    "    PRIMARY KEY (tenant, local_id, pdf_path)\n"
    ");\n";

// How many nightly runs the journal keeps; older ones are removed when a run starts.
inline constexpr std::int64_t nights_kept = 400;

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

// One nightly run as recorded.
struct NightRun {
  std::int64_t id = 0;
  std::string started_at;
  std::string settings;  // the settings file, as the run was given it
  std::optional<std::string> finished_at;  // nothing: the run never finished
  std::optional<std::int64_t> exit_status;
};

// One report that a nightly run walked, and what became of it (the program's own word).
struct NightReport {
  std::string company;
  std::string path;
  std::string local_id;  // empty when the file could not be read
  std::string outcome;
  std::optional<std::string> command;  // the command line that mends it, as it was shown
};

// One folder that a nightly run walked: how many reports it held, and why it could not be read
// (wholly or in part).
struct NightFolder {
  std::string company;
  std::string folder;
  std::int64_t reports = 0;
  std::optional<std::string> error;
};

// The latest nightly run with everything it recorded, in the order it recorded it.
struct Night {
  NightRun run;
  std::vector<NightReport> reports;
  std::vector<NightFolder> folders;
};

// A claim that nobody settled yet: whoever took it, a run may still wait on it or may have died.
struct OpenClaim {
  std::string tenant;
  std::string local_id;
  std::string claimed_at;
  std::optional<std::string> sie_path;
};

// A run's hold on one voucher's files: only this run uploads and connects them until it releases
// them. Its lock file beside the journal ("{journal}.attach-{id}.lock") stays locked for as
// long as the run lives, whatever way it ends: a claim whose lock file nobody holds belongs to a
// run that is gone, and the next run takes it over.
struct AttachmentClaim {
  std::string tenant;
  std::string local_id;
  std::string id;  // random, lower-case hex
  std::filesystem::path lock_path;
  platform::Fd lock;
};

// The live run that holds a voucher's files.
struct AttachmentHolder {
  std::string claim_id;
  std::int64_t process_id = 0;
  std::string claimed_at;
};

using AttachmentClaimAttempt = std::variant<AttachmentClaim, AttachmentHolder>;

// A connection of a file to a voucher that was sent, or was about to be, and whose outcome no
// run recorded: the service may hold it or not, and only the operator can tell.
struct UnclearConnection {
  std::string tenant;
  std::string local_id;
  std::string pdf_path;  // the file as the run that tried it named it
  std::string sie_path;  // the report, as that run was given it
  std::string started_at;
  std::optional<std::string> reason;  // the failure seen; nothing when the run ended first
};

// What the operator found in the service for an unclear connection.
enum class Finding { attached, not_attached };

// Every error is "{path}: {SQLite's text}", the path as passed to open.
class DeliveryJournal {
 public:
  // Opens or creates the journal (and its directory) under the file's one final name. Refused: a
  // location that would keep the journal nowhere (empty, ":memory:", a memory or temporary
  // database), a device name, and a file with more than one name (hard link).
  static std::expected<DeliveryJournal, std::string> open(const std::filesystem::path& path);
  // As open, for a journal that must exist already: nothing when no file stands at `path` (a
  // SQLite URI is opened as open does), and then nothing is created.
  static std::expected<std::optional<DeliveryJournal>, std::string> open_existing(
      const std::filesystem::path& path);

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

  // The nightly runs. start_night records a new run and removes all but the latest
  // `nights_kept`; each later call records at once, so a run that is killed keeps what it
  // recorded and shows as not finished.
  std::expected<std::int64_t, std::string> start_night(std::string_view settings,
                                                       std::string_view started_at);
  std::expected<void, std::string> record_night_report(std::int64_t run_id,
                                                       const NightReport& report);
  std::expected<void, std::string> record_night_folder(std::int64_t run_id,
                                                       const NightFolder& folder);
  std::expected<void, std::string> finish_night(std::int64_t run_id, std::string_view finished_at,
                                                std::int64_t exit_status);
  // The latest nightly run; nothing when none is recorded.
  std::expected<std::optional<Night>, std::string> last_night();
  // Every open claim, oldest first.
  std::expected<std::vector<OpenClaim>, std::string> open_claims();

  // The attachment step (delivery_journal_attachments.cpp). claim_attachments takes the
  // voucher's files for this run in one conditional statement: when nobody holds them, or when
  // their holder's lock file is no longer held (its run ended without releasing them). The
  // holder when a live run has them.
  std::expected<AttachmentClaimAttempt, std::string> claim_attachments(std::string_view tenant,
                                                                       std::string_view local_id);
  // Ends this run's hold (the row only while it is still this claim's) and removes its lock file.
  std::expected<void, std::string> release_attachments(AttachmentClaim claim);
  // Recorded before a file's connection is sent: the connection is unclear until its outcome is
  // recorded. Only while `claim` still holds the voucher's files; false when it no longer does,
  // and then nothing was recorded and the connection must not be sent.
  std::expected<bool, std::string> start_connection(const AttachmentClaim& claim,
                                                    std::string_view sie_path,
                                                    std::string_view pdf_path);
  // The connection's outcome. Made: the voucher's attached files become `attached` and the
  // connection is no longer unclear, in one transaction. Failed (known never made): the
  // connection is forgotten, and a later run may send it again. Unknown: the reason is kept
  // with it, and no run sends it again until the operator has said what the service holds.
  std::expected<void, std::string> connection_made(const AttachmentClaim& claim,
                                                   std::string_view pdf_path,
                                                   const std::vector<std::string>& attached);
  std::expected<void, std::string> connection_failed(const AttachmentClaim& claim,
                                                     std::string_view pdf_path);
  std::expected<void, std::string> connection_unclear(const AttachmentClaim& claim,
                                                      std::string_view pdf_path,
                                                      std::string_view reason);
  // The unclear connections of one voucher, or of every voucher, oldest first.
  std::expected<std::vector<UnclearConnection>, std::string> unclear_connections(
      std::string_view tenant, std::string_view local_id);
  std::expected<std::vector<UnclearConnection>, std::string> unclear_connections();
  // The operator's word on the unclear connection of `pdf_path` (as the journal names it): not
  // attached forgets it, so that the next run attaches the file; attached adds the path to the
  // voucher's attached files, in the same transaction. False when no such connection is unclear.
  std::expected<bool, std::string> settle_connection(const AttachmentClaim& claim,
                                                     std::string_view pdf_path, Finding finding);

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

template <typename T>
std::expected<T, std::string> DeliveryJournal::located(std::expected<T, std::string> result) const {
  if (!result) {
    return std::unexpected(failure(result.error()));
  }
  return result;
}

}  // namespace kalvero::delivery_journal
