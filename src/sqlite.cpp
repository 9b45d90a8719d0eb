/*
 * Wraps SQLite connections and prepared statements in owning objects and turns failures into
 * texts. Db::open yields a connection and Db::prepare a statement on it; the caller then binds
 * parameters, calls step until it returns false, and reads columns between the steps. Column reads
 * are strict: the storage type is checked before a value is fetched, so SQLite's silent
 * conversions do not come into play. The required reads are built on the optional ones, with the
 * refusal of NULL added by one shared helper.
 */
#include "sqlite.h"

#include "expected.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <climits>

namespace kalvero::sqlite {

namespace {

// SQLite's text for a failed call on `db`: its own message when it recorded this failure,
// otherwise the generic text of the result code.
std::string error_text_of(sqlite3* db, int result) {
  // Only the low eight bits, the primary code, are compared, because either side may be an
  // extended code: SQLITE_BUSY_SNAPSHOT, 517, has the low byte 5, SQLITE_BUSY. Without the
  // comparison, a message left by another call could be shown for this failure.
  if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (result & 0xff)) {
    return sqlite3_errmsg(db);
  }
  return sqlite3_errstr(result);
}

std::string_view storage_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "heltal";
    case SQLITE_FLOAT:
      return "flyttal";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "NULL";
  }
}

}  // namespace

// sqlite3_close_v2 puts off the real close while statements are still open, where sqlite3_close
// would refuse with SQLITE_BUSY and leave the connection open.
void DbCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

void StatementFinalizer::operator()(sqlite3_stmt* statement) const {
  // The result is dropped on purpose: it repeats the error of the latest step, which step() has
  // already returned.
  sqlite3_finalize(statement);
}

// --- Statement -------------------------------------------------------------------------------

std::expected<void, std::string> Statement::check_bind(int result) const {
  if (result != SQLITE_OK) {
    return std::unexpected(error_text_of(sqlite3_db_handle(statement_.get()), result));
  }
  return {};
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so `value` may go away before
// step(). The size is given in bytes, and no terminating NUL is needed. Bind before the first
// step: there is no reset here, and SQLite refuses a bind on a statement that has been stepped.
std::expected<void, std::string> Statement::bind_text(int index, std::string_view value) {
  return check_bind(sqlite3_bind_text64(statement_.get(), index, value.data(), value.size(),
                                        SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, std::string> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(statement_.get(), index, value));
}

std::expected<bool, std::string> Statement::step() {
  const int result = sqlite3_step(statement_.get());
  if (result == SQLITE_ROW) {
    return true;
  }
  if (result == SQLITE_DONE) {
    return false;
  }
  return std::unexpected(error_text_of(sqlite3_db_handle(statement_.get()), result));
}

// Reads the storage type a second time, so it must run before any sqlite3_column_* call that
// converts the value; after a conversion SQLite leaves the reported type undefined. A column
// without a retrievable name is given by its number.
std::string Statement::wrong_type(int column, std::string_view wanted) const {
  const char* name = sqlite3_column_name(statement_.get(), column);
  return fmt::format("kolumnen {} har fel typ (väntade {}, fann {})",
                     name != nullptr ? name : fmt::format("nr {}", column), wanted,
                     storage_type_name(sqlite3_column_type(statement_.get(), column)));
}

// Three outcomes: an error is passed on as it is, an empty optional means that the column held
// NULL and becomes a type error, and a value is moved out.
template <class T>
std::expected<T, std::string> Statement::required(std::expected<std::optional<T>, std::string> value,
                                                  int column, std::string_view wanted) const {
  if (!value) {
    return std::unexpected(std::move(value).error());
  }
  if (!*value) {
    return std::unexpected(wrong_type(column, wanted));
  }
  return std::move(**value);
}

std::expected<int, std::string> Statement::column_type(int column) const {
  // sqlite3_data_count is 0 while no row is current, so a read before the first step or after the
  // last row ends in this error too. The C API leaves the result of such a read undefined.
  if (column < 0 || column >= sqlite3_data_count(statement_.get())) {
    return std::unexpected(fmt::format("kolumn nr {} finns inte i raden", column));
  }
  return sqlite3_column_type(statement_.get(), column);
}

std::expected<std::optional<std::string_view>, std::string> Statement::optional_text_view(
    int column) const {
  TRY_ASSIGN(const int type, column_type(column));
  if (type == SQLITE_NULL) {
    return std::nullopt;
  }
  if (type != SQLITE_TEXT) {
    return std::unexpected(wrong_type(column, "text"));
  }
  // The text is fetched before its size, the order SQLite asks for: the size then belongs to the
  // UTF-8 form that the pointer shows. Using the size also keeps text behind an embedded NUL.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_.get(), column));
  const int size = sqlite3_column_bytes(statement_.get(), column);
  if (bytes == nullptr) {
    // A text value that SQLite could not hand out (out of memory).
    return std::unexpected(error_text_of(sqlite3_db_handle(statement_.get()), SQLITE_NOMEM));
  }
  return std::string_view(bytes, static_cast<std::size_t>(size));
}

std::expected<std::string_view, std::string> Statement::text_view(int column) const {
  return required(optional_text_view(column), column, "text");
}

std::expected<std::optional<std::string>, std::string> Statement::optional_text(
    int column) const {
  TRY_ASSIGN(const auto view, optional_text_view(column));
  if (!view) {
    return std::nullopt;
  }
  return std::string(*view);
}

std::expected<std::string, std::string> Statement::text(int column) const {
  return required(optional_text(column), column, "text");
}

std::expected<std::optional<std::int64_t>, std::string> Statement::optional_int64(
    int column) const {
  TRY_ASSIGN(const int type, column_type(column));
  if (type == SQLITE_NULL) {
    return std::nullopt;
  }
  // No number is converted: a column that holds 5.0 as a float is refused, not read as 5.
  if (type != SQLITE_INTEGER) {
    return std::unexpected(wrong_type(column, "heltal"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(statement_.get(), column));
}

std::expected<std::int64_t, std::string> Statement::int64(int column) const {
  return required(optional_int64(column), column, "heltal");
}

// --- Db --------------------------------------------------------------------------------------

std::expected<Db, std::string> Db::open(std::string_view filename, int flags) {
  // The C API reads the name up to the first NUL, so a name such as "a", NUL, "b" would open the
  // file "a".
  if (filename.find('\0') != std::string_view::npos) {
    return std::unexpected("filnamnet innehåller ett NUL-tecken och kan inte öppnas");
  }
  // A string_view need not end in NUL, which sqlite3_open_v2 requires; the copy does.
  const std::string name(filename);
  sqlite3* raw = nullptr;
  const int result = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  // Owned from here on, so that a connection that failed to open is closed as well.
  Db db(raw);
  if (result != SQLITE_OK) {
    // The message lives in the connection, so it is copied into a string before `db` closes that
    // connection on return. raw is null when SQLite could not allocate a connection at all.
    return std::unexpected(raw != nullptr ? std::string(sqlite3_errmsg(raw))
                                          : std::string(sqlite3_errstr(result)));
  }
  return db;
}

std::string Db::error_text(int result) const { return error_text_of(db_.get(), result); }

std::expected<void, std::string> Db::extended_result_codes(bool on) {
  if (const int result = sqlite3_extended_result_codes(db_.get(), on ? 1 : 0);
      result != SQLITE_OK) {
    return std::unexpected(error_text(result));
  }
  return {};
}

std::expected<void, std::string> Db::busy_timeout(int milliseconds) {
  // SQLite keeps one busy handler per connection, so this replaces an earlier one; zero or less
  // turns waiting off.
  if (const int result = sqlite3_busy_timeout(db_.get(), milliseconds); result != SQLITE_OK) {
    return std::unexpected(error_text(result));
  }
  return {};
}

// SQLite stops at the first statement that fails. Those before it keep their effect unless the
// batch runs inside a transaction that is rolled back.
std::expected<void, std::string> Db::exec(const char* sql) {
  char* message = nullptr;
  const int result = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message);
  if (result != SQLITE_OK) {
    // Copied before the buffer is freed. sqlite3_exec allocates the message itself, so it must go
    // back through sqlite3_free, which accepts null.
    std::string text = message != nullptr ? std::string(message) : error_text(result);
    sqlite3_free(message);
    return std::unexpected(std::move(text));
  }
  sqlite3_free(message);
  return {};
}

std::expected<Statement, std::string> Db::prepare(std::string_view sql) {
  // SQLite takes the length as an int, so a longer text is refused before the cast could change
  // its size.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(std::string(sqlite3_errstr(SQLITE_TOOBIG)));
  }
  sqlite3_stmt* raw = nullptr;
  const int result = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                        &raw, nullptr);
  Statement statement(raw);
  if (result != SQLITE_OK) {
    return std::unexpected(error_text(result));
  }
  // SQLite reports success with a null statement when the text is empty or holds only comments or
  // white space. Refusing it here means that a returned Statement has something to run.
  if (raw == nullptr) {
    return std::unexpected("SQL-texten innehåller ingen sats");
  }
  return statement;
}

std::int64_t Db::changes() const { return sqlite3_changes64(db_.get()); }

// Gives the extended code even while extended_result_codes is off.
int Db::last_error_code() const { return sqlite3_extended_errcode(db_.get()); }

std::expected<void, std::string> Db::backup_into(Db& destination) {
  sqlite3_backup* backup = sqlite3_backup_init(destination.db_.get(), "main", db_.get(), "main");
  if (backup == nullptr) {
    // sqlite3_backup_init records its errors on the destination, not on the source.
    return std::unexpected(std::string(sqlite3_errmsg(destination.db_.get())));
  }
  // -1 copies all remaining pages in one call, so there is no loop and no progress to report.
  const int stepped = sqlite3_backup_step(backup, -1);
  // Has to run whatever the step returned, since it releases the backup object. It does not repeat
  // a busy or locked result from the step, which is why both results are kept and the step's is
  // tested first.
  const int finished = sqlite3_backup_finish(backup);
  if (stepped != SQLITE_DONE) {
    return std::unexpected(error_text_of(db_.get(), stepped));
  }
  if (finished != SQLITE_OK) {
    return std::unexpected(error_text_of(destination.db_.get(), finished));
  }
  return {};
}

}  // namespace kalvero::sqlite
