/*
 * Drives DeliveryJournal against real SQLite files in temporary directories, from opening and
 * claiming through settling, attachments and backup to races and the record of nightly runs. The
 * usual path is a claim, then confirm or refuse with the claim that is held; afterwards the same
 * file is read through RawDb, a second connection, so that what a method answers and what it
 * stored are checked apart. Rows planted by SQL reach states the journal's own methods do not
 * write. JournalTest gives a test its journal and AttachmentTest adds helpers for held files,
 * while tests of opening make their own directory. Rows are mostly compared as text, so that a
 * mismatch shows the whole row. In the races, workers are held back, let go together and then
 * asked who won.
 */
#include "delivery_journal.h"
#include "files.h"
#include "testing.h"
#include "timestamp.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace kalvero::delivery_journal {
namespace {

namespace fs = std::filesystem;

// The path as the journal's messages name it (its bytes where paths are bytes).
std::string as_text(const fs::path& path) { return files::path_text(path); }

// RawDb::row builds its SELECT from this list and reads the values back by the same index, so the
// order here only has to agree with itself. A column left out would drop out of the whole-row
// comparisons without failing any test.
constexpr const char* columns[] = {"tenant",     "local_id",       "state",          "claimed_at",
                                   "settled_at", "sie_path",       "pdf_path",       "voucher_series",
                                   "voucher_number", "financial_year", "reason"};

// Direct SQLite access to a journal file, past the module under test: for checking what was
// stored and for planting rows the module would never write.
class RawDb {
 public:
  // The default flags lack SQLITE_OPEN_CREATE, so a missing file is a recorded failure and not a
  // new, empty database. Tests that build a journal by hand pass the create flag themselves.
  explicit RawDb(const fs::path& path, int flags = SQLITE_OPEN_READWRITE) {
    if (sqlite3_open_v2(as_text(path).c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
    }
    // A test often holds this connection beside the journal's own on the same file. A lock the
    // other holds for a moment is waited out for up to 5000 ms instead of failing the statement as
    // busy.
    sqlite3_busy_timeout(db_, 5000);
  }
  // SQLite usually hands out a handle even when opening fails, and that one has to be closed too.
  // Closing a null handle does nothing.
  ~RawDb() { sqlite3_close_v2(db_); }
  // The object owns its connection; a copy would close the same handle a second time.
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // Runs all statements in the text, separated by semicolons, and stops at the first that fails.
  // The failure is recorded without ending the test, so later checks run on whatever was stored up
  // to then.
  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (message != nullptr ? message : "?");
    }
    // sqlite3_exec allocates the message and leaves it to the caller to free. After success the
    // pointer is still null, which sqlite3_free accepts.
    sqlite3_free(message);
  }

  // Every row of a query, each value in SQL's quoted form ('text', 12, NULL, X'00').
  std::vector<std::vector<std::string>> query(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* statement = nullptr;
    // Only the first statement of the text is prepared, so a query here must be a single one. One
    // that cannot be prepared gives no rows besides the recorded failure.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const auto* text = sqlite3_column_text(statement, i);
        // The value is taken as SQLite turns it into text: a number as its digits, NULL as an
        // empty string, text without quotes. The quoted form comes only from quote() in the SQL,
        // as row asks for it; a plain SELECT of a fingerprint gives aaaa and not 'aaaa'.
        row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return rows;
  }

  // The stored row by column name, values quoted; nothing when there is no row.
  std::optional<std::map<std::string, std::string>> row(std::string_view tenant,
                                                       std::string_view local_id) {
    std::string select;
    for (const char* column : columns) {
      // quote() keeps apart what plain text would merge: a missing value comes out as NULL, an
      // empty text as '' and the number 7 as 7, while the text 7 would be '7'.
      select += fmt::format("{}quote({})", select.empty() ? "" : ", ", column);
    }
    // Tenant and local id together are the table's primary key, so at most one row can match. Both
    // are put between the quotes as they are, so a name passed here must not contain an
    // apostrophe.
    const auto rows =
        query(fmt::format("SELECT {} FROM deliveries WHERE tenant = '{}' AND local_id = '{}'",
                          select, tenant, local_id));
    if (rows.empty()) {
      return std::nullopt;
    }
    std::map<std::string, std::string> named;
    for (std::size_t i = 0; i < std::size(columns); ++i) {
      named[columns[i]] = rows[0][i];
    }
    return named;
  }

  // An aggregate without GROUP BY gives one row even for an empty table, so a valid count can be
  // read at [0][0] without asking whether there are rows.
  std::size_t count() { return std::stoul(query("SELECT count(*) FROM deliveries")[0][0]); }

 private:
  sqlite3* db_ = nullptr;
};

// Takes off the outer quotes that quote() puts round text, so '2025-01-01' gives 2025-01-01. NULL
// and numbers have no quotes and come back unchanged. An apostrophe doubled inside the text stays
// doubled, so this suits stamps and other text without one.
std::string unquote(const std::string& quoted) {
  if (quoted.size() >= 2 && quoted.front() == '\'' && quoted.back() == '\'') {
    return quoted.substr(1, quoted.size() - 2);
  }
  return quoted;
}

// Tries the alternatives one after the other and takes what remains for Refused. Should Status
// gain another alternative, std::get would throw there, and the test would fail instead of
// printing a wrong word.
std::string describe(const Status& status) {
  if (std::holds_alternative<status::NotSent>(status)) return "NotSent";
  if (std::holds_alternative<status::Claimed>(status)) return "Claimed";
  if (const auto* d = std::get_if<status::Delivered>(&status)) {
    // The bars stay even round empty fields, so a delivered row with no voucher data reads
    // Delivered(|0|0), and a real one Delivered(A|12|2024).
    return fmt::format("Delivered({}|{}|{})", d->voucher_series, d->voucher_number,
                       d->financial_year);
  }
  return fmt::format("Refused({})", std::get<status::Refused>(status).reason);
}

// A missing value prints as a dash and an empty string as nothing, so the two can be told apart in
// an expected row: a missing path gives |-| and an empty one gives ||.
template <typename T>
std::string or_dash(const std::optional<T>& value) {
  return value ? fmt::format("{}", *value) : "-";
}

// The attached paths as a bracketed list, such as [a.pdf,b.pdf], or "-" when none were recorded.
std::string listed(const delivery_journal::AttachedPaths& paths) {
  if (!paths) return "-";
  std::string text = "[";
  for (std::size_t i = 0; i < paths->size(); ++i) {
    // The comma goes in front of each path but the first, so empty paths still show: e.pdf
    // followed by an empty path prints as [e.pdf,] and two empty paths as [,].
    if (i != 0) text += ",";
    text += (*paths)[i];
  }
  return text + "]";
}

// Joins the fields in one fixed order, which the expected strings in the tests must follow. The
// claim time and the reason are not printed, so a difference in those two has to be looked for in
// the stored row.
std::string describe(const Delivery& d) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", d.tenant, d.local_id, d.state.word(),
                     or_dash(d.voucher_series), or_dash(d.voucher_number),
                     or_dash(d.financial_year), or_dash(d.sie_path), listed(d.pdf_paths),
                     or_dash(d.settled_at));
}

// Keeps the order of the rows, so comparing the result with a list checks the sort order as well
// as the content.
std::vector<std::string> local_ids(const std::vector<Delivery>& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.local_id);
  return ids;
}

// Changes the working directory for one scope.
class InDirectory {
 public:
  // The old directory is stored in the initialiser, before the body leaves it. The working
  // directory belongs to the whole process, so no other thread may rely on it meanwhile. Declared
  // after a TempDir, this object is destroyed first, and the process has left the directory before
  // the TempDir goes.
  explicit InDirectory(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// A directory iterator gives the entries in no particular order; they are sorted so that the list
// can be compared with a fixed one.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(as_text(entry.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each test a journal file of its own: GoogleTest builds a new fixture object for every
// test, so no rows carry over. The journal sits in an optional because there is none until SetUp
// has opened it, and because a test can close it early with reset().
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest leave out the test body, which is why the tests use
    // the journal without asking whether it was opened.
    ASSERT_OK_AND_ASSIGN(auto opened, DeliveryJournal::open(path));
    journal.emplace(std::move(opened));
  }

  // The form the journal's error texts take: the path of its file, a colon, then the message.
  std::string located(std::string_view text) const {
    return fmt::format("{}: {}", as_text(path), text);
  }

  // The order of these members matters. They are initialised from the top, so the directory exists
  // when the path is built from it, and destroyed from the bottom, so the journal is closed before
  // its directory goes.
  testing::TempDir dir;
  fs::path path = dir / "data" / "deliveries.db";
  std::optional<DeliveryJournal> journal;
};

// --- The table --------------------------------------------------------------------------------

TEST_F(JournalTest, CreatesTheDeliveriesTableInWalMode) {
  // The length and the two ends pin the text of the statement itself, so even a changed blank
  // fails here. Tests further down build journals by hand from the same constant, and an edit to
  // it would also change what those tests start from.
  EXPECT_EQ(create_table_sql.size(), 419u);
  EXPECT_EQ(create_table_sql.front(), '\n');
  EXPECT_EQ(create_table_sql.back(), '\n');

  RawDb raw(path);
  // name, declared type, NOT NULL, position in the primary key
  const std::vector<std::vector<std::string>> expected = {
      {"tenant", "TEXT", "1", "1"},         {"local_id", "TEXT", "1", "2"},
      {"state", "TEXT", "1", "0"},          {"claimed_at", "TEXT", "1", "0"},
      {"settled_at", "TEXT", "0", "0"},     {"sie_path", "TEXT", "0", "0"},
      {"pdf_path", "TEXT", "0", "0"},       {"voucher_series", "TEXT", "0", "0"},
      {"voucher_number", "INTEGER", "0", "0"}, {"financial_year", "INTEGER", "0", "0"},
      {"reason", "TEXT", "0", "0"},
  };
  EXPECT_EQ(raw.query("SELECT name, type, \"notnull\", pk FROM pragma_table_info('deliveries')"),
            expected);
  // WAL mode is recorded in the database file, so this connection reports it without having set
  // it.
  EXPECT_EQ(raw.query("PRAGMA journal_mode"), (std::vector<std::vector<std::string>>{{"wal"}}));
}

// --- Opening ----------------------------------------------------------------------------------

TEST_F(JournalTest, ReopeningKeepsTheRowsAndTheTable) {
  ASSERT_OK(journal->claim("Kafé", "Z3", "z/Z3.se"));
  ASSERT_OK(journal->confirm("Kafé", "Z3", testing::held_claim(*journal, "Kafé", "Z3"), "A", 12, 2024));
  ASSERT_OK(journal->claim("Kafé", "Z4", "z/Z4.se"));
  // Closes the first connection, so that what is read below comes from the file and not from
  // anything the earlier object held.
  journal.reset();

  ASSERT_OK_AND_ASSIGN(auto reopened, DeliveryJournal::open(path));
  EXPECT_EQ(reopened.path(), path);
  ASSERT_OK_AND_ASSIGN(const auto status, reopened.status("Kafé", "Z3"));
  EXPECT_EQ(describe(status), "Delivered(A|12|2024)");
  ASSERT_OK_AND_ASSIGN(const auto rows, reopened.all());
  EXPECT_EQ(local_ids(rows), (std::vector<std::string>{"Z3", "Z4"}));
  // The bar against sending a voucher twice has to outlive the run: a delivered row turns the
  // claim away after reopening too. The answer is a plain false, not an error.
  ASSERT_OK_AND_ASSIGN(const bool again, testing::took(reopened.claim("Kafé", "Z3", "z/Z3.se")));
  EXPECT_FALSE(again);
}

TEST(JournalOpen, CreatesMissingDirectoriesButNoneForABareFileName) {
  testing::TempDir dir;
  {
    const auto nested = dir / "a" / "b" / "c" / "deliveries.db";
    ASSERT_OK_AND_ASSIGN(auto journal, DeliveryJournal::open(nested));
    ASSERT_OK_AND_ASSIGN(const auto rows, journal.all());
    EXPECT_TRUE(rows.empty());
    EXPECT_TRUE(fs::is_regular_file(nested));
  }
  // A bare file name has no parent path, so there is no directory to create, and open must not
  // stumble over the empty parent.
  const auto bare = dir / "bare";
  fs::create_directory(bare);
  {
    // The relative name is resolved against the working directory, which changes for this block
    // only. The journal is declared later and so is closed before the old directory is restored.
    InDirectory here(bare);
    ASSERT_OK_AND_ASSIGN(auto journal, DeliveryJournal::open("deliveries.db"));
    ASSERT_OK(journal.claim("K", "Z1", "Z1.se"));
  }
  const auto names = entries(bare);
  ASSERT_FALSE(names.empty());
  // SQLite may leave side files beside the database, whose names begin with that of the database.
  // Only the start of each name is therefore fixed, which still shows any stray directory.
  for (const auto& name : names) {
    EXPECT_TRUE(name.starts_with("deliveries.db")) << name;
  }
  EXPECT_EQ(RawDb(bare / "deliveries.db").count(), 1u);
}

TEST(JournalOpen, FailuresNameTheFailingPathAndLoseNothing) {
  testing::TempDir dir;
  testing::write_file(dir / "plain", "not a directory");
  fs::create_directory(dir / "adir");
  // A file that is no SQLite database must come through untouched.
  std::string garbage;
  // The bytes are the same on each run and lie between 0 and 250. The first three are 0, 138 and
  // 25, so the file does not begin with the header text of an SQLite database.
  for (int i = 0; i < 5000; ++i) garbage += static_cast<char>((i * 7919) % 251);
  testing::write_file(dir / "garbage.db", garbage);
  testing::write_file(dir / "notes.db", "deliveries: Z1, Z2, Z3\n");
  // The length is given because a literal taken as a C string would end at the NUL: slash, a, NUL,
  // b, dot, d and b make seven characters. A function that stops at the NUL would see only the
  // name a, which is why the end of the test looks for such a file.
  const fs::path with_nul =
      files::path_from_text(as_text(dir.path()) + std::string("/a\0b.db", 7));

  struct Case {
    std::string name;
    fs::path path;
    std::string expected;
  };
  // The message names the path that failed, which is not always the journal file. When a directory
  // cannot be made it is that directory, so plain/sub/deliveries.db is reported as plain/sub; when
  // SQLite turns the file down it is the file itself.
  const Case cases[] = {
      {"parent is a regular file", dir / "plain" / "deliveries.db",
       fmt::format("{}: {}", as_text(dir / "plain"), std::strerror(EEXIST))},
      {"parent cannot be created", dir / "plain" / "sub" / "deliveries.db",
       fmt::format("{}: {}", as_text(dir / "plain" / "sub"), std::strerror(EEXIST))},
      {"path is a directory", dir / "adir",
       fmt::format("{}: unable to open database file", as_text(dir / "adir"))},
      {"binary garbage", dir / "garbage.db",
       fmt::format("{}: file is not a database", as_text(dir / "garbage.db"))},
      {"a text file", dir / "notes.db",
       fmt::format("{}: file is not a database", as_text(dir / "notes.db"))},
      // The path is shown with its control characters escaped, the NUL as \0.
      {"NUL in the path", with_nul,
       fmt::format("{}/a\\0b.db: filnamnet innehåller ett NUL-tecken och kan inte öppnas",
                   as_text(dir.path()))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = DeliveryJournal::open(c.path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.expected);
  }
  EXPECT_EQ(testing::read_file(dir / "plain"), "not a directory");
  EXPECT_EQ(testing::read_file(dir / "garbage.db"), garbage);
  EXPECT_EQ(testing::read_file(dir / "notes.db"), "deliveries: Z1, Z2, Z3\n");
  EXPECT_TRUE(fs::is_empty(dir / "adir"));
  // Nor is a file made under the name cut at its NUL.
  EXPECT_FALSE(fs::exists(dir / "a"));
}

#ifndef _WIN32
// A journal that the user may not write (run as `nobody`, since root writes anything) fails to
// open and keeps its rows.
TEST(JournalOpen, ReadOnlyJournalFailsAndKeepsItsRows) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to switch to an unprivileged user";
  }
  testing::TempDir dir;
  const auto path = dir / "deliveries.db";
  {
    // This block closes the journal before its bytes are read below. Closing the last connection
    // brings the rows from the WAL into the .db file, so a comparison of that one file covers
    // them.
    ASSERT_OK_AND_ASSIGN(auto journal, DeliveryJournal::open(path));
    ASSERT_OK(journal.claim("K", "Z1", "Z1.se"));
    ASSERT_OK(journal.confirm("K", "Z1", testing::held_claim(journal, "K", "Z1"), "A", 1, 7));
  }
  // Other users may then enter the directory and read the journal but create nothing in it.
  // Without the right to enter, the child would fail on reaching the file and not on writing it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string before = testing::read_file(path);

  // A failed expectation in the child would not reach this process, so the child sends its outcome
  // as text through the pipe and the parent does the checking.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // Once root has given up its user id the process cannot take it back, so a child does it and the
  // rest of the tests keep their rights.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    // The order is fixed: the extra groups first, then the group id, then the user id. Once the
    // user id is given up, the process is no longer allowed to change the other two.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(3);
    }
    std::string outcome;
    {
      // The inner block destroys the journal before _exit, which runs no destructors. _exit is
      // used so that the child does not also run the exit handlers and buffered output it
      // inherited from the test program.
      auto journal = DeliveryJournal::open(path);
      if (!journal) {
        outcome = "open: " + journal.error();
      } else {
        auto claimed = journal->claim("K", "Z2", "Z2.se");
        // claim answers on two levels: the outer result says whether the call worked, and the
        // inner optional holds a claim only when this call won the voucher. The text sent back
        // keeps the two apart.
        outcome = claimed ? fmt::format("claim: {}", claimed->has_value())
                          : "claim: " + claimed.error();
      }
    }
    (void)!::write(report[1], outcome.data(), outcome.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string outcome;
  char buffer[512];
  // read gives 0 only when no process has the write end open, so the parent has closed its own
  // copy before this loop. Reading ahead of waitpid also keeps a child from blocking on a full
  // pipe while the parent waits for it.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) outcome.append(buffer, n);
  ::close(report[0]);
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  ASSERT_TRUE(WIFEXITED(wait_status));
  ASSERT_EQ(WEXITSTATUS(wait_status), 0) << "could not become nobody";

  // The failure has to come from open and not from the first claim, since opening already writes.
  // A run thus learns that it cannot record anything before it has anything to record.
  EXPECT_EQ(outcome, fmt::format("open: {}: attempt to write a readonly database", as_text(path)));
  EXPECT_EQ(testing::read_file(path), before);
  ASSERT_OK_AND_ASSIGN(auto journal, DeliveryJournal::open(path));
  ASSERT_OK_AND_ASSIGN(const auto rows, journal.all());
  EXPECT_EQ(rows.size(), 1u);
  ASSERT_OK_AND_ASSIGN(const auto status, journal.status("K", "Z1"));
  EXPECT_EQ(describe(status), "Delivered(A|1|7)");
}

#endif  // !_WIN32

// A location where SQLite would keep the journal in memory or in a temporary file would forget
// every delivery when the run ends: open refuses it before touching anything.
TEST(JournalOpen, RefusesLocationsThatKeepTheJournalNowhere) {
  testing::TempDir dir;
  // Several of the locations are relative names. Anything they created would land in this
  // directory, where the check at the end would find it.
  InDirectory here(dir.path());
  // With URI names in use, SQLite decodes percent escapes, reads what follows ? as parameters and
  // drops what follows #. So file:%3Amemory%3A names :memory:, mode=%6D%65mory means mode=memory,
  // and file:#deliveries.db has an empty path. An empty name gives a temporary database, so
  // comparing the text with :memory: would catch only one of these.
  const std::string refused[] = {
      "",
      ":memory:",
      "file::memory:",
      "file::memory:?cache=shared",
      "file:%3Amemory%3A",
      "file:",
      "file:?mode=rwc",
      "file:#deliveries.db",
      "file:%00deliveries.db",
      "file://localhost",
      "file:deliveries.db?mode=memory",
      "file:data/deliveries.db?cache=shared&mode=memory",
      "file:deliveries.db?mode=%6D%65mory",
      "file:deliveries.db?vfs=memdb",
      "file:/tmp/deliveries.db?vfs=memdb",
  };
  for (const auto& location : refused) {
    SCOPED_TRACE(location);
    const auto opened = DeliveryJournal::open(location);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(),
              location + ": leveransjournalen måste ligga i en fil på disk - en journal i minnet "
                         "eller en tillfällig databas glöms när körningen slutar");
  }
  EXPECT_TRUE(fs::is_empty(dir.path())) << "a refused location left something behind";
}

TEST(JournalOpen, AcceptsLocationsThatMerelyLookLikeMemory) {
  testing::TempDir dir;
  InDirectory here(dir.path());
  struct Case {
    std::string location;
    std::string file_on_disk;
  };
  // Each of these is close to a refused one but names a real file. Only the exact text :memory: is
  // special, the scheme file: counts in lower case only, and xmode is not mode. An escaped
  // question mark belongs to the file name, so odd%3Fmode=memory.db is the file
  // odd?mode=memory.db, and parameters after # are part of the dropped fragment.
  const Case cases[] = {
      {"./:memory:", ":memory:"},
      {"FILE::memory:", "FILE::memory:"},
      {"file:uri.db", "uri.db"},
      {"file:uri-rwc.db?mode=rwc", "uri-rwc.db"},
#ifdef _WIN32
      {"file:other.db?xmode=memory&vfs=win32", "other.db"},
#else
      {"file:other.db?xmode=memory&vfs=unix", "other.db"},
#endif
      {"file:odd%3Fmode=memory.db", "odd?mode=memory.db"},
      {"file:frag.db#?mode=memory", "frag.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
#ifdef _WIN32
    if (c.file_on_disk.find_first_of(":?") != std::string::npos) {
      continue;  // no file can have such a name here
    }
#endif
    {
      ASSERT_OK_AND_ASSIGN(auto journal, DeliveryJournal::open(c.location));
      ASSERT_OK(journal.claim("K", "Z1", "Z1.se"));
    }
    ASSERT_TRUE(fs::is_regular_file(dir / c.file_on_disk));
    // Finding the claim in this very file shows that the location was resolved to the name given
    // in the case, and not merely that some file of that name was created.
    EXPECT_EQ(RawDb(dir / c.file_on_disk).count(), 1u);
  }
}

// --- Reading ----------------------------------------------------------------------------------

TEST(JournalStates, EachStateHasOneWordAndOtherWordsAreKeptAsStored) {
  struct Case {
    std::string word;
    std::optional<State> state;
  };
  // Only the exact word is a state; other case, a blank at either end or a shortened word makes it
  // unknown. The last case is given with length 8, so its NUL is part of the word and must not be
  // cut off in the comparison.
  const Case cases[] = {
      {"claimed", State::claimed},  {"delivered", State::delivered}, {"refused", State::refused},
      {"Delivered", std::nullopt},  {"delivered ", std::nullopt},    {" claimed", std::nullopt},
      {"refuse", std::nullopt},     {"", std::nullopt},              {"pausad", std::nullopt},
      {std::string("claimed\0", 8), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(state_from_word(c.word), c.state);
    // known() and word() are checked apart because a word can be unknown and still has to come
    // back exactly as stored.
    const RowState read = RowState::from_word(c.word);
    EXPECT_EQ(read.known(), c.state);
    EXPECT_EQ(read.word(), c.word);
    if (c.state) {
      EXPECT_EQ(read, *c.state);
      EXPECT_EQ(state_word(*c.state), c.word);
    }
  }
  // An unknown word equals no known state, and only the same word.
  const RowState unknown = RowState::from_word("pausad");
  for (const State state : {State::claimed, State::delivered, State::refused}) {
    EXPECT_NE(unknown, state);
  }
  EXPECT_EQ(unknown, RowState::from_word("pausad"));
  EXPECT_NE(unknown, RowState::from_word("Pausad"));
}

TEST_F(JournalTest, EveryWriteStoresTheWordOfItsStateAndReadsItBack) {
  ASSERT_OK(journal->claim("K", "Z1", "Z1.se"));
  ASSERT_OK(journal->claim("K", "Z2", "Z2.se"));
  ASSERT_OK(journal->confirm("K", "Z2", testing::held_claim(*journal, "K", "Z2"), "A", 1, 1));
  ASSERT_OK(journal->claim("K", "Z3", "Z3.se"));
  ASSERT_OK(journal->refuse("K", "Z3", testing::held_claim(*journal, "K", "Z3"), "nej"));
  // These two are settled through settle_delivered and settle_refused, which take the claim time
  // read from the entry, while confirm and refuse above take the claim itself. Both ways have to
  // store the same words.
  for (const char* local_id : {"Z4", "Z5"}) {
    ASSERT_OK(journal->claim("K", local_id, "Z.se"));
  }
  ASSERT_OK_AND_ASSIGN(const auto z4, journal->entry("K", "Z4"));
  ASSERT_OK_AND_ASSIGN(const auto z5, journal->entry("K", "Z5"));
  ASSERT_TRUE(z4 && z5);
  ASSERT_OK_AND_ASSIGN(const bool z4_settled,
                       journal->settle_delivered("K", "Z4", z4->claimed_at, "A", 2, 1));
  ASSERT_OK_AND_ASSIGN(const bool z5_settled,
                       journal->settle_refused("K", "Z5", z5->claimed_at, "finns inte"));
  EXPECT_TRUE(z4_settled);
  EXPECT_TRUE(z5_settled);

  const std::pair<std::string, std::string> expected[] = {
      {"Z1", "'claimed'"}, {"Z2", "'delivered'"}, {"Z3", "'refused'"},
      {"Z4", "'delivered'"}, {"Z5", "'refused'"},
  };
  RawDb raw(path);
  ASSERT_OK_AND_ASSIGN(const auto rows, journal->all());
  ASSERT_EQ(rows.size(), std::size(expected));
  for (const auto& [local_id, stored] : expected) {
    SCOPED_TRACE(local_id);
    EXPECT_EQ(raw.row("K", local_id)->at("state"), stored);
    // The row is looked up by its local id and not by position, since the order of all() follows
    // the claim times and is no concern of this test.
    const auto row = std::ranges::find(rows, local_id, &Delivery::local_id);
    ASSERT_NE(row, rows.end());
    ASSERT_TRUE(row->state.known().has_value());
    EXPECT_EQ(fmt::format("'{}'", state_word(*row->state.known())), stored);
    ASSERT_OK_AND_ASSIGN(const auto entry, journal->entry("K", local_id));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->state, row->state);
  }
}

TEST_F(JournalTest, AStateWordThisProgramDoesNotKnowIsKeptAndNeverSettled) {
  RawDb raw(path);
  raw.exec(
      "INSERT INTO deliveries (tenant, local_id, state, claimed_at, voucher_series, voucher_number) "
      "VALUES ('K', 'Z1', 'pausad', '2025-01-01T00:00:00+00:00', 'A', 1)");
  ASSERT_OK_AND_ASSIGN(const auto rows, journal->all());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state.known(), std::nullopt);
  EXPECT_EQ(rows[0].state.word(), "pausad");
  ASSERT_OK_AND_ASSIGN(const auto found, journal->find_by_kalvero_voucher("K", "A", 1));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->state, RowState::from_word("pausad"));
  ASSERT_OK_AND_ASSIGN(const auto entry, journal->entry("K", "Z1"));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->state.word(), "pausad");
  // An unknown word reads as Claimed, so the voucher counts as open: it is neither taken for
  // settled nor treated as one that was not sent.
  ASSERT_OK_AND_ASSIGN(const auto status, journal->status("K", "Z1"));
  EXPECT_TRUE(std::holds_alternative<status::Claimed>(status));

  // Neither a claim nor a settlement changes it.
  ASSERT_OK_AND_ASSIGN(const bool claimed, testing::took(journal->claim("K", "Z1", "Z1.se")));
  EXPECT_FALSE(claimed);
  // The claim time given is the row's own, so it is the state alone that turns these two
  // settlements away.
  ASSERT_OK_AND_ASSIGN(const bool delivered, journal->settle_delivered(
                                                 "K", "Z1", "2025-01-01T00:00:00+00:00", "B", 2, 1));
  ASSERT_OK_AND_ASSIGN(const bool refused,
                       journal->settle_refused("K", "Z1", "2025-01-01T00:00:00+00:00", "nej"));
  EXPECT_FALSE(delivered);
  EXPECT_FALSE(refused);
  EXPECT_EQ(raw.row("K", "Z1")->at("state"), "'pausad'");
}

TEST_F(JournalTest, StatusReadsEachStateAndTheNullDefaults) {
  struct Case {
    std::string values;  // after tenant and local id: state, series, number, year, reason
    std::string expected;
  };
  // NULLs in a delivered row read as an empty series and zeros, and a NULL reason as an empty
  // text. The two extreme numbers are the limits of a signed 64-bit integer and must pass through
  // unchanged. Words that only resemble a state read as Claimed, even when the row has a voucher
  // number.
  const Case cases[] = {
      {"'claimed', NULL, NULL, NULL, NULL", "Claimed"},
      {"'delivered', 'A', 17, 2024, NULL", "Delivered(A|17|2024)"},
      {"'delivered', NULL, NULL, NULL, NULL", "Delivered(|0|0)"},
      {"'delivered', 'B', -9223372036854775808, 9223372036854775807, 'x'",
       "Delivered(B|-9223372036854775808|9223372036854775807)"},
      {"'refused', NULL, NULL, NULL, 'Kontot 1930 saknas'", "Refused(Kontot 1930 saknas)"},
      {"'refused', NULL, NULL, NULL, NULL", "Refused()"},
      {"'Delivered', 'A', 1, 1, NULL", "Claimed"},
      {"'delivered ', 'A', 1, 1, NULL", "Claimed"},
      {"'refused2', NULL, NULL, NULL, 'r'", "Claimed"},
      {"'', NULL, NULL, NULL, NULL", "Claimed"},
  };
  RawDb raw(path);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    const std::string local_id = fmt::format("Z{}", ++n);
    // claimed_at stands between the state and the series, so the case text is cut at its first
    // comma. From 'refused', NULL, NULL, NULL, 'r' the first part is 'refused'; adding 2 skips the
    // comma and the blank, and the rest fills the last four columns.
    raw.exec(fmt::format(
        "INSERT INTO deliveries (tenant, local_id, state, claimed_at, voucher_series, "
        "voucher_number, financial_year, reason) VALUES ('K', '{}', {}, '2025-01-01T00:00:00+00:00', {})",
        local_id, c.values.substr(0, c.values.find(',')), c.values.substr(c.values.find(',') + 2)));
    ASSERT_OK_AND_ASSIGN(const auto status, journal->status("K", local_id));
    EXPECT_EQ(describe(status), c.expected);
  }
}

TEST_F(JournalTest, StatusMatchesTenantAndLocalIdExactly) {
  ASSERT_OK(journal->claim("Kafé AB", "Z3", "Z3.se"));
  ASSERT_OK(journal->confirm("Kafé AB", "Z3", testing::held_claim(*journal, "Kafé AB", "Z3"), "A", 5, 1));
  // The key is compared byte by byte: case, blanks at the end and different Unicode forms of the
  // same letter are not evened out. Each pair differs from the stored one in one such way, apart
  // from the last, which is empty throughout.
  const std::pair<std::string, std::string> misses[] = {
      {"Kafé AB", "z3"}, {"kafé ab", "Z3"}, {"Kafé AB ", "Z3"}, {"Kafé", "Z3"},
      {"Kafe\xCC\x81 AB", "Z3"},  // the same name with a combining accent
      {"Kafé AB", "Z3 "}, {"Kafé AB", "Z"}, {"", ""},
  };
  for (const auto& [tenant, local_id] : misses) {
    SCOPED_TRACE(tenant + "/" + local_id);
    ASSERT_OK_AND_ASSIGN(const auto status, journal->status(tenant, local_id));
    EXPECT_EQ(describe(status), "NotSent");
  }
  ASSERT_OK_AND_ASSIGN(const auto status, journal->status("Kafé AB", "Z3"));
  EXPECT_EQ(describe(status), "Delivered(A|5|1)");
}

TEST_F(JournalTest, TenantsAreEachCompanyOnceInByteOrder) {
  ASSERT_OK_AND_ASSIGN(const auto none, journal->tenants());
  EXPECT_TRUE(none.empty());
  for (const auto& [tenant, local_id] : std::vector<std::pair<std::string, std::string>>{
           {"Kafé AB", "Z1"}, {"Demo AB", "Z1"}, {"Kafé AB", "Z2"}, {"KAFÉ AB", "Z1"},
           {"Kafé AB ", "Z1"}}) {
    ASSERT_OK(journal->claim(tenant, local_id, "z.si"));
  }
  // Demo AB has only a refused row and is still listed, so a tenant counts whatever the state of
  // its vouchers.
  ASSERT_OK(journal->refuse("Demo AB", "Z1", testing::held_claim(*journal, "Demo AB", "Z1"), "avvisat"));
  {
    // A company that is not text (never written by the journal) is passed over.
    RawDb raw(path);
    // The X'...' literal is a blob, and SQLite does not convert a blob even in a column declared
    // TEXT. The value also satisfies NOT NULL, so the row can be stored.
    raw.exec(
        "INSERT INTO deliveries (tenant, local_id, state, claimed_at) "
        "VALUES (X'4B61666520414221', 'Z1', 'claimed', '2025-01-01T00:00:00+00:00')");
  }
  ASSERT_OK_AND_ASSIGN(const auto names, journal->tenants());
  // In byte order a capital A comes before a small a, so KAFÉ AB precedes Kafé AB. The name with a
  // blank at the end is the longer of two that begin alike and comes after. Kafé AB has two rows
  // and appears once.
  EXPECT_EQ(names, (std::vector<std::string>{"Demo AB", "KAFÉ AB", "Kafé AB", "Kafé AB "}));
}

TEST_F(JournalTest, AllMapsEveryColumnInClaimOrder) {
  ASSERT_OK_AND_ASSIGN(const auto empty, journal->all());
  EXPECT_TRUE(empty.empty());

  // The INSERT statements name no columns, so each gives all eleven values in the table's own
  // order, with NULL for those the row lacks.
  RawDb raw(path);
  // Inserted out of time order: the list follows claimed_at, not insertion.
  raw.exec(
      "INSERT INTO deliveries VALUES ('K', 'Z2', 'delivered', '2025-02-01T00:00:00+00:00', "
      "'2025-02-01T00:00:01+00:00', 'in/Z2.se', 'in/a.pdf\nin/b.pdf', 'A', 41, 7, NULL)");
  raw.exec(
      "INSERT INTO deliveries VALUES ('L', 'Z1', 'refused', '2025-01-01T00:00:00.5+00:00', "
      "'2025-01-02T00:00:00+00:00', 'in/Z1.se', NULL, NULL, NULL, NULL, 'nej')");
  raw.exec(
      "INSERT INTO deliveries VALUES ('K', 'Z9', 'claimed', '2025-01-15T00:00:00+00:00', "
      "NULL, NULL, NULL, NULL, NULL, NULL, NULL)");

  ASSERT_OK_AND_ASSIGN(const auto rows, journal->all());
  std::vector<std::string> described;
  for (const auto& row : rows) described.push_back(describe(row));
  // By claim time the order is 1 January, 15 January, 1 February. The newline in the stored
  // pdf_path parts two paths, which come back as a list of two.
  EXPECT_EQ(described, (std::vector<std::string>{
                           "L|Z1|refused|-|-|-|in/Z1.se|-|2025-01-02T00:00:00+00:00",
                           "K|Z9|claimed|-|-|-|-|-|-",
                           "K|Z2|delivered|A|41|7|in/Z2.se|[in/a.pdf,in/b.pdf]|2025-02-01T00:00:01+00:00",
                       }));
}

TEST_F(JournalTest, AllMovesAReclaimedVoucherToItsNewClaimTime) {
  ASSERT_OK(journal->claim("K", "Z1", "Z1.se"));
  ASSERT_OK(journal->claim("K", "Z2", "Z2.se"));
  ASSERT_OK(journal->refuse("K", "Z1", testing::held_claim(*journal, "K", "Z1"), "nej"));
  ASSERT_OK_AND_ASSIGN(const auto before, journal->all());
  EXPECT_EQ(local_ids(before), (std::vector<std::string>{"Z1", "Z2"}));

  RawDb raw(path);
  const auto z2_claimed = raw.row("K", "Z2")->at("claimed_at");
  ASSERT_OK_AND_ASSIGN(const bool claimed, testing::took(journal->claim("K", "Z1", "Z1.se")));
  ASSERT_TRUE(claimed);
  // The next check needs Z1 to be claimed strictly later than Z2. The stamps are compared as text,
  // which gives the order in time as long as both have the same form; with equal stamps the order
  // of the list would prove nothing, so the test stops here.
  ASSERT_LT(z2_claimed, raw.row("K", "Z1")->at("claimed_at")) << "the clock did not advance";
  ASSERT_OK_AND_ASSIGN(const auto after, journal->all());
  EXPECT_EQ(local_ids(after), (std::vector<std::string>{"Z2", "Z1"}));
}

TEST_F(JournalTest, FilesForGivesTheStoredPaths) {
  // A voucher without a row is an empty answer and not an error. That differs from a row with no
  // attachments recorded, which gives a value whose pdf_paths is empty.
  ASSERT_OK_AND_ASSIGN(const auto missing, journal->files_for("K", "Z1"));
  EXPECT_FALSE(missing.has_value());

  ASSERT_OK(journal->claim("K", "Z1", "in/Z1.se"));
  ASSERT_OK_AND_ASSIGN(const auto claimed, journal->files_for("K", "Z1"));
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->sie_path, "in/Z1.se");
  EXPECT_EQ(claimed->pdf_paths, std::nullopt);

  ASSERT_OK(journal->record_attachments("K", "Z1", {"in/a.pdf", "in/b.pdf"}));
  ASSERT_OK_AND_ASSIGN(const auto attached, journal->files_for("K", "Z1"));
  ASSERT_TRUE(attached.has_value());
  EXPECT_EQ(attached->sie_path, "in/Z1.se");
  EXPECT_EQ(attached->pdf_paths, (std::vector<std::string>{"in/a.pdf", "in/b.pdf"}));

  ASSERT_OK_AND_ASSIGN(const auto other_tenant, journal->files_for("L", "Z1"));
  EXPECT_FALSE(other_tenant.has_value());
}

TEST_F(JournalTest, FindByKalveroVoucherTakesTheEarliestMatchingRowOfTheTenant) {
  RawDb raw(path);
  // Series and number are passed as SQL text and go in as they are, 'A' with its own quotes or a
  // bare NULL; the other values get their quotes from the format string.
  const auto insert = [&](std::string_view tenant, std::string_view local_id,
                          std::string_view claimed_at, std::string_view series,
                          std::string_view number, std::string_view state) {
    raw.exec(fmt::format(
        "INSERT INTO deliveries (tenant, local_id, state, claimed_at, voucher_series, "
        "voucher_number, financial_year) VALUES ('{}', '{}', '{}', '{}', {}, {}, 1)",
        tenant, local_id, state, claimed_at, series, number));
  };
  insert("L", "Z0", "2024-01-01T00:00:00+00:00", "'A'", "5", "delivered");   // other tenant
  insert("K", "Z1", "2024-02-01T00:00:00+00:00", "NULL", "5", "claimed");    // no series
  insert("K", "Z2", "2024-03-01T00:00:00+00:00", "'A'", "NULL", "refused");  // no number
  insert("K", "Z3", "2024-05-01T00:00:00+00:00", "'A'", "5", "delivered");   // later year
  insert("K", "Z4", "2024-04-01T00:00:00+00:00", "'A'", "5", "claimed");     // earliest match
  insert("K", "Z5", "2024-01-15T00:00:00+00:00", "'a'", "5", "delivered");   // other case

  struct Case {
    std::string tenant;
    std::string series;
    std::int64_t number;
    std::string expected;  // local id, or "-" for no match
  };
  // For K, A and 5 both Z3 and Z4 match, and Z4 wins by its April claim time although Z3 was
  // inserted first and is the delivered one; the state plays no part. An empty series does not
  // match the NULL of Z1, nor does number 0 match the NULL of Z2.
  const Case cases[] = {
      {"K", "A", 5, "Z4"}, {"K", "a", 5, "Z5"}, {"L", "A", 5, "Z0"}, {"K", "A", 6, "-"},
      {"K", "B", 5, "-"},  {"M", "A", 5, "-"},  {"K", "", 5, "-"},   {"K", "A", 0, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}{}", c.tenant, c.series, c.number));
    ASSERT_OK_AND_ASSIGN(const auto found,
                         journal->find_by_kalvero_voucher(c.tenant, c.series, c.number));
    EXPECT_EQ(found ? found->local_id : "-", c.expected);
  }
}

TEST_F(JournalTest, ValuesOfAnUnexpectedStorageTypeAreErrors) {
  struct Case {
    std::string column;
    std::string value;
    std::string expected;
  };
  // A declared type in SQLite only suggests a conversion. The text tolv and the number 1.5 cannot
  // become whole numbers and stay text and real in an INTEGER column, and a blob stays a blob in
  // any of these columns. A read therefore has to check the type of the value and not rely on the
  // table.
  const Case cases[] = {
      {"voucher_number", "'tolv'", "kolumnen voucher_number har fel typ (väntade heltal, fann text)"},
      {"financial_year", "1.5", "kolumnen financial_year har fel typ (väntade heltal, fann flyttal)"},
      {"voucher_series", "X'00'", "kolumnen voucher_series har fel typ (väntade text, fann blob)"},
      {"state", "X'6465'", "kolumnen state har fel typ (väntade text, fann blob)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    RawDb raw(path);
    raw.exec("DELETE FROM deliveries");
    // A good row first: a bad one later in the list must still fail the whole list.
    raw.exec(
        "INSERT INTO deliveries (tenant, local_id, state, claimed_at) "
        "VALUES ('K', 'Z0', 'claimed', '2025-01-01T00:00:00+00:00')");
    // The row is inserted with good values and then one column is changed, so the same two
    // statements serve whichever column the case names, including state, which the INSERT already
    // fills.
    raw.exec(fmt::format(
        "INSERT INTO deliveries (tenant, local_id, state, claimed_at) "
        "VALUES ('K', 'Z1', 'delivered', '2025-01-02T00:00:00+00:00'); "
        "UPDATE deliveries SET {} = {} WHERE local_id = 'Z1'",
        c.column, c.value));

    const auto status = journal->status("K", "Z1");
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), located(c.expected));
    const auto rows = journal->all();
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error(), located(c.expected));
    // The bad row fails a lookup of any voucher, also one of another company.
    for (const std::string tenant : {"K", "L"}) {
      const auto found = journal->find_by_kalvero_voucher(tenant, "A", 1);
      ASSERT_FALSE(found.has_value()) << tenant;
      EXPECT_EQ(found.error(), located(c.expected)) << tenant;
    }
  }
  // Z1 still has a blob for its state from the last case, yet files_for has to complain of
  // pdf_path: the error names the column with the bad value among those this read needs.
  RawDb raw(path);
  raw.exec("UPDATE deliveries SET pdf_path = X'01' WHERE local_id = 'Z1'");
  const auto files = journal->files_for("K", "Z1");
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error(), located("kolumnen pdf_path har fel typ (väntade text, fann blob)"));
}

// --- Transitions ------------------------------------------------------------------------------

TEST_F(JournalTest, FirstClaimCreatesAnOpenClaim) {
  // The stamp must lie between two readings of the clock, one on either side of the claim. Equal
  // times are allowed, since all three can fall in the same tick.
  const auto before = timestamp::now();
  ASSERT_OK_AND_ASSIGN(const bool claimed, testing::took(journal->claim("Kafé", "Z3", "in/Z3.se")));
  const auto after = timestamp::now();
  EXPECT_TRUE(claimed);

  auto row = RawDb(path).row("Kafé", "Z3");
  ASSERT_TRUE(row.has_value());
  const std::string claimed_at = unquote(row->at("claimed_at"));
  // The claim time differs on each run. Once it has been taken out, the rest of the row can be
  // compared whole, so an unexpected value in any other column shows as well.
  row->erase("claimed_at");
  EXPECT_EQ(*row, (std::map<std::string, std::string>{
                      {"tenant", "'Kafé'"},
                      {"local_id", "'Z3'"},
                      {"state", "'claimed'"},
                      {"settled_at", "NULL"},
                      {"sie_path", "'in/Z3.se'"},
                      {"pdf_path", "NULL"},
                      {"voucher_series", "NULL"},
                      {"voucher_number", "NULL"},
                      {"financial_year", "NULL"},
                      {"reason", "NULL"},
                  }));
  EXPECT_TRUE(testing::is_utc_stamp(claimed_at)) << claimed_at;
  ASSERT_OK_AND_ASSIGN(const auto instant, timestamp::parse_rfc3339(claimed_at));
  EXPECT_LE(before, instant);
  EXPECT_LE(instant, after);
  ASSERT_OK_AND_ASSIGN(const auto status, journal->status("Kafé", "Z3"));
  EXPECT_EQ(describe(status), "Claimed");
}

// Claiming a row that already exists: only a refused one is taken again; any other state keeps
// the row exactly as it was, so an open or finished delivery is never started twice.
TEST_F(JournalTest, ClaimOfAnExistingRowDependsOnItsState) {
  struct Case {
    std::string state;
    bool expected;
  };
  // Refused with a capital letter and an unknown word both keep the row as it was: only the exact
  // word refused lets a voucher be claimed again.
  const Case cases[] = {
      {"claimed", false}, {"delivered", false}, {"refused", true}, {"Refused", false}, {"odd", false},
  };
  RawDb raw(path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    raw.exec("DELETE FROM deliveries");
    raw.exec(fmt::format(
        "INSERT INTO deliveries VALUES ('K', 'Z1', '{}', '2020-01-01T00:00:00+00:00', "
        "'2020-01-02T00:00:00+00:00', 'old/Z1.se', 'old/a.pdf', 'A', 7, 3, 'nej')",
        c.state));
    const auto old_row = raw.row("K", "Z1");

    ASSERT_OK_AND_ASSIGN(const bool claimed, testing::took(journal->claim("K", "Z1", "new/Z1.se")));
    EXPECT_EQ(claimed, c.expected);
    auto row = raw.row("K", "Z1");
    ASSERT_TRUE(row.has_value());
    if (!c.expected) {
      // The lost claim named another source file, new/Z1.se, so this comparison also shows that
      // the path of the first claim was not replaced.
      EXPECT_EQ(row, old_row);
      continue;
    }
    const std::string claimed_at = unquote(row->at("claimed_at"));
    EXPECT_TRUE(testing::is_utc_stamp(claimed_at)) << claimed_at;
    EXPECT_GT(claimed_at, "2020-01-01T00:00:00+00:00");
    row->erase("claimed_at");
    // A new claim sets the state, the claim time and the source path and clears the settling time
    // and the reason. The PDF path and the voucher's series, number and year stay from the earlier
    // round, here old/a.pdf, A, 7 and 3, so having these values does not mean that a row is
    // delivered.
    EXPECT_EQ(*row, (std::map<std::string, std::string>{
                        {"tenant", "'K'"},
                        {"local_id", "'Z1'"},
                        {"state", "'claimed'"},
                        {"settled_at", "NULL"},
                        {"sie_path", "'new/Z1.se'"},
                        {"pdf_path", "'old/a.pdf'"},
                        {"voucher_series", "'A'"},
                        {"voucher_number", "7"},
                        {"financial_year", "3"},
                        {"reason", "NULL"},
                    }));
  }
}

TEST_F(JournalTest, ClaimRefuseReclaimConfirmRoundTrip) {
  RawDb raw(path);
  ASSERT_OK_AND_ASSIGN(const bool first, testing::took(journal->claim("K", "Z3", "in/Z3.se")));
  ASSERT_TRUE(first);
  const auto first_row = raw.row("K", "Z3");
  ASSERT_OK_AND_ASSIGN(const bool second, testing::took(journal->claim("K", "Z3", "elsewhere/Z3.se")));
  EXPECT_FALSE(second);
  EXPECT_EQ(raw.row("K", "Z3"), first_row) << "a lost claim changed the row";

  ASSERT_OK(journal->record_pdf("K", "Z3", "in/Z3.pdf"));
  const auto before_refuse = timestamp::now();
  ASSERT_OK(journal->refuse("K", "Z3", testing::held_claim(*journal, "K", "Z3"), "Kontot 1930 finns inte"));
  auto refused = *raw.row("K", "Z3");
  EXPECT_EQ(refused.at("state"), "'refused'");
  EXPECT_EQ(refused.at("reason"), "'Kontot 1930 finns inte'");
  const std::string settled_at = unquote(refused.at("settled_at"));
  EXPECT_TRUE(testing::is_utc_stamp(settled_at)) << settled_at;
  ASSERT_OK_AND_ASSIGN(const auto settled, timestamp::parse_rfc3339(settled_at));
  EXPECT_LE(before_refuse, settled);
  ASSERT_OK_AND_ASSIGN(const auto refused_status, journal->status("K", "Z3"));
  EXPECT_EQ(describe(refused_status), "Refused(Kontot 1930 finns inte)");

  ASSERT_OK_AND_ASSIGN(const bool again, testing::took(journal->claim("K", "Z3", "fixed/Z3.se")));
  EXPECT_TRUE(again);
  const auto reclaimed = *raw.row("K", "Z3");
  EXPECT_EQ(reclaimed.at("state"), "'claimed'");
  EXPECT_EQ(reclaimed.at("settled_at"), "NULL");
  EXPECT_EQ(reclaimed.at("reason"), "NULL");
  EXPECT_EQ(reclaimed.at("sie_path"), "'fixed/Z3.se'");
  // The PDF was recorded under the first claim and has to survive both the refusal and the new
  // claim, which replaces only the path of the source file.
  EXPECT_EQ(reclaimed.at("pdf_path"), "'in/Z3.pdf'");

  ASSERT_OK(journal->confirm("K", "Z3", testing::held_claim(*journal, "K", "Z3"), "B", 42, 2025));
  const auto delivered = *raw.row("K", "Z3");
  EXPECT_EQ(delivered.at("state"), "'delivered'");
  EXPECT_EQ(delivered.at("voucher_series"), "'B'");
  EXPECT_EQ(delivered.at("voucher_number"), "42");
  EXPECT_EQ(delivered.at("financial_year"), "2025");
  EXPECT_TRUE(testing::is_utc_stamp(unquote(delivered.at("settled_at"))));
  // Confirming sets the settling time but leaves the claim time alone, so the row keeps its place
  // in a list ordered by claim time.
  EXPECT_EQ(delivered.at("claimed_at"), reclaimed.at("claimed_at"));

  ASSERT_OK_AND_ASSIGN(const bool after_delivery, testing::took(journal->claim("K", "Z3", "fixed/Z3.se")));
  EXPECT_FALSE(after_delivery);
  EXPECT_EQ(raw.row("K", "Z3"), delivered);
  ASSERT_OK_AND_ASSIGN(const auto status, journal->status("K", "Z3"));
  EXPECT_EQ(describe(status), "Delivered(B|42|2025)");
}

// A run settles only its own claim, and only while nothing else settled or took the row since:
// the operator's word and a later run's claim both make the earlier claim stale.
TEST_F(JournalTest, OnlyTheRunsOwnOpenClaimIsSettled) {
  RawDb raw(path);
  struct Case {
    std::string name;
    // What happens to the row after `mine` was claimed.
    std::function<void(const delivery_journal::Claim& mine)> meanwhile;
  };
  const Case cases[] = {
      {"nothing", [](const delivery_journal::Claim&) {}},
      {"the operator found it",
       [&](const delivery_journal::Claim& mine) {
         ASSERT_OK_AND_ASSIGN(const bool settled,
                              journal->settle_delivered("K", "Z3", mine.claimed_at, "A", 1, 1));
         ASSERT_TRUE(settled);
       }},
      {"the operator did not find it",
       [&](const delivery_journal::Claim& mine) {
         ASSERT_OK_AND_ASSIGN(const bool settled,
                              journal->settle_refused("K", "Z3", mine.claimed_at, "finns inte"));
         ASSERT_TRUE(settled);
       }},
      {"not found, then claimed by another run",
       [&](const delivery_journal::Claim& mine) {
         ASSERT_OK(journal->settle_refused("K", "Z3", mine.claimed_at, "finns inte"));
         ASSERT_OK_AND_ASSIGN(const auto other, journal->claim("K", "Z3", "other/Z3.si"));
         ASSERT_TRUE(other.has_value());
         // Both claims are for the same tenant and local id, so only the id can tell the run that
         // holds the voucher now from the run that held it before.
         EXPECT_NE(other->id, mine.id);
       }},
      {"the run's own claim refused, then claimed by another run",
       [&](const delivery_journal::Claim& mine) {
         ASSERT_OK_AND_ASSIGN(const bool refused, journal->refuse("K", "Z3", mine, "nej"));
         ASSERT_TRUE(refused);
         ASSERT_OK(journal->claim("K", "Z3", "other/Z3.si"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are emptied, so that no case starts with a delivery or an owner left by the case
    // before.
    raw.exec("DELETE FROM deliveries; DELETE FROM claim_owners;");
    ASSERT_OK_AND_ASSIGN(const auto mine, journal->claim("K", "Z3", "in/Z3.si"));
    ASSERT_TRUE(mine.has_value());
    EXPECT_EQ(mine->id.size(), 32u);
    EXPECT_EQ(unquote(raw.row("K", "Z3")->at("claimed_at")), mine->claimed_at);
    c.meanwhile(*mine);
    const bool untouched = c.name == "nothing";
    // The row is read after the event, so for a stale claim it already holds what the operator or
    // the other run wrote. It is this later state that the attempts below must leave alone.
    const auto before = raw.row("K", "Z3");

    // A stale claim is answered with false and not with an error: the call worked, it only found
    // that the voucher was no longer this run's to settle.
    ASSERT_OK_AND_ASSIGN(const bool confirmed, journal->confirm("K", "Z3", *mine, "B", 9, 2025));
    EXPECT_EQ(confirmed, untouched);
    if (untouched) {
      EXPECT_EQ(raw.row("K", "Z3")->at("state"), "'delivered'");
      EXPECT_EQ(raw.row("K", "Z3")->at("voucher_number"), "9");
      continue;
    }
    EXPECT_EQ(raw.row("K", "Z3"), before) << "a stale claim changed the row";
    ASSERT_OK_AND_ASSIGN(const bool refused, journal->refuse("K", "Z3", *mine, "nej"));
    EXPECT_FALSE(refused);
    EXPECT_EQ(raw.row("K", "Z3"), before) << "a stale claim changed the row";
  }
}

// --- What was claimed ---------------------------------------------------------------------------

TEST_F(JournalTest, TheFingerprintIsWrittenWithTheClaimAndReplacedOnlyByANewClaim) {
  RawDb raw(path);
  // Reads the fingerprint straight from its own table, where it lies under the same tenant and
  // local id as the delivery. No row gives (none), which keeps a missing fingerprint apart from an
  // empty one.
  const auto fingerprint = [&] {
    const auto rows =
        raw.query("SELECT sha256 FROM voucher_fingerprints WHERE tenant = 'K' AND local_id = 'Z3'");
    return rows.empty() ? std::string("(none)") : rows[0][0];
  };
  ASSERT_OK_AND_ASSIGN(const bool first, testing::took(journal->claim("K", "Z3", "a/Z3.si", "aaaa")));
  ASSERT_TRUE(first);
  EXPECT_EQ(fingerprint(), "aaaa");
  // A lost claim changes nothing, the fingerprint included.
  ASSERT_OK_AND_ASSIGN(const bool lost, testing::took(journal->claim("K", "Z3", "b/Z3.si", "bbbb")));
  EXPECT_FALSE(lost);
  EXPECT_EQ(fingerprint(), "aaaa");
  ASSERT_OK_AND_ASSIGN(auto entry, journal->entry("K", "Z3"));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->state, State::claimed);
  EXPECT_EQ(entry->fingerprint, "aaaa");
  EXPECT_EQ(entry->sie_path, "a/Z3.si");
  EXPECT_EQ(entry->claimed_at, unquote(raw.row("K", "Z3")->at("claimed_at")));

  // A refused voucher is sent again with mended content: the new claim brings its fingerprint.
  ASSERT_OK(journal->refuse("K", "Z3", testing::held_claim(*journal, "K", "Z3"), "Kontot finns inte"));
  ASSERT_OK_AND_ASSIGN(const bool again, testing::took(journal->claim("K", "Z3", "a/Z3.si", "cccc")));
  EXPECT_TRUE(again);
  EXPECT_EQ(fingerprint(), "cccc");
  // A claim without one (an import) leaves no fingerprint of an earlier content behind.
  ASSERT_OK(journal->refuse("K", "Z3", testing::held_claim(*journal, "K", "Z3"), "nej"));
  ASSERT_OK_AND_ASSIGN(const bool imported, testing::took(journal->claim("K", "Z3", "")));
  EXPECT_TRUE(imported);
  EXPECT_EQ(fingerprint(), "(none)");
  ASSERT_OK_AND_ASSIGN(entry, journal->entry("K", "Z3"));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->fingerprint, std::nullopt);
  ASSERT_OK_AND_ASSIGN(const auto missing, journal->entry("K", "Z9"));
  EXPECT_FALSE(missing.has_value());
}

// A journal of an older version has no fingerprint table: opening adds it and keeps every row.
TEST(JournalOpen, AnOlderJournalGetsTheFingerprintTableAndKeepsItsRows) {
  testing::TempDir dir;
  const auto path = dir / "deliveries.db";
  {
    // create_table_sql makes only the deliveries table, so this file holds none of the tables that
    // came later. The claim time t is no date, and the row has to be readable all the same.
    RawDb raw(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    raw.exec(std::string(create_table_sql));
    raw.exec("INSERT INTO deliveries (tenant, local_id, state, claimed_at, voucher_series, "
             "voucher_number, financial_year) VALUES ('K', 'Z1', 'delivered', 't', 'A', 1, 2)");
  }
  ASSERT_OK_AND_ASSIGN(auto journal, DeliveryJournal::open(path));
  ASSERT_OK_AND_ASSIGN(const auto status, journal.status("K", "Z1"));
  EXPECT_EQ(describe(status), "Delivered(A|1|2)");
  ASSERT_OK_AND_ASSIGN(const auto entry, journal.entry("K", "Z1"));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->fingerprint, std::nullopt);
  RawDb raw(path);
  EXPECT_EQ(raw.query("SELECT count(*) FROM voucher_fingerprints"),
            (std::vector<std::vector<std::string>>{{"0"}}));
}

// The operator settles the claim that was shown: a claim that was settled or taken anew in
// between is left as it is.
TEST_F(JournalTest, SettlingAClaimChangesOnlyThatVeryClaim) {
  RawDb raw(path);
  ASSERT_OK(journal->claim("K", "Z3", "Z3.si", "ffff"));
  ASSERT_OK_AND_ASSIGN(const auto shown, journal->entry("K", "Z3"));
  ASSERT_TRUE(shown.has_value());
  const auto before = raw.row("K", "Z3");

  // These methods know a claim by its claim time. A time that is not the row's own means that
  // another claim was shown, so the call answers false and the row stays.
  ASSERT_OK_AND_ASSIGN(const bool stale,
                       journal->settle_delivered("K", "Z3", "2000-01-01T00:00:00+00:00", "A", 7, 3));
  EXPECT_FALSE(stale);
  EXPECT_EQ(raw.row("K", "Z3"), before);
  ASSERT_OK_AND_ASSIGN(const bool other_tenant,
                       journal->settle_refused("L", "Z3", shown->claimed_at, "nej"));
  EXPECT_FALSE(other_tenant);

  // Apart from the claim time, this call has the same arguments as the one turned away above, so
  // the time alone decides.
  ASSERT_OK_AND_ASSIGN(const bool found,
                       journal->settle_delivered("K", "Z3", shown->claimed_at, "A", 7, 3));
  EXPECT_TRUE(found);
  ASSERT_OK_AND_ASSIGN(const auto status, journal->status("K", "Z3"));
  EXPECT_EQ(describe(status), "Delivered(A|7|3)");
  EXPECT_TRUE(testing::is_utc_stamp(unquote(raw.row("K", "Z3")->at("settled_at"))));
  // Delivered is final: neither settlement moves it.
  ASSERT_OK_AND_ASSIGN(const bool twice,
                       journal->settle_refused("K", "Z3", shown->claimed_at, "nej"));
  EXPECT_FALSE(twice);
  ASSERT_OK_AND_ASSIGN(const auto still, journal->status("K", "Z3"));
  EXPECT_EQ(describe(still), "Delivered(A|7|3)");

  // A second voucher is needed for the successful refusal, since Z3 is delivered by now and can no
  // longer be moved.
  ASSERT_OK(journal->claim("K", "Z4", "Z4.si"));
  ASSERT_OK_AND_ASSIGN(const auto z4, journal->entry("K", "Z4"));
  ASSERT_TRUE(z4.has_value());
  ASSERT_OK_AND_ASSIGN(const bool not_found,
                       journal->settle_refused("K", "Z4", z4->claimed_at, "finns inte"));
  EXPECT_TRUE(not_found);
  ASSERT_OK_AND_ASSIGN(const auto refused, journal->status("K", "Z4"));
  EXPECT_EQ(describe(refused), "Refused(finns inte)");
}

// --- Backup ------------------------------------------------------------------------------------

// Rows committed by a run that is still open live only in the -wal file: a copy of the .db file
// alone misses them, the backup has them all.
TEST_F(JournalTest, BackupCopiesWhatIsCommittedIncludingTheWal) {
  ASSERT_OK(journal->claim("K", "Z1", "Z1.si", "f1"));
  ASSERT_OK(journal->confirm("K", "Z1", testing::held_claim(*journal, "K", "Z1"), "A", 1, 2));
  ASSERT_OK(journal->claim("K", "Z2", "Z2.si"));
  // The journal from the fixture is still open, so SQLite has not yet folded the WAL into the
  // database file. If this check failed, the plain copy below could be complete and would show
  // nothing.
  ASSERT_TRUE(fs::exists(files::with_suffix(path, "-wal")));

  fs::copy_file(path, dir / "plain-copy.db");
  {
    RawDb plain(dir / "plain-copy.db");
    // In the plain copy even the table is missing, because its creation lies in the WAL as well.
    // The query therefore asks sqlite_master, which can be read in any database, and not the
    // deliveries table, where it would fail.
    const auto tables = plain.query("SELECT count(*) FROM sqlite_master WHERE name = 'deliveries'");
    EXPECT_EQ(tables, (std::vector<std::vector<std::string>>{{"0"}}))
        << "the plain copy should lack what sits in the WAL";
  }

  // The folder kopior has not been made by the test, so the backup must create it. The answer is
  // the number of deliveries in the copy, here 2.
  const auto target = dir / "kopior" / "deliveries-kopia.db";
  ASSERT_OK_AND_ASSIGN(const std::int64_t rows, journal->backup(target));
  EXPECT_EQ(rows, 2);
  ASSERT_OK_AND_ASSIGN(auto copy, DeliveryJournal::open(target));
  ASSERT_OK_AND_ASSIGN(const auto z1, copy.status("K", "Z1"));
  EXPECT_EQ(describe(z1), "Delivered(A|1|2)");
  ASSERT_OK_AND_ASSIGN(const auto z1_entry, copy.entry("K", "Z1"));
  ASSERT_TRUE(z1_entry.has_value());
  EXPECT_EQ(z1_entry->fingerprint, "f1");
  ASSERT_OK_AND_ASSIGN(const auto z2, copy.status("K", "Z2"));
  EXPECT_EQ(describe(z2), "Claimed");
  // Nothing but the copy is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(target.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  // The copy was opened above and is still open, so SQLite may have put its own side files next to
  // it. They say nothing about what the backup left and are taken out of the list.
  std::erase_if(names, [](const std::string& n) { return n.ends_with("-wal") || n.ends_with("-shm"); });
  EXPECT_EQ(names, std::vector<std::string>{"deliveries-kopia.db"});
}

TEST_F(JournalTest, BackupNeverWritesOverAnExistingFile) {
  ASSERT_OK(journal->claim("K", "Z1", "Z1.si"));
  const auto target = dir / "finns.db";
  for (const bool dangling_link : {false, true}) {
    SCOPED_TRACE(dangling_link ? "a dangling link" : "a file");
    // Clears the target of the round before, since a link cannot be made where a file already
    // lies. A missing target is no error for fs::remove, so the first round passes too. The link
    // itself is removed, not what it points to.
    fs::remove(target);
    if (dangling_link) {
      std::error_code ec;
      // fs::exists follows links and says no for one whose target is missing. A check by that
      // alone would take the name for free, and the copy would be written through the link to
      // saknas.db.
      fs::create_symlink(dir / "saknas.db", target, ec);
      if (ec) {
        continue;  // no symbolic links on this system for this user
      }
    } else {
      testing::write_file(target, "gammal kopia");
    }
    auto result = journal->backup(target);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), as_text(target) +
                                  ": finns redan - en säkerhetskopia skriver aldrig över en fil, "
                                  "välj ett nytt namn");
    if (dangling_link) {
      EXPECT_FALSE(fs::exists(dir / "saknas.db")) << "the link's target was written";
    } else {
      EXPECT_EQ(testing::read_file(target), "gammal kopia");
    }
  }
}

// A name beside the target that anyone could guess ("{target}.tmp{pid}", with this process's
// id) may hold a link to another database, planted before the backup: the copy is made in a
// folder of its own and nothing is written through the link.
TEST_F(JournalTest, BackupWritesNothingThroughALinkPlantedBesideTheTarget) {
  ASSERT_OK(journal->claim("K", "Z1", "Z1.si"));
  const auto victim = dir / "annan.db";
  {
    RawDb other(victim, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    other.exec("CREATE TABLE t (x); INSERT INTO t VALUES ('orörd')");
  }
  const std::string victim_bytes = testing::read_file(victim);
  const auto target = dir / "kopior" / "kopia.db";
  fs::create_directories(target.parent_path());
  std::vector<std::string> planted;
  // SQLite writes its -journal and -wal files beside the database it works on. Links under those
  // names would lead to the victim's own side files, so they are planted along with the main name.
  for (const char* suffix : {"", "-journal", "-wal"}) {
    const auto name = files::with_suffix(files::temporary_name(target), suffix);
    std::error_code ec;
    fs::create_symlink(files::with_suffix(victim, suffix), name, ec);
    if (ec) {
      GTEST_SKIP() << "no symbolic links on this system for this user";
    }
    planted.push_back(as_text(name.filename()));
  }

  ASSERT_OK_AND_ASSIGN(const std::int64_t rows, journal->backup(target));
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(testing::read_file(victim), victim_bytes);
  // The link pointed to a file that does not exist, so writing through it would have created that
  // file. The unchanged bytes of the victim alone would not show this.
  EXPECT_FALSE(fs::exists(files::with_suffix(victim, "-journal")));
  ASSERT_OK_AND_ASSIGN(auto copy, DeliveryJournal::open(target));
  ASSERT_OK_AND_ASSIGN(const auto z1, copy.status("K", "Z1"));
  EXPECT_EQ(describe(z1), "Claimed");
  // The private folder is gone again; the links are left as they were.
  std::vector<std::string> expected = planted;
  expected.push_back("kopia.db");
  std::sort(expected.begin(), expected.end());
  auto names = entries(target.parent_path());
  // The copy is still open from the check above, and its side files are SQLite's. What remains
  // must be the copy and the planted links, which also shows that no working folder was left
  // behind.
  std::erase_if(names, [](const std::string& n) {
    return n == "kopia.db-wal" || n == "kopia.db-shm";
  });
  EXPECT_EQ(names, expected);
}

// SQLite takes a file named after one of the journal's own files for part of the journal (a
// "-journal" copy is deleted by the next run as a leftover), and a target's own such files for
// part of the copy.
TEST_F(JournalTest, BackupRefusesTheJournalsOwnNamesAndATargetWithSideFiles) {
  ASSERT_OK(journal->claim("K", "Z1", "Z1.si"));
  const std::string own_file =
      " - SQLite skulle ta kopian för en del av journalen och radera den; välj ett annat namn";
  struct Case {
    fs::path target;
    std::string error;
  };
  // Some targets spell the journal's path in another way: data/../data/deliveries.db is the same
  // file, and data/./deliveries.db-journal the same side name. Comparing the paths as text would
  // let them through.
  const Case cases[] = {
      {path, "är leveransjournalen själv - välj ett annat namn för säkerhetskopian"},
      {dir / "data" / ".." / "data" / "deliveries.db",
       "är leveransjournalen själv - välj ett annat namn för säkerhetskopian"},
      {files::with_suffix(path, "-journal"),
       "är namnet på leveransjournalens egen -journal-fil" + own_file},
      {files::with_suffix(path, "-wal"), "är namnet på leveransjournalens egen -wal-fil" + own_file},
      {files::with_suffix(path, "-shm"), "är namnet på leveransjournalens egen -shm-fil" + own_file},
      {dir / "data" / "." / "deliveries.db-journal",
       "är namnet på leveransjournalens egen -journal-fil" + own_file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(as_text(c.target));
    // The journal is open, so its own file and its WAL exist already while a -journal file does
    // not. What is asked is therefore that nothing appeared or vanished, not that the target is
    // missing.
    const bool existed = fs::exists(c.target);
    auto result = journal->backup(c.target);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), as_text(c.target) + ": " + c.error);
    EXPECT_EQ(fs::exists(c.target), existed);
  }

  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    const auto target = dir / "kopior" / "kopia.db";
    const auto side = files::with_suffix(target, suffix);
    testing::write_file(side, "kvar");
    auto result = journal->backup(target);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), as_text(target) + ": " + as_text(side) +
                                  " finns redan - SQLite skulle ta den för en del av kopian; "
                                  "flytta bort den eller välj ett annat namn");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(testing::read_file(side), "kvar");
    // Each round must meet only its own side file. The last removal also frees the name kopia.db
    // for the backup at the end, which then has to succeed.
    fs::remove(side);
  }
  // The journal is whole after all that.
  ASSERT_OK_AND_ASSIGN(const auto z1, journal->status("K", "Z1"));
  EXPECT_EQ(describe(z1), "Claimed");
  ASSERT_OK(journal->backup(dir / "kopior" / "kopia.db"));
}

TEST_F(JournalTest, SettlingAMissingRowCreatesNothing) {
  ASSERT_OK(journal->claim("K", "Z1", "Z1.se"));
  RawDb raw(path);
  const auto untouched = raw.row("K", "Z1");
  // ASSERT_OK asks only whether a call failed; its answer, whether anything was settled, is not
  // looked at here. What matters is the table afterwards: still one row, and that row unchanged.
  ASSERT_OK(journal->confirm("K", "Z2", testing::held_claim(*journal, "K", "Z2"), "A", 1, 1));
  ASSERT_OK(journal->refuse("K", "Z3", testing::held_claim(*journal, "K", "Z3"), "nej"));
  ASSERT_OK(journal->record_attachments("K", "Z4", {"a.pdf"}));
  ASSERT_OK(journal->record_pdf("K", "Z5", "b.pdf"));
  ASSERT_OK(journal->confirm("L", "Z1", testing::held_claim(*journal, "L", "Z1"), "A", 1, 1));  // same local id, other tenant
  EXPECT_EQ(raw.count(), 1u);
  EXPECT_EQ(raw.row("K", "Z1"), untouched);
}

TEST_F(JournalTest, TheSameLocalIdUnderTwoTenantsIsTwoRows) {
  ASSERT_OK_AND_ASSIGN(const bool k, testing::took(journal->claim("K", "Z1", "k/Z1.se")));
  ASSERT_OK_AND_ASSIGN(const bool l, testing::took(journal->claim("L", "Z1", "l/Z1.se")));
  EXPECT_TRUE(k);
  EXPECT_TRUE(l);
  ASSERT_OK(journal->confirm("K", "Z1", testing::held_claim(*journal, "K", "Z1"), "A", 1, 2024));
  ASSERT_OK(journal->refuse("L", "Z1", testing::held_claim(*journal, "L", "Z1"), "nej"));
  ASSERT_OK(journal->record_attachments("L", "Z1", {"l/Z1.pdf"}));
  ASSERT_OK_AND_ASSIGN(const auto k_status, journal->status("K", "Z1"));
  ASSERT_OK_AND_ASSIGN(const auto l_status, journal->status("L", "Z1"));
  EXPECT_EQ(describe(k_status), "Delivered(A|1|2024)");
  EXPECT_EQ(describe(l_status), "Refused(nej)");
  ASSERT_OK_AND_ASSIGN(const auto k_files, journal->files_for("K", "Z1"));
  ASSERT_TRUE(k_files.has_value());
  // Attachments were recorded for L only. K has the same local id and still has no list, so the
  // write matched both parts of the key.
  EXPECT_EQ(k_files->pdf_paths, std::nullopt);
}

TEST_F(JournalTest, RecordAttachmentsReplacesTheJoinedList) {
  ASSERT_OK(journal->claim("K", "Z1", "Z1.se"));
  // The voucher is delivered first because the list of attachments may be recorded after delivery.
  // Each step below then checks that the state stays delivered while the list changes.
  ASSERT_OK(journal->confirm("K", "Z1", testing::held_claim(*journal, "K", "Z1"), "A", 1, 1));
  RawDb raw(path);
  struct Step {
    std::vector<std::string> paths;
    std::string stored;
  };
  // Each call replaces the whole list, joined with newlines. An empty path in the middle leaves
  // two newlines in a row, and an empty list is stored as an empty text and not as NULL, which
  // keeps it apart from a voucher for which none was ever recorded.
  const Step steps[] = {
      {{"in/a.pdf", "in/b.pdf"}, "'in/a.pdf\nin/b.pdf'"},
      {{"in/c.pdf"}, "'in/c.pdf'"},
      {{"x y.pdf", "", "z.pdf"}, "'x y.pdf\n\nz.pdf'"},
      {{}, "''"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.stored);
    ASSERT_OK(journal->record_attachments("K", "Z1", step.paths));
    const auto row = *raw.row("K", "Z1");
    EXPECT_EQ(row.at("pdf_path"), step.stored);
    EXPECT_EQ(row.at("state"), "'delivered'");
  }
}

TEST_F(JournalTest, AttachedPathsAreReadBackAsTheListThatWasJoined) {
  // Stored column text (as journals hold it) against the list that every read gives.
  struct Case {
    std::string stored;  // SQL literal
    std::string listed;
  };
  // Each newline parts two paths, so one newline gives two paths even when both are empty, and a
  // newline at the end adds an empty last path. The empty text is the exception and means no
  // paths, not one empty path. A carriage return has no special meaning and stays part of the
  // path.
  const Case cases[] = {
      {"NULL", "-"},
      {"''", "[]"},
      {"'in/a.pdf'", "[in/a.pdf]"},
      {"'in/a.pdf' || char(10) || 'in/b.pdf'", "[in/a.pdf,in/b.pdf]"},
      {"'in/a.pdf' || char(10)", "[in/a.pdf,]"},
      {"char(10)", "[,]"},
      {"'a' || char(10, 10) || 'b'", "[a,,b]"},
      {"'a' || char(13, 10) || 'b c'", "[a\r,b c]"},
  };
  RawDb raw(path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    raw.exec("DELETE FROM deliveries");
    // The series and the number are filled in so that find_by_kalvero_voucher finds the row as
    // well. Three methods read this column, and all of them have to split it alike.
    raw.exec(fmt::format(
        "INSERT INTO deliveries (tenant, local_id, state, claimed_at, voucher_series, "
        "voucher_number, pdf_path) VALUES ('K', 'Z1', 'delivered', '2025-01-01T00:00:00+00:00', "
        "'A', 1, {})",
        c.stored));
    ASSERT_OK_AND_ASSIGN(const auto files, journal->files_for("K", "Z1"));
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(listed(files->pdf_paths), c.listed);
    ASSERT_OK_AND_ASSIGN(const auto rows, journal->all());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(listed(rows[0].pdf_paths), c.listed);
    ASSERT_OK_AND_ASSIGN(const auto found, journal->find_by_kalvero_voucher("K", "A", 1));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(listed(found->pdf_paths), c.listed);
  }
  // A list written is read back unchanged.
  const std::vector<std::string> written[] = {{"in/a.pdf", "in/b.pdf"}, {"x y.pdf", "", "z.pdf"}, {"c.pdf"}};
  for (const auto& paths : written) {
    ASSERT_OK(journal->record_attachments("K", "Z1", paths));
    ASSERT_OK_AND_ASSIGN(const auto files, journal->files_for("K", "Z1"));
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(files->pdf_paths, paths);
  }
}

// Rows of one read are handed over one after the other: nothing of a row stays in the next,
// whatever it had that the next one lacks (longer text, more paths, a value where the next has
// NULL).
TEST_F(JournalTest, EachRowIsReadWholeWhateverTheRowBeforeHeld) {
  RawDb raw(path);
  // The first row has the longest texts, three paths and a value in each field that is compared.
  // If a later row took over anything from it, the value would show where a dash or a shorter text
  // is expected. The last row has paths again after two rows without any.
  raw.exec(
      "INSERT INTO deliveries (tenant, local_id, state, claimed_at, settled_at, sie_path, "
      "pdf_path, voucher_series, voucher_number, financial_year) VALUES "
      "('Ett mycket långt företagsnamn AB', 'Z100000', 'delivered', 't1', 's1', 'in/long/z.si', "
      "'in/a.pdf' || char(10) || 'in/b.pdf' || char(10) || 'in/c.pdf', 'SERIE', 10, 2024), "
      "('K', 'Z2', 'claimed', 't2', NULL, NULL, 'd.pdf', NULL, NULL, NULL), "
      "('K', 'Z3', 'pausad', 't3', NULL, 'z3.si', NULL, NULL, NULL, NULL), "
      "('Kafé', 'Z4', 'refused', 't4', 's4', '', '', 'A', 4, 1), "
      "('K', 'Z5', 'delivered', 't5', NULL, NULL, 'e.pdf' || char(10), NULL, NULL, NULL)");
  const std::vector<std::string> expected = {
      "Ett mycket långt företagsnamn AB|Z100000|delivered|SERIE|10|2024|in/long/z.si|"
      "[in/a.pdf,in/b.pdf,in/c.pdf]|s1",
      "K|Z2|claimed|-|-|-|-|[d.pdf]|-",
      "K|Z3|pausad|-|-|-|z3.si|-|-",
      "Kafé|Z4|refused|A|4|1||[]|s4",
      "K|Z5|delivered|-|-|-|-|[e.pdf,]|-",
  };
  std::vector<std::string> visited;
  // Each row is turned into text inside the callback, so the list holds what was there at that
  // moment. The callback returns true throughout and has to be given all five rows, in the same
  // order as all() returns them.
  ASSERT_OK(journal->each([&](const Delivery& row) {
    visited.push_back(describe(row));
    return true;
  }));
  EXPECT_EQ(visited, expected);
  ASSERT_OK_AND_ASSIGN(const auto rows, journal->all());
  std::vector<std::string> all;
  for (const auto& row : rows) all.push_back(describe(row));
  EXPECT_EQ(all, expected);
}

TEST_F(JournalTest, PathsAreStoredAsDisplayedText) {
#ifdef _WIN32
  // Names are UTF-16 here: what cannot be text is an unpaired surrogate.
  const fs::path sie = fs::path(L"in") / L"Z\xD800" L"1.se";
  const fs::path pdf = fs::path(L"in") / L"kvitto\xDC00" L".pdf";
  const std::string separator = "\\";
#else
  // The literal is split after \xff because a hex escape takes in all hex digits that follow it:
  // written as one, the 1 of the file name would become part of the escape.
  const fs::path sie = fs::path("in") / "Z\xff" "1.se";       // not valid UTF-8
  const fs::path pdf = fs::path("in") / "kvitto\xc3" ".pdf";  // cut-off sequence
  const std::string separator = "/";
#endif
  ASSERT_OK(journal->claim("K", "Z1", sie));
  ASSERT_OK(journal->record_pdf("K", "Z1", pdf));
  ASSERT_OK_AND_ASSIGN(const auto files, journal->files_for("K", "Z1"));
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->sie_path, files::display(sie));
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character, which stands where the name
  // could not be read as text. The stored path is thus for showing and does not lead back to the
  // file in such a case.
  EXPECT_EQ(files->sie_path, "in" + separator + "Z\xEF\xBF\xBD" "1.se");
  EXPECT_EQ(files->pdf_paths, (std::vector<std::string>{files::display(pdf)}));
  EXPECT_EQ(files->pdf_paths,
            (std::vector<std::string>{"in" + separator + "kvitto\xEF\xBF\xBD.pdf"}));
}

// --- The attachment step ----------------------------------------------------------------------

class AttachmentTest : public JournalTest {
 protected:
  // A delivered voucher whose files a test works on.
  void deliver(std::string_view local_id) {
    // Always names the same source file and voucher, since the tests that use this helper look
    // only at the attachments. A fatal assertion in here ends the helper and not the test that
    // called it.
    ASSERT_OK_AND_ASSIGN(const auto claim, journal->claim("K", local_id, "kassa/z.si"));
    ASSERT_TRUE(claim.has_value());
    ASSERT_OK(journal->confirm("K", local_id, *claim, "A", 1, 1));
  }

  // The voucher's files for this run; fails the test when another run holds them.
  AttachmentClaim hold(DeliveryJournal& by, std::string_view tenant, std::string_view local_id) {
    auto attempt = by.claim_attachments(tenant, local_id);
    // An ASSERT macro needs a function that returns nothing, and this one returns a claim.
    // GoogleTest catches the exception and counts it as a failure of the test.
    if (!attempt) throw std::runtime_error(attempt.error());
    auto* claim = std::get_if<AttachmentClaim>(&*attempt);
    if (claim == nullptr) throw std::runtime_error("the files are held by another run");
    // The claim is moved out because it carries the lock on the lock file. Whoever has it holds
    // the files, and giving up its lock makes the run look gone to others.
    return std::move(*claim);
  }

  // The run holding the voucher's files as another run sees it; nothing when it could take them
  // itself (and then it releases them again).
  std::optional<AttachmentHolder> holder(std::string_view tenant, std::string_view local_id) {
    // A second journal on the same file plays the other run. It is closed again when the function
    // returns, so a look at the holder leaves no connection behind.
    auto other = DeliveryJournal::open(path);
    if (!other) throw std::runtime_error(other.error());
    auto attempt = other->claim_attachments(tenant, local_id);
    if (!attempt) throw std::runtime_error(attempt.error());
    if (auto* claim = std::get_if<AttachmentClaim>(&*attempt)) {
      // A look that wins has taken the files for itself. If it did not give them back, the next
      // call of hold in the test would meet this claim.
      if (auto released = other->release_attachments(std::move(*claim)); !released) {
        ADD_FAILURE() << released.error();
      }
      return std::nullopt;
    }
    return std::get<AttachmentHolder>(*attempt);
  }

  std::vector<std::string> unclear_paths(std::string_view local_id) {
    auto unclear = journal->unclear_connections("K", local_id);
    if (!unclear) throw std::runtime_error(unclear.error());
    std::vector<std::string> paths;
    for (const auto& connection : *unclear) paths.push_back(connection.pdf_path);
    return paths;
  }

  delivery_journal::AttachedPaths attached(std::string_view local_id) {
    auto files = journal->files_for("K", local_id);
    // There are two ways to have no files: the call failed, or it worked and found no row. Both
    // end the test here, so an empty result means only that no list was recorded.
    if (!files || !*files) throw std::runtime_error("no row");
    return (*files)->pdf_paths;
  }

  // The lock files of attachment claims beside the journal.
  std::vector<std::string> lock_files() {
    std::vector<std::string> names;
    for (const auto& name : entries(path.parent_path())) {
      // The journal's directory also holds the database and SQLite's side files, so the names are
      // picked by the part that marks a lock file.
      if (name.find(".attach-") != std::string::npos) names.push_back(name);
    }
    return names;
  }
};

TEST_F(AttachmentTest, OneRunAtATimeHoldsAVouchersFiles) {
  AttachmentClaim first = hold(*journal, "Kafé", "Z3");
  EXPECT_EQ(first.tenant, "Kafé");
  EXPECT_EQ(first.local_id, "Z3");
  EXPECT_EQ(first.id.size(), 32u);
  EXPECT_EQ(first.lock_path, files::with_suffix(journal->file(), ".attach-" + first.id + ".lock"));
  EXPECT_EQ(lock_files(), (std::vector<std::string>{as_text(first.lock_path.filename())}));

  // Another run sees who holds them, and leaves no lock file of its own behind.
  const auto seen = holder("Kafé", "Z3");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->claim_id, first.id);
  // The other run lives in this same process here, so the recorded process id must be our own.
  EXPECT_EQ(seen->process_id, static_cast<std::int64_t>(platform::process_id()));
  EXPECT_TRUE(timestamp::parse_rfc3339(seen->claimed_at).has_value()) << seen->claimed_at;
  EXPECT_EQ(lock_files().size(), 1u);
  // Other vouchers, and the same local id of another company, are free.
  EXPECT_FALSE(holder("Kafé", "Z4").has_value());
  EXPECT_FALSE(holder("Bar", "Z3").has_value());

  // The path is copied before the claim is moved into the release, since it is needed afterwards
  // to see that the file is gone.
  const fs::path lock_path = first.lock_path;
  ASSERT_OK(journal->release_attachments(std::move(first)));
  EXPECT_FALSE(fs::exists(lock_path));
  EXPECT_FALSE(holder("Kafé", "Z3").has_value());
  EXPECT_TRUE(lock_files().empty());
  RawDb raw(path);
  EXPECT_EQ(raw.query("SELECT count(*) FROM attachment_claims"),
            (std::vector<std::vector<std::string>>{{"0"}}));
}

// A run that ended without releasing the files (killed, crashed, its machine restarted) leaves
// its row; nobody holds its lock file any more, so the next run takes the files over and removes
// the file. The gone run's release then changes nothing of the new holder's.
TEST_F(AttachmentTest, TheFilesOfARunThatIsGoneAreTakenOver) {
  struct Case {
    std::string name;
    std::function<void(AttachmentClaim&)> end_run;
  };
  const Case cases[] = {
      {"the run died (its lock went with it)", [](AttachmentClaim& gone) { gone.lock.reset(); }},
      {"its lock file was removed",
       [](AttachmentClaim& gone) {
         gone.lock.reset();
         fs::remove(gone.lock_path);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachmentClaim gone = hold(*journal, "K", "Z3");
    c.end_run(gone);
    ASSERT_FALSE(holder("K", "Z3").has_value());  // taken over, and released again
    AttachmentClaim next = hold(*journal, "K", "Z3");
    EXPECT_EQ(lock_files(), (std::vector<std::string>{as_text(next.lock_path.filename())}));
    // The late release carries the id of the claim that was taken over. The row now has another
    // id, so both the row and the lock file of the new holder have to stay, as the next look at
    // the holder shows.
    ASSERT_OK(journal->release_attachments(std::move(gone)));
    const auto seen = holder("K", "Z3");
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->claim_id, next.id);
    ASSERT_OK(journal->release_attachments(std::move(next)));
  }

  // A claim id this program would never write names no lock file: it is taken over without
  // looking for one.
  RawDb raw(path);
  // The claim id becomes part of a lock file's name, so an id with slashes and dots would lead to
  // a path elsewhere. The row is planted by SQL, as the journal's own ids are 32 characters long.
  raw.exec(
      "INSERT INTO attachment_claims (tenant, local_id, claim_id, process_id, claimed_at) "
      "VALUES ('K', 'Z3', '../../planted', 1, 't')");
  AttachmentClaim next = hold(*journal, "K", "Z3");
  EXPECT_EQ(raw.query("SELECT claim_id FROM attachment_claims"),
            (std::vector<std::vector<std::string>>{{next.id}}));
  EXPECT_FALSE(fs::exists(dir / "planted.lock"));
  EXPECT_EQ(lock_files().size(), 1u);
  ASSERT_OK(journal->release_attachments(std::move(next)));
}

// A connection is unclear from before it is sent until its outcome is recorded: made (the
// voucher's list of files gains it, in the same transaction), known not made (forgotten), or
// unknown (kept, with the reason).
TEST_F(AttachmentTest, AConnectionIsUnclearUntilItsOutcomeIsRecorded) {
  struct Case {
    std::string local_id;
    std::function<std::expected<void, std::string>(const AttachmentClaim&)> outcome;
    std::vector<std::string> unclear_after;
    std::optional<std::string> reason;
    delivery_journal::AttachedPaths attached_after;
  };
  // connection_made is given the whole list to store and not just the new file, so kassa/b.pdf and
  // kassa/A.pdf come back in the order given. The other two outcomes leave the list alone: none
  // was recorded before, and none is afterwards.
  const std::vector<Case> cases = {
      {"Z1",
       [&](const AttachmentClaim& claim) {
         return journal->connection_made(claim, "kassa/A.pdf", {"kassa/b.pdf", "kassa/A.pdf"});
       },
       {},
       std::nullopt,
       std::vector<std::string>{"kassa/b.pdf", "kassa/A.pdf"}},
      {"Z2",
       [&](const AttachmentClaim& claim) {
         return journal->connection_failed(claim, "kassa/A.pdf");
       },
       {},
       std::nullopt,
       std::nullopt},
      {"Z3",
       [&](const AttachmentClaim& claim) {
         return journal->connection_unclear(claim, "kassa/A.pdf", "Kalvero svarade HTTP 500");
       },
       {"kassa/A.pdf"},
       "Kalvero svarade HTTP 500",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local_id);
    deliver(c.local_id);
    AttachmentClaim claim = hold(*journal, "K", c.local_id);
    // The connection is written down before anything would be sent. If the run ended between this
    // call and the outcome, the row would remain and tell the next run that the file may already
    // be attached.
    ASSERT_OK_AND_ASSIGN(const bool started,
                         journal->start_connection(claim, "kassa/z.si", "kassa/A.pdf"));
    EXPECT_TRUE(started);
    ASSERT_OK_AND_ASSIGN(const auto sent, journal->unclear_connections("K", c.local_id));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].tenant, "K");
    EXPECT_EQ(sent[0].local_id, c.local_id);
    EXPECT_EQ(sent[0].pdf_path, "kassa/A.pdf");
    EXPECT_EQ(sent[0].sie_path, "kassa/z.si");
    EXPECT_EQ(sent[0].reason, std::nullopt);  // a run that dies now leaves it so
    EXPECT_TRUE(timestamp::parse_rfc3339(sent[0].started_at).has_value());
    // Never a second attempt over one that is unclear.
    ASSERT_OK_AND_ASSIGN(const bool again,
                         journal->start_connection(claim, "kassa/z.si", "kassa/A.pdf"));
    EXPECT_FALSE(again);

    ASSERT_OK(c.outcome(claim));
    EXPECT_EQ(unclear_paths(c.local_id), c.unclear_after);
    ASSERT_OK_AND_ASSIGN(const auto after, journal->unclear_connections("K", c.local_id));
    std::optional<std::string> reason_after;
    if (!after.empty()) {
      reason_after = after[0].reason;
    }
    EXPECT_EQ(reason_after, c.reason);
    EXPECT_EQ(attached(c.local_id), c.attached_after);
    ASSERT_OK(journal->release_attachments(std::move(claim)));
  }
  // Every voucher's, oldest first.
  ASSERT_OK(journal->claim("Bar", "Z9", "b/z.si"));
  AttachmentClaim bar = hold(*journal, "Bar", "Z9");
  ASSERT_OK(journal->start_connection(bar, "b/z.si", "b/x.pdf"));
  ASSERT_OK_AND_ASSIGN(const auto all, journal->unclear_connections());
  std::vector<std::string> seen;
  for (const auto& connection : all) seen.push_back(connection.tenant + "/" + connection.pdf_path);
  // Of the three cases only Z3 was left unclear, so K appears once. Bar comes after it by start
  // time, although it would come first by name.
  EXPECT_EQ(seen, (std::vector<std::string>{"K/kassa/A.pdf", "Bar/b/x.pdf"}));
  ASSERT_OK(journal->release_attachments(std::move(bar)));
}

// Only the run that holds the voucher's files records a connection, so that one taken over from
// under a run that still lives (its lock file removed by hand) sends nothing more.
TEST_F(AttachmentTest, OnlyTheRunHoldingTheFilesStartsAConnection) {
  deliver("Z3");
  AttachmentClaim released = hold(*journal, "K", "Z3");
  // Copies the fields of the claim, with an empty lock, before the release takes the claim away.
  // The journal then has to turn it down by its id, for everything else about it is still right.
  const AttachmentClaim stale{
      released.tenant, released.local_id, released.id, released.lock_path, {}};
  ASSERT_OK(journal->release_attachments(std::move(released)));
  ASSERT_OK_AND_ASSIGN(const bool after_release,
                       journal->start_connection(stale, "kassa/z.si", "kassa/A.pdf"));
  EXPECT_FALSE(after_release);

  AttachmentClaim overtaken = hold(*journal, "K", "Z3");
  // Giving up the lock without a release leaves the claim's row in place, so the next call of hold
  // takes the files over. The first run still has its claim object and does not know that it has
  // lost them.
  overtaken.lock.reset();
  AttachmentClaim holder_now = hold(*journal, "K", "Z3");
  ASSERT_OK_AND_ASSIGN(const bool overtaken_started,
                       journal->start_connection(overtaken, "kassa/z.si", "kassa/A.pdf"));
  EXPECT_FALSE(overtaken_started);
  EXPECT_TRUE(unclear_paths("Z3").empty());
  ASSERT_OK_AND_ASSIGN(const bool started,
                       journal->start_connection(holder_now, "kassa/z.si", "kassa/A.pdf"));
  EXPECT_TRUE(started);
  ASSERT_OK(journal->release_attachments(std::move(holder_now)));
}

// The operator's answer: not attached forgets the connection (the next run sends it), attached
// adds the file to the voucher's list whatever the list held. Only an unclear connection is
// answered.
TEST_F(AttachmentTest, TheOperatorsAnswerSettlesAnUnclearConnection) {
  struct Case {
    std::string local_id;
    std::optional<std::vector<std::string>> recorded;  // the list before; nothing: none recorded
    Finding finding;
    delivery_journal::AttachedPaths after;
  };
  // An attached file goes at the end of the list, and no list and an empty one both become a list
  // of that file alone. The answer not_attached changes nothing in the list, so Z4 still has none
  // recorded and not an empty one.
  const std::vector<Case> cases = {
      {"Z1", std::nullopt, Finding::attached, std::vector<std::string>{"kassa/A.pdf"}},
      {"Z2", std::vector<std::string>{}, Finding::attached,
       std::vector<std::string>{"kassa/A.pdf"}},
      {"Z3", std::vector<std::string>{"kassa/b.pdf"}, Finding::attached,
       std::vector<std::string>{"kassa/b.pdf", "kassa/A.pdf"}},
      {"Z4", std::nullopt, Finding::not_attached, std::nullopt},
      {"Z5", std::vector<std::string>{"kassa/b.pdf"}, Finding::not_attached,
       std::vector<std::string>{"kassa/b.pdf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local_id);
    deliver(c.local_id);
    if (c.recorded) ASSERT_OK(journal->record_attachments("K", c.local_id, *c.recorded));
    AttachmentClaim claim = hold(*journal, "K", c.local_id);
    ASSERT_OK(journal->start_connection(claim, "kassa/z.si", "kassa/A.pdf"));
    ASSERT_OK(journal->connection_unclear(claim, "kassa/A.pdf", "HTTP 502"));

    // No connection of kassa/c.pdf was started, so there is nothing to answer: the call gives
    // false, and the unclear one for kassa/A.pdf stays as it was.
    ASSERT_OK_AND_ASSIGN(const bool unknown,
                         journal->settle_connection(claim, "kassa/c.pdf", c.finding));
    EXPECT_FALSE(unknown);
    EXPECT_EQ(unclear_paths(c.local_id), (std::vector<std::string>{"kassa/A.pdf"}));
    ASSERT_OK_AND_ASSIGN(const bool settled,
                         journal->settle_connection(claim, "kassa/A.pdf", c.finding));
    EXPECT_TRUE(settled);
    EXPECT_TRUE(unclear_paths(c.local_id).empty());
    EXPECT_EQ(attached(c.local_id), c.after);
    // The answer has removed the unclear connection, so giving it again finds nothing. Without
    // that check, a repeated answer would add kassa/A.pdf to the list a second time.
    ASSERT_OK_AND_ASSIGN(const bool twice,
                         journal->settle_connection(claim, "kassa/A.pdf", c.finding));
    EXPECT_FALSE(twice);
    EXPECT_EQ(attached(c.local_id), c.after);
    ASSERT_OK(journal->release_attachments(std::move(claim)));
  }
}

// A journal of an older version gains the attachment tables and keeps its rows; the deliveries
// table stays as it was, so that an older program goes on using the journal as before.
TEST(JournalOpen, AnOlderJournalGainsTheAttachmentTablesAndKeepsItsTable) {
  testing::TempDir dir;
  const auto path = dir / "deliveries.db";
  {
    RawDb raw(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    raw.exec(std::string(create_table_sql));
    raw.exec(
        "INSERT INTO deliveries (tenant, local_id, state, claimed_at, pdf_path) "
        "VALUES ('K', 'Z1', 'delivered', 't', 'a.pdf')");
  }
  RawDb before(path);
  // sqlite_master keeps the CREATE TABLE text of each table, so equal text before and after
  // opening shows that no column was added and the table was not rebuilt.
  const auto table = before.query("SELECT sql FROM sqlite_master WHERE name = 'deliveries'");
  ASSERT_OK_AND_ASSIGN(auto journal, DeliveryJournal::open(path));
  ASSERT_OK_AND_ASSIGN(const auto files, journal.files_for("K", "Z1"));
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->pdf_paths, (std::vector<std::string>{"a.pdf"}));
  ASSERT_OK_AND_ASSIGN(const auto unclear, journal.unclear_connections());
  EXPECT_TRUE(unclear.empty());

  RawDb raw(path);
  EXPECT_EQ(raw.query("SELECT sql FROM sqlite_master WHERE name = 'deliveries'"), table);
  // name, declared type, NOT NULL, position in the primary key
  EXPECT_EQ(
      raw.query("SELECT name, type, \"notnull\", pk FROM pragma_table_info('attachment_claims')"),
      (std::vector<std::vector<std::string>>{{"tenant", "TEXT", "1", "1"},
                                             {"local_id", "TEXT", "1", "2"},
                                             {"claim_id", "TEXT", "1", "0"},
                                             {"process_id", "INTEGER", "1", "0"},
                                             {"claimed_at", "TEXT", "1", "0"}}));
  EXPECT_EQ(
      raw.query("SELECT name, type, \"notnull\", pk FROM pragma_table_info('unclear_connections')"),
      (std::vector<std::vector<std::string>>{{"tenant", "TEXT", "1", "1"},
                                             {"local_id", "TEXT", "1", "2"},
                                             {"pdf_path", "TEXT", "1", "3"},
                                             {"sie_path", "TEXT", "1", "0"},
                                             {"started_at", "TEXT", "1", "0"},
                                             {"reason", "TEXT", "0", "0"}}));
  // What an older program writes, beside the new tables.
  raw.exec("UPDATE deliveries SET pdf_path = 'a.pdf' || char(10) || 'b.pdf' WHERE local_id = 'Z1'");
  // The journal was open while another connection changed the row, and this read has to show the
  // change: what it answers comes from the file and not from an earlier read.
  ASSERT_OK_AND_ASSIGN(const auto later, journal.files_for("K", "Z1"));
  EXPECT_EQ(later->pdf_paths, (std::vector<std::string>{"a.pdf", "b.pdf"}));
}

// --- Failing statements -----------------------------------------------------------------------

TEST_F(JournalTest, AFailingWriteReportsItAndLeavesTheRowAsItWas) {
  ASSERT_OK(journal->claim("K", "Z1", "Z1.se"));
  RawDb raw(path);
  const auto before = raw.row("K", "Z1");
  // RAISE(ABORT) undoes the statement that fired the trigger and gives the text as its error.
  // Triggers are stored in the database file, so they act on the journal's own connection too, and
  // its writes can be made to fail without touching the journal's code.
  raw.exec(
      "CREATE TRIGGER no_insert BEFORE INSERT ON deliveries BEGIN SELECT RAISE(ABORT, 'stopp "
      "i journalen'); END; "
      "CREATE TRIGGER no_update BEFORE UPDATE ON deliveries BEGIN SELECT RAISE(ABORT, 'stopp "
      "i journalen'); END;");

  struct Case {
    std::string name;
    std::function<std::expected<void, std::string>()> run;
  };
  // The calls return different value types, while a case needs one common type. The value is
  // dropped and an error is carried over; std::unexpect builds the result directly in its error
  // state.
  const auto as_void = []<class T>(std::expected<T, std::string> result) {
    return result ? std::expected<void, std::string>{}
                  : std::expected<void, std::string>{std::unexpect, result.error()};
  };
  const Case cases[] = {
      {"claim of a new row", [&] { return as_void(journal->claim("K", "Z2", "Z2.se")); }},
      {"confirm",
       [&] {
         return as_void(
             journal->confirm("K", "Z1", testing::held_claim(*journal, "K", "Z1"), "A", 1, 1));
       }},
      {"refuse",
       [&] {
         return as_void(
             journal->refuse("K", "Z1", testing::held_claim(*journal, "K", "Z1"), "nej"));
       }},
      {"record_attachments", [&] { return journal->record_attachments("K", "Z1", {"a.pdf"}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = c.run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), located("stopp i journalen"));
    EXPECT_EQ(raw.row("K", "Z1"), before);
    EXPECT_EQ(raw.count(), 1u);
  }
}

TEST(JournalOpen, AnOlderTableIsUsedAsItIsAndItsFaultsReported) {
  testing::TempDir dir;
  const auto path = dir / "deliveries.db";
  // The unnamed RawDb lasts only to the end of this statement, so its connection is closed before
  // the journal opens the file.
  RawDb(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
      .exec(
          "CREATE TABLE deliveries (tenant TEXT NOT NULL, local_id TEXT NOT NULL, "
          "claimed_at TEXT NOT NULL, PRIMARY KEY (tenant, local_id)); "
          "INSERT INTO deliveries VALUES ('K', 'Z1', '2020-01-01T00:00:00+00:00')");
  // Opening has to succeed although the table lacks columns. The fault shows only when a statement
  // names a missing one, and then as an error of that call, with the file named in front.
  ASSERT_OK_AND_ASSIGN(auto journal, DeliveryJournal::open(path));
  const auto status = journal.status("K", "Z1");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), as_text(path) + ": no such column: state");
  const auto claimed = journal.claim("K", "Z2", "Z2.se");
  ASSERT_FALSE(claimed.has_value());
  EXPECT_EQ(claimed.error(), as_text(path) + ": table deliveries has no column named state");
  EXPECT_EQ(RawDb(path).query("SELECT local_id FROM deliveries"),
            (std::vector<std::vector<std::string>>{{"Z1"}}));
}

TEST(JournalOpen, AServiceVoucherIsFoundByExactTextWhateverAnOlderTableDeclares) {
  testing::TempDir dir;
  const auto path = dir / "deliveries.db";
  // NOCASE is declared for the tenant and the series, and an ordinary comparison in SQL follows
  // the column's declaration. The lookup therefore has to ask for an exact comparison itself, or
  // kafé and a would find this row.
  RawDb(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
      .exec(
          "CREATE TABLE deliveries (tenant TEXT NOT NULL COLLATE NOCASE, local_id TEXT NOT NULL, "
          "state TEXT NOT NULL, claimed_at TEXT NOT NULL, settled_at TEXT, sie_path TEXT, "
          "pdf_path TEXT, voucher_series TEXT COLLATE NOCASE, voucher_number INTEGER, "
          "financial_year INTEGER, reason TEXT, PRIMARY KEY (tenant, local_id)); "
          "INSERT INTO deliveries (tenant, local_id, state, claimed_at, voucher_series, "
          "voucher_number) VALUES ('Kafé', 'Z1', 'delivered', '2020-01-01T00:00:00+00:00', 'A', 5)");
  ASSERT_OK_AND_ASSIGN(auto journal, DeliveryJournal::open(path));
  struct Case {
    std::string tenant;
    std::string series;
    std::string expected;  // local id, or "-" for no match
  };
  // NOCASE evens out ASCII letters only. KAFé keeps the small accented letter so that it would
  // match Kafé under NOCASE; with a capital É it would miss in either case and prove nothing.
  const Case cases[] = {{"Kafé", "A", "Z1"}, {"kafé", "A", "-"}, {"KAFé", "A", "-"}, {"Kafé", "a", "-"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tenant + " " + c.series);
    ASSERT_OK_AND_ASSIGN(const auto found, journal.find_by_kalvero_voucher(c.tenant, c.series, 5));
    EXPECT_EQ(found ? found->local_id : "-", c.expected);
  }
}

// --- Races ------------------------------------------------------------------------------------

// Lets threads start together: each arrives and waits until all have. A mutex and a condition
// variable rather than std::barrier or std::atomic::wait, whose waiting loses wake-ups in the
// MinGW build of the standard library (a hang in about one run of six under Wine).
class StartLine {
 public:
  explicit StartLine(int count) : left_(count) {}
  // The last thread to arrive brings the count to 0 and wakes the others. The condition is tested
  // again after each wake-up, so one without cause lets nobody through early. The count is not
  // reset, so an object serves one start only, and with fewer arrivals than announced the threads
  // would wait for good.
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (--left_ == 0) {
      all_arrived_.notify_all();
      return;
    }
    all_arrived_.wait(lock, [this] { return left_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_arrived_;
  int left_;
};

TEST_F(JournalTest, TwoConnectionsRacingForOneClaimYieldOneWinner) {
  ASSERT_OK_AND_ASSIGN(auto other, DeliveryJournal::open(path));
  DeliveryJournal* connections[] = {&*journal, &other};
  // One round may pass without the two calls overlapping, so the race is repeated, each time on a
  // voucher that nobody has claimed yet.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string local_id = fmt::format("Z{}", round);
    StartLine start(2);
    // Each thread writes only its own element, so no lock is needed; the results are read after
    // both threads have been joined.
    std::expected<bool, std::string> results[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value, since the loop variable changes while the thread is still
      // waiting at the start line.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] =
            testing::took(connections[i]->claim("K", local_id, fmt::format("conn{}/Z.se", i)));
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_OK(results[0]);
    ASSERT_OK(results[1]);
    EXPECT_NE(*results[0], *results[1]) << "exactly one connection must win";
    const auto row = RawDb(path).row("K", local_id);
    ASSERT_TRUE(row.has_value());
    // The two threads name different source files, so the stored path shows whose claim reached
    // the table. It has to be the one that was told it had won.
    EXPECT_EQ(row->at("sie_path"), fmt::format("'conn{}/Z.se'", *results[0] ? 0 : 1));
  }
}

// Runs on several connections reaching one voucher's files at once: one holds them, every other
// sees that very run as their holder.
TEST_F(JournalTest, ConnectionsRacingForAVouchersFilesYieldOneHolder) {
  constexpr int runs = 6;
  std::vector<DeliveryJournal> connections;
  // Each worker gets a connection of its own, as separate program runs would have, and keeps it
  // through all rounds.
  for (int i = 0; i < runs; ++i) {
    ASSERT_OK_AND_ASSIGN(auto opened, DeliveryJournal::open(path));
    connections.push_back(std::move(opened));
  }
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string local_id = fmt::format("Z{}", round);
    StartLine start(runs);
    std::vector<std::expected<AttachmentClaimAttempt, std::string>> results;
    for (int i = 0; i < runs; ++i) {
      // Each place is filled with an error first, so a thread that left no result would fail the
      // test and not pass for an answer.
      results.emplace_back(std::unexpected(std::string("not run")));
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < runs; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = connections[i].claim_attachments("K", local_id);
      });
    }
    for (auto& thread : threads) thread.join();
    std::vector<std::string> holders;
    std::vector<std::string> seen;
    for (auto& result : results) {
      ASSERT_OK(result);
      if (auto* claim = std::get_if<AttachmentClaim>(&*result)) {
        holders.push_back(claim->id);
      } else {
        seen.push_back(std::get<AttachmentHolder>(*result).claim_id);
      }
    }
    ASSERT_EQ(holders.size(), 1u);
    // The five that lost must each name the winner's id. A list of differing ids would mean that
    // some of them saw a claim that did not last.
    EXPECT_EQ(seen, std::vector<std::string>(runs - 1, holders[0]));
    for (int i = 0; i < runs; ++i) {
      if (auto* claim = std::get_if<AttachmentClaim>(&*results[i])) {
        // The files are given back by the connection that took them. This comes after the checks
        // because the claim is moved out of the result.
        ASSERT_OK(connections[i].release_attachments(std::move(*claim)));
      }
    }
  }
}

// The default VFS with one change: it tells when a lock request is refused as busy. Lets a test
// release a competing lock exactly when the journal has run into it, without guessing at time.
class BusyLockWatch {
 public:
  // bit 0: a lock was refused as busy; bit 1: the watched work finished
  static inline std::atomic<int> events{0};

  BusyLockWatch() {
    // The events are shared by all objects of the class and outlive them, so marks of an earlier
    // use are cleared before this one starts.
    events = 0;
    inner_ = sqlite3_vfs_find(nullptr);
    // A copy of the default VFS in which only the name, the file size and xOpen differ. Calls that
    // concern no open file, such as deleting or looking up a name, thus go straight to the
    // default's functions.
    vfs_ = *inner_;
    vfs_.zName = "busy-lock-watch";
    // SQLite sets aside this many bytes for a file before it calls xOpen, so it must be the size
    // of the wrapper and not that of the real file, which is allocated separately.
    vfs_.szOsFile = sizeof(File);
    vfs_.xOpen = &open;
    // The 1 makes this the default, so connections opened from now on without naming a VFS go
    // through it. One that was opened before keeps the VFS it had and is not watched.
    sqlite3_vfs_register(&vfs_, 1);
  }
  // A connection keeps a pointer to the VFS it was opened with, so those opened through this one
  // must be closed before the object goes.
  ~BusyLockWatch() { sqlite3_vfs_unregister(&vfs_); }
  BusyLockWatch(const BusyLockWatch&) = delete;
  BusyLockWatch& operator=(const BusyLockWatch&) = delete;

  static void mark(int event) {
    {
      // The mutex is taken although the value is atomic. Otherwise the change could fall between
      // the waiting thread's test and its going to sleep, and the wake-up would be lost.
      std::lock_guard lock(events_mutex_);
      events.fetch_or(event);
    }
    events_changed_.notify_all();
  }

  // Waits until an event was marked; the events so far.
  static int wait_for_event() {
    std::unique_lock lock(events_mutex_);
    events_changed_.wait(lock, [] { return events.load() != 0; });
    return events.load();
  }

 private:
  // Not std::atomic::wait: see StartLine.
  static inline std::mutex events_mutex_;
  static inline std::condition_variable events_changed_;

  // base has to come first: SQLite knows the file only as an sqlite3_file and looks for the method
  // table at its start. The same address is cast back to File to reach the real file behind it.
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
  };
  static sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
                  int* out_flags) {
    auto* wrapper = reinterpret_cast<File*>(file);
    // SQLite calls xClose after a failed open only if the method table is set, so it stays null
    // until there is a real file to close.
    wrapper->base.pMethods = nullptr;
    wrapper->real = static_cast<sqlite3_file*>(sqlite3_malloc(inner_->szOsFile));
    if (wrapper->real == nullptr) return SQLITE_NOMEM;
    std::memset(wrapper->real, 0, static_cast<std::size_t>(inner_->szOsFile));
    const int result = inner_->xOpen(inner_, name, wrapper->real, flags, out_flags);
    // Without a method table the real file needs no closing, and only its memory is freed. If the
    // table is set even though the result is an error, the wrapper is completed all the same, so
    // that SQLite calls xClose and both are cleaned up there.
    if (wrapper->real->pMethods == nullptr) {
      sqlite3_free(wrapper->real);
      return result;
    }
    // The copy keeps the version number, and all the functions are then replaced, because the
    // default's own expect their own kind of file and would misread the wrapper. Each replacement
    // passes on the real file; the one in xLock also looks at the result.
    methods_ = *wrapper->real->pMethods;  // the same for every file of the default VFS
    // Closes the real file before freeing its memory, since its close still uses it. The wrapper's
    // own memory belongs to SQLite and is not touched.
    methods_.xClose = [](sqlite3_file* f) {
      const int closed = real(f)->pMethods->xClose(real(f));
      sqlite3_free(real(f));
      return closed;
    };
    methods_.xRead = [](sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
      return real(f)->pMethods->xRead(real(f), buffer, amount, offset);
    };
    methods_.xWrite = [](sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
      return real(f)->pMethods->xWrite(real(f), buffer, amount, offset);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
      return real(f)->pMethods->xTruncate(real(f), size);
    };
    methods_.xSync = [](sqlite3_file* f, int sync_flags) {
      return real(f)->pMethods->xSync(real(f), sync_flags);
    };
    methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
      return real(f)->pMethods->xFileSize(real(f), size);
    };
    methods_.xLock = [](sqlite3_file* f, int level) {
      const int locked = real(f)->pMethods->xLock(real(f), level);
      // An extended result code carries its primary code in the low byte, so the mask also counts
      // the more detailed kinds of busy. The result is passed on unchanged, so SQLite acts as it
      // would without the watch.
      if ((locked & 0xff) == SQLITE_BUSY) mark(1);
      return locked;
    };
    methods_.xUnlock = [](sqlite3_file* f, int level) {
      return real(f)->pMethods->xUnlock(real(f), level);
    };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* reserved) {
      return real(f)->pMethods->xCheckReservedLock(real(f), reserved);
    };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* argument) {
      return real(f)->pMethods->xFileControl(real(f), op, argument);
    };
    methods_.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
      return real(f)->pMethods->xDeviceCharacteristics(real(f));
    };
    methods_.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
      return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
    };
    // Locks on the WAL's shared memory are passed on without a mark. The test that uses this class
    // waits for a lock on the database file itself, which goes through xLock.
    methods_.xShmLock = [](sqlite3_file* f, int offset, int n, int lock_flags) {
      return real(f)->pMethods->xShmLock(real(f), offset, n, lock_flags);
    };
    methods_.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
    methods_.xShmUnmap = [](sqlite3_file* f, int remove) {
      return real(f)->pMethods->xShmUnmap(real(f), remove);
    };
    methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
      return real(f)->pMethods->xFetch(real(f), offset, amount, out);
    };
    methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
      return real(f)->pMethods->xUnfetch(real(f), offset, page);
    };
    wrapper->base.pMethods = &methods_;
    return result;
  }

  // The functions handed to SQLite are plain function pointers and cannot carry an object with
  // them, so what they need is static. That is why only one watch can be in use at a time.
  static inline sqlite3_vfs* inner_ = nullptr;
  static inline sqlite3_io_methods methods_{};
  sqlite3_vfs vfs_{};
};

// Another run is setting up a new journal (it holds the write lock) when this run opens it.
// SQLite gives up on the switch to WAL mode at once here instead of waiting on its busy timeout;
// open must wait for the other run as it does for any other lock.
TEST(JournalOpen, WaitsForAnotherRunSettingUpANewJournal) {
  testing::TempDir dir;
  const auto path = dir / "deliveries.db";
  // Opened before the watch is in place, so its own locking leaves no mark. BEGIN IMMEDIATE takes
  // the write lock at once and not at the first write, so the lock is held when the other thread
  // starts.
  RawDb other(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  other.exec("BEGIN IMMEDIATE");

  std::optional<std::expected<void, std::string>> opened;
  {
    BusyLockWatch watch;
    std::thread run([&] {
      auto journal = DeliveryJournal::open(path);
      opened = journal ? std::expected<void, std::string>{}
                       : std::expected<void, std::string>{std::unexpect, journal.error()};
      // Marks the end whatever came of the open. If open never met the lock, the main thread would
      // otherwise wait for an event that does not come.
      BusyLockWatch::mark(2);
    });
    // Only bit 0 tells of a refused lock. A value of 2 alone means that open ended without meeting
    // one, and the test then has nothing to show for the waiting.
    const bool met_the_lock = (BusyLockWatch::wait_for_event() & 1) != 0;
    other.exec("ROLLBACK");
    // The join comes before the assertion because a fatal assertion leaves the function at once,
    // and destroying a thread that has not been joined ends the program. It also makes sure that
    // the journal is closed before the watch goes.
    run.join();
    ASSERT_TRUE(met_the_lock) << "open never ran into the other run's lock";
  }
  ASSERT_TRUE(opened.has_value());
  ASSERT_OK(*opened);
  EXPECT_EQ(RawDb(path).query("PRAGMA journal_mode"),
            (std::vector<std::vector<std::string>>{{"wal"}}));
}

// The races between processes fork them: POSIX only.
#ifndef _WIN32
struct RaceOutcome {
  std::vector<int> winners;  // the runs whose claim returned true
  int losers = 0;            // the runs whose claim returned false
  std::string errors;        // every failing run's error text, one a line
};

// Starts `runs` processes that each open the journal at `path` and claim the same voucher, all
// released at the same moment by closing the pipe they block on.
RaceOutcome race_claims(const fs::path& path, int runs) {
  RaceOutcome outcome;
  int start[2];
  int report[2];
  if (::pipe(start) != 0 || ::pipe(report) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return outcome;
  }
  std::vector<pid_t> children;
  for (int i = 0; i < runs; ++i) {
    const pid_t child = ::fork();
    if (child < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);
      break;
    }
    if (child == 0) {
      ::close(start[1]);
      ::close(report[0]);
      // The child has closed its own copy of the write end first. End of file comes only when no
      // process holds that end any more, so a copy left open would keep this child and all the
      // others waiting.
      char byte = 0;
      (void)!::read(start[0], &byte, 1);  // returns at end of file: the parent let go
      // The exit status carries the result: 2 for an error, 0 for a lost claim, 100 plus its
      // number for the winner, so run 7 gives 107. A status holds values up to 255, which leaves
      // room for the 16 runs used here.
      int code = 2;
      std::string error;
      {
        auto journal = DeliveryJournal::open(path);
        if (!journal) {
          error = journal.error();
        } else if (auto claimed = journal->claim("K", "Z7", fmt::format("run{}/Z7.se", i));
                   !claimed) {
          error = claimed.error();
        } else {
          code = *claimed ? 100 + i : 0;
        }
      }
      if (!error.empty()) {
        // The newline parts the texts of several runs in the shared pipe. Each text goes out in
        // one write, and POSIX keeps short writes to a pipe whole, so they do not run into each
        // other.
        error += '\n';
        (void)!::write(report[1], error.data(), error.size());
      }
      ::_exit(code);
    }
    children.push_back(child);
  }
  ::close(start[0]);
  ::close(report[1]);
  ::close(start[1]);  // every child starts now

  for (const pid_t child : children) {
    int wait_status = 0;
    if (::waitpid(child, &wait_status, 0) != child || !WIFEXITED(wait_status)) {
      ADD_FAILURE() << "run " << child << " did not exit normally";
      continue;
    }
    const int code = WEXITSTATUS(wait_status);
    // Gives the number of the winning run back: 103 is run 3. A status of 2 is counted neither as
    // a win nor as a loss; that run shows up in the error text.
    if (code >= 100) {
      outcome.winners.push_back(code - 100);
    } else if (code == 0) {
      ++outcome.losers;
    }
  }
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) {
    outcome.errors.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  return outcome;
}

// Many program runs claiming the same voucher at once, on a journal that does not exist yet and
// on one that does: one wins, the others see its claim, and none fails on the others' locks.
TEST(JournalRace, ProcessesClaimingOneVoucherAtOnceYieldOneWinner) {
  constexpr int runs = 16;
  for (const bool journal_exists : {false, true}) {
    SCOPED_TRACE(journal_exists ? "existing journal" : "new journal");
    testing::TempDir dir;
    const auto path = dir / "shared" / "deliveries.db";
    if (journal_exists) {
      ASSERT_OK_AND_ASSIGN(auto journal, DeliveryJournal::open(path));
      ASSERT_OK(journal.claim("K", "Z6", "Z6.se"));
    }

    const auto outcome = race_claims(path, runs);
    // Looked at first, since the texts say why the counts below are off when a run failed.
    EXPECT_EQ(outcome.errors, "");
    ASSERT_EQ(outcome.winners.size(), 1u);
    EXPECT_EQ(outcome.losers, runs - 1);

    RawDb raw(path);
    // Z6 was claimed beforehand only in the round with an existing journal, so that round ends
    // with two rows and the other with one.
    EXPECT_EQ(raw.count(), journal_exists ? 2u : 1u);
    const auto row = raw.row("K", "Z7");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->at("state"), "'claimed'");
    // Each run names its own source file, so the row must carry the path of the process that
    // reported the win through its exit status.
    EXPECT_EQ(row->at("sie_path"), fmt::format("'run{}/Z7.se'", outcome.winners[0]));
  }
}

#endif  // !_WIN32

// The nightly runs: what one recorded comes back in its order, a run that never finished shows
// so, only the latest runs are kept, and a journal made before these tables gains them.
TEST(NightRecord, KeepsEachRunInOrderAndOnlyTheLatest) {
  testing::TempDir dir;
  const fs::path path = dir / "deliveries.db";
  {
    // A journal of an older version: only its own table.
    RawDb old(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    old.exec(std::string(create_table_sql));
  }
  ASSERT_OK_AND_ASSIGN(auto journal, DeliveryJournal::open(path));
  // A journal without any night recorded gives an empty answer and not an error, also right after
  // the tables were added.
  ASSERT_OK_AND_ASSIGN(const auto nothing, journal.last_night());
  EXPECT_FALSE(nothing);

  ASSERT_OK_AND_ASSIGN(const std::int64_t first, journal.start_night("/etc/a.env", "2026-01-01T02:00:00+00:00"));
  ASSERT_OK(journal.record_night_folder(first, NightFolder{"Kafé", "/srv/k", 2, std::nullopt}));
  ASSERT_OK(journal.record_night_report(
      first, NightReport{"Kafé", "/srv/k/Z2.si", "Z2", "not_delivered", "kalvero-deliver send x"}));
  ASSERT_OK(journal.record_night_report(
      first, NightReport{"Kafé", "/srv/k/Z1.si", "Z1", "delivered", std::nullopt}));
  ASSERT_OK(journal.record_night_folder(first, NightFolder{"Bar", "/srv/b", 0, "Permission denied"}));
  // Not finished: a run killed here keeps what it recorded.
  ASSERT_OK_AND_ASSIGN(const auto killed, journal.last_night());
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->run.settings, "/etc/a.env");
  EXPECT_FALSE(killed->run.finished_at);
  EXPECT_FALSE(killed->run.exit_status);
  ASSERT_EQ(killed->reports.size(), 2u);
  // Z2 was recorded before Z1 and comes first, so the reports keep the order of recording and are
  // not sorted by path or voucher.
  EXPECT_EQ(killed->reports[0].path, "/srv/k/Z2.si");
  EXPECT_EQ(killed->reports[0].command, "kalvero-deliver send x");
  EXPECT_EQ(killed->reports[1].outcome, "delivered");
  EXPECT_FALSE(killed->reports[1].command);
  ASSERT_EQ(killed->folders.size(), 2u);
  EXPECT_EQ(killed->folders[0].reports, 2);
  EXPECT_FALSE(killed->folders[0].error);
  EXPECT_EQ(killed->folders[1].error, "Permission denied");

  ASSERT_OK(journal.finish_night(first, "2026-01-01T02:00:09+00:00", 1));
  ASSERT_OK_AND_ASSIGN(const auto finished, journal.last_night());
  EXPECT_EQ(finished->run.finished_at, "2026-01-01T02:00:09+00:00");
  EXPECT_EQ(finished->run.exit_status, 1);

  // Runs past the number kept push the oldest out, with everything they recorded.
  std::int64_t latest = first;
  // Together with the first run this makes one more than the number kept, so exactly the first is
  // pushed out. All the runs in the loop have the same start time, so it cannot tell which of them
  // is the latest.
  for (std::int64_t n = 0; n < nights_kept; ++n) {
    ASSERT_OK_AND_ASSIGN(latest, journal.start_night("/etc/b.env", "2026-01-02T02:00:00+00:00"));
    ASSERT_OK(journal.record_night_report(latest, NightReport{"Kafé", "/srv/k/Z3.si", "Z3",
                                                              "already_delivered", std::nullopt}));
  }
  RawDb raw(path);
  EXPECT_EQ(raw.query("SELECT count(*), min(run_id) FROM night_runs"),
            (std::vector<std::vector<std::string>>{{std::to_string(nights_kept),
                                                     std::to_string(first + 1)}}));
  EXPECT_EQ(raw.query("SELECT count(*) FROM night_reports WHERE run_id = " + std::to_string(first)),
            (std::vector<std::vector<std::string>>{{"0"}}));
  // Folders were recorded for the first run only, so an empty table shows that they went with it.
  EXPECT_EQ(raw.query("SELECT count(*) FROM night_folders"),
            (std::vector<std::vector<std::string>>{{"0"}}));
  ASSERT_OK_AND_ASSIGN(const auto last, journal.last_night());
  EXPECT_EQ(last->run.id, latest);
  EXPECT_EQ(last->reports.size(), 1u);
}

TEST(NightRecord, OpenClaimsAreEveryUnsettledRowOldestFirst) {
  testing::TempDir dir;
  ASSERT_OK_AND_ASSIGN(auto journal, DeliveryJournal::open(dir / "deliveries.db"));
  ASSERT_OK_AND_ASSIGN(const auto second, journal.claim("Kafé", "Z2", "kassa/Z2.si"));
  ASSERT_OK_AND_ASSIGN(const auto third, journal.claim("Bar", "Z3", "kassa/Z3.si"));
  ASSERT_OK_AND_ASSIGN(const auto delivered, journal.claim("Kafé", "Z4", "kassa/Z4.si"));
  ASSERT_OK(journal.confirm("Kafé", "Z4", *delivered, "A", 4, 1));
  RawDb raw(dir / "deliveries.db");
  // A state another version wrote is open too: nobody may take it for settled.
  raw.exec("INSERT INTO deliveries (tenant, local_id, state, claimed_at) VALUES "
           "('Kafé', 'Z1', 'sending', '2000-01-01T00:00:00+00:00')");
  ASSERT_OK_AND_ASSIGN(const auto claims, journal.open_claims());
  std::vector<std::string> seen;
  for (const auto& claim : claims) {
    seen.push_back(claim.tenant + "/" + claim.local_id + "/" + claim.sie_path.value_or("-"));
  }
  // Z4 is missing because it was confirmed. The planted Z1 comes first by its claim time in 2000,
  // although it was stored last, and shows a dash because it has no source path.
  EXPECT_EQ(seen, (std::vector<std::string>{"Kafé/Z1/-", "Kafé/Z2/kassa/Z2.si", "Bar/Z3/kassa/Z3.si"}));
  (void)second;
  (void)third;
}

TEST(NightRecord, OpenExistingCreatesNothing) {
  testing::TempDir dir;
  // There being no journal is an empty answer and not an error. The check below makes sure that
  // not even the parent directory was made, which open would have created.
  ASSERT_OK_AND_ASSIGN(const auto none, DeliveryJournal::open_existing(dir / "data/deliveries.db"));
  EXPECT_FALSE(none);
  EXPECT_FALSE(fs::exists(dir / "data"));
  // The journal returned by open is not kept, so it is closed again at once and leaves only the
  // file for open_existing to find.
  ASSERT_OK(DeliveryJournal::open(dir / "data/deliveries.db"));
  ASSERT_OK_AND_ASSIGN(const auto there, DeliveryJournal::open_existing(dir / "data/deliveries.db"));
  EXPECT_TRUE(there);
}

}  // namespace
}  // namespace kalvero::delivery_journal
