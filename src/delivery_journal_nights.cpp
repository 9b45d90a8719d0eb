// The journal's record of the nightly runs (send-all) and the reads that the morning's status
// makes of it: the latest run and every open claim.
#include "delivery_journal.h"
#include "delivery_journal_detail.h"

#include "expected.h"

namespace kalvero::delivery_journal {

using detail::in_transaction;
using detail::stamp_now;

namespace {

// The insert names neither finished_at nor exit_status. finish_night fills them, and last_night
// reads them as optional until then.
constexpr std::string_view start_night_sql =
    "INSERT INTO night_runs (started_at, settings) VALUES (?1, ?2)";

// Everything of the runs older than the latest `nights_kept`, the new one included.
constexpr std::string_view prune_night_runs_sql =
    "DELETE FROM night_runs WHERE run_id <= ?1";
constexpr std::string_view prune_night_reports_sql =
    "DELETE FROM night_reports WHERE run_id <= ?1";
constexpr std::string_view prune_night_folders_sql =
    "DELETE FROM night_folders WHERE run_id <= ?1";

// Each record takes the next number of its run; an empty command or error is none.
constexpr std::string_view record_night_report_sql =
    "INSERT INTO night_reports (run_id, seq, company, path, local_id, outcome, command)\n"
    "     VALUES (?1, (SELECT count(*) FROM night_reports WHERE run_id = ?1), ?2, ?3, ?4, ?5,\n"
    "             NULLIF(?6, ''))";
// seq starts at 0: with three folders recorded for the run, the subselect counts 3 and the new row
// takes 3. Counting gives a free number because the pruning here deletes by run_id, so a run's
// rows go together and leave no gaps.
constexpr std::string_view record_night_folder_sql =
    "INSERT INTO night_folders (run_id, seq, company, folder, reports, error)\n"
    "     VALUES (?1, (SELECT count(*) FROM night_folders WHERE run_id = ?1), ?2, ?3, ?4,\n"
    "             NULLIF(?5, ''))";

// A run_id without a row, such as a pruned one, updates nothing, which SQL does not count as an
// error.
constexpr std::string_view finish_night_sql =
    "UPDATE night_runs SET finished_at = ?2, exit_status = ?3 WHERE run_id = ?1";

// The latest run is the one with the highest run_id, not the latest started_at, so a clock that
// was set back does not change the answer. start_night finds its own run by the same rule.
constexpr std::string_view last_night_sql =
    "SELECT run_id, started_at, settings, finished_at, exit_status FROM night_runs\n"
    " ORDER BY run_id DESC LIMIT 1";
constexpr std::string_view night_reports_sql =
    "SELECT company, path, local_id, outcome, command FROM night_reports WHERE run_id = ?1\n"
    " ORDER BY seq";
constexpr std::string_view night_folders_sql =
    "SELECT company, folder, reports, error FROM night_folders WHERE run_id = ?1 ORDER BY seq";

// A claim is open while its state is neither settled word: also a word this program does not
// know, which no one may take for settled.
constexpr std::string_view open_claims_sql =
    "SELECT tenant, local_id, claimed_at, sie_path FROM deliveries\n"
    " WHERE state NOT IN ('delivered', 'refused') ORDER BY claimed_at";

}  // namespace

// Adds the run and prunes old ones in one write transaction, then returns the new run's id, which
// the record_ methods and finish_night take. If pruning fails, the new run is rolled back as well.
std::expected<std::int64_t, std::string> DeliveryJournal::start_night(
    std::string_view settings, std::string_view started_at) {
  // The work stands in a lambda because TRY returns from the function around it: an early return
  // ends only the lambda, and its error still passes through located() below. The other methods
  // are built the same way.
  const auto write = [&]() -> std::expected<std::int64_t, std::string> {
    return in_transaction(conn_, [&]() -> std::expected<std::int64_t, std::string> {
      TRY_ASSIGN(auto insert, conn_.prepare(start_night_sql));
      TRY(insert.bind_text(1, started_at));
      TRY(insert.bind_text(2, settings));
      TRY(insert.step());
      // BEGIN IMMEDIATE already holds the write lock, so no other connection can add a run between
      // the insert and this read. It relies on a new run getting the highest id.
      TRY_ASSIGN(auto newest, conn_.prepare("SELECT max(run_id) FROM night_runs"));
      TRY(newest.step());
      TRY_ASSIGN(const std::int64_t id, newest.int64(0));
      // Reports and folders go before the runs they belong to, an order that also holds where
      // foreign keys tie the tables. Each of the three statements takes the same single parameter.
      for (const std::string_view prune :
           {prune_night_reports_sql, prune_night_folders_sql, prune_night_runs_sql}) {
        TRY_ASSIGN(auto statement, conn_.prepare(prune));
        // If nights_kept were 30, run 100 would delete the ids up to 70 and keep 71 to 100, which
        // is 30 runs with the new one.
        TRY(statement.bind_int64(1, id - nights_kept));
        TRY(statement.step());
      }
      return id;
    });
  };
  return located(write());
}

// Needs no in_transaction: SQLite runs a single INSERT atomically, so the count for seq and the
// new row cannot be separated by another writer.
std::expected<void, std::string> DeliveryJournal::record_night_report(std::int64_t run_id,
                                                                      const NightReport& report) {
  const auto write = [&]() -> std::expected<void, std::string> {
    TRY_ASSIGN(auto statement, conn_.prepare(record_night_report_sql));
    TRY(statement.bind_int64(1, run_id));
    TRY(statement.bind_text(2, report.company));
    TRY(statement.bind_text(3, report.path));
    TRY(statement.bind_text(4, report.local_id));
    TRY(statement.bind_text(5, report.outcome));
    // No command is bound as empty text, which NULLIF stores as NULL and last_night reads back as
    // none. A command that is present but empty therefore also comes back as none.
    TRY(statement.bind_text(6, report.command.value_or("")));
    TRY(statement.step());
    return {};
  };
  return located(write());
}

std::expected<void, std::string> DeliveryJournal::record_night_folder(std::int64_t run_id,
                                                                      const NightFolder& folder) {
  const auto write = [&]() -> std::expected<void, std::string> {
    TRY_ASSIGN(auto statement, conn_.prepare(record_night_folder_sql));
    TRY(statement.bind_int64(1, run_id));
    TRY(statement.bind_text(2, folder.company));
    TRY(statement.bind_text(3, folder.folder));
    TRY(statement.bind_int64(4, folder.reports));
    TRY(statement.bind_text(5, folder.error.value_or("")));
    TRY(statement.step());
    return {};
  };
  return located(write());
}

std::expected<void, std::string> DeliveryJournal::finish_night(std::int64_t run_id,
                                                               std::string_view finished_at,
                                                               std::int64_t exit_status) {
  const auto write = [&]() -> std::expected<void, std::string> {
    TRY_ASSIGN(auto statement, conn_.prepare(finish_night_sql));
    TRY(statement.bind_int64(1, run_id));
    TRY(statement.bind_text(2, finished_at));
    TRY(statement.bind_int64(3, exit_status));
    TRY(statement.step());
    return {};
  };
  return located(write());
}

// Reads the latest run first, then its reports and folders by that run's id, each in the order of
// recording. An empty journal gives nullopt, which is not an error.
std::expected<std::optional<Night>, std::string> DeliveryJournal::last_night() {
  const auto read = [&]() -> std::expected<std::optional<Night>, std::string> {
    // One read transaction: a run that records meanwhile is seen as it stood at one moment.
    TRY(conn_.exec("BEGIN"));
    // This local lambda hides the helper of the same name, which would begin a write transaction.
    // It holds all the reads, so that an early return by TRY lands just below it, where the
    // transaction is ended.
    const auto in_transaction = [&]() -> std::expected<std::optional<Night>, std::string> {
      TRY_ASSIGN(auto runs, conn_.prepare(last_night_sql));
      TRY_ASSIGN(const bool found, runs.step());
      if (!found) {
        return std::nullopt;
      }
      Night night;
      TRY_ASSIGN(night.run.id, runs.int64(0));
      TRY_ASSIGN(night.run.started_at, runs.text(1));
      TRY_ASSIGN(night.run.settings, runs.text(2));
      TRY_ASSIGN(night.run.finished_at, runs.optional_text(3));
      TRY_ASSIGN(night.run.exit_status, runs.optional_int64(4));

      TRY_ASSIGN(auto reports, conn_.prepare(night_reports_sql));
      TRY(reports.bind_int64(1, night.run.id));
      while (true) {
        TRY_ASSIGN(const bool row, reports.step());
        if (!row) {
          break;
        }
        NightReport report;
        TRY_ASSIGN(report.company, reports.text(0));
        TRY_ASSIGN(report.path, reports.text(1));
        TRY_ASSIGN(report.local_id, reports.text(2));
        TRY_ASSIGN(report.outcome, reports.text(3));
        TRY_ASSIGN(report.command, reports.optional_text(4));
        night.reports.push_back(std::move(report));
      }

      TRY_ASSIGN(auto folders, conn_.prepare(night_folders_sql));
      TRY(folders.bind_int64(1, night.run.id));
      while (true) {
        TRY_ASSIGN(const bool row, folders.step());
        if (!row) {
          break;
        }
        NightFolder folder;
        TRY_ASSIGN(folder.company, folders.text(0));
        TRY_ASSIGN(folder.folder, folders.text(1));
        TRY_ASSIGN(folder.reports, folders.int64(2));
        TRY_ASSIGN(folder.error, folders.optional_text(3));
        night.folders.push_back(std::move(folder));
      }
      return night;
    };
    // The COMMIT that follows runs after a failed read too, since a connection still inside a
    // transaction would refuse the next BEGIN. Its result can be dropped because nothing was
    // written.
    auto night = in_transaction();
    (void)conn_.exec("COMMIT");
    return night;
  };
  return located(read());
}

// One SELECT sees the table at a single moment, so no transaction is opened around it. Without
// open claims the result is an empty vector.
std::expected<std::vector<OpenClaim>, std::string> DeliveryJournal::open_claims() {
  const auto read = [&]() -> std::expected<std::vector<OpenClaim>, std::string> {
    TRY_ASSIGN(auto statement, conn_.prepare(open_claims_sql));
    std::vector<OpenClaim> claims;
    while (true) {
      TRY_ASSIGN(const bool row, statement.step());
      if (!row) {
        return claims;
      }
      OpenClaim claim;
      TRY_ASSIGN(claim.tenant, statement.text(0));
      TRY_ASSIGN(claim.local_id, statement.text(1));
      TRY_ASSIGN(claim.claimed_at, statement.text(2));
      TRY_ASSIGN(claim.sie_path, statement.optional_text(3));
      claims.push_back(std::move(claim));
    }
  };
  return located(read());
}

}  // namespace kalvero::delivery_journal
