/*
 * Looks up and changes the in-memory state by scanning its vectors, and converts the whole of it
 * to and from a JSON file. issue_pair hands out plain tokens but stores only their hashes, so the
 * token and code finders expect a hash. Most finders return a pointer into a vector: it stays
 * valid only until that vector next grows, and under StateStore it should be used while the lock
 * is held. The State that load returns can be moved into a StateStore, whose save takes that same
 * lock itself.
 */
#include "state.h"

#include "answers.h"
#include "codec.h"
#include "files.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

namespace kalvero::sandbox {

Company* State::company_by_id(std::int64_t id) {
  for (auto& company : companies) {
    if (company.id == id) {
      return &company;
    }
  }
  return nullptr;
}

Company* State::company_by_name(const std::string& name) {
  for (auto& company : companies) {
    if (company.name == name) {
      return &company;
    }
  }
  return nullptr;
}

// The given years count only for a new company; one found by name keeps its own. The reference
// points into `companies`, so adding another company can invalidate it.
Company& State::find_or_create_company(const std::optional<std::string>& name,
                                       const std::vector<Year>& years) {
  if (name) {
    if (Company* existing = company_by_name(*name)) {
      return *existing;
    }
  }
  // One above the highest id in use: ids 1 and 4 give 5, an empty list gives 1.
  std::int64_t id = 1;
  for (const auto& company : companies) {
    id = std::max(id, company.id + 1);
  }
  std::string new_name = name ? *name : fmt::format("Företag {}", id);
  // An unnamed company never takes the name of a named one.
  while (!name && company_by_name(new_name) != nullptr) {
    // If a named company already holds "Företag 3", the unnamed one with id 3 becomes "Företag
    // 3+", then "Företag 3++" if that is taken too.
    new_name += "+";
  }
  companies.push_back(Company{id, std::move(new_name), years});
  return companies.back();
}

Code* State::code_by_hash(const std::string& hash) {
  for (auto& code : codes) {
    if (code.hash == hash) {
      return &code;
    }
  }
  return nullptr;
}

// Expired, used and revoked pairs are found as well; the caller has to check those fields.
TokenPair* State::token_by_access(const std::string& hash) {
  for (auto& pair : tokens) {
    if (pair.access_hash == hash) {
      return &pair;
    }
  }
  return nullptr;
}

TokenPair* State::token_by_refresh(const std::string& hash) {
  for (auto& pair : tokens) {
    if (pair.refresh_hash == hash) {
      return &pair;
    }
  }
  return nullptr;
}

// Both parts must match, so another company's file id gives null.
StoredFile* State::file_by_id(std::int64_t company, const std::string& id) {
  for (auto& file : files) {
    if (file.company == company && file.id == id) {
      return &file;
    }
  }
  return nullptr;
}

const StoredVoucher* State::voucher(std::int64_t company, std::int64_t year,
                                    const std::string& series, std::int64_t number) const {
  for (const auto& v : vouchers) {
    if (v.company == company && v.year == year && v.series == series && v.number == number) {
      return &v;
    }
  }
  return nullptr;
}

bool State::file_connected(std::int64_t company, const std::string& file_id) const {
  for (const auto& c : connections) {
    if (c.company == company && c.file_id == file_id) {
      return true;
    }
  }
  return false;
}

std::int64_t State::next_voucher_number(std::int64_t company, std::int64_t year,
                                        const std::string& series) const {
  // Numbers 1, 2 and 5 give 6: gaps stay open. Nothing is reserved, so the lock must be held from
  // this call until the voucher is added, or two vouchers could get the same number.
  std::int64_t highest = 0;
  for (const auto& v : vouchers) {
    if (v.company == company && v.year == year && v.series == series) {
      highest = std::max(highest, v.number);
    }
  }
  return highest + 1;
}

std::pair<std::string, std::string> State::issue_pair(std::int64_t company,
                                                      const std::string& scope,
                                                      std::int64_t lifetime,
                                                      const std::string& origin,
                                                      std::int64_t now_ms) {
  std::string access = random_hex(32);
  std::string refresh = random_hex(32);
  // The lifetime is in seconds and the clock in milliseconds: 3600 issued at 1000 expires at
  // 3601000. Appending can move the vector, so a TokenPair pointer taken earlier must not be used
  // afterwards.
  tokens.push_back(TokenPair{sha256_hex(access), sha256_hex(refresh), company, scope, origin,
                             now_ms, now_ms + lifetime * 1000, false, false});
  return {std::move(access), std::move(refresh)};
}

std::expected<State, std::string> State::load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
      return State{};
    }
    // A file that exists but cannot be opened is an error; treated as empty, it would be
    // overwritten by the next save.
    return std::unexpected(fmt::format("{}: kan inte läsas", file.string()));
  }
  // nlohmann throws on a syntax error or a type mismatch; the state file is ours, so either means
  // the file was damaged or written by someone else.
  try {
    // The type macros require every member, so a missing key throws too.
    return nlohmann::json::parse(in).get<State>();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("{}: oväntat innehåll: {}", file.string(), e.what()));
  }
}

std::expected<void, std::string> State::save(const std::filesystem::path& file) const {
  // Texts that came from outside may hold invalid UTF-8 (a company name in a consent address);
  // they are kept with replacement characters, as GET /control/state shows them.
  return replace_file(file, dump(nlohmann::json(*this), 2) + "\n");
}

StateStore::StateStore(State state, std::optional<std::filesystem::path> folder)
    : state_(std::move(state)), folder_(std::move(folder)) {}

std::expected<void, std::string> StateStore::save() {
  if (!folder_) {
    return {};
  }
  // The mutex is not recursive: a thread that still holds a Locked must release it before calling
  // save.
  std::lock_guard lock(mutex_);
  return state_.save(state_file(*folder_));
}

std::filesystem::path state_file(const std::filesystem::path& folder) {
  return folder / "state.json";
}

}  // namespace kalvero::sandbox
