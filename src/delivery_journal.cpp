#include "delivery_journal.h"
#include "delivery_journal_detail.h"

#include "expected.h"
#include "files.h"
#include "platform.h"
#include "text.h"
#include "timestamp.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <thread>

namespace kalvero::delivery_journal {

using detail::in_transaction;
using detail::stamp_now;

namespace {

// The batch below is handed to SQLite as a C string: the view must end at its literal's NUL.
static_assert(create_table_sql.data()[create_table_sql.size()] == '\0');
static_assert(create_fingerprints_sql.data()[create_fingerprints_sql.size()] == '\0');
static_assert(create_claim_owners_sql.data()[create_claim_owners_sql.size()] == '\0');
static_assert(create_nights_sql.data()[create_nights_sql.size()] == '\0');

constexpr int open_flags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int busy_timeout_ms = 5000;
constexpr const char* connection_pragmas =
    "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;";

constexpr std::string_view status_sql =
    "SELECT state, voucher_series, voucher_number, financial_year, reason\n"
    "                   FROM deliveries WHERE tenant = ?1 AND local_id = ?2";

constexpr std::string_view all_sql =
    "SELECT tenant, local_id, state, voucher_series, voucher_number,\n"
    "                        financial_year, sie_path, pdf_path, settled_at\n"
    "                   FROM deliveries ORDER BY claimed_at";

// The service voucher's rows of the tenant, oldest claim first, together with every row (of any
// tenant) that holds a value of a type the journal never writes: such a row fails the lookup,
// as it fails `all`, wherever it stands.
constexpr std::string_view find_by_kalvero_voucher_sql =
    "SELECT tenant, local_id, state, voucher_series, voucher_number,\n"
    "       financial_year, sie_path, pdf_path, settled_at\n"
    "  FROM deliveries\n"
    " WHERE (tenant = ?1 COLLATE BINARY AND voucher_series = ?2 COLLATE BINARY\n"
    "       AND voucher_number = ?3)\n"
    "    OR typeof(tenant) <> 'text' OR typeof(local_id) <> 'text' OR typeof(state) <> 'text'\n"
    "    OR typeof(voucher_series) NOT IN ('text', 'null')\n"
    "    OR typeof(voucher_number) NOT IN ('integer', 'null')\n"
    "    OR typeof(financial_year) NOT IN ('integer', 'null')\n"
    "    OR typeof(sie_path) NOT IN ('text', 'null')\n"
    "    OR typeof(pdf_path) NOT IN ('text', 'null')\n"
    "    OR typeof(settled_at) NOT IN ('text', 'null')\n"
    " ORDER BY claimed_at";

// A series is compared in the service's upper-case form, whatever form a row was recorded in.
constexpr std::string_view local_ids_of_voucher_sql =
    "SELECT local_id FROM deliveries\n"
    " WHERE tenant = ?1 AND upper(voucher_series) = upper(?2) AND voucher_number = ?3\n"
    "   AND financial_year = ?4\n"
    " ORDER BY claimed_at";

constexpr std::string_view tenants_sql =
    "SELECT DISTINCT tenant FROM deliveries WHERE typeof(tenant) = 'text' ORDER BY tenant";

constexpr std::string_view files_for_sql =
    "SELECT sie_path, pdf_path FROM deliveries WHERE tenant = ?1 AND local_id = ?2";

// One statement, so that testing the old state and taking the claim happen atomically: only a
// new row or a refused one is (re)claimed.
constexpr std::string_view claim_sql =
    "INSERT INTO deliveries (tenant, local_id, state, claimed_at, sie_path)\n"
    "                      VALUES (?1, ?2, 'claimed', ?3, ?4)\n"
    "                 ON CONFLICT(tenant, local_id) DO UPDATE\n"
    "                    SET state = 'claimed', claimed_at = ?3, sie_path = ?4,\n"
    "                        settled_at = NULL, reason = NULL\n"
    "                  WHERE deliveries.state = 'refused'";

// A run's own claim is settled only while the row is still open under that claim (?9, its id).
constexpr std::string_view confirm_sql =
    "UPDATE deliveries\n"
    "                    SET state = 'delivered', settled_at = ?3,\n"
    "                        voucher_series = ?4, voucher_number = ?5, financial_year = ?6\n"
    "                  WHERE tenant = ?1 AND local_id = ?2\n"
    "                    AND state = 'claimed' AND EXISTS (SELECT 1 FROM claim_owners AS o\n"
    "                        WHERE o.tenant = ?1 AND o.local_id = ?2 AND o.claim_id = ?9)";

constexpr std::string_view refuse_sql =
    "UPDATE deliveries SET state = 'refused', settled_at = ?3, reason = ?4\n"
    "                  WHERE tenant = ?1 AND local_id = ?2\n"
    "                    AND state = 'claimed' AND EXISTS (SELECT 1 FROM claim_owners AS o\n"
    "                        WHERE o.tenant = ?1 AND o.local_id = ?2 AND o.claim_id = ?9)";

constexpr std::string_view record_claim_owner_sql =
    "INSERT INTO claim_owners (tenant, local_id, claim_id) VALUES (?1, ?2, ?3)\n"
    "    ON CONFLICT(tenant, local_id) DO UPDATE SET claim_id = ?3";

constexpr std::string_view entry_sql =
    "SELECT d.state, d.claimed_at, d.sie_path, d.voucher_series, d.voucher_number, f.sha256\n"
    "  FROM deliveries AS d\n"
    "  LEFT JOIN voucher_fingerprints AS f ON f.tenant = d.tenant AND f.local_id = d.local_id\n"
    " WHERE d.tenant = ?1 AND d.local_id = ?2";

constexpr std::string_view record_fingerprint_sql =
    "INSERT INTO voucher_fingerprints (tenant, local_id, sha256) VALUES (?1, ?2, ?3)\n"
    "    ON CONFLICT(tenant, local_id) DO UPDATE SET sha256 = ?3";

constexpr std::string_view forget_fingerprint_sql =
    "DELETE FROM voucher_fingerprints WHERE tenant = ?1 AND local_id = ?2";

// The operator's settlement of an open claim: only the very claim that was shown is changed.
// The last two parameters are the words of the settled state and of an open claim.
constexpr std::string_view settle_delivered_sql =
    "UPDATE deliveries\n"
    "   SET state = ?8, settled_at = ?4,\n"
    "       voucher_series = ?5, voucher_number = ?6, financial_year = ?7\n"
    " WHERE tenant = ?1 AND local_id = ?2 AND state = ?9 AND claimed_at = ?3";

constexpr std::string_view settle_refused_sql =
    "UPDATE deliveries SET state = ?6, settled_at = ?4, reason = ?5\n"
    " WHERE tenant = ?1 AND local_id = ?2 AND state = ?7 AND claimed_at = ?3";

constexpr std::string_view count_sql = "SELECT count(*) FROM deliveries";

constexpr std::string_view record_attachments_sql =
    "UPDATE deliveries SET pdf_path = ?3 WHERE tenant = ?1 AND local_id = ?2";

constexpr std::string_view kept_nowhere =
    "leveransjournalen måste ligga i en fil på disk - en journal i minnet eller en tillfällig "
    "databas glöms när körningen slutar";

// The text in the first column of every row the statement gives.
std::expected<std::vector<std::string>, std::string> first_column_texts(
    sqlite::Statement& statement) {
  std::vector<std::string> texts;
  while (true) {
    TRY_ASSIGN(const bool found, statement.step());
    if (!found) {
      return texts;
    }
    TRY_ASSIGN(std::string text, statement.text(0));
    texts.push_back(std::move(text));
  }
}

// One part of a `file:` URI (path, option name or value) with its %HH escapes decoded the way
// SQLite decodes them: an escaped NUL ends the part. A '%' is never one of an escape's digits,
// so the first "%00" in the raw text is the first escaped NUL.
std::string decode_uri_part(std::string_view raw) {
  return text::percent_decode(raw.substr(0, raw.find("%00")), text::Plus::as_is);
}

// True when SQLite would keep a database opened under `name` in memory or in a temporary file
// that goes away with the connection: the empty name, ":memory:", or a `file:` URI whose path
// is empty or ":memory:" or whose options ask for memory (mode=memory, vfs=memdb).
bool kept_nowhere_by_sqlite(std::string_view name) {
  if (name.empty() || name == ":memory:") {
    return true;
  }
  if (!name.starts_with("file:")) {
    return false;
  }
  std::string_view rest = name.substr(5);
  if (rest.starts_with("//")) {
    // The authority runs to the next slash; SQLite refuses anything but "" and "localhost".
    const auto slash = rest.find('/', 2);
    const auto authority = rest.substr(2, slash == std::string_view::npos ? rest.npos : slash - 2);
    if (!authority.empty() && authority != "localhost") {
      return false;
    }
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  rest = rest.substr(0, rest.find('#'));
  const auto query_start = rest.find('?');
  const std::string path = decode_uri_part(rest.substr(0, query_start));
  if (path.empty() || path == ":memory:") {
    return true;
  }
  if (query_start == std::string_view::npos) {
    return false;
  }
  std::string_view query = rest.substr(query_start + 1);
  while (true) {
    const auto amp = query.find('&');
    const std::string_view option = query.substr(0, amp);
    const auto equals = option.find('=');
    const std::string key = decode_uri_part(option.substr(0, equals));
    const std::string value =
        equals == std::string_view::npos ? std::string{} : decode_uri_part(option.substr(equals + 1));
    if ((key == "mode" && value == "memory") || (key == "vfs" && value == "memdb")) {
      return true;
    }
    if (amp == std::string_view::npos) {
      return false;
    }
    query.remove_prefix(amp + 1);
  }
}

// Runs an idempotent batch, trying it again while another connection holds the lock, until the
// busy timeout has passed. SQLite skips its own busy wait where waiting could deadlock: switching
// a new journal to WAL while another run opens it too fails at once with "database is locked",
// and two runs starting on a new journal at the same time are nothing unusual.
std::expected<void, std::string> exec_waiting_while_busy(sqlite::Db& db, const char* sql) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(busy_timeout_ms);
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    auto done = db.exec(sql);
    if (done || (db.last_error_code() & 0xff) != SQLITE_BUSY || clock::now() >= deadline) {
      return done;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// The attached paths as the `pdf_path` column keeps them (joined by single line feeds), read
// back into `paths`: empty text is no path; otherwise every piece between line feeds is one, an
// empty piece after a final line feed included. The strings already in `paths` are reused.
void split_lines_into(std::string_view joined, std::vector<std::string>& paths) {
  const auto pieces = joined.empty()
                          ? std::size_t{0}
                          : static_cast<std::size_t>(std::ranges::count(joined, '\n')) + 1;
  paths.resize(pieces);
  for (auto& path : paths) {
    const auto newline = joined.find('\n');
    path.assign(joined.substr(0, newline));
    joined.remove_prefix(newline == std::string_view::npos ? joined.size() : newline + 1);
  }
}

std::vector<std::string> split_lines(std::string_view joined) {
  std::vector<std::string> paths;
  split_lines_into(joined, paths);
  return paths;
}

// Reading a column into a field of a row that is read again for every row: the storage the
// field holds is reused, so that a long run of rows does not allocate for each.
void assign(std::string& field, std::string_view text) { field.assign(text); }

void assign(std::optional<std::string>& field, std::optional<std::string_view> text) {
  if (!text) {
    field.reset();
  } else if (field) {
    field->assign(*text);
  } else {
    field.emplace(*text);
  }
}

void assign(AttachedPaths& field, std::optional<std::string_view> joined) {
  if (!joined) {
    field.reset();
    return;
  }
  if (!field) {
    field.emplace();
  }
  split_lines_into(*joined, *field);
}

std::expected<RowState, std::string> read_state(const sqlite::Statement& statement, int column) {
  TRY_ASSIGN(const auto word, statement.text_view(column));
  return RowState::from_word(word);
}

std::expected<AttachedPaths, std::string> read_attached_paths(const sqlite::Statement& statement,
                                                              int column) {
  TRY_ASSIGN(const auto joined, statement.optional_text_view(column));
  if (!joined) {
    return std::nullopt;
  }
  return split_lines(*joined);
}

// One row of a SELECT whose columns are those of `all_sql`, in that order, read into `row` over
// what it held before.
std::expected<void, std::string> read_delivery(const sqlite::Statement& statement, Delivery& row) {
  TRY_ASSIGN(const auto tenant, statement.text_view(0));
  assign(row.tenant, tenant);
  TRY_ASSIGN(const auto local_id, statement.text_view(1));
  assign(row.local_id, local_id);
  TRY_ASSIGN(row.state, read_state(statement, 2));
  TRY_ASSIGN(const auto voucher_series, statement.optional_text_view(3));
  assign(row.voucher_series, voucher_series);
  TRY_ASSIGN(row.voucher_number, statement.optional_int64(4));
  TRY_ASSIGN(row.financial_year, statement.optional_int64(5));
  TRY_ASSIGN(const auto sie_path, statement.optional_text_view(6));
  assign(row.sie_path, sie_path);
  TRY_ASSIGN(const auto pdf_paths, statement.optional_text_view(7));
  assign(row.pdf_paths, pdf_paths);
  TRY_ASSIGN(const auto settled_at, statement.optional_text_view(8));
  assign(row.settled_at, settled_at);
  return {};
}

}  // namespace

std::optional<State> state_from_word(std::string_view word) {
  for (const State state : {State::claimed, State::delivered, State::refused}) {
    if (word == state_word(state)) {
      return state;
    }
  }
  return std::nullopt;
}

RowState RowState::from_word(std::string_view word) {
  if (const auto state = state_from_word(word)) {
    return *state;
  }
  return RowState(std::string(word));
}

std::optional<State> RowState::known() const {
  if (const auto* state = std::get_if<State>(&value_)) {
    return *state;
  }
  return std::nullopt;
}

std::string_view RowState::word() const {
  if (const auto* state = std::get_if<State>(&value_)) {
    return state_word(*state);
  }
  return std::get<std::string>(value_);
}

std::ostream& operator<<(std::ostream& out, const RowState& state) {
  return out << state.word();
}

DeliveryJournal::DeliveryJournal(std::filesystem::path path, std::filesystem::path file,
                                 sqlite::Db conn)
    : path_(std::move(path)), file_(std::move(file)), conn_(std::move(conn)) {}

std::string DeliveryJournal::failure(std::string_view text) const {
  return files::path_error(path_, text);
}

std::expected<DeliveryJournal, std::string> DeliveryJournal::open(
    const std::filesystem::path& path) {
  const auto fail = [&](std::string_view text) {
    return std::unexpected(files::path_error(path, text));
  };
  if (kept_nowhere_by_sqlite(files::path_text(path))) {
    return fail(kept_nowhere);
  }
  TRY(files::refuse_device_name(path));
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    if (auto made = files::create_directories(parent); !made) {
      return std::unexpected(files::path_error(parent, made.error().text));
    }
  }
  // SQLite keeps the -wal and -shm files beside the name it is given: the journal is opened
  // under its one final name, and a file with more names than one is refused. (A `file:` URI is
  // SQLite's to read and is passed on as it is.)
  std::filesystem::path file = path;
  if (!files::path_text(path).starts_with("file:")) {
    // A new journal is made here rather than by SQLite, so that a run as root in the service
    // user's folder makes it that user's (SQLite gives its -wal and -shm files the journal's
    // owner). What keeps it from being made, SQLite meets again and reports.
    platform::create_empty_file(path);
    auto resolved = files::final_name(path);
    if (!resolved) {
      return fail(resolved.error().text);
    }
    file = std::move(*resolved);
    if (const auto links = files::link_count(file); links && *links > 1) {
      return fail(fmt::format(
          "journalfilen har {} namn (hårda länkar) - SQLite håller journalens -wal- och -shm-filer "
          "bredvid namnet den öppnas under, så varje namn blir en egen journal och samma "
          "Z-rapport kan skickas två gånger. Ta bort de andra namnen så att filen bara har ett",
          *links));
    }
  }
  auto conn = sqlite::Db::open(files::path_text(file), open_flags);
  if (!conn) {
    return fail(conn.error());
  }
  // A failure below drops `conn`, which closes the connection.
  const auto set_up = [&]() -> std::expected<void, std::string> {
    TRY(conn->extended_result_codes(true));
    TRY(conn->busy_timeout(busy_timeout_ms));
    TRY(exec_waiting_while_busy(*conn, connection_pragmas));
    TRY(exec_waiting_while_busy(*conn, create_table_sql.data()));
    TRY(exec_waiting_while_busy(*conn, create_fingerprints_sql.data()));
    TRY(exec_waiting_while_busy(*conn, create_claim_owners_sql.data()));
    TRY(exec_waiting_while_busy(*conn, create_nights_sql.data()));
    TRY(exec_waiting_while_busy(*conn, create_attachments_sql.data()));
    return {};
  };
  if (auto ready = set_up(); !ready) {
    return fail(ready.error());
  }
  return DeliveryJournal(path, std::move(file), std::move(*conn));
}

std::expected<std::optional<DeliveryJournal>, std::string> DeliveryJournal::open_existing(
    const std::filesystem::path& path) {
  if (!files::path_text(path).starts_with("file:")) {
    std::error_code ec;
    const bool there = std::filesystem::exists(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected(files::path_error(path, files::system_error(ec.value()).text));
    }
    if (!there) {
      return std::nullopt;
    }
  }
  TRY_ASSIGN(DeliveryJournal journal, open(path));
  return std::optional<DeliveryJournal>(std::move(journal));
}

std::expected<Status, std::string> DeliveryJournal::status(std::string_view tenant,
                                                           std::string_view local_id) {
  const auto read = [&]() -> std::expected<Status, std::string> {
    TRY_ASSIGN(auto statement, conn_.prepare(status_sql));
    TRY(statement.bind_text(1, tenant));
    TRY(statement.bind_text(2, local_id));
    TRY_ASSIGN(const bool found, statement.step());
    if (!found) {
      return status::NotSent{};
    }
    TRY_ASSIGN(const RowState state, read_state(statement, 0));
    TRY_ASSIGN(auto series, statement.optional_text(1));
    TRY_ASSIGN(auto number, statement.optional_int64(2));
    TRY_ASSIGN(auto year, statement.optional_int64(3));
    TRY_ASSIGN(auto reason, statement.optional_text(4));
    if (state == State::delivered) {
      return status::Delivered{series.value_or(""), number.value_or(0), year.value_or(0)};
    }
    if (state == State::refused) {
      return status::Refused{reason.value_or("")};
    }
    // An open claim, or a word this program does not know: nobody may take it for settled.
    return status::Claimed{};
  };
  return located(read());
}

std::expected<void, std::string> DeliveryJournal::each(
    const std::function<bool(const Delivery&)>& visit) {
  const auto read = [&]() -> std::expected<void, std::string> {
    TRY_ASSIGN(auto statement, conn_.prepare(all_sql));
    Delivery row;
    while (true) {
      TRY_ASSIGN(const bool found, statement.step());
      if (!found) {
        return {};
      }
      TRY(read_delivery(statement, row));
      if (!visit(row)) {
        return {};
      }
    }
  };
  return located(read());
}

std::expected<std::vector<Delivery>, std::string> DeliveryJournal::all() {
  std::vector<Delivery> rows;
  TRY(each([&](const Delivery& row) {
    rows.push_back(row);
    return true;
  }));
  return rows;
}

std::expected<std::vector<std::string>, std::string> DeliveryJournal::tenants() {
  const auto read = [&]() -> std::expected<std::vector<std::string>, std::string> {
    TRY_ASSIGN(auto statement, conn_.prepare(tenants_sql));
    return first_column_texts(statement);
  };
  return located(read());
}

std::expected<std::optional<Entry>, std::string> DeliveryJournal::entry(
    std::string_view tenant, std::string_view local_id) {
  const auto read = [&]() -> std::expected<std::optional<Entry>, std::string> {
    TRY_ASSIGN(auto statement, conn_.prepare(entry_sql));
    TRY(statement.bind_text(1, tenant));
    TRY(statement.bind_text(2, local_id));
    TRY_ASSIGN(const bool found, statement.step());
    if (!found) {
      return std::nullopt;
    }
    Entry entry;
    TRY_ASSIGN(entry.state, read_state(statement, 0));
    TRY_ASSIGN(entry.claimed_at, statement.text(1));
    TRY_ASSIGN(entry.sie_path, statement.optional_text(2));
    TRY_ASSIGN(entry.voucher_series, statement.optional_text(3));
    TRY_ASSIGN(entry.voucher_number, statement.optional_int64(4));
    TRY_ASSIGN(entry.fingerprint, statement.optional_text(5));
    return entry;
  };
  return located(read());
}

std::expected<std::optional<Files>, std::string> DeliveryJournal::files_for(
    std::string_view tenant, std::string_view local_id) {
  const auto read = [&]() -> std::expected<std::optional<Files>, std::string> {
    TRY_ASSIGN(auto statement, conn_.prepare(files_for_sql));
    TRY(statement.bind_text(1, tenant));
    TRY(statement.bind_text(2, local_id));
    TRY_ASSIGN(const bool found, statement.step());
    if (!found) {
      return std::nullopt;
    }
    Files files;
    TRY_ASSIGN(files.sie_path, statement.optional_text(0));
    TRY_ASSIGN(files.pdf_paths, read_attached_paths(statement, 1));
    return files;
  };
  return located(read());
}

std::expected<std::optional<Delivery>, std::string> DeliveryJournal::find_by_kalvero_voucher(
    std::string_view tenant, std::string_view voucher_series, std::int64_t voucher_number) {
  const auto read = [&]() -> std::expected<std::optional<Delivery>, std::string> {
    TRY_ASSIGN(auto statement, conn_.prepare(find_by_kalvero_voucher_sql));
    TRY(statement.bind_text(1, tenant));
    TRY(statement.bind_text(2, voucher_series));
    TRY(statement.bind_int64(3, voucher_number));
    std::optional<Delivery> first;
    Delivery row;
    while (true) {
      TRY_ASSIGN(const bool found, statement.step());
      if (!found) {
        return first;
      }
      // Every row read must map; only the first is the answer.
      TRY(read_delivery(statement, row));
      if (!first) {
        first = row;
      }
    }
  };
  return located(read());
}

std::expected<std::vector<std::string>, std::string> DeliveryJournal::local_ids_of_voucher(
    std::string_view tenant, std::string_view voucher_series, std::int64_t voucher_number,
    std::int64_t financial_year) {
  const auto read = [&]() -> std::expected<std::vector<std::string>, std::string> {
    TRY_ASSIGN(auto statement, conn_.prepare(local_ids_of_voucher_sql));
    TRY(statement.bind_text(1, tenant));
    TRY(statement.bind_text(2, voucher_series));
    TRY(statement.bind_int64(3, voucher_number));
    TRY(statement.bind_int64(4, financial_year));
    return first_column_texts(statement);
  };
  return located(read());
}

std::expected<std::optional<Claim>, std::string> DeliveryJournal::claim(
    std::string_view tenant, std::string_view local_id, const std::filesystem::path& sie_path,
    std::optional<std::string_view> fingerprint) {
  using Taken = std::optional<Claim>;
  const auto write = [&]() -> std::expected<Taken, std::string> {
    std::array<unsigned char, 16> random{};
    if (!platform::random_bytes(random)) {
      return std::unexpected(std::string("systemet gav inga slumptal till anspråkets id"));
    }
    Claim taken{text::lower_hex(random), stamp_now()};
    const std::string path_text = files::display(sie_path);
    // The claim, the fingerprint of what it claims and who holds it are one transaction: a
    // claim is never seen with the fingerprint or the owner of an earlier one. The claim itself
    // stays one statement.
    return in_transaction(conn_, [&]() -> std::expected<Taken, std::string> {
      TRY_ASSIGN(auto statement, conn_.prepare(claim_sql));
      TRY(statement.bind_text(1, tenant));
      TRY(statement.bind_text(2, local_id));
      TRY(statement.bind_text(3, taken.claimed_at));
      TRY(statement.bind_text(4, path_text));
      TRY(statement.step());
      if (conn_.changes() == 0) {
        return Taken{};
      }
      TRY_ASSIGN(auto remember,
                 conn_.prepare(fingerprint ? record_fingerprint_sql : forget_fingerprint_sql));
      TRY(remember.bind_text(1, tenant));
      TRY(remember.bind_text(2, local_id));
      if (fingerprint) {
        TRY(remember.bind_text(3, *fingerprint));
      }
      TRY(remember.step());
      TRY_ASSIGN(auto owner, conn_.prepare(record_claim_owner_sql));
      TRY(owner.bind_text(1, tenant));
      TRY(owner.bind_text(2, local_id));
      TRY(owner.bind_text(3, taken.id));
      TRY(owner.step());
      return taken;
    });
  };
  return located(write());
}

std::expected<bool, std::string> DeliveryJournal::confirm(std::string_view tenant,
                                                          std::string_view local_id,
                                                          const Claim& claim,
                                                          std::string_view voucher_series,
                                                          std::int64_t voucher_number,
                                                          std::int64_t financial_year) {
  const auto write = [&]() -> std::expected<bool, std::string> {
    const std::string stamp = stamp_now();
    TRY_ASSIGN(auto statement, conn_.prepare(confirm_sql));
    TRY(statement.bind_text(1, tenant));
    TRY(statement.bind_text(2, local_id));
    TRY(statement.bind_text(3, stamp));
    TRY(statement.bind_text(4, voucher_series));
    TRY(statement.bind_int64(5, voucher_number));
    TRY(statement.bind_int64(6, financial_year));
    TRY(statement.bind_text(9, claim.id));
    TRY(statement.step());
    return conn_.changes() != 0;
  };
  return located(write());
}

std::expected<bool, std::string> DeliveryJournal::refuse(std::string_view tenant,
                                                         std::string_view local_id,
                                                         const Claim& claim,
                                                         std::string_view reason) {
  const auto write = [&]() -> std::expected<bool, std::string> {
    const std::string stamp = stamp_now();
    TRY_ASSIGN(auto statement, conn_.prepare(refuse_sql));
    TRY(statement.bind_text(1, tenant));
    TRY(statement.bind_text(2, local_id));
    TRY(statement.bind_text(3, stamp));
    TRY(statement.bind_text(4, reason));
    TRY(statement.bind_text(9, claim.id));
    TRY(statement.step());
    return conn_.changes() != 0;
  };
  return located(write());
}

std::expected<void, std::string> DeliveryJournal::record_attachments(
    std::string_view tenant, std::string_view local_id, const std::vector<std::string>& paths) {
  const auto write = [&]() -> std::expected<void, std::string> {
    const std::string joined = fmt::format("{}", fmt::join(paths, "\n"));
    TRY_ASSIGN(auto statement, conn_.prepare(record_attachments_sql));
    TRY(statement.bind_text(1, tenant));
    TRY(statement.bind_text(2, local_id));
    TRY(statement.bind_text(3, joined));
    TRY(statement.step());
    return {};
  };
  return located(write());
}

std::expected<void, std::string> DeliveryJournal::record_pdf(std::string_view tenant,
                                                             std::string_view local_id,
                                                             const std::filesystem::path& pdf_path) {
  return record_attachments(tenant, local_id, {files::display(pdf_path)});
}

std::expected<bool, std::string> DeliveryJournal::settle_delivered(
    std::string_view tenant, std::string_view local_id, std::string_view claimed_at,
    std::string_view voucher_series, std::int64_t voucher_number, std::int64_t financial_year) {
  const auto write = [&]() -> std::expected<bool, std::string> {
    const std::string stamp = stamp_now();
    TRY_ASSIGN(auto statement, conn_.prepare(settle_delivered_sql));
    TRY(statement.bind_text(1, tenant));
    TRY(statement.bind_text(2, local_id));
    TRY(statement.bind_text(3, claimed_at));
    TRY(statement.bind_text(4, stamp));
    TRY(statement.bind_text(5, voucher_series));
    TRY(statement.bind_int64(6, voucher_number));
    TRY(statement.bind_int64(7, financial_year));
    TRY(statement.bind_text(8, state_word(State::delivered)));
    TRY(statement.bind_text(9, state_word(State::claimed)));
    TRY(statement.step());
    return conn_.changes() != 0;
  };
  return located(write());
}

std::expected<bool, std::string> DeliveryJournal::settle_refused(std::string_view tenant,
                                                                 std::string_view local_id,
                                                                 std::string_view claimed_at,
                                                                 std::string_view reason) {
  const auto write = [&]() -> std::expected<bool, std::string> {
    const std::string stamp = stamp_now();
    TRY_ASSIGN(auto statement, conn_.prepare(settle_refused_sql));
    TRY(statement.bind_text(1, tenant));
    TRY(statement.bind_text(2, local_id));
    TRY(statement.bind_text(3, claimed_at));
    TRY(statement.bind_text(4, stamp));
    TRY(statement.bind_text(5, reason));
    TRY(statement.bind_text(6, state_word(State::refused)));
    TRY(statement.bind_text(7, state_word(State::claimed)));
    TRY(statement.step());
    return conn_.changes() != 0;
  };
  return located(write());
}

std::expected<std::int64_t, std::string> DeliveryJournal::backup(
    const std::filesystem::path& target) {
  const auto at_target = [&](std::string_view text) {
    return std::unexpected(files::path_error(target, text));
  };
  constexpr std::string_view exists_already =
      "finns redan - en säkerhetskopia skriver aldrig över en fil, välj ett nytt namn";
  TRY(files::refuse_device_name(target));
  // SQLite takes a file named as one of the journal's own for what it would be: a copy named
  // "{journal}-journal" is deleted as a leftover by the next run that opens the journal.
  const auto target_name = files::final_name(target);
  if (target_name) {
    if (files::same_name(*target_name, file_)) {
      return at_target("är leveransjournalen själv - välj ett annat namn för säkerhetskopian");
    }
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
      if (files::same_name(*target_name, files::with_suffix(file_, suffix))) {
        return at_target(fmt::format(
            "är namnet på leveransjournalens egen {}-fil - SQLite skulle ta kopian för en del av "
            "journalen och radera den; välj ett annat namn",
            suffix));
      }
    }
  }
  if (auto exists = files::exists(target); !exists) {
    return at_target(exists.error().text);
  } else if (*exists) {
    return at_target(exists_already);
  }
  // A file beside the copy under one of its own SQLite names would be taken for part of it.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const auto side = files::with_suffix(target, suffix);
    if (auto exists = files::exists(side); exists && *exists) {
      return at_target(fmt::format(
          "{} finns redan - SQLite skulle ta den för en del av kopian; flytta bort den eller välj "
          "ett annat namn",
          files::shown(side)));
    }
  }
  const auto dir = target.parent_path();
  if (auto made = files::create_directories(dir); !made) {
    return std::unexpected(files::path_error(dir, made.error().text));
  }
  // The copy is made in a new folder of this run's own, so that no name there can have been
  // planted beforehand (a link to another database), then renamed into place.
  auto folder = files::make_private_folder_beside(target);
  if (!folder) {
    return at_target(folder.error().text);
  }
  const std::filesystem::path temp = files::in_folder(*folder, "kopia.db");
  const auto remove_folder = [&] {
    std::error_code ignored;
    std::filesystem::remove_all(*folder, ignored);
  };
  const auto copy = [&]() -> std::expected<std::int64_t, std::string> {
    // Made before SQLite opens it, so that run as root the copy belongs to the owner of the
    // folder it is placed in.
    if (auto made = platform::create_empty_file(temp); !made) {
      return std::unexpected(files::path_error(temp, files::system_error(made.error()).text));
    }
    // A plain file name (no URI), so that the target is always a file on disk; never opened
    // through a link.
    auto copy_db = sqlite::Db::open(
        files::path_text(temp),
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
    if (!copy_db) {
      return std::unexpected(files::path_error(temp, copy_db.error()));
    }
    if (auto copied = conn_.backup_into(*copy_db); !copied) {
      return std::unexpected(failure(copied.error()));
    }
    const auto count = [&]() -> std::expected<std::int64_t, std::string> {
      TRY_ASSIGN(auto statement, copy_db->prepare(count_sql));
      TRY(statement.step());
      return statement.int64(0);
    }();
    if (!count) {
      return std::unexpected(files::path_error(temp, count.error()));
    }
    return *count;
  };
  auto rows = copy();
  if (!rows) {
    remove_folder();
    return rows;
  }
  auto placed = files::rename_no_replace(temp, target);
  remove_folder();
  if (!placed) {
    if (placed.error().code == EEXIST) {
      return at_target(exists_already);
    }
    return at_target(placed.error().text);
  }
  return rows;
}

}  // namespace kalvero::delivery_journal
