// What the journal's source files share: the time stamp they write and one transaction around
// a group of statements.
#pragma once

#include "expected.h"
#include "sqlite.h"
#include "timestamp.h"

#include <string>
#include <utility>

namespace kalvero::delivery_journal::detail {

// Now, as the journal's time stamps are written.
inline std::string stamp_now() {
  return timestamp::format_rfc3339(timestamp::now(), timestamp::Suffix::plus_zero);
}

// The statements of `body` as one write transaction: all of them or none.
template <typename Body>
auto in_transaction(sqlite::Db& db, const Body& body) -> decltype(body()) {
  TRY(db.exec("BEGIN IMMEDIATE"));
  auto done = body();
  if (!done) {
    (void)db.exec("ROLLBACK");
    return done;
  }
  if (auto committed = db.exec("COMMIT"); !committed) {
    (void)db.exec("ROLLBACK");
    return std::unexpected(std::move(committed).error());
  }
  return done;
}

}  // namespace kalvero::delivery_journal::detail
