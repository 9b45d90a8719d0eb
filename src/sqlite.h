// A small RAII layer over the SQLite 3 C API: one connection (Db) and its prepared statements
// (Statement). Every failure is SQLite's own text, taken at the failing call; callers put the
// database's path in front.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace kalvero::sqlite {

struct DbCloser {
  void operator()(sqlite3* db) const;
};

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const;
};

// A prepared statement. Parameters are numbered from 1, columns from 0. Must not outlive its Db.
class Statement {
 public:
  std::expected<void, std::string> bind_text(int index, std::string_view value);
  std::expected<void, std::string> bind_int64(int index, std::int64_t value);

  // Runs the statement to its next row: true when a row is ready to read, false when done.
  std::expected<bool, std::string> step();

  // Columns of the current row. A value of another storage type than asked for (NULL included,
  // for the required forms) is an error naming the column.
  std::expected<std::string, std::string> text(int column) const;
  std::expected<std::optional<std::string>, std::string> optional_text(int column) const;
  // As optional_text, without a copy: the view holds until the next step or the statement's end.
  std::expected<std::optional<std::string_view>, std::string> optional_text_view(
      int column) const;
  std::expected<std::string_view, std::string> text_view(int column) const;
  std::expected<std::int64_t, std::string> int64(int column) const;
  std::expected<std::optional<std::int64_t>, std::string> optional_int64(int column) const;

 private:
  friend class Db;
  explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}

  std::expected<void, std::string> check_bind(int result) const;
  // The storage type of `column` in the current row, or an error when the row has no such column.
  std::expected<int, std::string> column_type(int column) const;
  std::string wrong_type(int column, std::string_view wanted) const;
  // The value of an optional_* read, or the wrong-type error when the column holds NULL.
  template <class T>
  std::expected<T, std::string> required(std::expected<std::optional<T>, std::string> value,
                                         int column, std::string_view wanted) const;

  std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement_;
};

// One open connection, closed when dropped.
class Db {
 public:
  // Opens `filename` with the SQLITE_OPEN_* `flags`. A name holding a NUL character cannot be
  // handed to SQLite and fails. A connection that failed to open is closed again.
  static std::expected<Db, std::string> open(std::string_view filename, int flags);

  std::expected<void, std::string> extended_result_codes(bool on);
  std::expected<void, std::string> busy_timeout(int milliseconds);

  // Runs a batch of statements; rows they return are ignored.
  std::expected<void, std::string> exec(const char* sql);

  // Prepares the one statement in `sql`.
  std::expected<Statement, std::string> prepare(std::string_view sql);

  // Rows changed by the latest INSERT, UPDATE or DELETE on this connection.
  std::int64_t changes() const;

  // The extended result code of the latest failed call on this connection.
  int last_error_code() const;

  // Copies the whole main database into `destination` through SQLite's online backup: a
  // consistent copy of what is committed, WAL content included, whatever other connections do.
  std::expected<void, std::string> backup_into(Db& destination);

 private:
  explicit Db(sqlite3* db) : db_(db) {}

  std::string error_text(int result) const;

  std::unique_ptr<sqlite3, DbCloser> db_;
};

}  // namespace kalvero::sqlite
