// The journal's side of the attachment step: one run at a time holds a voucher's files, and every
// connection of a file to a voucher is recorded before it is sent, so that one whose outcome
// nobody learnt is never sent again on a guess.
#include "delivery_journal.h"
#include "delivery_journal_detail.h"

#include "expected.h"
#include "files.h"
#include "platform.h"
#include "text.h"
#include "timestamp.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

namespace kalvero::delivery_journal {

using detail::in_transaction;
using detail::stamp_now;

namespace {

namespace fs = std::filesystem;

static_assert(create_attachments_sql.data()[create_attachments_sql.size()] == '\0');

// One statement takes the files: a new row, or the row of the claim `?6` names (a holder whose
// run is gone). Any other holder's row is left as it is.
constexpr std::string_view claim_attachments_sql =
    "INSERT INTO attachment_claims (tenant, local_id, claim_id, process_id, claimed_at)\n"
    "     VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "ON CONFLICT(tenant, local_id) DO UPDATE\n"
    "        SET claim_id = ?3, process_id = ?4, claimed_at = ?5\n"
    "      WHERE attachment_claims.claim_id = ?6";

constexpr std::string_view attachment_holder_sql =
    "SELECT claim_id, process_id, claimed_at FROM attachment_claims\n"
    " WHERE tenant = ?1 AND local_id = ?2";

constexpr std::string_view release_attachments_sql =
    "DELETE FROM attachment_claims WHERE tenant = ?1 AND local_id = ?2 AND claim_id = ?3";

// Only the run that holds the voucher's files records a connection, and never over one that is
// unclear already.
constexpr std::string_view start_connection_sql =
    "INSERT INTO unclear_connections (tenant, local_id, pdf_path, sie_path, started_at)\n"
    "SELECT ?1, ?2, ?3, ?4, ?5\n"
    " WHERE EXISTS (SELECT 1 FROM attachment_claims AS c\n"
    "                WHERE c.tenant = ?1 AND c.local_id = ?2 AND c.claim_id = ?6)\n"
    "ON CONFLICT(tenant, local_id, pdf_path) DO NOTHING";

constexpr std::string_view forget_connection_sql =
    "DELETE FROM unclear_connections WHERE tenant = ?1 AND local_id = ?2 AND pdf_path = ?3";

constexpr std::string_view connection_unclear_sql =
    "UPDATE unclear_connections SET reason = ?4\n"
    " WHERE tenant = ?1 AND local_id = ?2 AND pdf_path = ?3";

constexpr std::string_view set_attached_sql =
    "UPDATE deliveries SET pdf_path = ?3 WHERE tenant = ?1 AND local_id = ?2";

// One more attached path at the end of the list (an empty list is a recording of no files).
constexpr std::string_view add_attached_sql =
    "UPDATE deliveries\n"
    "   SET pdf_path = CASE WHEN pdf_path IS NULL OR pdf_path = '' THEN ?3\n"
    "                       ELSE pdf_path || char(10) || ?3 END\n"
    " WHERE tenant = ?1 AND local_id = ?2";

constexpr std::string_view unclear_connections_sql =
    "SELECT tenant, local_id, pdf_path, sie_path, started_at, reason FROM unclear_connections\n"
    " WHERE tenant = ?1 AND local_id = ?2 ORDER BY started_at, rowid";

constexpr std::string_view all_unclear_connections_sql =
    "SELECT tenant, local_id, pdf_path, sie_path, started_at, reason FROM unclear_connections\n"
    " ORDER BY started_at, rowid";

// The lock file at `path` (created when missing), locked by this run; nothing when another run
// holds it.
std::expected<std::optional<platform::Fd>, std::string> lock_file(const fs::path& path) {
  auto fd = platform::open_lock_file(path);
  if (!fd) {
    return std::unexpected(files::path_error(path, files::system_error(fd.error()).text));
  }
  auto locked = platform::try_lock(*fd);
  if (!locked) {
    return std::unexpected(files::path_error(path, files::system_error(locked.error()).text));
  }
  if (!*locked) {
    return std::nullopt;
  }
  return std::optional<platform::Fd>(std::move(*fd));
}

// Whether the text is a claim id as claim_attachments makes them: 32 lower-case hex digits.
bool is_claim_id(std::string_view id) {
  return id.size() == 32 && std::ranges::all_of(id, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Closes a lock file that this run made or took over, and removes it.
void drop_lock_file(platform::Fd& lock, const fs::path& path) {
  lock.reset();
  platform::remove_file(path);
}

std::expected<UnclearConnection, std::string> read_unclear(const sqlite::Statement& statement) {
  UnclearConnection unclear;
  TRY_ASSIGN(unclear.tenant, statement.text(0));
  TRY_ASSIGN(unclear.local_id, statement.text(1));
  TRY_ASSIGN(unclear.pdf_path, statement.text(2));
  TRY_ASSIGN(unclear.sie_path, statement.text(3));
  TRY_ASSIGN(unclear.started_at, statement.text(4));
  TRY_ASSIGN(unclear.reason, statement.optional_text(5));
  return unclear;
}

std::expected<std::vector<UnclearConnection>, std::string> read_all_unclear(
    sqlite::Statement& statement) {
  std::vector<UnclearConnection> found;
  while (true) {
    TRY_ASSIGN(const bool row, statement.step());
    if (!row) {
      return found;
    }
    TRY_ASSIGN(UnclearConnection unclear, read_unclear(statement));
    found.push_back(std::move(unclear));
  }
}

}  // namespace

std::expected<AttachmentClaimAttempt, std::string> DeliveryJournal::claim_attachments(
    std::string_view tenant, std::string_view local_id) {
  std::array<unsigned char, 16> random{};
  if (!platform::random_bytes(random)) {
    return std::unexpected(std::string("systemet gav inga slumptal till anspråkets id"));
  }
  AttachmentClaim claim{
      std::string(tenant), std::string(local_id), text::lower_hex(random), {}, {}};
  const auto lock_path_of = [&](std::string_view id) {
    return files::with_suffix(file_, fmt::format(".attach-{}.lock", id));
  };
  claim.lock_path = lock_path_of(claim.id);
  // The lock is held before the row names it: a row whose lock file nobody holds is a gone run's.
  TRY_ASSIGN(auto own, lock_file(claim.lock_path));
  if (!own) {
    return std::unexpected(files::path_error(claim.lock_path, "hålls redan av en annan process"));
  }
  claim.lock = std::move(*own);

  // Takes the row when it is free or held by `stale` (a claim id; "" matches none).
  const auto take = [&](std::string_view stale) -> std::expected<bool, std::string> {
    const auto write = [&]() -> std::expected<bool, std::string> {
      TRY_ASSIGN(auto statement, conn_.prepare(claim_attachments_sql));
      TRY(statement.bind_text(1, tenant));
      TRY(statement.bind_text(2, local_id));
      TRY(statement.bind_text(3, claim.id));
      TRY(statement.bind_int64(4, static_cast<std::int64_t>(platform::process_id())));
      TRY(statement.bind_text(5, stamp_now()));
      TRY(statement.bind_text(6, stale));
      TRY(statement.step());
      return conn_.changes() != 0;
    };
    return located(write());
  };
  const auto holder = [&]() -> std::expected<std::optional<AttachmentHolder>, std::string> {
    const auto read = [&]() -> std::expected<std::optional<AttachmentHolder>, std::string> {
      TRY_ASSIGN(auto statement, conn_.prepare(attachment_holder_sql));
      TRY(statement.bind_text(1, tenant));
      TRY(statement.bind_text(2, local_id));
      TRY_ASSIGN(const bool found, statement.step());
      if (!found) {
        return std::nullopt;
      }
      AttachmentHolder held;
      TRY_ASSIGN(held.claim_id, statement.text(0));
      TRY_ASSIGN(held.process_id, statement.int64(1));
      TRY_ASSIGN(held.claimed_at, statement.text(2));
      return held;
    };
    return located(read());
  };

  const auto attempt = [&]() -> std::expected<std::optional<AttachmentHolder>, std::string> {
    std::optional<AttachmentHolder> seen;
    // A holder may release the files, or another run take over a gone one, between the
    // statements: a few rounds settle it.
    for (int round = 0; round < 3; ++round) {
      TRY_ASSIGN(const bool taken, take(""));
      if (taken) {
        return std::nullopt;
      }
      TRY_ASSIGN(seen, holder());
      if (!seen) {
        continue;
      }
      // The id names a file: only an id of the form this program writes is looked for. No run
      // of this program holds a claim of any other form.
      if (!is_claim_id(seen->claim_id)) {
        TRY_ASSIGN(const bool taken_over, take(seen->claim_id));
        if (taken_over) {
          return std::nullopt;
        }
        continue;
      }
      const fs::path held_path = lock_path_of(seen->claim_id);
      TRY_ASSIGN(auto gone, lock_file(held_path));
      if (!gone) {
        return seen;  // its run lives
      }
      TRY_ASSIGN(const bool taken_over, take(seen->claim_id));
      drop_lock_file(*gone, held_path);
      if (taken_over) {
        return std::nullopt;
      }
    }
    if (!seen) {
      return std::unexpected(failure("anspråket på bilagorna ändrades hela tiden"));
    }
    return seen;
  };
  auto outcome = attempt();
  if (!outcome || *outcome) {
    drop_lock_file(claim.lock, claim.lock_path);
    if (!outcome) {
      return std::unexpected(std::move(outcome).error());
    }
    return AttachmentClaimAttempt(std::move(**outcome));
  }
  return AttachmentClaimAttempt(std::move(claim));
}

std::expected<void, std::string> DeliveryJournal::release_attachments(AttachmentClaim claim) {
  const auto write = [&]() -> std::expected<void, std::string> {
    TRY_ASSIGN(auto statement, conn_.prepare(release_attachments_sql));
    TRY(statement.bind_text(1, claim.tenant));
    TRY(statement.bind_text(2, claim.local_id));
    TRY(statement.bind_text(3, claim.id));
    TRY(statement.step());
    return {};
  };
  auto released = located(write());
  // Even when the row stays, its lock file goes: the next run then takes the row over.
  drop_lock_file(claim.lock, claim.lock_path);
  return released;
}

std::expected<bool, std::string> DeliveryJournal::start_connection(const AttachmentClaim& claim,
                                                                   std::string_view sie_path,
                                                                   std::string_view pdf_path) {
  const auto write = [&]() -> std::expected<bool, std::string> {
    TRY_ASSIGN(auto statement, conn_.prepare(start_connection_sql));
    TRY(statement.bind_text(1, claim.tenant));
    TRY(statement.bind_text(2, claim.local_id));
    TRY(statement.bind_text(3, pdf_path));
    TRY(statement.bind_text(4, sie_path));
    TRY(statement.bind_text(5, stamp_now()));
    TRY(statement.bind_text(6, claim.id));
    TRY(statement.step());
    return conn_.changes() != 0;
  };
  return located(write());
}

std::expected<void, std::string> DeliveryJournal::connection_made(
    const AttachmentClaim& claim, std::string_view pdf_path,
    const std::vector<std::string>& attached) {
  const auto write = [&]() -> std::expected<void, std::string> {
    const std::string joined = fmt::format("{}", fmt::join(attached, "\n"));
    TRY_ASSIGN(auto list, conn_.prepare(set_attached_sql));
    TRY(list.bind_text(1, claim.tenant));
    TRY(list.bind_text(2, claim.local_id));
    TRY(list.bind_text(3, joined));
    TRY(list.step());
    TRY_ASSIGN(auto forget, conn_.prepare(forget_connection_sql));
    TRY(forget.bind_text(1, claim.tenant));
    TRY(forget.bind_text(2, claim.local_id));
    TRY(forget.bind_text(3, pdf_path));
    TRY(forget.step());
    return {};
  };
  return located(in_transaction(conn_, write));
}

std::expected<void, std::string> DeliveryJournal::connection_failed(const AttachmentClaim& claim,
                                                                    std::string_view pdf_path) {
  const auto write = [&]() -> std::expected<void, std::string> {
    TRY_ASSIGN(auto statement, conn_.prepare(forget_connection_sql));
    TRY(statement.bind_text(1, claim.tenant));
    TRY(statement.bind_text(2, claim.local_id));
    TRY(statement.bind_text(3, pdf_path));
    TRY(statement.step());
    return {};
  };
  return located(write());
}

std::expected<void, std::string> DeliveryJournal::connection_unclear(const AttachmentClaim& claim,
                                                                     std::string_view pdf_path,
                                                                     std::string_view reason) {
  const auto write = [&]() -> std::expected<void, std::string> {
    TRY_ASSIGN(auto statement, conn_.prepare(connection_unclear_sql));
    TRY(statement.bind_text(1, claim.tenant));
    TRY(statement.bind_text(2, claim.local_id));
    TRY(statement.bind_text(3, pdf_path));
    TRY(statement.bind_text(4, reason));
    TRY(statement.step());
    return {};
  };
  return located(write());
}

std::expected<std::vector<UnclearConnection>, std::string> DeliveryJournal::unclear_connections(
    std::string_view tenant, std::string_view local_id) {
  const auto read = [&]() -> std::expected<std::vector<UnclearConnection>, std::string> {
    TRY_ASSIGN(auto statement, conn_.prepare(unclear_connections_sql));
    TRY(statement.bind_text(1, tenant));
    TRY(statement.bind_text(2, local_id));
    return read_all_unclear(statement);
  };
  return located(read());
}

std::expected<std::vector<UnclearConnection>, std::string> DeliveryJournal::unclear_connections() {
  const auto read = [&]() -> std::expected<std::vector<UnclearConnection>, std::string> {
    TRY_ASSIGN(auto statement, conn_.prepare(all_unclear_connections_sql));
    return read_all_unclear(statement);
  };
  return located(read());
}

std::expected<bool, std::string> DeliveryJournal::settle_connection(const AttachmentClaim& claim,
                                                                    std::string_view pdf_path,
                                                                    Finding finding) {
  const auto write = [&]() -> std::expected<bool, std::string> {
    TRY_ASSIGN(auto forget, conn_.prepare(forget_connection_sql));
    TRY(forget.bind_text(1, claim.tenant));
    TRY(forget.bind_text(2, claim.local_id));
    TRY(forget.bind_text(3, pdf_path));
    TRY(forget.step());
    if (conn_.changes() == 0) {
      return false;
    }
    if (finding == Finding::attached) {
      TRY_ASSIGN(auto add, conn_.prepare(add_attached_sql));
      TRY(add.bind_text(1, claim.tenant));
      TRY(add.bind_text(2, claim.local_id));
      TRY(add.bind_text(3, pdf_path));
      TRY(add.step());
    }
    return true;
  };
  return located(in_transaction(conn_, write));
}

}  // namespace kalvero::delivery_journal
